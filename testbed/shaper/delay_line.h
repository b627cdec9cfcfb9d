// A fixed delay for packets: each packet pushed at time t is released at t + delay, in the
// order it was pushed. At most `capacity` bytes wait at once; a packet that would exceed it
// is dropped, as a router's full queue drops it. Times are passed in, so the line itself
// never reads a clock.
//
// Not thread-safe: the link shaper guards one line with its own mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace testbed::shaper {

class DelayLine {
 public:
  using Clock = std::chrono::steady_clock;

  DelayLine(Clock::duration delay, size_t capacity) : delay_(delay), capacity_(capacity) {}

  // Queues packet, due at now + delay; false (and the packet dropped) when it does not fit.
  bool push(std::string packet, Clock::time_point now) {
    if (bytes_ + packet.size() > capacity_) {
      ++dropped_;
      return false;
    }
    bytes_ += packet.size();
    q_.emplace_back(now + delay_, std::move(packet));
    return true;
  }

  // The oldest packet when it is due at `now`, else nothing.
  std::optional<std::string> pop(Clock::time_point now) {
    if (q_.empty() || q_.front().first > now) return std::nullopt;
    std::string p = std::move(q_.front().second);
    q_.pop_front();
    bytes_ -= p.size();
    return p;
  }

  // When the oldest packet is due; nothing while the line is empty.
  std::optional<Clock::time_point> nextDue() const {
    if (q_.empty()) return std::nullopt;
    return q_.front().first;
  }

  size_t bytes() const { return bytes_; }
  size_t dropped() const { return dropped_; }

 private:
  Clock::duration delay_;
  size_t capacity_;
  std::deque<std::pair<Clock::time_point, std::string>> q_;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
};

}  // namespace testbed::shaper

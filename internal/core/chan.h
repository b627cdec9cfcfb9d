// Chan<T>: a bounded, closable channel between tasks. Sends block while the channel is
// full; receives block while it is empty. After close(), sends fail and receives drain
// what is left, then fail with ErrClosedChan. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/core/context.h"

namespace core {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room. Fails with ErrClosedChan, or the context's error.
  Status send(T v, const Context& ctx = Context::background()) {
    // The hook is made before and removed after the lock is held (it takes the lock).
    CancelHook hook(ctx, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.done(); });
    if (closed_) return fail(ErrClosedChan);
    if (q_.size() >= cap_) return fail(*ctx.err());
    q_.push_back(std::move(v));
    cv_.notify_all();
    return ok();
  }

  // Sends without waiting; false when full or closed.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Waits for a value. Fails with ErrClosedChan once closed and drained, or the
  // context's error.
  Result<T> recv(const Context& ctx = Context::background()) {
    // The hook is made before and removed after the lock is held (it takes the lock).
    CancelHook hook(ctx, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_ || ctx.done(); });
    return takeLocked(ctx);
  }

  // Waits at most d; fails with ErrTimeout when nothing came.
  Result<T> recvFor(Duration d, const Context& ctx = Context::background()) {
    // The hook is made before and removed after the lock is held (it takes the lock).
    CancelHook hook(ctx, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    bool ready = cv_.wait_for(lk, d, [&] { return !q_.empty() || closed_ || ctx.done(); });
    if (!ready) return fail(ErrTimeout);
    return takeLocked(ctx);
  }

  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  Result<T> takeLocked(const Context& ctx) {
    if (!q_.empty()) {
      Result<T> v(std::in_place, std::move(q_.front()));
      q_.pop_front();
      cv_.notify_all();
      return v;
    }
    if (closed_) return fail(ErrClosedChan);
    return fail(*ctx.err());
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;     // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace core

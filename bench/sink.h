// Shared by the route benchmarks: a loopback sink that reads what a sender announces and
// acknowledges it, and a timed transfer through any address that reaches the sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/conn.h"
#include "tunnelclient/client/visitor/visitor.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads a 8-byte length, then that many bytes, then answers one byte.
class Sink {
 public:
  // listen: "ip:port" of the listener (port 0 picks a free one).
  explicit Sink(const std::string& listen = "127.0.0.1:0") {
    l_ = core::listenTCP(listen).value();
    tasks_.spawn([this] {
      for (;;) {
        auto c = l_->accept();
        if (!c) return;
        tasks_.spawn([c = *c] {
          std::vector<uint8_t> buf(256 * 1024);
          uint8_t hdr[8];
          if (!core::readFull(*c, hdr)) return c->close();
          uint64_t want = 0;
          std::memcpy(&want, hdr, 8);
          while (want > 0) {
            auto n = c->read(std::span(buf.data(), std::min<uint64_t>(buf.size(), want)));
            if (!n) return c->close();
            want -= *n;
          }
          uint8_t ack = 1;
          (void)c->write(core::ByteSpan(&ack, 1));
          uint8_t end[1];
          (void)c->read(end);  // until the sender closes
          c->close();
        });
      }
    });
  }
  ~Sink() {
    l_->close();
    tasks_.joinAll();
  }
  std::string addr() const { return l_->addr(); }
  uint16_t port() const { return l_->port(); }

 private:
  core::ListenerPtr l_;
  tunnelclient::visitor::TaskGroup tasks_;
};

// Sends `bytes` through addr to the sink on each of `conns` connections at once; returns
// bytes per second over all of them (time until the last acknowledgement).
inline double transfer(const std::string& addr, int conns, uint64_t bytes) {
  std::vector<std::jthread> ts;
  std::atomic<int> failed{0};
  auto start = Clock::now();
  for (int i = 0; i < conns; i++) {
    ts.emplace_back([&] {
      auto c = core::dialTCP(core::Context::background(), addr);
      if (!c) {
        failed++;
        return;
      }
      std::vector<uint8_t> buf(64 * 1024, 0x5a);
      uint8_t hdr[8];
      std::memcpy(hdr, &bytes, 8);
      if (!(*c)->write(core::ByteSpan(hdr, 8))) failed++;
      for (uint64_t sent = 0; sent < bytes;) {
        size_t n = std::min<uint64_t>(buf.size(), bytes - sent);
        if (!(*c)->write(core::ByteSpan(buf.data(), n))) {
          failed++;
          return;
        }
        sent += n;
      }
      uint8_t ack[1];
      if (!(*c)->read(ack)) failed++;
      (*c)->close();
    });
  }
  ts.clear();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) return 0;
  return static_cast<double>(bytes) * conns / secs;
}

}  // namespace

// Joining two byte streams, and the optional per-stream protection a visitor may ask for
// after its hand-shake (encryption, Snappy-framed compression). Buffers come from shared
// pools so that a new connection allocates none once the pools are warm.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/core/conn.h"

namespace tunnelclient::visitor {

// A pool of equally sized byte buffers. Thread-safe.
class BufferPool {
 public:
  explicit BufferPool(size_t size, size_t keep = 256) : size_(size), keep_(keep) {}
  std::unique_ptr<core::Bytes> get();
  void put(std::unique_ptr<core::Bytes> b);
  size_t size() const { return size_; }
  size_t idle() const;

 private:
  const size_t size_, keep_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<core::Bytes>> free_;  // guarded by mu_
};

// The shared pool of 16 KiB copy buffers used by Join.
BufferPool& copyBufferPool();

struct JoinResult {
  uint64_t inCount = 0;   // bytes copied c2 -> c1
  uint64_t outCount = 0;  // bytes copied c1 -> c2
  std::vector<core::Error> errs;  // what ended each direction (end-of-stream is not listed)
};

// Copies both ways until either direction ends; the first direction to end closes both
// streams (a half-close is not passed on). Returns when both copies have ended.
JoinResult Join(core::ConnPtr c1, core::ConnPtr c2);

// The Snappy framing format over a stream, both directions: every write is compressed and
// sent at once. The release function returns the compressor's buffers to their pool; call
// it once the stream is no longer used. Closing the result closes `c`.
std::pair<core::ConnPtr, std::function<void()>> WithCompressionFromPool(core::ConnPtr c);

}  // namespace tunnelclient::visitor

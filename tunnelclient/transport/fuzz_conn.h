// The fuzz entries' peer: a connection that serves a fixed buffer, then EOF, drops what is
// written, and counts what was taken (so an entry can check a reader never takes more than
// it reports). Used by one thread; no deadlines.
#pragma once

#include <algorithm>
#include <cstring>

#include "internal/core/conn.h"

namespace tunnelclient::transport::fuzz {

class BufConn final : public core::Conn {
 public:
  BufConn(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  core::Result<size_t> read(std::span<uint8_t> b) override {
    if (pos_ >= n_) return core::fail(core::ErrEOF);
    size_t k = std::min(b.size(), n_ - pos_);
    std::memcpy(b.data(), d_ + pos_, k);
    pos_ += k;
    return k;
  }
  core::Status write(core::ByteSpan) override { return core::ok(); }
  void close() override {}
  void setReadDeadline(core::TimePoint) override {}
  void setWriteDeadline(core::TimePoint) override {}
  std::string localAddr() const override { return ""; }
  std::string remoteAddr() const override { return ""; }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0;
};

}  // namespace tunnelclient::transport::fuzz

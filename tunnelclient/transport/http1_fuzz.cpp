// Fuzz entry for the HTTP/1 reply reader of the proxy and WebSocket hand-shakes: any bytes
// from the peer must give a reply head (and a skipped body) or an error, never a crash, and
// the reader must never take more bytes than the head and body it reports.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tunnelclient/transport/http1.h"

namespace tunnelclient::transport::http1 {

namespace {

// Serves a fixed buffer, then EOF; counts what was taken.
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

}  // namespace

// Returns 1 when a head and its body were read whole.
int fuzzReply(const uint8_t* data, size_t size) {
  BufConn c(data, size);
  auto r = readResponseHead(c);
  if (!r) return 0;
  if (r->status < 100 || r->status > 999 || c.pos() > kMaxHead) __builtin_trap();
  size_t head = c.pos();
  for (auto& [k, v] : r->headers)
    if (k.empty()) __builtin_trap();
  if (!discardBody(c, *r)) return 0;
  // Chunk-size and trailer lines share one head-sized budget; the body has its own limit.
  if (c.pos() - head > kMaxBody + 2 * kMaxHead) __builtin_trap();
  return 1;
}

}  // namespace tunnelclient::transport::http1

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tunnelclient::transport::http1::fuzzReply(data, size);
  return 0;
}

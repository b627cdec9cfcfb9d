/*
 * Converts frame headers between the Header struct and their 12 wire bytes, building each integer
 * by shifts so the host's byte order has no effect. Decoding checks length, version and type
 * before it fills a Header, while encoding writes the fields unchecked.
 */
#include "tunnelclient/transport/mux/mux_frame.h"

namespace tunnelclient::transport::mux {

namespace {
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before shifting, because a byte of 0x80 or more promoted to int would not
// fit after a shift by 24.
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
}  // namespace

HeaderBytes encodeHeader(const Header& h) {
  HeaderBytes b{};
  b[0] = h.version;
  b[1] = static_cast<uint8_t>(h.type);
  put16(&b[2], h.flags);
  put32(&b[4], h.streamID);
  put32(&b[8], h.length);
  return b;
}

core::Result<Header> decodeHeader(core::ByteSpan b) {
  if (b.size() < kHeaderSize) return core::fail("short frame header");
  if (b[0] != kProtoVersion) return core::fail("invalid protocol version " + std::to_string(b[0]));
  // The type values run from 0 without gaps, so one upper bound is enough to make the cast below
  // yield a named type.
  if (b[1] > static_cast<uint8_t>(FrameType::GoAway))
    return core::fail("invalid frame type " + std::to_string(b[1]));
  Header h;
  h.version = b[0];
  h.type = static_cast<FrameType>(b[1]);
  h.flags = get16(&b[2]);
  h.streamID = get32(&b[4]);
  h.length = get32(&b[8]);
  return h;
}

}  // namespace tunnelclient::transport::mux

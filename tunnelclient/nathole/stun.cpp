// STUN messages (RFC 5389) with the address attributes of RFC 3489 and RFC 5780. Pure codec.
#include <arpa/inet.h>
#include <openssl/rand.h>

#include <cstring>

#include "tunnelclient/nathole/nathole.h"

namespace tunnelclient::nathole::stun {

namespace {

// Network byte order, high byte first: 0x2112 is stored as 21 12.
void put16(core::Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(core::Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
// Does no bounds check; callers must have made sure that two bytes are there.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The 16 bytes that XOR an IPv6 address: the cookie, then the transaction identifier.
std::array<uint8_t, 16> xorPad(const TransactionID& tid) {
  // Four cookie bytes and the 12 of the identifier fill the pad exactly. IPv4 uses only the first
  // four, so the identifier does not affect it.
  std::array<uint8_t, 16> pad{};
  pad[0] = kMagicCookie >> 24;
  pad[1] = (kMagicCookie >> 16) & 0xff;
  pad[2] = (kMagicCookie >> 8) & 0xff;
  pad[3] = kMagicCookie & 0xff;
  std::memcpy(pad.data() + 4, tid.data(), tid.size());
  return pad;
}

// One path serves both forms: with a null tid the pad is all zeros and the port is XORed with 0,
// which leaves the plain address.
core::Result<core::Bytes> rawAddress(const std::string& addr, const TransactionID* tid) {
  auto hp = core::splitHostPort(addr);
  if (!hp) return core::fail(hp.error());
  auto pad = tid ? xorPad(*tid) : std::array<uint8_t, 16>{};
  core::Bytes v{0};
  uint8_t a[16];
  int len;
  if (inet_pton(AF_INET, hp->first.c_str(), a) == 1) {
    v.push_back(1);
    len = 4;
  } else if (inet_pton(AF_INET6, hp->first.c_str(), a) == 1) {
    v.push_back(2);
    len = 16;
  } else {
    return core::fail("address " + addr + ": not an IP address");
  }
  // The port is masked with the upper half of the cookie: 0x8055 XOR 0x2112 gives 0xa147.
  put16(v, static_cast<uint16_t>(hp->second ^ (tid ? kMagicCookie >> 16 : 0)));
  for (int i = 0; i < len; i++) v.push_back(a[i] ^ pad[i]);
  return v;
}

core::Result<std::string> readAddress(core::ByteSpan v, const TransactionID* tid) {
  // The family and port are read from these four bytes, so this check comes first; the full length
  // can be checked only once the family is known.
  if (v.size() < 4) return core::fail("stun: address attribute too short");
  int len = v[1] == 1 ? 4 : v[1] == 2 ? 16 : 0;
  if (len == 0) return core::fail("stun: unknown address family " + std::to_string(v[1]));
  if (v.size() < size_t(4 + len)) return core::fail("stun: address attribute too short");
  auto pad = tid ? xorPad(*tid) : std::array<uint8_t, 16>{};
  uint16_t port = get16(&v[2]) ^ (tid ? kMagicCookie >> 16 : 0);
  uint8_t a[16];
  for (int i = 0; i < len; i++) a[i] = v[4 + i] ^ pad[i];
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(len == 4 ? AF_INET : AF_INET6, a, text, sizeof text);
  if (len == 4) return std::string(text) + ":" + std::to_string(port);
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

}  // namespace

TransactionID newTransactionID() {
  TransactionID t{};
  RAND_bytes(t.data(), static_cast<int>(t.size()));
  return t;
}

core::Bytes encode(const Message& m) {
  core::Bytes b;
  put16(b, m.type);
  put16(b, 0);  // length, filled below
  put32(b, kMagicCookie);
  b.insert(b.end(), m.tid.begin(), m.tid.end());
  for (const auto& a : m.attrs) {
    put16(b, a.type);
    // Written before the padding, so it counts the value alone: three bytes give a length of 3 and
    // one zero byte after them.
    put16(b, static_cast<uint16_t>(a.value.size()));
    b.insert(b.end(), a.value.begin(), a.value.end());
    while (b.size() % 4) b.push_back(0);
  }
  // The length leaves out the 20-byte header but includes the padding.
  uint16_t len = static_cast<uint16_t>(b.size() - 20);
  b[2] = static_cast<uint8_t>(len >> 8);
  b[3] = static_cast<uint8_t>(len);
  return b;
}

core::Result<Message> decode(core::ByteSpan data) {
  if (data.size() < 20) return core::fail("stun: message too short");
  if (data[0] & 0xC0) return core::fail("stun: not a STUN message");
  size_t len = get16(&data[2]);
  // The size must match exactly, so trailing bytes are refused as well as missing ones.
  if (len % 4 != 0 || 20 + len != data.size()) return core::fail("stun: bad message length");
  Message m;
  m.type = get16(&data[0]);
  std::memcpy(m.tid.data(), &data[8], m.tid.size());
  size_t off = 20;
  while (off < data.size()) {
    if (data.size() - off < 4) return core::fail("stun: truncated attribute");
    uint16_t type = get16(&data[off]);
    size_t alen = get16(&data[off + 2]);
    off += 4;
    if (data.size() - off < alen) return core::fail("stun: truncated attribute");
    m.attrs.push_back({type, core::Bytes(data.begin() + off, data.begin() + off + alen)});
    // Skips the padding, so a length of 3 advances by 4. The offset cannot pass the end, because
    // the total is a multiple of four too; the unsigned subtractions above rely on this.
    off += (alen + 3) / 4 * 4;
  }
  return m;
}

core::Result<core::Bytes> addressValue(const std::string& addr) { return rawAddress(addr, nullptr); }
core::Result<core::Bytes> xorAddressValue(const std::string& addr, const TransactionID& tid) {
  return rawAddress(addr, &tid);
}
core::Result<std::string> parseAddress(core::ByteSpan value) { return readAddress(value, nullptr); }
core::Result<std::string> parseXorAddress(core::ByteSpan value, const TransactionID& tid) {
  return readAddress(value, &tid);
}

core::Result<Reply> readReply(const Message& m) {
  Reply r;
  std::string mapped, xorMapped, changed, other;
  for (const auto& a : m.attrs) {
    core::Result<std::string> v = std::string();
    switch (a.type) {
      case kAttrMappedAddress:
      case kAttrChangedAddress:
      case kAttrOtherAddress:
        v = parseAddress(a.value);
        break;
      case kAttrXorMappedAddress:
        v = parseXorAddress(a.value, m.tid);
        break;
      default:
        // Goes on to the next attribute, so unknown types are ignored and do not fail the reply.
        continue;
    }
    // One malformed address fails the whole reply, even if another attribute would have been
    // preferred over it.
    if (!v) return core::fail(v.error());
    // When a type occurs twice, the later one wins.
    if (a.type == kAttrMappedAddress) mapped = *v;
    if (a.type == kAttrXorMappedAddress) xorMapped = *v;
    if (a.type == kAttrChangedAddress) changed = *v;
    if (a.type == kAttrOtherAddress) other = *v;
  }
  // Chosen after the loop, so the order of attributes does not matter. Either field stays empty if
  // the reply has no matching attribute, which is not an error here.
  r.externalAddr = xorMapped.empty() ? mapped : xorMapped;
  r.otherAddr = other.empty() ? changed : other;
  return r;
}

}  // namespace tunnelclient::nathole::stun

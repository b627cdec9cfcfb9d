/*
 * Builds the client's messages of an NTLMv2 login and parses the server's challenge. A caller
 * sends negotiateMessage, passes the reply to parseChallenge, and gives the resulting Challenge,
 * the credentials, 8 client challenge bytes and a timestamp to authenticateMessage. That derives a
 * key from password, user and domain and uses it for keyed hashes over both challenges. No state
 * is kept between calls, and the client challenge must come from the caller. Numbers are written
 * byte by byte in little-endian order, so the host's byte order plays no part.
 */
#include "tunnelclient/transport/ntlm.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstring>

namespace tunnelclient::transport::ntlm {

namespace {

// s must lie between 1 and 31, because a shift by 32 is undefined; the tables below use 3 to 19.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Mixes one block into the state; p must point to 64 readable bytes.
void md4Block(uint32_t st[4], const uint8_t* p) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++)
    x[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 | uint32_t(p[4 * i + 3]) << 24;
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  auto F = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
  auto G = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
  auto H = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
  static const int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
  for (int i = 0; i < 16; i++) {
    uint32_t t = a + F(b, c, d) + x[i];
    // The order of assignments matters: each value moves one place along before it is overwritten,
    // and t has already used the old a.
    a = d, d = c, c = b, b = rotl(t, r1[i & 3]);
  }
  for (int i = 0; i < 16; i++) {
    // Walks the words by column: 0, 4, 8, 12, then 1, 5, 9, 13 and so on.
    int k = (i & 3) * 4 + (i >> 2);
    uint32_t t = a + G(b, c, d) + x[k] + 0x5A827999u;
    a = d, d = c, c = b, b = rotl(t, r2[i & 3]);
  }
  // The word order is the step number with its four bits reversed: step 1 takes word 8, step 3
  // word 12.
  static const int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; i++) {
    uint32_t t = a + H(b, c, d) + x[o3[i]] + 0x6ED9EBA1u;
    a = d, d = c, c = b, b = rotl(t, r3[i & 3]);
  }
  // Adding to the old state, not replacing it, chains this block to the ones before.
  st[0] += a, st[1] += b, st[2] += c, st[3] += d;
}

std::array<uint8_t, 16> hmacMD5(core::ByteSpan key, core::ByteSpan data) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// The put and get helpers do not check bounds, so the bytes must already exist. Bytes 34 12 (hex)
// stand for 0x1234.
void put16(core::Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(core::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(core::ByteSpan b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t get32(core::ByteSpan b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

constexpr uint32_t kUnicode = 0x00000001;
constexpr uint32_t kOEM = 0x00000002;
constexpr uint32_t kRequestTarget = 0x00000004;
constexpr uint32_t kNTLM = 0x00000200;
constexpr uint32_t kDomainSupplied = 0x00001000;
constexpr uint32_t kWorkstationSupplied = 0x00002000;
constexpr uint32_t kAlwaysSign = 0x00008000;
constexpr uint32_t kExtendedSessionSecurity = 0x00080000;
constexpr uint32_t kTargetInfo = 0x00800000;
constexpr uint32_t k128 = 0x20000000;
constexpr uint32_t k56 = 0x80000000;

const uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// A message with a fixed part of `fixed` bytes and payload fields appended after it.
struct Builder {
  core::Bytes b;
  explicit Builder(size_t fixed, uint32_t type) : b(fixed, 0) {
    std::memcpy(b.data(), kSignature, 8);
    put32(b, 8, type);
  }
  // Writes the (length, max length, offset) triple at `at` and appends the data.
  void field(size_t at, core::ByteSpan data) {
    put16(b, at, static_cast<uint16_t>(data.size()));
    put16(b, at + 2, static_cast<uint16_t>(data.size()));
    // The offset is the size before the insert, so it must be taken first. In negotiateMessage a
    // 4-byte domain lands at offset 32 and the workstation then at 36.
    put32(b, at + 4, static_cast<uint32_t>(b.size()));
    b.insert(b.end(), data.begin(), data.end());
  }
};

}  // namespace

std::array<uint8_t, 16> md4(core::ByteSpan data) {
  uint32_t st[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  size_t full = data.size() / 64 * 64;
  for (size_t i = 0; i < full; i += 64) md4Block(st, data.data() + i);
  uint8_t tail[128] = {};
  size_t rest = data.size() - full;
  std::memcpy(tail, data.data() + full, rest);
  tail[rest] = 0x80;
  // Padding needs 9 bytes, the 0x80 marker and an 8-byte bit count. With 55 bytes left over it
  // fits one block; with 56 it takes a second.
  size_t tlen = rest + 9 <= 64 ? 64 : 128;
  uint64_t bits = uint64_t(data.size()) * 8;
  for (int i = 0; i < 8; i++) tail[tlen - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t i = 0; i < tlen; i += 64) md4Block(st, tail + i);
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) out[4 * i + j] = static_cast<uint8_t>(st[i] >> (8 * j));
  return out;
}

core::Bytes utf16le(std::string_view s) {
  core::Bytes out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    auto c = static_cast<uint8_t>(s[i]);
    // The lead byte's top bits give the sequence length; a stray continuation or invalid lead byte
    // counts as one byte and becomes U+FFFD below.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the string is taken one byte at a time, so the loop below
    // does not read past the end.
    if (i + n > s.size()) n = 1;
    cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    if (n == 1 && c >= 0x80) cp = 0xFFFD;
    i += n;
    auto put = [&](uint16_t u) {
      out.push_back(static_cast<uint8_t>(u));
      out.push_back(static_cast<uint8_t>(u >> 8));
    };
    // Code points beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, which gives D83D
    // and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      put(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<uint16_t>(cp));
    }
  }
  return out;
}

std::array<uint8_t, 16> ntowfV2(std::string_view user, std::string_view password, std::string_view domain) {
  auto nt = md4(utf16le(password));
  std::string upper(user);
  // Only the user name is uppercased; the domain enters the hash as given. The cast matters
  // because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return hmacMD5(nt, utf16le(upper + std::string(domain)));
}

std::pair<std::string, std::string> splitDomain(std::string_view user) {
  // Splits at the first backslash: CORP\alice gives CORP and alice. Without one the domain is
  // empty and the whole text is the user.
  auto p = user.find('\\');
  if (p == std::string_view::npos) return {"", std::string(user)};
  return {std::string(user.substr(0, p)), std::string(user.substr(p + 1))};
}

core::Bytes negotiateMessage(std::string_view domain, std::string_view workstation) {
  uint32_t flags = kUnicode | kOEM | kRequestTarget | kNTLM | kAlwaysSign | kExtendedSessionSecurity |
                   kTargetInfo | k128 | k56;
  if (!domain.empty()) flags |= kDomainSupplied;
  if (!workstation.empty()) flags |= kWorkstationSupplied;
  Builder m(32, 1);
  put32(m.b, 12, flags);
  // Domain and workstation names travel in the OEM character set.
  m.field(16, core::asBytes(domain));
  m.field(24, core::asBytes(workstation));
  return m.b;
}

core::Result<Challenge> parseChallenge(core::ByteSpan msg) {
  // The length test must come first, as it guards the reads after it; 32 is where the server
  // challenge at offset 24 ends.
  if (msg.size() < 32 || std::memcmp(msg.data(), kSignature, 8) != 0 || get32(msg, 8) != 2)
    return core::fail("ntlm: malformed challenge message");
  Challenge c;
  c.flags = get32(msg, 20);
  std::memcpy(c.serverChallenge.data(), msg.data() + 24, 8);
  // The target info descriptor fills bytes 40 to 47, so a shorter message is accepted with
  // targetInfo left empty.
  if (msg.size() >= 48) {
    uint16_t len = get16(msg, 40);
    uint32_t off = get32(msg, 44);
    if (len > 0) {
      // Comparing len with what remains after off avoids a 32-bit sum that could wrap: 0xFFFFFFF8
      // + 16 would come out as 8 and pass.
      if (off > msg.size() || len > msg.size() - off) return core::fail("ntlm: malformed challenge message");
      c.targetInfo.assign(msg.begin() + off, msg.begin() + off + len);
    }
  }
  return c;
}

core::Bytes ntlmV2Response(const std::array<uint8_t, 16>& ntowf, const Challenge& ch,
                           const std::array<uint8_t, 8>& clientChallenge, uint64_t timestamp) {
  core::Bytes blob = {1, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; i++) blob.push_back(static_cast<uint8_t>(timestamp >> (8 * i)));
  blob.insert(blob.end(), clientChallenge.begin(), clientChallenge.end());
  blob.insert(blob.end(), 4, 0);
  blob.insert(blob.end(), ch.targetInfo.begin(), ch.targetInfo.end());
  blob.insert(blob.end(), 4, 0);
  // The server challenge goes into the hash but not into the output. The result is the 16-byte
  // proof followed by the very blob that was hashed, so the server can repeat the calculation: 48
  // bytes plus the target info.
  core::Bytes msg(ch.serverChallenge.begin(), ch.serverChallenge.end());
  msg.insert(msg.end(), blob.begin(), blob.end());
  auto proof = hmacMD5(ntowf, msg);
  core::Bytes out(proof.begin(), proof.end());
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

core::Bytes authenticateMessage(const Challenge& ch, std::string_view user, std::string_view password,
                                std::string_view domain, const std::array<uint8_t, 8>& clientChallenge,
                                uint64_t timestamp) {
  auto key = ntowfV2(user, password, domain);
  auto nt = ntlmV2Response(key, ch, clientChallenge, timestamp);
  // LMv2: HMAC-MD5(key, server challenge + client challenge) + client challenge.
  core::Bytes lmIn(ch.serverChallenge.begin(), ch.serverChallenge.end());
  lmIn.insert(lmIn.end(), clientChallenge.begin(), clientChallenge.end());
  auto lmProof = hmacMD5(key, lmIn);
  core::Bytes lm(lmProof.begin(), lmProof.end());
  lm.insert(lm.end(), clientChallenge.begin(), clientChallenge.end());

  uint32_t flags = kUnicode | kRequestTarget | kNTLM | kAlwaysSign | kExtendedSessionSecurity | kTargetInfo |
                   k128 | k56;
  // Six 8-byte descriptors fill bytes 12 to 59 and the flags the last four. Payloads follow in
  // call order, so the 24-byte LM response sits at 64 and the NT response at 88.
  Builder m(64, 3);
  m.field(12, lm);
  m.field(20, nt);
  m.field(28, utf16le(domain));
  // The name is sent as given; only the key uses the uppercased form.
  m.field(36, utf16le(user));
  m.field(44, {});  // workstation
  m.field(52, {});  // no session key
  // Keeps just the flags the server also offered, except that Unicode and NTLM always stay set,
  // since the names above are written as UTF-16LE whatever the server said.
  put32(m.b, 60, flags & (ch.flags | kUnicode | kNTLM));
  return m.b;
}

uint64_t fileTimeNow() {
  using namespace std::chrono;
  // Nanoseconds divided by 100 give the 100 ns ticks of Windows file time; the constant added
  // below moves the starting point from 1970 back to 1601.
  auto unix100ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return static_cast<uint64_t>(unix100ns) + 116444736000000000ull;
}

}  // namespace tunnelclient::transport::ntlm

#include "internal/core/codec.h"

#include <array>
#include <cstdio>

namespace core {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> decodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xff;
  for (int i = 0; i < 64; i++) m[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr auto kDecode = decodeMap();

Error corrupt(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

Error invalidHex(char c) {
  auto u = static_cast<unsigned char>(c);
  char buf[64];
  if (u >= 0x20 && u < 0x7f) {
    std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'", u, c);
  } else {
    std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", u);
  }
  return Error(buf);
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string base64Encode(ByteSpan data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view src) {
  Bytes out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  for (;;) {
    // One quantum of up to four symbols; newlines between symbols are skipped.
    uint8_t buf[4] = {0, 0, 0, 0};
    size_t len = 4;
    bool end = false;
    for (size_t j = 0; j < 4; j++) {
      if (si == src.size()) {
        if (j == 0) return out;
        return fail(corrupt(si - j));
      }
      char in = src[si++];
      uint8_t v = kDecode[static_cast<uint8_t>(in)];
      if (v != 0xff) {
        buf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        j--;
        continue;
      }
      if (in != '=') return fail(corrupt(si - 1));
      // Fill: only after two or three symbols, and "==" after two.
      if (j < 2) return fail(corrupt(si - 1));
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) si++;
        if (si == src.size()) return fail(corrupt(src.size()));
        if (src[si] != '=') return fail(corrupt(si - 1));
        si++;
      }
      while (si < src.size() && isNewline(src[si])) si++;
      if (si < src.size()) return fail(corrupt(si));
      len = j;
      end = true;
      break;
    }
    uint32_t v = (uint32_t(buf[0]) << 18) | (uint32_t(buf[1]) << 12) | (uint32_t(buf[2]) << 6) | buf[3];
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (len >= 3) out.push_back(static_cast<uint8_t>(v >> 8));
    if (len == 4) out.push_back(static_cast<uint8_t>(v));
    if (end) return out;
  }
}

std::string hexEncode(ByteSpan data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return fail(invalidHex(hi < 0 ? text[i] : text[i + 1]));
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) {
    if (nibble(text.back()) < 0) return fail(invalidHex(text.back()));
    return fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace core

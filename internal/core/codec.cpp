/*
 * Converts bytes to and from base64 and hex, and escapes text for URL queries. The decoders are
 * strict: the first fault ends them with an error, and no partial output is returned. Base64
 * decoding uses a table derived from the encoding alphabet, so the two directions cannot drift
 * apart. The ByteSpan overloads view the same memory as text and share the main encoders.
 */
#include "internal/core/codec.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace core {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time; -1 marks bytes outside it. "=" is one of those, so the
// decoder must test for padding before the lookup.
constexpr std::array<int8_t, 256> makeIndex() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kIndex = makeIndex();

std::unexpected<Error> illegal(size_t at) { return fail("illegal base64 data at input byte " + std::to_string(at)); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The unsigned cast matters where char is signed: a byte such as 0xFF would otherwise
  // sign-extend and overwrite its neighbours' bits.
  auto b = [&](size_t k) { return static_cast<uint8_t>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One leftover byte fills two characters, the second padded with zero bits: "M" (0x4D) gives
  // indexes 19 and 16, so "TQ==".
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::string base64Encode(ByteSpan data) {
  return base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Empty input decodes to empty output. Line breaks and spaces are rejected like other foreign
// characters.
Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    // One quantum of up to four characters; padding may only close the last one.
    int vals[4];
    size_t n = 0;
    // Afterwards n is the number of data characters before padding or the end of input.
    for (; n < 4 && i + n < text.size(); n++) {
      char c = text[i + n];
      if (c == '=') break;
      int v = kIndex[static_cast<uint8_t>(c)];
      if (v < 0) return illegal(i + n);
      vals[n] = v;
    }
    if (n == 4) {
      uint32_t v = vals[0] << 18 | vals[1] << 12 | vals[2] << 6 | vals[3];
      out += static_cast<char>(v >> 16);
      out += static_cast<char>(v >> 8 & 0xff);
      out += static_cast<char>(v & 0xff);
      i += 4;
      continue;
    }
    // Fewer than four data characters: they must be 2 or 3, followed by padding to four
    // characters, and the quantum must end the input.
    if (n < 2) return illegal(i + n);
    // At least two data characters are needed because one carries only six bits, less than a byte.
    size_t pad = 4 - n;
    for (size_t k = 0; k < pad; k++) {
      size_t at = i + n + k;
      if (at >= text.size() || text[at] != '=') return illegal(std::min(at, text.size()));
    }
    // Rejects anything after padding: "TQ==TQ==" fails at byte 4.
    if (i + 4 != text.size()) return illegal(i + 4);
    uint32_t v = vals[0] << 18 | vals[1] << 12 | (n == 3 ? vals[2] << 6 : 0);
    // The bits that fall outside the output must be zero, so each byte string has one accepted
    // spelling. "TQ==" passes, but "TR==" fails at byte 1 because R is 17, whose low four bits are
    // not zero.
    if (n == 2 && (vals[1] & 0x0f) != 0) return illegal(i + 1);
    if (n == 3 && (vals[2] & 0x03) != 0) return illegal(i + 2);
    out += static_cast<char>(v >> 16);
    if (n == 3) out += static_cast<char>(v >> 8 & 0xff);
    i += 4;
  }
  return out;
}

std::string hexEncode(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string hexEncode(ByteSpan data) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::string> hexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // Checking every character first makes a bad one win over an odd length ("abz" reports the z),
  // and lets the second loop use hexValue without testing for -1.
  for (size_t i = 0; i < text.size(); i++) {
    if (hexValue(text[i]) < 0) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      char buf[64];
      if (c >= 0x20 && c < 0x7f) {
        std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'", c, c);
      } else {
        std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", c);
      }
      return fail(buf);
    }
  }
  if (text.size() % 2 != 0) return fail("encoding/hex: odd length hex string");
  for (size_t i = 0; i < text.size(); i += 2) {
    out += static_cast<char>(hexValue(text[i]) << 4 | hexValue(text[i + 1]));
  }
  return out;
}

std::string queryEscape(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The c < 0x80 test keeps a locale from letting high bytes through, so UTF-8 text is escaped
    // byte by byte.
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A space becomes "+", so a literal "+" has to take the branch below and become "%2B".
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace core

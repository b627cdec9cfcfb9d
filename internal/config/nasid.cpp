// The NAS ID rules and the endpoint address: pure text rules without network, also built
// for Windows.
#include "internal/config/config.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

#include <regex>

namespace config {

namespace {

const std::regex kIDPattern("^[a-z0-9][a-z0-9-]{1,30}[a-z0-9]$");

// --- UTF-8 text handling for checkID ---

// Decodes one code point at s[i]; an invalid sequence reads as U+FFFD of length 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  int n;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
  } else {
    return 0xFFFD;
  }
  if (i + n >= s.size()) return 0xFFFD;
  char32_t r = c & (0x3F >> n);
  for (int k = 1; k <= n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    r = r << 6 | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  len = n + 1;
  return r;
}

void encodeRune(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Unicode White_Space.
bool isSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Trims Unicode white space from both ends.
std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    if (!isSpace(decodeRune(s, start, len))) break;
    start += len;
  }
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    size_t len;
    bool space = isSpace(decodeRune(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

// One rune's simple lower case: the C.UTF-8 locale's mapping; on Windows the invariant
// locale's linguistic one (the plain one leaves signs such as KELVIN SIGN alone).
char32_t lowerRune(char32_t r) {
#ifdef _WIN32
  if (r > 0xFFFF) return r;
  wchar_t in = static_cast<wchar_t>(r), out = 0;
  const DWORD flags = LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING;
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, flags, &in, 1, &out, 1, nullptr, nullptr, 0) != 1) return r;
  return out;
#else
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
#endif
}

// Unicode lower-casing, rune by rune.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, len);
    i += len;
    if (r < 0x80) {
      out += static_cast<char>(r >= 'A' && r <= 'Z' ? r + 32 : r);
      continue;
    }
    if (r == 0x130) {
      r = 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE has no simple lower case of its own
    } else {
      r = lowerRune(r);
    }
    encodeRune(r, out);
  }
  return out;
}

}  // namespace

core::Result<std::string> checkID(std::string_view raw) {
  std::string s = toLower(trimSpace(raw));
  if (s.empty()) return core::fail("enter your NAS address");
  if (size_t p = s.find("://"); p != std::string::npos) s.erase(0, p + 3);
  if (size_t p = s.find_first_of("/?#"); p != std::string::npos) s.resize(p);
  if (size_t p = s.find(':'); p != std::string::npos) s.resize(p);
  if (size_t p = s.find('.'); p != std::string::npos) s.resize(p);
  if (s.empty()) return core::fail("enter your NAS address");
  if (!std::regex_match(s, kIDPattern)) {
    return core::fail("the address may only contain lowercase letters, digits and hyphens");
  }
  return s;
}

std::string endpoint(std::string_view id, std::string_view domain) {
  return "https://" + std::string(id) + "." + std::string(trimSpace(domain)) + kEndpointPath;
}

}  // namespace config

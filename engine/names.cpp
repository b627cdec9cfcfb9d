/*
 * Checks names byte by byte and answers with an errno, keeping no state. pathError cuts a path at
 * its slashes and hands each non-empty piece to nameError, which tests the length, then the UTF-8,
 * then the characters, then the last byte; the first test that fails decides the errno.
 * isDeletedOpenName stands apart and looks at the spelling alone.
 */
#include "engine/names.h"

#include <cerrno>
#include <cstdint>

namespace engine {
namespace {

// Whether s is well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last continuation byte, so it must stay below size(): a lone C3 at
    // the end gives i + 1 == size() and is refused before s[i + k] is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      uint8_t d = uint8_t(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

int nameError(std::string_view name) {
  if (name.size() > kNameMax) return ENAMETOOLONG;
  if (!validUtf8(name)) return EILSEQ;
  for (char ch : name) {
    uint8_t c = uint8_t(ch);
    if (c < 0x20) return EINVAL;
    switch (ch) {
      case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        return EINVAL;
      default:
        break;
    }
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ') && name != "." && name != "..")
    return EINVAL;
  return 0;
}

int pathError(std::string_view path) {
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    // Empty pieces, from the leading slash or a doubled one, are skipped.
    if (end > at)
      if (int e = nameError(path.substr(at, end - at))) return e;
    at = end + 1;
  }
  return 0;
}

bool isDeletedOpenName(std::string_view name) {
  constexpr std::string_view kPrefix = ".fuse_hidden";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  for (char c : name.substr(kPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace engine

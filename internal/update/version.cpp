/*
 * Turns version strings into lists of numbers, compares two lists position by position, and builds
 * an installer file name. Text that does not parse ends a list early instead of raising an error.
 */
#include "internal/update/update.h"

#include <algorithm>
#include <charconv>

// Version comparison and installer naming: pure rules, also built for Windows.
namespace update {

#if defined(_WIN32)
const std::string_view kInstallerSuffix = ".exe";
#else
const std::string_view kInstallerSuffix = ".run";
#endif

std::vector<int64_t> parts(std::string_view v) {
  std::vector<int64_t> out;
  size_t i = 0;
  while (i < v.size()) {
    if (v[i] == '.' || v[i] == '-') {
      i++;
      continue;
    }
    size_t end = v.find_first_of(".-", i);
    if (end == std::string_view::npos) end = v.size();
    std::string_view num = v.substr(i, end - i);
    // from_chars accepts no leading plus, so one is dropped; a lone plus leaves an empty piece,
    // which stops the loop below.
    if (num.front() == '+') num.remove_prefix(1);
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    // A piece must be wholly a number within int64_t; the first that is not ends the list, so
    // 1.2a.3 gives {1}.
    if (num.empty() || ec != std::errc() || ptr != num.data() + num.size()) break;
    out.push_back(n);
    i = end;
  }
  return out;
}

bool Newer(std::string_view a, std::string_view b) {
  auto pa = parts(a), pb = parts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; i++) {
    // Missing parts count as zero, so neither of 1.3 and 1.3.0 is newer.
    int64_t x = i < pa.size() ? pa[i] : 0;
    int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string installerName(std::string_view version, std::string_view suffix) {
  std::string name = "brackenlow-";
  for (char c : version) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.';
    // Works byte by byte, so a slash in the version cannot add a path level.
    name += keep ? c : '-';
  }
  name += suffix;
  return name;
}

std::string installerName(std::string_view version) {
  return installerName(version, kInstallerSuffix);
}

}  // namespace update

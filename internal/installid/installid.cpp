/*
 * Gives the program one random identifier that outlives a run by keeping it in a small file. A
 * read takes the stored text through clean, and only when that yields nothing are 16 random bytes
 * drawn, written as hexadecimal and returned. An identifier that could not be stored is not handed
 * out, since the next run would make a different one. Get puts a once-per-process cache in front
 * of this.
 */
#include "internal/installid/installid.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>

#include "internal/core/codec.h"
#include "internal/state/state.h"

namespace installid {

namespace {

bool readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0;
    }
    out.append(buf, static_cast<size_t>(n));
    // The size is checked after each block of up to 512 bytes, so an oversized file ends the loop
    // early and still counts as read.
    if (out.size() > 4096) {  // far beyond any valid content
      ::close(fd);
      return true;
    }
  }
}

// The mode 0600 applies only when open creates the file; an existing one keeps its permissions.
bool writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool good = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the condition so that it runs even after a short write, and its own
  // failure counts too, as a write error may show up only there.
  return ::close(fd) == 0 && good;
}

}  // namespace

std::string clean(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  // The length is checked after trimming, so the line feed that read() writes does not count.
  if (s.size() != 32) return {};
  std::string out;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string read() {
  auto dir = state::Dir();
  if (!dir) return {};
  std::string path = *dir + "/install-id";
  std::string content;
  if (readFile(path, content)) {
    if (auto id = clean(content); !id.empty()) return id;
  }
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  std::string id = core::hexEncode(raw);
  if (!writeFile(path, id + "\n")) return {};
  return id;
}

std::string Get() {
  static std::once_flag once;
  static std::string id;
  std::call_once(once, [] { id = read(); });
  return id;
}

}  // namespace installid

// Linux side of the mount manager: the mount point is a folder, which the engine chooses
// when the caller gives none; there are no drive letters.
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/mount/mount.h"
#include "internal/platform/system.h"

namespace mount {

const char* const kUnreadable =
    "the drive was created but Linux cannot read it. Close Brackenlow and open it again; if "
    "that does not help, restart the computer";

std::string rootPath(const std::string& mountPoint) { return mountPoint; }

core::Status listFolder(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return core::fail(path + ": " + std::strerror(errno));
  errno = 0;
  while (::readdir(d) != nullptr) {
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return core::fail(path + ": " + std::strerror(e));
  return core::ok();
}

namespace {

// A path of the kernel's mount table, whose spaces and other characters are octal escapes.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return "/tmp";
}

}  // namespace

bool mountedHere(const std::string& mountPoint) {
  // The last mount at a place is the one seen there; the engine's are FUSE file systems.
  std::ifstream f("/proc/self/mountinfo");
  bool ours = false;
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string id, parent, dev, root, mp;
    if (!(in >> id >> parent >> dev >> root >> mp) || unescape(mp) != mountPoint) continue;
    std::string type;
    if (auto sep = line.find(" - "); sep != std::string::npos) {
      std::istringstream rest(line.substr(sep + 3));
      rest >> type;
    }
    ours = type == "fuse" || type.rfind("fuse.", 0) == 0;
  }
  return ours;
}

void removeLeftFolder(const std::string& mountPoint) {
  // Only the drive folders the engine makes itself (~/Brackenlow/<name>); rmdir removes
  // nothing but an empty folder that nothing is mounted on.
  namespace fs = std::filesystem;
  fs::path p = fs::path(mountPoint).lexically_normal();
  if (p.parent_path() != (fs::path(home()) / "Brackenlow").lexically_normal()) return;
  (void)::rmdir(p.c_str());
}

std::vector<std::string> FreeDriveLetters() { return platform::freeDriveLetters(); }

}  // namespace mount

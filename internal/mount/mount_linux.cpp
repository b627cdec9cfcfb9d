// Linux side of the mount manager: the mount point is a folder, which the engine chooses
// when the caller gives none; there are no drive letters.
#include <dirent.h>

#include <cerrno>
#include <cstring>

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

std::vector<std::string> FreeDriveLetters() { return platform::freeDriveLetters(); }

}  // namespace mount

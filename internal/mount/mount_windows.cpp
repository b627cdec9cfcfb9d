// Windows side of the mount manager: drive letters, the root folder "X:\" as the listing
// that proves a drive readable, and the letters that "wmic" does not report (platform).
#include <windows.h>

#include "internal/mount/mount.h"
#include "internal/platform/system.h"

namespace mount {

const char* const kUnreadable =
    "the drive was created but Windows cannot read it. Close Brackenlow and open it again; if "
    "that does not help, restart Windows";

std::string rootPath(const std::string& mountPoint) { return mountPoint + "\\"; }

core::Status listFolder(const std::string& path) {
  int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring pattern(size_t(n > 0 ? n - 1 : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, pattern.data(), n);
  pattern += L"*";
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return core::ok();  // an empty root
    return core::fail("cannot list " + path + " (error " + std::to_string(e) + ")");
  }
  while (FindNextFileW(h, &fd)) {
  }
  FindClose(h);
  return core::ok();
}

bool mountedHere(const std::string& mountPoint) {
  if (mountPoint.size() < 2 || mountPoint[1] != ':') return false;
  char c = mountPoint[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c < 'A' || c > 'Z') return false;
  return (GetLogicalDrives() >> (c - 'A')) & 1u;
}

void removeLeftFolder(const std::string&) {}  // a drive letter leaves nothing behind

std::vector<std::string> FreeDriveLetters() { return platform::freeDriveLetters(); }

}  // namespace mount

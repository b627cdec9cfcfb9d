/*
 * Derives the per-user folders from the environment on each call, with nothing cached: stateDir()
 * builds on configDir(), which falls back to homeDir() and through it to the password database.
 */
#include "internal/platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // Callers can't tell an unset variable from an empty one; both give "".
  return v ? std::string(v) : std::string();
}

std::string homeDir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no figure, and 16384 bytes serve then. pw_dir points into this
  // buffer, so it is copied out before the buffer goes.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

core::Result<std::string> configDir() {
  // Relative values are invalid by the XDG base-directory rules and are ignored.
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = homeDir();
  if (home.empty()) return core::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

core::Result<std::string> stateDir() {
  auto dir = configDir();
  if (!dir) return dir;
  return *dir + "/Brackenlow";
}

std::string tempDir() {
  std::string t = env("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

}  // namespace platform

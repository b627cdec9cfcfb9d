#include "internal/platform/open.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace platform {

namespace {

// The first executable `name` on $PATH, or "".
std::string findOnPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    if (!dir.empty()) {
      std::string file = dir + "/" + name;
      if (access(file.c_str(), X_OK) == 0) return file;
    }
    pos = end + 1;
  }
  return {};
}

// Starts `opener target` in a session of its own without waiting for it. setsid(1) with
// --fork starts it in a new process and ends at once, so the opener is re-parented to the
// system, which collects its exit, while setsid's own exit is collected here.
core::Status startDetached(const std::string& opener, std::string_view target) {
  std::string program = findOnPath(opener);
  if (program.empty()) return core::fail("cannot start " + opener + ": not found");
  std::string setsid = findOnPath("setsid");
  if (setsid.empty()) return core::fail("cannot start " + opener + ": setsid not found");
  std::vector<std::string> args = {setsid, "--fork", program, std::string(target)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, setsid.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return core::fail("cannot start " + opener + ": " + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return core::fail("cannot start " + opener);
  }
  return core::ok();
}

}  // namespace

core::Status openURL(std::string_view url) {
  if (url.empty() || url.front() == '-') return core::fail("not an address: " + std::string(url));
  return startDetached("xdg-open", url);
}

core::Status openInFileManager(std::string_view folder) {
  if (folder.empty() || folder.front() != '/') {
    return core::fail("not a folder path: " + std::string(folder));
  }
  return startDetached("xdg-open", folder);
}

}  // namespace platform

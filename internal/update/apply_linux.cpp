#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/update/update.h"

namespace update {

namespace {

core::Error execError(const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return core::Error("fork/exec " + path + ": " + msg);
}

// Only async-signal-safe calls from here on: the caller may have other threads.
[[noreturn]] void runInstaller(char* const argv[], int report) {
  if (setsid() < 0) {
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(1);
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(1);
  }
  if (pid > 0) _exit(0);  // the installer is adopted by init and outlives us
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  // Nothing of ours but the three standard streams reaches the installer.
  syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  execv(argv[0], argv);
  int e = errno;
  (void)!write(report, &e, sizeof e);
  _exit(127);
}

}  // namespace

core::Status Apply(const std::string& path) {
  std::string file = path;
  std::string silent = "/S";
  char* const argv[] = {file.data(), silent.data(), nullptr};

  // The write end closes when the installer's program image replaces the child (close on
  // exec); an errno arrives instead when anything before that fails.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return core::fail(execError(path, errno));
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    runInstaller(argv, report[1]);
  }
  int forkErr = errno;
  close(report[1]);
  if (child < 0) {
    close(report[0]);
    return core::fail(execError(path, forkErr));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return core::fail(execError(path, err));
  return core::ok();
}

}  // namespace update

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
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
[[noreturn]] void runInstaller(char* const argv[], char* const restart[], const timespec& pause, int report) {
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
  if (pid > 0) _exit(0);  // the watcher and the installer are adopted by init and outlive us
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  // Nothing of ours but the three standard streams reaches the installer.
  syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  pid_t installer = fork();
  if (installer < 0) {
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(1);
  }
  if (installer == 0) {
    execv(argv[0], argv);
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(127);
  }
  // The watcher: the report's write end closes here, so the caller hears of the start alone.
  close(report);
  int status = 0;
  while (waitpid(installer, &status, 0) < 0 && errno == EINTR) {
  }
  bool failed = !WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 127);
  if (!failed || restart[0] == nullptr) _exit(0);
  timespec left = pause;
  while (nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
  execv(restart[0], restart);
  _exit(127);
}

}  // namespace

core::Status Apply(const std::string& path) {
  Restart r;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) r.argv = {std::string(self, static_cast<size_t>(n))};
  return Apply(path, r);
}

core::Status Apply(const std::string& path, const Restart& restart) {
  std::string file = path;
  std::string quiet = "--quiet";
  char* const argv[] = {file.data(), quiet.data(), nullptr};
  std::vector<std::string> again = restart.argv;
  std::vector<char*> againArgv;
  for (auto& a : again) againArgv.push_back(a.data());
  againArgv.push_back(nullptr);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(restart.pause);
  timespec pause{static_cast<time_t>(secs.count()),
                 static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(restart.pause - secs).count())};

  // The write end closes when the installer's program image replaces its process (close on
  // exec) and the watcher lets go of it; an errno arrives instead when anything before that
  // fails.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return core::fail(execError(path, errno));
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    runInstaller(argv, againArgv.data(), pause, report[1]);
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

// Test helpers for the shells: an X server for GTK, and a headless Chromium.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace shell::testing {

// Starts `args` (the program found in PATH) with a pipe as its descriptor 3 and reads the first
// line it writes there (each read waiting at most `waitMs`); with `quiet` its output goes to
// /dev/null. Sets `pid` (-1 when it did not start) and `line` (that line, without its end).
// Empty text when both went well; otherwise why not: `package` names what to install, and
// `reports` what the line was to tell.
inline std::string spawnReportingOnFd3(std::vector<std::string> args, bool quiet, int waitMs, const std::string& package,
                                       const std::string& reports, pid_t& pid, std::string& line) {
  pid = -1;
  line.clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    pid = -1;
    return args[0] + " cannot be started (is the " + package + " package installed?)";
  }
  pollfd p{fds[0], POLLIN, 0};
  char buf[256];
  while (line.find('\n') == std::string::npos && poll(&p, 1, waitMs) > 0) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (line.find('\n') == std::string::npos) {
    line.clear();
    return args[0] + " did not report " + reports;
  }
  line.erase(line.find('\n'));
  return "";
}

// An X server for the whole test binary: the one in DISPLAY, else an Xvfb of our own on
// a display number it picks itself. Empty text when one is running; otherwise why not.
class Display {
 public:
  static std::string ensure() {
    static Display d;
    return d.problem_;
  }
  ~Display() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  Display() {
    const char* have = std::getenv("DISPLAY");
    if (have && *have) return;
    std::string number;
    problem_ = spawnReportingOnFd3({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                    // Ends with its last client, so a crashed test leaves none.
                                    "-terminate"},
                                   false, 10000, "xvfb", "a display", pid_, number);
    if (!problem_.empty()) return;
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }

  pid_t pid_ = -1;
  std::string problem_;
};

// A session bus of the test's own (dbus-daemon --session), so that what a test claims or
// registers on it meets no other program. Empty problem() when it runs.
class SessionBus {
 public:
  SessionBus() {
    problem_ = spawnReportingOnFd3({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, true,
                                   20000, "dbus", "its address", pid_, address_);
  }
  ~SessionBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& problem() const { return problem_; }
  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string problem_;
};

// A headless Chromium showing `url`, killed (with its helpers) when this goes. With `dumpDom`
// it prints the page's DOM once `budgetMs` of page time has passed, and read() returns it.
class Chromium {
 public:
  static const char* path() {
    for (const char* c : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
      if (access(c, X_OK) == 0) return c;
    }
    return nullptr;
  }

  Chromium(const std::string& url, bool dumpDom = false, int budgetMs = 8000) {
    profile_ = "/tmp/bl-chromium-" + std::to_string(getpid()) + "-" + std::to_string(seq()++);
    std::vector<std::string> args = {path(), "--headless=new", "--no-sandbox", "--disable-gpu",
                                     "--no-first-run", "--user-data-dir=" + profile_};
    if (dumpDom) {
      args.push_back("--dump-dom");
      args.push_back("--virtual-time-budget=" + std::to_string(budgetMs));
    }
    args.push_back(url);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (dumpDom) {
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Chromium() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    std::system(("rm -rf '" + profile_ + "'").c_str());
  }
  bool started() const { return pid_ > 0; }

  // What Chromium printed, read until it ends or `timeoutMs` passes.
  std::string read(int timeoutMs = 60000) {
    std::string text;
    char buf[4096];
    pollfd p{out_, POLLIN, 0};
    int waited = 0;
    while (waited < timeoutMs) {
      int r = poll(&p, 1, 100);
      if (r == 0) {
        waited += 100;
        continue;
      }
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  static int& seq() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::string profile_;
};

}  // namespace shell::testing

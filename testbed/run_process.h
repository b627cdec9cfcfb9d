// Test helper: runs a program without a shell and collects what it prints.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"

namespace testbed {

struct Ran {
  int exit = -1;  // -1 when it did not end by itself (killed, or could not be started)
  std::string out;
};

// Runs argv (searched in PATH) with stdout and stderr captured; killed after `limit`.
inline Ran runProcess(const std::vector<std::string>& argv, core::Duration limit) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Ran r;
  std::jthread killer([pid, limit](std::stop_token st) {
    auto end = core::Clock::now() + limit;
    while (!st.stop_requested() && core::Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!st.stop_requested()) ::kill(pid, SIGKILL);
  });
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  killer.request_stop();
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace testbed

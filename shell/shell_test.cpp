/*
 * Checks, without opening a window, that the autostart argument is matched exactly and that
 * spawned tasks overlap in time, which the tasks prove by waiting for one another.
 */
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <atomic>

#include "shell/tasks.h"

namespace shell {
namespace {

TEST(Shell, AutostartArgumentMustBeExact) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{"/opt/b/brackenlow-client"}, false},
      {{"/opt/b/brackenlow-client", "--autostart"}, true},
      {{"/opt/b/brackenlow-client", "-v", "--autostart"}, true},
      {{"/opt/b/brackenlow-client", "--AUTOSTART"}, false},
      {{"/opt/b/brackenlow-client", "--autostart=1"}, false},
      {{"/opt/b/brackenlow-client", "--autostart "}, false},
      {{"--autostart"}, false},  // the program's own path is not an argument
      {{}, false},
  };
  for (auto& tc : cases) {
    EXPECT_EQ(autostartRequested(tc.args), tc.hidden) << (tc.args.size() > 1 ? tc.args[1] : "");
  }
}

TEST(Shell, TasksRunSideBySideAndWaitJoinsAll) {
  Tasks tasks;
  std::atomic<int> inside{0}, maxInside{0}, done{0};
  for (int i = 0; i < 8; i++) {
    tasks.spawn([&] {
      int n = ++inside;
      int m = maxInside.load();
      // Raises the maximum without losing a higher value: a failed exchange reloads m, so a task
      // with n = 3 stops once another has stored 3 or more.
      while (n > m && !maxInside.compare_exchange_weak(m, n)) {
      }
      // Stay until all eight are in (bounded), so a serial runner shows up as max 1.
      for (int k = 0; k < 2000 && maxInside.load() < 8; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      --inside;
      done++;
    });
  }
  // The counters are destroyed before tasks is, so the threads using them must be joined here.
  tasks.wait();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(maxInside.load(), 8);
}

}  // namespace
}  // namespace shell

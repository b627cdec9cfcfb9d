#include "shell/gtk/gtk_shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "shell/test_page.h"

extern char** environ;

namespace shell {
namespace {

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
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      problem_ = "no pipe";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24",
                                     "-nolisten", "tcp", "-nolisten", "unix"};
    // Xvfb needs a socket to be reachable: keep the abstract one, drop only TCP.
    args.pop_back();
    args.pop_back();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      problem_ = "Xvfb cannot be started (is the xvfb package installed?)";
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char buf[32];
    while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      problem_ = "Xvfb did not report a display";
      return;
    }
    number.erase(number.find('\n'));
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }

  pid_t pid_ = -1;
  std::string problem_;
};

#define REQUIRE_DISPLAY()                                                         \
  do {                                                                            \
    std::string why = Display::ensure();                                          \
    if (!why.empty()) GTEST_SKIP() << "no X server for the GTK shell: " << why;   \
    if (!GtkShell::displayAvailable()) GTEST_SKIP() << "GTK cannot open the X display"; \
  } while (0)

// Ends the main loop after `seconds` so that a broken page cannot hang the test.
guint watchdog(GtkShell& s, bool& fired, int seconds) {
  struct Ctx {
    GtkShell* s;
    bool* fired;
  };
  return g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, seconds,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Ctx*>(p);
        *c->fired = true;
        c->s->quit();
        return G_SOURCE_REMOVE;
      },
      new Ctx{&s, &fired}, [](gpointer p) { delete static_cast<Ctx*>(p); });
}

// Runs fn on the UI thread after `ms` milliseconds.
void after(int ms, std::function<void()> fn) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

TEST(GtkShell, PageCallsComeBackAndWindowHasItsSettings) {
  REQUIRE_DISPLAY();
  AppSettings app;
  app.assets = testing::testAssets();
  auto created = GtkShell::create(app, WindowSettings{});
  ASSERT_TRUE(created) << created.error().text();
  GtkShell& s = **created;

  std::mutex mu;
  core::Json report;  // guarded by mu
  std::string title;
  int width = 0, height = 0, shrunkW = 0, shrunkH = 0;
  bool shown = false, startedVisible = false;
  s.onStartup([&](const core::Context&) { startedVisible = s.visible(); });
  s.setTrayMenu({MenuItem::entry("Open Brackenlow", [&] { s.show(); }), MenuItem::line(),
                 MenuItem::entry("Exit", [&] { s.quit(); })});
  testing::bindTestMethods(s, [&](const core::Json& j) {
    {
      std::lock_guard lk(mu);
      report = j;
    }
    s.dispatch([&] {
      GtkWindow* w = GTK_WINDOW(s.nativeWindow());
      title = gtk_window_get_title(w);
      gtk_window_get_size(w, &width, &height);
      shown = gtk_widget_get_visible(GTK_WIDGET(w)) && s.visible();
      gtk_window_resize(w, 300, 300);
      after(700, [&, w] {
        gtk_window_get_size(w, &shrunkW, &shrunkH);
        s.quit();
      });
    });
  });
  bool timedOut = false;
  watchdog(s, timedOut, 90);
  ASSERT_TRUE(s.run());
  EXPECT_FALSE(timedOut) << "the page did not report back";
  EXPECT_TRUE(startedVisible);
  std::lock_guard lk(mu);
  EXPECT_EQ(report, testing::expectedReport());
  EXPECT_EQ(title, "Brackenlow Client");
  EXPECT_EQ(width, 580);
  EXPECT_EQ(height, 640);
  EXPECT_TRUE(shown);
  EXPECT_GE(shrunkW, 520) << "the minimum width must hold";
  EXPECT_GE(shrunkH, 560) << "the minimum height must hold";
  EXPECT_EQ(s.nativeWindow(), nullptr) << "run() destroys the window on the way out";
  EXPECT_TRUE(s.context().done());
}

TEST(GtkShell, AutostartStaysHiddenAndCloseHides) {
  REQUIRE_DISPLAY();
  const char* argv[] = {"/usr/bin/brackenlow-client", "--autostart"};
  WindowSettings win;
  win.hidden = autostartRequested(2, const_cast<char**>(argv));
  ASSERT_TRUE(win.hidden);
  AppSettings app;
  app.assets = testing::testAssets();
  auto created = GtkShell::create(app, win);
  ASSERT_TRUE(created) << created.error().text();
  GtkShell& s = **created;

  std::vector<std::string> seen;
  int closes = 0;
  bool shutdownSawCancel = false;
  s.onClose([&] {
    closes++;
    return CloseAction::Hide;
  });
  s.onShutdown([&] { shutdownSawCancel = s.context().done(); });
  auto look = [&](const char* what) {
    GtkWidget* w = s.nativeWindow();
    bool mapped = gtk_widget_get_visible(w) && gtk_widget_get_mapped(w);
    seen.push_back(std::string(what) + (mapped && s.visible() ? " visible" : " hidden"));
  };
  s.onStartup([&](const core::Context&) {
    after(800, [&] {
      look("start");
      s.show();
      after(500, [&] {
        look("shown");
        gtk_window_close(GTK_WINDOW(s.nativeWindow()));  // as the title bar's close button
        after(500, [&] {
          look("closed");
          // A quit from another thread ends the loop through the dispatch path.
          std::thread([&] { s.quit(); }).detach();
        });
      });
    });
  });
  bool timedOut = false;
  watchdog(s, timedOut, 60);
  ASSERT_TRUE(s.run());
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(seen, (std::vector<std::string>{"start hidden", "shown visible", "closed hidden"}));
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(shutdownSawCancel);
}

TEST(GtkShell, CloseWithoutHookQuits) {
  REQUIRE_DISPLAY();
  AppSettings app;
  app.assets = testing::testAssets();
  auto created = GtkShell::create(app, WindowSettings{});
  ASSERT_TRUE(created) << created.error().text();
  GtkShell& s = **created;
  s.onStartup([&](const core::Context&) {
    after(300, [&] { gtk_window_close(GTK_WINDOW(s.nativeWindow())); });
  });
  bool timedOut = false;
  watchdog(s, timedOut, 30);
  ASSERT_TRUE(s.run());
  EXPECT_FALSE(timedOut) << "a close without a hook must quit";
}

}  // namespace
}  // namespace shell

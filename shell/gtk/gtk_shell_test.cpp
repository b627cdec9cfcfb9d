/*
 * Runs a real GtkShell on an X display and checks its size limits, hiding, closing, quitting and
 * recovery of a dead page. Each test creates the shell on the test's own thread, sets hooks and
 * page methods, arms the watchdog and then blocks in run(), while GLib timers and page calls play
 * the scenario. What they record in the test's locals is checked once run() has returned. The
 * hooks hold those locals by reference, so they have to be set before run() and may only fire
 * while the test is still on the stack.
 */
#include "shell/gtk/gtk_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "shell/test_page.h"
#include "shell/test_support.h"

namespace shell {
namespace {

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test itself. The display is ensured first, since displayAvailable() initialises GTK
// against whatever display it finds.
#define REQUIRE_DISPLAY()                                                         \
  do {                                                                            \
    std::string why = testing::Display::ensure();                                          \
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
  // GLib takes a plain function pointer and one data pointer, so fn moves to the heap and the
  // destroy notifier deletes it after its single run. Whatever fn captured by reference must still
  // be alive when the timer fires.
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
  // These need no lock: they are written on the UI thread inside run() and read by the same thread
  // afterwards. Only report is written by the task that carries the page's call.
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
    // The report arrives on the call's own task, while GTK may only be touched on the UI thread,
    // so the window is inspected through dispatch().
    s.dispatch([&] {
      GtkWindow* w = GTK_WINDOW(s.nativeWindow());
      title = gtk_window_get_title(w);
      gtk_window_get_size(w, &width, &height);
      shown = gtk_widget_get_visible(GTK_WIDGET(w)) && s.visible();
      // Asks for less than the minimum in both directions. The resize is carried out
      // asynchronously, so the size is read again 700 ms later, and the test then ends the loop.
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
  // Holds only because run() cancels the context on its way out; nothing in the test does so.
  EXPECT_TRUE(s.context().done());
}

TEST(GtkShell, AutostartStaysHiddenAndCloseHides) {
  REQUIRE_DISPLAY();
  const char* argv[] = {"/usr/bin/brackenlow-client", "--autostart"};
  WindowSettings win;
  // The hidden flag comes from the parsed command line, so this also covers the way from
  // "--autostart" to a window that starts hidden.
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
  // Records whether the context was already cancelled when the shutdown hook ran, which lets work
  // tied to it stop before the shutdown code.
  s.onShutdown([&] { shutdownSawCancel = s.context().done(); });
  // Says "visible" only when GTK and the shell agree on it; if either one denies it, the entry
  // reads "hidden".
  auto look = [&](const char* what) {
    GtkWidget* w = s.nativeWindow();
    bool shown = gtk_widget_get_visible(w);
    seen.push_back(std::string(what) + (shown && s.visible() ? " visible" : " hidden"));
  };
  s.onStartup([&](const core::Context&) {
    // The steps are nested timers, so each starts only after the one before it: look at 800 ms,
    // show, look 500 ms later, close, look after another 500 ms, quit.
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
  // One close request, one hook call: the later quit() must not pass through the close hook.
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
    // No onClose hook is set here, so the close itself has to end run(); otherwise the watchdog
    // does.
    after(300, [&] { gtk_window_close(GTK_WINDOW(s.nativeWindow())); });
  });
  bool timedOut = false;
  watchdog(s, timedOut, 30);
  ASSERT_TRUE(s.run());
  EXPECT_FALSE(timedOut) << "a close without a hook must quit";
}

// The page's own process dies (as in a crash): the window loads the page again.
TEST(GtkShell, ReloadsThePageWhenItsProcessDies) {
  REQUIRE_DISPLAY();
  AppSettings app;
  app.assets = testing::testAssets();
  auto created = GtkShell::create(app, WindowSettings{});
  ASSERT_TRUE(created) << created.error().text();
  GtkShell& s = **created;
  std::atomic<int> reports{0};
  std::atomic<int> killed{0};
  testing::bindTestMethods(s, [&](const core::Json&) {
    // The first report kills the page's process. Only a page that was loaded again can send the
    // second one, which quits.
    if (++reports == 1) {
      // Our own web-content children, found by parent id and name.
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The process name stands in parentheses and may itself hold spaces or ")", so its end is
        // the last ")". In "71 (a) b) S 70" the name is "a) b", and the state and parent id are
        // read from two characters after that.
        size_t close = line.rfind(')');
        size_t open = line.find('(');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // The kernel cuts this name to 15 characters, hence the missing last "s". The parent check
        // spares web processes of other programs.
        if (ppid == getpid() && comm.rfind("WebKitWebProces", 0) == 0) {
          kill(std::stoi(e.path().filename().string()), SIGKILL);
          killed++;
        }
      }
    } else {
      s.quit();
    }
  });
  bool timedOut = false;
  watchdog(s, timedOut, 45);
  ASSERT_TRUE(s.run());
  EXPECT_FALSE(timedOut) << "the page did not come back";
  // More than one web process may match, so the count is only bounded from below.
  EXPECT_GE(killed.load(), 1);
  EXPECT_EQ(reports.load(), 2);
}

}  // namespace
}  // namespace shell

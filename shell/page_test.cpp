// The program's own page (frontend/dist) in both shells: it loads, reaches the program
// through the run-time script, and draws what the program answered.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <thread>

#include "shell/browser/browser_shell.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/test_support.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

// The tests below depend on some of these values: nasId and online become the text "smith-family ·
// online", and the platform goes with the Linux wording of the autostart label.
core::Json snapshot() {
  return core::Json::parse(R"({
    "nasId": "smith-family", "online": true, "nasNote": "", "user": "", "signedIn": false,
    "configured": true, "mode": "failed", "modeText": "", "step": "", "warning": "",
    "update": "", "autostart": true, "version": "1.3.2", "installId": "0123456789abcdef0123456789abcdef",
    "notice": "", "noticeLevel": "info", "blocked": false, "support": "", "platform": "linux",
    "drives": []
  })");
}

// Binds State (counting the calls) and answers every other page operation with null.
void bindApp(Shell& s, std::atomic<int>& stateCalls) {
  // The counter is atomic because the browser test runs the shell on a second thread. It is
  // captured by reference, so it must live for as long as calls can arrive.
  s.bind("app.App.State", [&stateCalls](const core::Json&) -> core::Result<core::Json> {
    stateCalls++;
    return snapshot();
  });
  // These two answer with an empty list. For a name that nobody bound, handleCall replies with an
  // "unknown method" error.
  for (const char* op : {"FreeDrives", "Shares"}) {
    s.bind(std::string("app.App.") + op,
           [](const core::Json&) -> core::Result<core::Json> { return core::Json::array(); });
  }
}

AppSettings programSettings() {
  AppSettings app;
  app.assets = embeddedPage();
  app.iconPng = embeddedIcon();
  return app;
}

TEST(ShellPage, EmbeddedFilesAndIcon) {
  AssetLookup page = embeddedPage();
  for (const char* f : {"index.html", "api.js", "ui.js", "add-drive.js", "settings.js", "style.css"}) {
    EXPECT_TRUE(page(f).has_value()) << f;
  }
  EXPECT_FALSE(page("runtime/bridge.js").has_value()) << "the run-time is the shell's, not the page's";
  std::string_view icon = embeddedIcon();
  // The checks below read up to byte 23, so a shorter icon has to stop the test here.
  ASSERT_GT(icon.size(), 24u);
  // The first byte of a PNG signature is not text, so the comparison starts at the second.
  EXPECT_EQ(icon.substr(1, 3), "PNG");
  // Width and height from the PNG header: 512 x 512.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(icon[at])) << 24) | (uint32_t(uint8_t(icon[at + 1])) << 16) |
           (uint32_t(uint8_t(icon[at + 2])) << 8) | uint32_t(uint8_t(icon[at + 3]));
  };
  EXPECT_EQ(be32(16), 512u);
  EXPECT_EQ(be32(20), 512u);
}

TEST(ShellPage, DrawsTheProgramsAnswersInABrowser) {
  if (!testing::Chromium::path()) GTEST_SKIP() << "chromium is not installed";
  std::atomic<int> stateCalls{0};
  BrowserOptions opts;
  opts.announce = [](const std::string&) {};
  auto created = BrowserShell::create(programSettings(), WindowSettings{}, opts);
  ASSERT_TRUE(created);
  BrowserShell& s = **created;
  bindApp(s, stateCalls);
  // run() blocks until quit(), so the shell gets a thread of its own while this one drives the
  // browser.
  std::thread runner([&] { (void)s.run(); });
  std::string dom;
  {
    // The inner scope ends the browser before the shell it talks to is told to quit.
    testing::Chromium browser(s.url(), /*dumpDom=*/true, 6000);
    ASSERT_TRUE(browser.started());
    dom = browser.read(90000);
  }
  s.quit();
  runner.join();
  EXPECT_GT(stateCalls.load(), 0);
  // The angle brackets tie the match to an element's whole text, so a longer text containing these
  // words would not pass.
  EXPECT_NE(dom.find(">smith-family \u00b7 online<"), std::string::npos) << dom.substr(0, 3000);
  EXPECT_NE(dom.find(">Start when I log in<"), std::string::npos) << "the Linux wording";
}

TEST(ShellPage, DrawsTheProgramsAnswersInTheWindow) {
  std::string why = testing::Display::ensure();
  if (!why.empty()) GTEST_SKIP() << "no X server for the GTK shell: " << why;
  if (!GtkShell::displayAvailable()) GTEST_SKIP() << "GTK cannot open the X display";
  auto created = GtkShell::create(programSettings(), WindowSettings{});
  ASSERT_TRUE(created) << created.error().text();
  GtkShell& s = **created;
  std::atomic<int> stateCalls{0};
  bindApp(s, stateCalls);
  std::string drawn;
  std::atomic<bool> asked{false};
  // Binding the same name again replaces the handler from bindApp, but the count goes on in the
  // same variable. The counter is tested first, so only the second call reaches the exchange and
  // schedules the read-back; the calls before and after it just get the snapshot.
  s.bind("app.App.State", [&](const core::Json&) -> core::Result<core::Json> {
    // The second State call is the page's periodic redraw: by then it has drawn the first
    // answer. Read back what it shows, a little later, on the UI thread.
    if (++stateCalls != 2 || asked.exchange(true)) return snapshot();
    s.dispatch([&] {
      // The pair made for this timer carries the shell and the result string through two
      // callbacks. The timer hands it on to the script's completion callback, which deletes it, so
      // the timer is given no destroy function.
      g_timeout_add_full(G_PRIORITY_DEFAULT, 1000, [](gpointer p) -> gboolean {
        auto* self = static_cast<std::pair<GtkShell*, std::string*>*>(p);
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(self->first->nativeWindow()));
        const char* js =
            "[$('nas-state').textContent, $('autostart-label').textContent, document.title]"
            ".join('|')";
        webkit_web_view_evaluate_javascript(
            WEBKIT_WEB_VIEW(view), js, -1, nullptr, nullptr, nullptr,
            [](GObject* obj, GAsyncResult* res, gpointer p) {
              auto* self = static_cast<std::pair<GtkShell*, std::string*>*>(p);
              JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
              // If the script fails there is no value, `drawn` stays empty and the comparison at
              // the end of the test fails.
              if (v) {
                char* text = jsc_value_to_string(v);
                *self->second = text;
                g_free(text);
                g_object_unref(v);
              }
              // A picture of the window is saved only when this variable names a file; the result
              // of the test does not depend on it.
              if (const char* shot = std::getenv("BRACKENLOW_SHELL_SCREENSHOT")) {
                GtkWidget* w = self->first->nativeWindow();
                GdkWindow* gw = gtk_widget_get_window(w);
                GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, 0, 0, gtk_widget_get_allocated_width(w),
                                                           gtk_widget_get_allocated_height(w));
                if (pb) {
                  gdk_pixbuf_save(pb, shot, "png", nullptr, nullptr);
                  g_object_unref(pb);
                }
              }
              // Ends the run() that the test is waiting in, now that `drawn` has been filled. It
              // must come before the delete, which frees the pair it reads.
              self->first->quit();
              delete self;
            },
            self);
        return G_SOURCE_REMOVE;
      }, new std::pair<GtkShell*, std::string*>(&s, &drawn), nullptr);
    });
    return snapshot();
  });
  // If the page never asks twice or the script never completes, this ends the run after 90 s, and
  // the empty `drawn` then fails the test.
  guint dog = g_timeout_add_seconds(90, [](gpointer p) -> gboolean {
    static_cast<GtkShell*>(p)->quit();
    return G_SOURCE_REMOVE;
  }, &s);
  ASSERT_TRUE(s.run());
  g_source_remove(dog);
  EXPECT_GT(stateCalls.load(), 0);
  EXPECT_EQ(drawn, "smith-family \u00b7 online|Start when I log in|Brackenlow Client");
}

}  // namespace
}  // namespace shell

// The GTK shell loaded from its module by a program linked like the real one (shell_host).
#include "shell/gtk/module.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/core/context.h"
#include "shell/test_support.h"

namespace shell {
namespace {

TEST(GtkModule, MissingModuleFailsWithTheLoadersReason) {
  auto s = createGtkFromModule("/nonexistent/libbrackenlow-shell-gtk.so", AppSettings{}, WindowSettings{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("cannot load the window module: /nonexistent/libbrackenlow-shell-gtk.so", 0), 0u)
      << s.error().text();
}

TEST(GtkModule, ShellFromTheModuleSharesTheProgramsRuntime) {
  std::string why = testing::Display::ensure();
  if (!why.empty()) GTEST_SKIP() << "no X server for the GTK shell: " << why;
  auto created = createGtkFromModule(BRACKENLOW_SHELL_GTK_MODULE, AppSettings{}, WindowSettings{});
  ASSERT_TRUE(created) << created.error().text();
  Shell& s = **created;
  std::atomic<bool> started = false, shutDown = false;
  s.onStartup([&](const core::Context& ctx) {
    started = !ctx.done();
    s.quit();
  });
  s.onShutdown([&] { shutDown = true; });
  auto st = s.run();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(started);
  EXPECT_TRUE(shutDown);
  // The module cancelled the context with the default cause: the program's own sentinel,
  // not a copy of it inside the module.
  auto err = s.context().err();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(core::is(*err, core::ErrCanceled)) << err->text();

  // Loaded once: another path is refused while the first stays in use.
  auto other = createGtkFromModule("/elsewhere/libbrackenlow-shell-gtk.so", AppSettings{}, WindowSettings{});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().text().find("already loaded from"), std::string::npos) << other.error().text();
}

}  // namespace
}  // namespace shell

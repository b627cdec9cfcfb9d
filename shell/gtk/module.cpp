// The GTK shell module's entry (see module.h); built only into the module.
#include <cstring>
#include <string>
#include <type_traits>

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/module.h"

#ifndef BRACKENLOW_VERSION
#error "BRACKENLOW_VERSION must be defined by the build"
#endif

extern "C" __attribute__((visibility("default"))) void brackenlow_shell_gtk_create(
    int abi, const char* version, const shell::AppSettings* app, const shell::WindowSettings* window,
    core::Result<std::unique_ptr<shell::Shell>>* out) {
  // The loader casts an untyped dlsym address to GtkModuleEntry; this makes a changed parameter
  // list stop the build.
  static_assert(std::is_same_v<decltype(brackenlow_shell_gtk_create), shell::GtkModuleEntry>);
  // Checked before app and window are read, as another ABI could lay them out differently.
  // Versions compare as whole strings, so "1.2" and "1.2.0" do not match, and a null one is
  // refused.
  if (abi != shell::kGtkModuleAbi || !version || std::strcmp(version, BRACKENLOW_VERSION) != 0) {
    *out = core::fail("the window module (" BRACKENLOW_VERSION ") does not match the program (" +
                      std::string(version ? version : "?") + ")");
    return;
  }
  auto s = shell::GtkShell::create(*app, *window);
  if (!s) {
    *out = std::unexpected(s.error());
    return;
  }
  *out = std::unique_ptr<shell::Shell>(std::move(*s));
}

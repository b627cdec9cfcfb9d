/*
 * Reads the environment to pick a backend, then builds that shell and returns it as a Shell
 * pointer, or passes on the error it met.
 */
#include <cstdlib>
#include <string_view>

#include "shell/browser/browser_shell.h"
#include "shell/gtk/module.h"
#include "shell/shell.h"

namespace shell {

Backend chooseBackend() {
  // The override counts only on an exact match; any other value, "GTK" included, falls through to
  // the display check.
  const char* forced = std::getenv("BRACKENLOW_SHELL");
  if (forced && std::string_view(forced) == "browser") return Backend::Browser;
  if (forced && std::string_view(forced) == "gtk") return Backend::Gtk;
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable set to an empty string counts as unset.
  if ((x && *x) || (wayland && *wayland)) return Backend::Gtk;
  return Backend::Browser;
}

core::Result<std::unique_ptr<Shell>> create(Backend backend, const AppSettings& app,
                                            const WindowSettings& window,
                                            const BrowserOptions& browser) {
  if (backend == Backend::Gtk) return createGtkFromModule(gtkModulePath(), app, window);
  auto s = BrowserShell::create(app, window, browser);
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<Shell>(std::move(*s));
}

}  // namespace shell

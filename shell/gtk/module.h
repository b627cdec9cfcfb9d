// The GTK shell as a loadable module, internal to the shell.
//
// The GTK shell lives in its own shared object (kGtkModuleFile, placed beside the program)
// so that a program that runs the browser shell never maps GTK, WebKitGTK and their
// libraries. The module does not carry the shell base class or the core runtime: it takes
// them from the program that loads it, which must export them (the program links the
// shell and core libraries whole and exports its symbols), so errors, contexts and their
// sentinels are the program's own on both sides of the boundary.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "shell/shell.h"

namespace shell {

// The module's file name, and the one function it exports.
inline constexpr std::string_view kGtkModuleFile = "libbrackenlow-shell-gtk.so";
inline constexpr const char* kGtkModuleEntry = "brackenlow_shell_gtk_create";

// Raised whenever the shell's classes or the core runtime change shape in a way the module
// and the program must agree on; the module refuses a program built with another value.
inline constexpr int kGtkModuleAbi = 1;

// The entry: creates a GTK shell into *out when `abi` and `version` match the module's
// own, and a failure otherwise.
using GtkModuleEntry = void(int abi, const char* version, const AppSettings* app, const WindowSettings* window,
                            core::Result<std::unique_ptr<Shell>>* out);

// Where the program looks for the module: beside its own executable (/proc/self/exe).
std::string gtkModulePath();

// Loads the module at `path` (once per process; it stays loaded) and creates a GTK shell
// through it. Fails with the loader's reason when the module or one of its libraries is
// missing or does not fit, and with GTK's reason when no window can be made.
core::Result<std::unique_ptr<Shell>> createGtkFromModule(const std::string& path, const AppSettings& app,
                                                         const WindowSettings& window);

}  // namespace shell

// Loads the GTK shell module (see module.h); part of the shell library, free of GTK.
#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "shell/gtk/module.h"

#ifndef BRACKENLOW_VERSION
#error "BRACKENLOW_VERSION must be defined by the build"
#endif

namespace shell {

std::string gtkModulePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string(kGtkModuleFile);
  return (exe.parent_path() / kGtkModuleFile).string();
}

core::Result<std::unique_ptr<Shell>> createGtkFromModule(const std::string& path, const AppSettings& app,
                                                         const WindowSettings& window) {
  // GTK cannot be unloaded, so the module stays for the life of the process; a failed load
  // is not cached, which lets a caller try another path.
  static std::mutex mu;
  static GtkModuleEntry* entry = nullptr;  // guarded by mu
  static std::string loadedFrom;           // guarded by mu
  GtkModuleEntry* fn = nullptr;
  {
    std::lock_guard lk(mu);
    if (entry && loadedFrom != path) {
      return core::fail("the window module is already loaded from " + loadedFrom);
    }
    if (!entry) {
      // RTLD_NOW: a module that needs a symbol the program lacks fails here, not later.
      void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!h) {
        const char* why = dlerror();
        return core::fail("cannot load the window module: " + std::string(why ? why : path));
      }
      void* sym = dlsym(h, kGtkModuleEntry);
      if (!sym) {
        dlclose(h);
        return core::fail("cannot load the window module: " + path + " has no " + kGtkModuleEntry);
      }
      entry = reinterpret_cast<GtkModuleEntry*>(sym);
      loadedFrom = path;
    }
    fn = entry;
  }
  core::Result<std::unique_ptr<Shell>> out = core::fail("the window module made no shell");
  fn(kGtkModuleAbi, BRACKENLOW_VERSION, &app, &window, &out);
  return out;
}

}  // namespace shell

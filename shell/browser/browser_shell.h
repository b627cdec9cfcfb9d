// The browser shell: the page and the bridge served over HTTP on 127.0.0.1 with a port the
// system picks, for machines without a display and for end-to-end tests.
//
// Only the local user who got the address may drive it. Each run makes a random secret and
// hands it over in the address it announces (".../?secret=<hex>"); a request that carries
// it gets a session cookie (HttpOnly, SameSite=Strict) and a redirect to the same address
// without the secret. Nothing is served without that cookie, every request's Host header
// must name 127.0.0.1 and the port, and calls with a foreign Origin are refused.
//
// The "window" is the page in the user's browser: show() announces the address again, and
// close() plays a close of the window through the close hook. The tray is a menu model that
// tests drive through tray()/clickTray() and that the page can read at /_shell/tray.
// Menu callbacks and the tray click run on the thread that triggers them (a test thread or
// an HTTP worker). Page calls run on the HTTP workers, one call per worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace shell {

class BrowserShell final : public Shell {
 public:
  // Binds 127.0.0.1 on a port the system picks; fails when no port can be bound.
  static core::Result<std::unique_ptr<BrowserShell>> create(const AppSettings& app,
                                                            const WindowSettings& window,
                                                            BrowserOptions options = {});
  ~BrowserShell() override;

  core::Status run() override;
  void quit() override;
  void show() override;
  void hide() override;
  void focus() override;
  bool visible() const override;
  void setTrayMenu(Menu menu) override;

  int port() const { return port_; }
  // The address that opens the page, with the per-run secret.
  std::string url() const;

  struct TrayView {
    std::string tooltip;
    std::vector<std::string> labels;  // "" for a separator
    uint64_t version = 0;             // grows with each setTrayMenu
  };
  TrayView tray() const;
  // Runs entry `index` of the menu whose version is `version`. Fails for a separator, an
  // index out of range, or a menu that has been replaced meanwhile.
  core::Status clickTray(size_t index, uint64_t version);
  // A click on the tray icon itself: runs the tray-click hook.
  void clickTrayIcon();
  // A close of the window: the close hook decides between hiding and quitting.
  void close();

 private:
  struct Impl;
  BrowserShell();
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace shell

// The browser shell: the page and the bridge served over HTTP on 127.0.0.1 with a port the
// system picks, for machines without a display and for end-to-end tests.
//
// Only the local user who got the address may drive it, and nothing of the address shows
// on a command line. Showing the window writes a launch page, a file of mode 0600 in a
// private folder (0700), and announces its file:// address; the page sends the browser on
// to ".../?secret=<hex>". Each secret works once and only within
// BrowserOptions::secretLifetime. Trading it gives the tab a cookie whose name is of this
// port and run (HttpOnly, SameSite=Strict) and a token the tab keeps in its session
// storage. Browsers send 127.0.0.1's cookies to every port, so the cookie alone opens only
// the page's files: every call (the bridge and the tray) needs the token in a header as
// well, which a page of another port can neither read nor send here without our consent.
// Every request's Host header must name 127.0.0.1 and the port, calls with a foreign
// Origin are refused, and the page may not be framed and runs under a Content-Security-
// Policy that allows only its own files.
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
  // A new one-time address that opens the page (".../?secret=<hex>"), for tests and tools
  // that drive the page directly; "" when no random secret can be made.
  std::string url();
  // A new launch page for url(), as showing the window writes it: its file:// address, or
  // "" when it cannot be written.
  std::string launchPage();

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
  // Writes a launch page and hands its address to BrowserOptions::announce.
  void announce();
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace shell

// The GTK shell: a GTK 3 window with a WebKitGTK web view and a tray icon (shell/gtk/tray.h).
//
// The page is served from the program's own files through the custom URI scheme
// "brackenlow" (start page "brackenlow://app/index.html"; the run-time script at
// "brackenlow://app" + kRuntimePath). Each page call is one JSON message posted to the
// script message handler "brackenlow"; the call runs on a task of its own, and its reply is
// handed to the page on the UI thread by evaluating window.brackenlow._reply(<reply>).
//
// The UI thread is the thread that called create(); it must also call run() and destroy
// the shell. Every
// operation from another thread (and every reply) goes through one dispatch path: an idle
// callback on GLib's default main context, which the UI thread runs in order.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.h"

typedef struct _GtkWidget GtkWidget;

namespace shell {

class GtkShell final : public Shell {
 public:
  // Initialises GTK on the calling thread (once per process) and creates the window, the
  // web view and the tray icon. Fails when no display can be opened.
  static core::Result<std::unique_ptr<GtkShell>> create(const AppSettings& app,
                                                        const WindowSettings& window);
  // True when GTK can open a display (initialises GTK on the calling thread when it can).
  static bool displayAvailable();
  ~GtkShell() override;

  core::Status run() override;
  void quit() override;
  void show() override;
  void hide() override;
  void focus() override;
  bool visible() const override;
  void setTrayMenu(Menu menu) override;

  // Runs fn on the UI thread: at once when called there, otherwise queued.
  void dispatch(std::function<void()> fn);
  // The top-level GtkWindow, for checks on the UI thread; null once run() has ended.
  GtkWidget* nativeWindow() const;

 private:
  struct Impl;
  GtkShell();
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell

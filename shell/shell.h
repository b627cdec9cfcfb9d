// The desktop application shell: one window that shows the program's page, by-name calls
// from the page into the program, a tray icon with a menu, start-up and shut-down hooks with
// the application context, and quit.
//
// Two backends implement it: the GTK shell (a GTK 3 window with a WebKitGTK web view and a
// StatusNotifierItem tray icon) and the browser shell (the same page and bridge served over HTTP on
// 127.0.0.1 for the local user only, with a tray menu model). create() picks one at run time.
//
// The page reaches the program through the shell's run-time script, which the shell serves
// at kRuntimePath next to the page's own files. Loaded with a <script> element, it sets
// window.brackenlow = {call(method, params)}: params is the argument array, and the promise
// resolves with the method's JSON result (null for none) or fails with an Error whose message
// is the text of the core::Error the method returned. On the wire, each call is one JSON
// message {"id", "method", "params"} and each reply one message {"id", "result"} or
// {"id", "error"} (error: the failure's text).
//
// Thread safety: every member may be called from any thread, before or during run(), unless
// its comment says otherwise. Callbacks (methods, menu entries, the tray click, the close
// hook) must not block for long, except bound methods: each page call runs on a task of its
// own, so a bound method may block; it should watch the application context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace shell {

// Where the shell serves its run-time script, relative to the page's origin.
inline constexpr std::string_view kRuntimePath = "/runtime/bridge.js";

// One of the page's files: its bytes (which must outlive the shell, as embedded files do)
// and its media type.
struct Asset {
  std::string_view data;
  std::string_view mimeType;
};
// Finds a page file by its path relative to the page's root ("index.html", "img/a.png");
// the start page "/" is asked for as "index.html". nullopt: no such file (served as 404).
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

// The program's own page (frontend/dist, embedded at build time) and its application icon.
AssetLookup embeddedPage();
std::string_view embeddedIcon();

// A method the page calls by name: takes the JSON argument array, gives a JSON result
// (null for none) or a failure whose text the page's promise fails with.
using Method = std::function<core::Result<core::Json>(const core::Json& params)>;

struct MenuItem {
  std::string label;             // empty for a separator
  std::function<void()> onClick;  // runs on the shell's UI thread
  bool separator = false;

  static MenuItem entry(std::string label, std::function<void()> onClick) {
    return MenuItem{std::move(label), std::move(onClick), false};
  }
  static MenuItem line() { return MenuItem{"", nullptr, true}; }
};
using Menu = std::vector<MenuItem>;

struct AppSettings {
  std::string name = "Brackenlow Client";
  std::string description;
  std::string_view iconPng;  // the application icon (PNG bytes, static lifetime)
  AssetLookup assets;        // the page's files
};

struct WindowSettings {
  std::string title = "Brackenlow Client";
  int width = 580;
  int height = 640;
  int minWidth = 520;
  int minHeight = 560;
  bool hidden = false;  // created hidden (started with "--autostart")
  // Background colour, red, green, blue, alpha.
  unsigned char background[4] = {255, 255, 255, 255};
};

// What the close hook decides when the user closes the window.
enum class CloseAction {
  Hide,   // cancel the close and hide the window; the program keeps running
  Allow,  // let the window close, which quits the application
};

class Shell {
 public:
  virtual ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Makes `name` callable from the page. A later bind of the same name replaces it.
  void bind(std::string name, Method method);

  // Called once on run(), before the event loop starts, with the application context.
  void onStartup(std::function<void(const core::Context&)> hook);
  // Called once when the application shuts down, after the application context is
  // cancelled and before the window and the tray icon are destroyed.
  void onShutdown(std::function<void()> hook);
  // Decides what a close of the window does; without a hook a close quits.
  void onClose(std::function<CloseAction()> hook);

  // The application context: cancelled when the application quits.
  core::Context context() const { return ctx_; }

  // Runs the application on the calling thread until quit() (or an allowed close). Then
  // cancels the application context, calls the shut-down hook, destroys the window and
  // the tray icon, and waits for page calls still running. Call once.
  virtual core::Status run() = 0;
  // Asks the application to end; run() returns soon after. Safe to call more than once and
  // before run() (run() then shuts down at once).
  virtual void quit() = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  // Shows the window when hidden, raises it and gives it the keyboard focus. The browser
  // shell, whose page a program cannot raise, announces a fresh launch page each time.
  virtual void focus() = 0;
  virtual bool visible() const = 0;

  // The tray icon: tooltip and image come from the settings given at creation.
  // Replaces the whole tray menu; the previous menu's callbacks are dropped.
  virtual void setTrayMenu(Menu menu) = 0;
  // Runs when the tray icon itself is clicked (a left or middle click; the menu opens on a
  // right click). Without a hook, the GTK shell shows its window.
  void onTrayClick(std::function<void()> hook);

 protected:
  Shell();
  struct Hooks;
  // For backends: the registered pieces, read under their own lock.
  std::function<void(const core::Context&)> startupHook() const;
  std::function<void()> shutdownHook() const;
  std::function<CloseAction()> closeHook() const;
  std::function<void()> trayClickHook() const;
  // Answers one call message with one reply message (see the header comment). Runs the
  // method on the calling thread.
  std::string handleCall(std::string_view message) const;

  core::Context ctx_;

 private:
  std::unique_ptr<Hooks> hooks_;
};

// True when one of the arguments after the program's own path (args[0]) is exactly
// "--autostart".
bool autostartRequested(std::span<const std::string> args);
bool autostartRequested(int argc, char** argv);

enum class Backend { Gtk, Browser };

struct BrowserOptions {
  // Called with the file:// address of a private launch page that opens the window, each
  // time the window is shown; by default the address is printed to the standard output.
  // The address itself carries no secret: it may be shown and handed to other programs.
  std::function<void(const std::string& url)> announce;
  // Where launch pages are written: a folder of this user's, made with mode 0700 when
  // missing. Empty: a new private folder in the temporary folder, removed at the end.
  std::string launchDir;
  // How long a launch page's secret can be traded (once).
  std::chrono::milliseconds secretLifetime = std::chrono::minutes(2);
};

// The backend to use: BRACKENLOW_SHELL=gtk|browser when set, otherwise GTK when a display
// can be opened and the browser shell when not.
Backend chooseBackend();

// Creates the shell with the chosen backend. Call on the thread that will call run().
// The GTK backend is loaded from its module beside the program (libbrackenlow-shell-gtk.so)
// the first time it is asked for; create fails when the module, GTK or a display is
// missing. Only a program linked with the build's shell_host can load the module.
core::Result<std::unique_ptr<Shell>> create(Backend backend, const AppSettings& app,
                                            const WindowSettings& window,
                                            const BrowserOptions& browser = {});

}  // namespace shell

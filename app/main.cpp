// The process entry: one App, the desktop shell with its window and tray, the session
// restore in the background, then the shell's event loop until the user quits.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/bridge.h"
#include "app/instance.h"
#include "app/real_world.h"
#include "internal/config/settings.h"
#include "internal/platform/open.h"
#include "internal/state/state.h"
#include "shell/shell.h"

namespace {

// Written by the stop signals' handler, read by the waiter in main.
int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char c = 's';
  [[maybe_unused]] auto n = ::write(stopPipe[1], &c, 1);
}

constexpr const char* kUsage =
    "Usage: brackenlow-client [--autostart] [--browser]\n"
    "       brackenlow-client --help | --version\n"
    "\n"
    "Brackenlow Client mounts the shared folders of your NAS as drives, from any network.\n"
    "Without options it opens its window (or, without a display, its page in the web browser).\n"
    "Started again while it runs, it has the running program show its window, and ends.\n"
    "\n"
    "Options:\n"
    "  --autostart  start without showing the window, as the login entry does; the window\n"
    "               opens from the tray icon\n"
    "  --browser    show the program's page in the web browser instead of a window; the\n"
    "               program prints the address to open\n"
    "  --help       print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Environment:\n"
    "  BRACKENLOW_SHELL=gtk|browser  choose the window or the browser page\n"
    "\n"
    "Ctrl-C or a polite kill (SIGTERM) ends the program cleanly: its drives are unmounted first.\n";

// What the command line asks for: -1 to run, or the status to exit with at once (after
// printing the help or the version, or the help on the error output for an unknown option).
int commandLine(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("Brackenlow Client %s\n", std::string(config::Version).c_str());
      return 0;
    }
  }
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--autostart" || args[i] == "--browser") continue;
    std::fprintf(stderr, "brackenlow-client: unknown option \"%s\"\n\n%s", args[i].c_str(), kUsage);
    return 2;
  }
  return -1;
}

class ShellDesktop final : public app::Desktop {
 public:
  explicit ShellDesktop(shell::Shell& s) : s_(s) {}
  // Shows the window when hidden and raises it (the browser shell announces a fresh page).
  void ShowWindow() override { s_.focus(); }
  void Quit() override { s_.quit(); }
  void SetTrayMenu(const std::vector<app::MenuItem>& items) override {
    shell::Menu menu;
    for (const auto& it : items)
      menu.push_back(it.label.empty() ? shell::MenuItem::line() : shell::MenuItem::entry(it.label, it.onClick));
    s_.setTrayMenu(std::move(menu));
  }

 private:
  shell::Shell& s_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (int exitStatus = commandLine(args); exitStatus >= 0) {
    std::fflush(stdout);
    return exitStatus;
  }

  // One program per user session: a later launch (from the menu or a terminal) has the
  // running one show its window, and ends.
  app::Claim claim = app::claimInstance(app::kInstanceName, args);
  if (claim.outcome == app::Claim::Outcome::Forwarded) {
    std::printf("Brackenlow Client is already running; it shows its window.\n");
    std::fflush(stdout);
    return 0;
  }
  if (claim.outcome == app::Claim::Outcome::NoAnswer) {
    std::fprintf(stderr, "Brackenlow Client is already running but does not answer (%s).\n", claim.why.c_str());
    return 1;
  }

  // Ctrl-C, a polite kill and the hang-up of the terminal that started the program end it
  // like the tray's Exit, so drives are unmounted.
  // A handler, not a blocked mask with sigwait: libraries start threads of their own before
  // main runs (the web view's script engine does), and a process-wide signal may land on any
  // thread that does not block it, where the default action would end the program at once.
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 1;
  }
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  bool wantBrowser = false;
  for (size_t i = 1; i < args.size(); i++) wantBrowser |= args[i] == "--browser";

  // Drives go only where the program places them: folders inside ~/Brackenlow.
  app::AppOptions options;
  const char* home = std::getenv("HOME");
  if (home && *home) {
    options.drivesFolder = std::string(home) + "/Brackenlow";
  } else if (struct passwd* pw = ::getpwuid(::getuid())) {
    options.drivesFolder = std::string(pw->pw_dir) + "/Brackenlow";
  }
  app::App a(app::makeRealWorld(), std::string(config::Version), std::string(config::kOS), options);

  shell::AppSettings settings;
  settings.name = "Brackenlow Client";
  settings.description = "Mount your NAS as a drive";
  settings.iconPng = shell::embeddedIcon();
  settings.assets = shell::embeddedPage();
  shell::WindowSettings window;
  window.hidden = shell::autostartRequested(args);
  shell::BrowserOptions browser;
  // Launch pages (they hand the page its one-time secret) live in the user's own state folder.
  if (auto dir = state::Dir()) browser.launchDir = *dir + "/open";
  browser.announce = [](const std::string& url) {
    std::printf("Brackenlow Client is open at %s\n", url.c_str());
    std::fflush(stdout);
    (void)platform::openURL(url);
  };
  shell::Backend backend = wantBrowser ? shell::Backend::Browser : shell::chooseBackend();
  auto created = shell::create(backend, settings, window, browser);
  if (!created && backend == shell::Backend::Gtk) {
    std::fprintf(stderr, "The window cannot be opened (%s); opening Brackenlow Client in the web browser instead.\n",
                 created.error().c_str());
    std::fflush(stderr);
    created = shell::create(shell::Backend::Browser, settings, window, browser);
  }
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  shell::Shell& sh = **created;
  ShellDesktop desktop(sh);
  a.setDesktop(&desktop);
  for (auto& [name, method] : app::bridgeMethods(a)) sh.bind(name, method);
  sh.onStartup([&a](const core::Context& ctx) { a.ServiceStartup(ctx); });
  sh.onShutdown([&a] { a.ServiceShutdown(); });
  sh.onClose([&a] { return a.keepWindowOnClose() ? shell::CloseAction::Hide : shell::CloseAction::Allow; });
  sh.onTrayClick([&a] { a.showWindow(); });
  a.setupTray();
  if (claim.instance) {
    claim.instance->onActivate([&a](const std::vector<std::string>& launch) {
      // A login entry that finds the program running leaves its window as it is.
      if (shell::autostartRequested(launch)) return;
      a.showWindow();
    });
  }
  std::thread([&a] {
    char c;
    while (::read(stopPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    a.exitFromTray();
  }).detach();
  // The restore is one of the App's background tasks: the exit below waits for it, and a
  // quit in the middle of it stops it before its next mount (one under way is undone).
  a.startRestore();

  auto st = sh.run();
  // The drives are down: a launch from now on starts a program of its own.
  claim.instance.reset();
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    std::fflush(stderr);
    _exit(1);
  }
  a.joinBackground();
  std::fflush(stdout);
  // Drives are unmounted and the tunnel stopped by now; a restore that is still waiting on
  // the network must not run into destroyed objects.
  _exit(0);
}

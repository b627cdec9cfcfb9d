// The built program itself: which shell it loads, and what its process maps.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "shell/test_support.h"

// Last, and its macros that clash with the test framework's names dropped.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One run of the program in a home of its own, with a stand-in for the desktop's opener.
class Program {
 public:
  Program(const std::string& exe, std::vector<std::string> args, std::map<std::string, std::string> env) {
    dir_ = fs::temp_directory_path() / ("bl-program-test-" + std::to_string(getpid()) + "-" + std::to_string(++runs_));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
    // A stand-in for the desktop's opener: notes what it was asked to open.
    std::ofstream(dir_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (dir_ / "opened").string()
                                              << "'\nexit 0\n";
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms(0755));
    pid_ = fork();
    if (pid_ == 0) {
      setenv("HOME", (dir_ / "home").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir_ / "home" / ".config").c_str(), 1);
      setenv("PATH", ((dir_ / "bin").string() + ":" + getenv("PATH")).c_str(), 1);
      unsetenv("BRACKENLOW_SHELL");
      // No session bus unless the test gives one: a program of the developer's own session
      // must not take the test's launches.
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-session-bus").string()).c_str(), 1);
      for (const auto& [k, v] : env) {
        if (v.empty()) unsetenv(k.c_str());
        else setenv(k.c_str(), v.c_str(), 1);
      }
      if (!freopen((dir_ / "out.txt").c_str(), "w", stdout) || !freopen((dir_ / "err.txt").c_str(), "w", stderr))
        _exit(126);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string out() const { return slurp(dir_ / "out.txt"); }
  std::string err() const { return slurp(dir_ / "err.txt"); }
  std::string maps() const { return slurp("/proc/" + std::to_string(pid_) + "/maps"); }
  const fs::path& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // Polls until pred() holds or 20 s pass; false also when the program has ended.
  template <typename Pred>
  bool waitFor(Pred pred) {
    for (int i = 0; i < 200; i++) {
      if (pred()) return true;
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Waits up to 30 s for the program to end by itself; its exit status, or -1.
  int wait() {
    if (pid_ <= 0) return -1;
    for (int i = 0; i < 300; i++) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
  // Asks the program to end as a polite kill does; its exit status, or -1 when it does not end.
  int stop(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    for (int i = 0; i < 300; i++) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

 private:
  static inline int runs_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
  int status_ = 0;
};

const std::string kProgram = BRACKENLOW_CLIENT_PATH;
constexpr const char* kModule = "libbrackenlow-shell-gtk.so";
constexpr const char* kOpenAt = "Brackenlow Client is open at file:///";
constexpr const char* kFallback = "The window cannot be opened (";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The top-level windows of process `pid` on the display (by their _NET_WM_PID) titled `title`.
std::vector<Window> windowsOf(::Display* dpy, pid_t pid, const std::string& title) {
  std::vector<Window> out;
  // A window may go between the listing and the look-up: such errors are not the test's.
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", 0);
  Window root = DefaultRootWindow(dpy), parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n; i++) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, children[i], pidAtom, 0, 1, 0, XA_CARDINAL, &type, &format, &items, &after, &data) !=
            Success ||
        !data)
      continue;
    bool his = items == 1 && format == 32 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    XFree(data);
    char* name = nullptr;
    if (his && XFetchName(dpy, children[i], &name) && name) {
      if (title == name) out.push_back(children[i]);
      XFree(name);
    }
  }
  if (children) XFree(children);
  return out;
}

bool shown(::Display* dpy, pid_t pid) {
  for (Window w : windowsOf(dpy, pid, "Brackenlow Client")) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable) return true;
  }
  return false;
}

// Whether the program's window carries a picture of its own for the desktop's task list.
bool hasIcon(::Display* dpy, pid_t pid) {
  Atom icon = XInternAtom(dpy, "_NET_WM_ICON", 0);
  for (Window w : windowsOf(dpy, pid, "Brackenlow Client")) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, icon, 0, 2, 0, XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        data) {
      auto* v = reinterpret_cast<unsigned long*>(data);
      bool ok = items == 2 && v[0] >= 16 && v[1] >= 16;
      XFree(data);
      if (ok) return true;
    }
  }
  return false;
}

// What the window's close button does: the window manager's request to close it.
void closeWindows(::Display* dpy, pid_t pid) {
  for (Window w : windowsOf(dpy, pid, "Brackenlow Client")) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", 0);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", 0));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, 0, NoEventMask, &ev);
  }
  XFlush(dpy);
}

// A connection to the test binary's X server, open until the binary ends: our Xvfb ends with
// its last client, and the programs' connections come and go. Null when none can be had
// (`why` says why).
::Display* heldDisplay(std::string& why) {
  why = shell::testing::Display::ensure();
  if (!why.empty()) return nullptr;
  static ::Display* held = XOpenDisplay(nullptr);
  if (!held) why = std::string("cannot open ") + std::getenv("DISPLAY");
  return held;
}

bool mapsGtk(const std::string& maps) {
  return maps.find("libgtk-3") != std::string::npos || maps.find("libwebkit2gtk") != std::string::npos ||
         maps.find("libjavascriptcoregtk") != std::string::npos || maps.find(kModule) != std::string::npos;
}

TEST(Program, CommandLineAnswersAndExits) {
  const std::string usage = "Usage: brackenlow-client";
  const std::string version = std::string("Brackenlow Client ") + BRACKENLOW_CLIENT_VERSION + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out, err;  // texts each stream must hold; nothing else on err when empty
  };
  const Case cases[] = {
      {{"--help"}, 0, {usage, "--autostart", "--browser", "--version"}, {}},
      {{"--browser", "--help"}, 0, {usage}, {}},
      {{"--version"}, 0, {version}, {}},
      {{"--autostart", "--version"}, 0, {version}, {}},
      {{"--frobnicate"}, 2, {}, {"unknown option \"--frobnicate\"", usage, "--autostart", "--browser"}},
      {{"--browser", "stray"}, 2, {}, {"unknown option \"stray\"", usage}},
  };
  for (const auto& c : cases) {
    std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    // Were the program to start, it would run the browser shell until the wait ran out.
    Program p(kProgram, c.args, {{"BRACKENLOW_SHELL", "browser"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(p.wait(), c.status) << name << "\nout: " << p.out() << "\nerr: " << p.err();
    std::string out = p.out(), err = p.err();
    if (c.status == 0) {
      EXPECT_EQ(err, "") << name;
    } else {
      EXPECT_EQ(out, "") << name;
    }
    for (const auto& t : c.out) EXPECT_NE(out.find(t), std::string::npos) << name << ": " << t << "\n" << out;
    for (const auto& t : c.err) EXPECT_NE(err.find(t), std::string::npos) << name << ": " << t << "\n" << err;
    if (c.args == std::vector<std::string>{"--version"}) {
      EXPECT_EQ(out, version);
    }
    EXPECT_EQ(out.find("is open at"), std::string::npos) << name;
    // Nothing of a run was made: no settings folder, no state.
    EXPECT_TRUE(fs::is_empty(p.dir() / "home")) << name;
  }
}

TEST(Program, BrowserShellMapsNoGtk) {
  // Even with a display at hand, --browser keeps GTK and the web view's libraries out.
  Program p(kProgram, {"--browser"}, {{"DISPLAY", ":0"}});
  ASSERT_TRUE(p.waitFor([&] { return p.out().find(kOpenAt) != std::string::npos; })) << p.err();
  std::string maps = p.maps();
  ASSERT_FALSE(maps.empty());
  EXPECT_NE(maps.find("brackenlow-client"), std::string::npos);
  EXPECT_FALSE(mapsGtk(maps)) << maps;
  EXPECT_EQ(p.err().find(kFallback), std::string::npos) << p.err();
  EXPECT_EQ(p.stop(), 0) << p.err();
}

// Every stop signal ends the program the way Exit does (drives unmounted, status 0), the
// hang-up of the terminal that started it too.
TEST(Program, StopSignalsEndItLikeExit) {
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    Program p(kProgram, {"--browser"}, {});
    ASSERT_TRUE(p.waitFor([&] { return p.out().find(kOpenAt) != std::string::npos; })) << p.err();
    EXPECT_EQ(p.stop(sig), 0) << p.err();
  }
}

TEST(Program, MissingWindowModuleFallsBackToTheBrowser) {
  // A copy of the program without its module beside it.
  fs::path alone = fs::temp_directory_path() / ("bl-program-alone-" + std::to_string(getpid()));
  fs::create_directories(alone);
  fs::copy_file(kProgram, alone / "brackenlow-client", fs::copy_options::overwrite_existing);
  {
    Program p((alone / "brackenlow-client").string(), {}, {{"BRACKENLOW_SHELL", "gtk"}});
    ASSERT_TRUE(p.waitFor([&] { return p.out().find(kOpenAt) != std::string::npos; })) << p.err();
    std::string err = p.err();
    EXPECT_NE(err.find(std::string(kFallback) + "cannot load the window module: "), std::string::npos) << err;
    EXPECT_NE(err.find(kModule), std::string::npos) << err;
    EXPECT_NE(err.find("opening Brackenlow Client in the web browser instead."), std::string::npos) << err;
    EXPECT_FALSE(mapsGtk(p.maps()));
    EXPECT_EQ(p.stop(), 0) << p.err();
  }
  fs::remove_all(alone);
}

TEST(Program, NoDisplayFallsBackToTheBrowser) {
  Program p(kProgram, {}, {{"BRACKENLOW_SHELL", "gtk"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  ASSERT_TRUE(p.waitFor([&] { return p.out().find(kOpenAt) != std::string::npos; })) << p.err();
  EXPECT_NE(p.err().find(std::string(kFallback) + "cannot open a display for the window)"), std::string::npos)
      << p.err();
  EXPECT_EQ(p.stop(), 0) << p.err();
}

// What every local user sees with `ps`: no process's command line or environment carries
// the secret that opens the page, neither the program's nor the opener's.
TEST(Program, TheSecretAddressIsOnNoCommandLine) {
  Program p(kProgram, {"--browser"}, {});
  ASSERT_TRUE(p.waitFor([&] { return p.out().find(kOpenAt) != std::string::npos; })) << p.err();
  ASSERT_TRUE(p.waitFor([&] { return !slurp(p.dir() / "opened").empty(); })) << p.out();
  std::string opened = slurp(p.dir() / "opened");
  opened = opened.substr(0, opened.find('\n'));
  ASSERT_EQ(opened.rfind("file:///", 0), 0u) << opened;
  EXPECT_NE(p.out().find(opened), std::string::npos) << "the printed address is the opened one";
  // The launch page holds the secret, in the program's own state folder.
  fs::path page = opened.substr(7);
  EXPECT_EQ(page.string().rfind((p.dir() / "home").string(), 0), 0u) << page;
  EXPECT_EQ(fs::status(page).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string launch = slurp(page);
  size_t at = launch.find("secret=");
  ASSERT_NE(at, std::string::npos) << launch;
  std::string secret = launch.substr(at + 7, 64);
  ASSERT_EQ(secret.size(), 64u);
  for (const auto& proc : fs::directory_iterator("/proc")) {
    std::string name = proc.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* part : {"cmdline", "environ"}) {
      std::string text = slurp(proc.path() / part);
      EXPECT_EQ(text.find(secret), std::string::npos) << "process " << name << "'s " << part;
    }
  }
  EXPECT_EQ(opened.find(secret), std::string::npos);
  EXPECT_EQ(p.out().find(secret), std::string::npos);
  EXPECT_EQ(p.stop(), 0) << p.err();
}

TEST(Program, WindowLoadsTheGtkModule) {
  // Held open: the program's start-up may connect and leave (the session bus's launcher
  // does) before GTK opens the display.
  std::string why;
  if (!heldDisplay(why)) GTEST_SKIP() << "no X server for the window: " << why;
  Program p(kProgram, {}, {{"DISPLAY", std::getenv("DISPLAY")}});
  ASSERT_TRUE(p.waitFor([&] {
    std::string m = p.maps();
    return m.find(kModule) != std::string::npos && m.find("libwebkit2gtk") != std::string::npos;
  })) << p.err();
  // The window is up and no fallback happened: nothing announced for a browser.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(p.out().find(kOpenAt), std::string::npos) << p.out();
  EXPECT_EQ(p.err().find(kFallback), std::string::npos) << p.err();
  EXPECT_EQ(p.stop(), 0) << p.err();
}

// One program per session: a later launch hands itself to the running program, which shows
// its window, and ends. With no tray on the bus, that is also how a closed window comes back.
TEST(Program, ALaterLaunchShowsTheRunningWindow) {
  std::string why;
  ::Display* dpy = heldDisplay(why);
  if (!dpy) GTEST_SKIP() << "no X server for the window: " << why;
  shell::testing::SessionBus bus;
  if (!bus.problem().empty()) GTEST_SKIP() << bus.problem();
  const std::map<std::string, std::string> env = {{"DISPLAY", std::getenv("DISPLAY")},
                                                  {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  // Started as the login entry does: the window is made, and hidden.
  Program first(kProgram, {"--autostart"}, env);
  ASSERT_TRUE(first.waitFor([&] {
    std::string m = first.maps();
    return m.find(kModule) != std::string::npos && m.find("libwebkit2gtk") != std::string::npos;
  })) << first.err();
  EXPECT_FALSE(shown(dpy, first.pid()));

  for (const char* round : {"a launch from the menu", "a launch after a close"}) {
    SCOPED_TRACE(round);
    Program later(kProgram, {}, env);
    EXPECT_EQ(later.wait(), 0) << later.err();
    EXPECT_NE(later.out().find("Brackenlow Client is already running"), std::string::npos) << later.out();
    EXPECT_EQ(later.err(), "");
    ASSERT_TRUE(first.waitFor([&] { return shown(dpy, first.pid()); })) << first.err();
    EXPECT_TRUE(hasIcon(dpy, first.pid()));
    // Closed, the window hides and the program goes on.
    closeWindows(dpy, first.pid());
    ASSERT_TRUE(first.waitFor([&] { return !shown(dpy, first.pid()); })) << first.err();
  }
  // A login entry that finds the program running shows nothing.
  Program login(kProgram, {"--autostart"}, env);
  EXPECT_EQ(login.wait(), 0) << login.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(shown(dpy, first.pid()));
  EXPECT_EQ(first.stop(), 0) << first.err();
  // Nothing on the way made GTK, GDK or GLib complain.
  for (const char* complaint : {"-CRITICAL **", "-WARNING **"}) {
    EXPECT_EQ(first.err().find(complaint), std::string::npos) << first.err();
  }
  // Once it has ended, a launch is a program of its own.
  Program next(kProgram, {"--browser"}, env);
  EXPECT_TRUE(next.waitFor([&] { return next.out().find(kOpenAt) != std::string::npos; })) << next.err();
  EXPECT_EQ(next.stop(), 0) << next.err();
}

// The browser shell cannot raise a browser's tab: a later launch has the running program
// announce a fresh launch page (printed and opened by it), and ends.
TEST(Program, ALaterBrowserLaunchGetsAFreshPage) {
  shell::testing::SessionBus bus;
  if (!bus.problem().empty()) GTEST_SKIP() << bus.problem();
  const std::map<std::string, std::string> env = {
      {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  Program first(kProgram, {"--browser"}, env);
  ASSERT_TRUE(first.waitFor([&] { return count(first.out(), kOpenAt) == 1; })) << first.err();
  Program later(kProgram, {"--browser"}, env);
  EXPECT_EQ(later.wait(), 0) << later.err();
  EXPECT_EQ(later.out().find(kOpenAt), std::string::npos) << later.out();
  EXPECT_NE(later.out().find("Brackenlow Client is already running"), std::string::npos) << later.out();
  ASSERT_TRUE(first.waitFor([&] { return count(first.out(), kOpenAt) == 2; })) << first.out();
  ASSERT_TRUE(first.waitFor([&] { return count(slurp(first.dir() / "opened"), "file:///") == 2; }));
  EXPECT_EQ(first.stop(), 0) << first.err();
}

}  // namespace

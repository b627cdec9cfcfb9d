// The fixture of the application-level tests: one testbed world per test binary (maker's
// services, NAS endpoint, relay, agent, smbd), Apps over the real modules with shortened
// timings, and a few helpers to watch what the screen would show.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/real_world.h"
#include "testbed/mount_table.h"
#include "testbed/world/world.h"

namespace apptest {

namespace fs = std::filesystem;
using core::milliseconds;
using testbed::mountedAt;

inline bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Two neighbouring free ports for the tunnel's local entry points.
inline int freePortPair() {
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 200; i++) {
    int p = 20000 + static_cast<int>(rng() % 20000);
    if (portFree(p) && portFree(p + 1)) return p;
  }
  return 0;
}

// Polls until pred holds or the limit passes; gives pred's last value.
inline bool waitFor(const std::function<bool()>& pred, core::Duration limit) {
  auto end = core::Clock::now() + limit;
  while (!pred()) {
    if (core::Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// Records every distinct step text, route mode and drive row state the screen could show,
// in order of appearance: a snapshot at the start and one after each change the App makes
// (App::setOnChange), so that no state is missed however briefly it lasts.
class ScreenWatch {
 public:
  explicit ScreenWatch(app::App& a) : a_(a), seen_(std::make_shared<Seen>()) {
    seen_->add(a.State());
    a.setOnChange([seen = seen_, &a] { seen->add(a.State()); });
  }
  ~ScreenWatch() { stop(); }
  // No more records from here on (changes may go on in the background).
  void stop() {
    a_.setOnChange(nullptr);
    std::lock_guard lk(seen_->mu);
    seen_->stopped = true;
  }
  std::vector<std::string> steps() {
    std::lock_guard lk(seen_->mu);
    return seen_->steps;
  }
  std::vector<std::string> rows() {
    std::lock_guard lk(seen_->mu);
    return seen_->rows;
  }
  std::vector<std::string> modes() {
    std::lock_guard lk(seen_->mu);
    return seen_->modes;
  }
  bool signedInAlways() {
    std::lock_guard lk(seen_->mu);
    return seen_->signedInAlways;
  }

 private:
  // Shared with the App's hook, which may still be running when the watch is gone.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> steps, rows, modes;  // guarded by mu
    bool signedInAlways = true;                   // guarded by mu
    bool stopped = false;                         // guarded by mu
    void add(const app::UI& ui) {
      std::lock_guard lk(mu);
      if (stopped) return;
      once(steps, ui.Step);
      once(modes, ui.Mode);
      for (const auto& d : ui.Drives) once(rows, d.State + "/" + d.Detail);
      signedInAlways = signedInAlways && ui.SignedIn;
    }
    static void once(std::vector<std::string>& v, const std::string& s) {
      if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
    }
  };
  app::App& a_;
  std::shared_ptr<Seen> seen_;
};

inline bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Records what the app asks of the desktop shell.
class FakeDesktop final : public app::Desktop {
 public:
  void ShowWindow() override {}
  void Quit() override {
    if (onQuit) onQuit();
    quits++;
  }
  void SetTrayMenu(const std::vector<app::MenuItem>&) override {}
  std::function<void()> onQuit;
  std::atomic<int> quits{0};
};

struct Timings {
  core::Duration directWindow = milliseconds(300);
  core::Duration pause = milliseconds(200);
  core::Duration listLimit = core::seconds(6);
  core::Duration retryFirst = milliseconds(500), retryMax = core::seconds(4);  // reconnect pauses
  std::string releaseKey = std::string(config::kReleaseKey);
};

class AppWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "needs root and /dev/fuse";
    home_ = fs::temp_directory_path() / ("bl-app-e2e-" + std::to_string(::getpid()));
    fs::create_directories(home_ / "bin");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    ::setenv("TMPDIR", home_.c_str(), 1);
    // A stand-in file manager and browser: xdg-open appends its argument to a file.
    {
      std::ofstream(home_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (home_ / "opened").string()
                                                << "'\n";
    }
    fs::permissions(home_ / "bin" / "xdg-open", fs::perms(0755));
    ::setenv("PATH", ((home_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    // The cases are about the relay route: the world's agent does not answer hole punching
    // unless a case switches the direct route on (World::setDirect).
    auto w = testbed::World::start({.direct = false});
    ASSERT_TRUE(w) << w.error().text();
    world_ = std::move(*w);
    world_->applyEnv();
  }
  static void TearDownTestSuite() {
    world_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  void SetUp() override {
    if (!world_) GTEST_SKIP();
  }

  std::unique_ptr<app::App> makeApp(const Timings& t = {}) {
    app::RealWorldOptions ro;
    ro.tunnelTimings.directWindow = t.directWindow;
    ro.tunnelTimings.pause = t.pause;
    // Short engine caches, so that a broken drive shows at the next listing.
    ro.manager.attrTimeout = milliseconds(500);
    ro.manager.dirCacheTime = milliseconds(500);
    ro.releaseKey = t.releaseKey;
    app::AppOptions ao;
    ao.localPort = lastPort_ = freePortPair();
    ao.watchPause = milliseconds(200);
    ao.listLimit = t.listLimit;
    ao.quitDelay = milliseconds(300);
    ao.retryFirst = t.retryFirst;
    ao.retryMax = t.retryMax;
    return std::make_unique<app::App>(app::makeRealWorld(ro), "1.3.2", "linux", ao);
  }

  // Signs a new App in through the relay route.
  std::unique_ptr<app::App> signedIn(const Timings& t = {}) {
    auto a = makeApp(t);
    EXPECT_TRUE(a->CheckID("smith-family"));
    auto shares = a->SignIn("demo", "brackenlow", true);
    EXPECT_TRUE(shares) << (shares ? "" : shares.error().text());
    return a;
  }

  // Logins of new tunnels at the relay (the agent logs in again with its run id).
  static size_t freshLogins() {
    size_t n = 0;
    for (const auto& l : world_->relay().logins()) n += l.runIDSent.empty() && l.error.empty();
    return n;
  }

  // The lines xdg-open was started with so far.
  static std::vector<std::string> opened() {
    std::vector<std::string> out;
    std::ifstream f(home_ / "opened");
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }

  int lastPort_ = 0;  // the first local port of the last App made
  static inline fs::path home_;
  static inline std::unique_ptr<testbed::World> world_;
};

}  // namespace apptest

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "engine/location.h"
#include "internal/mount/mount.h"

namespace mount {
namespace {
using core::Json;
using namespace std::chrono_literals;

// A scripted engine: mount and unmount replies per mount point, an optional gate that holds
// mount calls, and a log of every call. Thread-safe.
class ScriptedEngine {
 public:
  ScriptedEngine() {
    setEngine([this](std::string_view call, std::string_view params) {
      return handle(std::string(call), Json::parse(params));
    });
  }
  ~ScriptedEngine() { setEngine(nullptr); }

  std::map<std::string, std::string> mountError, unmountError;  // mount point -> error text
  std::map<std::string, Json> unmountReply;                     // mount point -> success reply
  std::string chosen = "/home/u/Brackenlow/photo on nas";       // for an empty mount point
  std::atomic<bool> holdMounts{false};
  std::promise<void> mountEntered;
  // An unmount call waits (at most 5 seconds) until this many are under way at once.
  int unmountsTogether = 0;  // guarded by mu_
  int mostUnmounts = 0;      // guarded by mu_: the most unmount calls under way at once

  std::mutex& mu() { return mu_; }
  void releaseMounts() {
    std::lock_guard l(mu_);
    holdMounts = false;
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, Json>> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  int count(const std::string& call, const std::string& mp) {
    int n = 0;
    for (auto& [c, p] : calls())
      if (c == call && p.value("mountPoint", "") == mp) ++n;
    return n;
  }

 private:
  std::pair<std::string, int> handle(const std::string& call, const Json& p) {
    std::unique_lock l(mu_);
    calls_.emplace_back(call, p);
    std::string mp = p.value("mountPoint", "");
    if (call == "mount") {
      if (holdMounts) {
        mountEntered.set_value();
        cv_.wait(l, [&] { return !holdMounts; });
      }
      if (mountError.count(mp)) return {Json{{"error", mountError[mp]}}.dump(), 500};
      return {Json{{"mountPoint", mp.empty() ? chosen : mp}}.dump(), 200};
    }
    mostUnmounts = std::max(mostUnmounts, ++unmounting_);
    cv_.notify_all();
    cv_.wait_for(l, 5s, [&] {
      if (unmountsTogether > 0 && unmounting_ >= unmountsTogether) released_ = true;
      return unmountsTogether == 0 || released_;
    });
    --unmounting_;
    if (unmountError.count(mp)) return {Json{{"error", unmountError[mp]}}.dump(), 500};
    if (unmountReply.count(mp)) return {unmountReply[mp].dump(), 200};
    return {"{}", 200};
  }
  int unmounting_ = 0;     // guarded by mu_
  bool released_ = false;  // guarded by mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> calls_;  // guarded by mu_
};

const core::Context bg = core::Context::background();
const Client kClient{"127.0.0.1:14460", "u", "p"};

ManagerOptions readable(std::atomic<int>* listings = nullptr, int failFirst = 0) {
  ManagerOptions o;
  o.pause = 20ms;
  o.readableWait = 2s;
  o.list = [listings, failFirst](const std::string&) -> core::Status {
    int n = listings ? ++*listings : 1;
    if (n <= failFirst) return core::fail("not yet");
    return core::ok();
  };
  return o;
}

std::shared_ptr<Drive> drive(std::string share, std::string mp) {
  return std::make_shared<Drive>(Drive{std::move(share), std::move(mp), "label"});
}

TEST(Manager, MountSendsTheEngineCallAndRecordsTheDrive) {
  ScriptedEngine e;
  std::atomic<int> listings{0};
  ManagerOptions opts = readable(&listings, 2);
  opts.cacheScope = "smith-family";
  Manager m(kClient, opts);
  auto d = std::make_shared<Drive>(Drive{"photo", "X:", "photo on smith-family"});
  ASSERT_TRUE(m.Mount(bg, d));
  EXPECT_EQ(listings, 3);  // readable on the third listing
  auto calls = e.calls();
  ASSERT_EQ(calls.size(), 1u);
  auto& p = calls[0].second;
  EXPECT_EQ(calls[0].first, "mount");
  EXPECT_EQ(p["mountPoint"], "X:");
  EXPECT_EQ(p["volumeName"], "photo on smith-family");
  EXPECT_EQ(p["attrTimeout"], 30'000'000'000LL);
  EXPECT_EQ(p["dirCacheTime"], 30'000'000'000LL);
  EXPECT_EQ(p["cacheMode"], "writes");
  EXPECT_EQ(p["cacheScope"], "smith-family");  // unsent changes stay with their NAS
  // The location names the account's server, user and share, and its password only in the
  // protected form.
  const std::string fs = p["fs"].get<std::string>();
  EXPECT_EQ(fs.find("\"p\""), std::string::npos) << "the password stands in the call in plain form";
  auto loc = engine::parseLocation(fs);
  ASSERT_TRUE(loc) << fs;
  EXPECT_EQ(loc->host, "127.0.0.1");
  EXPECT_EQ(loc->port, 14460);
  EXPECT_EQ(loc->user, "u");
  EXPECT_EQ(loc->password, "p");
  EXPECT_EQ(loc->path, "photo");
  auto mounted = m.Mounted();
  ASSERT_EQ(mounted.size(), 1u);
  EXPECT_EQ(mounted[0].Share, "photo");
  EXPECT_EQ(mounted[0].MountPoint, "X:");
  EXPECT_EQ(mounted[0].Label, "photo on smith-family");
}

TEST(Manager, FailedMountsLeaveNoRecord) {
  ScriptedEngine e;
  e.mountError["Y:"] = "NT_STATUS_ACCESS_DENIED";
  ManagerOptions never = readable();
  never.list = [](const std::string&) { return core::Status(core::fail("unreadable")); };
  never.readableWait = 100ms;
  struct Case {
    std::string share, mp;
    ManagerOptions opts;
    std::string want;
    int mounts, unmounts;
  } cases[] = {
      {"", "X:", readable(), kWholeNasRefused, 0, 0},
      {"photo", "Y:", readable(), "NT_STATUS_ACCESS_DENIED", 1, 0},
      {"photo", "Z:", never, kUnreadable, 1, 1},
  };
  for (auto& c : cases) {
    Manager m(kClient, c.opts);
    auto r = m.Mount(bg, drive(c.share, c.mp));
    ASSERT_FALSE(r) << c.mp;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(e.count("mount", c.mp), c.mounts) << c.mp;
    EXPECT_EQ(e.count("unmount", c.mp), c.unmounts) << c.mp;
    EXPECT_TRUE(m.Mounted().empty());
    if (c.share.empty()) continue;
    // The reservation is gone: the same letter can be used again.
    e.mountError.clear();
    Manager again(kClient, readable());
    EXPECT_TRUE(again.Mount(bg, drive("photo", c.mp)));
  }
  // The drive watch tells this refusal from others by these words.
  EXPECT_NE(std::string(kWholeNasRefused).find("no longer supported"), std::string::npos);
}

TEST(Manager, SecondMountOfALetterUnderWayFailsAtOnce) {
  ScriptedEngine e;
  e.holdMounts = true;
  Manager m(kClient, readable());
  auto entered = e.mountEntered.get_future();
  auto first = std::async(std::launch::async, [&] { return m.Mount(bg, drive("photo", "X:")); });
  entered.wait();
  auto second = m.Mount(bg, drive("music", "X:"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "X: is already in use");
  EXPECT_EQ(m.Mounted().size(), 1u);  // the reservation is listed
  e.releaseMounts();
  EXPECT_TRUE(first.get());
  ASSERT_EQ(m.Mounted().size(), 1u);
  EXPECT_EQ(m.Mounted()[0].Share, "photo");
}

TEST(Manager, CancelledWaitUnmounts) {
  ScriptedEngine e;
  ManagerOptions o = readable();
  o.list = [](const std::string&) { return core::Status(core::fail("not yet")); };
  Manager m(kClient, o);
  auto ctx = bg.child();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto r = m.Mount(ctx, drive("photo", "X:"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_EQ(e.count("unmount", "X:"), 1);
  EXPECT_TRUE(m.Mounted().empty());
}

TEST(Manager, EmptyMountPointTakesThePlaceTheEngineChose) {
  ScriptedEngine e;
  std::vector<std::string> listed;
  ManagerOptions o = readable();
  o.list = [&](const std::string& p) {
    listed.push_back(p);
    return core::ok();
  };
  Manager m(kClient, o);
  auto d = drive("photo", "");
  ASSERT_TRUE(m.Mount(bg, d));
  EXPECT_EQ(d->MountPoint, e.chosen);
  EXPECT_EQ(listed, std::vector<std::string>{e.chosen});
  ASSERT_EQ(m.Mounted().size(), 1u);
  EXPECT_EQ(m.Mounted()[0].MountPoint, e.chosen);
  EXPECT_TRUE(m.Unmount(e.chosen));
  EXPECT_EQ(e.count("unmount", e.chosen), 1);
}

TEST(Manager, UnmountAndUnmountAll) {
  ScriptedEngine e;
  Manager m(kClient, readable());
  // Unknown letter: success without an engine call.
  EXPECT_TRUE(m.Unmount("Q:"));
  EXPECT_TRUE(e.calls().empty());

  for (auto mp : {"X:", "Y:", "Z:"}) ASSERT_TRUE(m.Mount(bg, drive("photo", mp)));
  e.unmountError["Z:"] = "busy";
  auto r = m.Unmount("Z:");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "busy");
  EXPECT_EQ(m.Mounted().size(), 3u);  // the record stays

  e.unmountError["X:"] = "mount not found";  // the engine holds no such drive: it is gone
  e.unmountError["Y:"] = "stuck";
  {
    std::lock_guard l(e.mu());
    e.unmountsTogether = 3;
  }
  auto all = m.UnmountAll();
  ASSERT_FALSE(all);
  std::string t = all.error().text();
  // Each line: the mount point, ": ", the engine's text.
  EXPECT_TRUE(t == "Y:: stuck\nZ:: busy" || t == "Z:: busy\nY:: stuck") << t;
  ASSERT_EQ(m.Mounted().size(), 2u);
  {
    // All three at once: drives of an unreachable NAS share one wait.
    std::lock_guard l(e.mu());
    EXPECT_EQ(e.mostUnmounts, 3);
  }

  // Closed for good: a later mount is refused without asking the engine.
  auto late = m.Mount(bg, drive("photo", "W:"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "Brackenlow was closing");
  EXPECT_EQ(e.count("mount", "W:"), 0);

  Manager empty(kClient, readable());
  EXPECT_TRUE(empty.UnmountAll());
}

// The engine removed the drive but kept changed files it could not send: the drive's record
// goes, the failure names the files, and the drive is not unmounted again.
TEST(Manager, UnsentFilesAreNamedAndTheDriveIsForgotten) {
  ScriptedEngine e;
  Manager m(kClient, readable());
  for (auto mp : {"X:", "Y:"}) ASSERT_TRUE(m.Mount(bg, drive("photo", mp)));
  const std::string notice = "the drive was removed, but 1 changed file could not be sent: \"/a.txt\"";
  for (auto mp : {"X:", "Y:"})
    e.unmountReply[mp] = Json{{"unsent", Json::array({Json{{"path", "/a.txt"}}})}, {"notice", notice}};
  auto r = m.Unmount("X:");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), notice);
  ASSERT_EQ(m.Mounted().size(), 1u);
  EXPECT_EQ(m.Mounted()[0].MountPoint, "Y:");
  EXPECT_TRUE(m.Unmount("X:"));  // gone: no second engine call
  EXPECT_EQ(e.count("unmount", "X:"), 1);

  auto all = m.UnmountAll();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "Y:: " + notice);
  EXPECT_TRUE(m.Mounted().empty());
}

TEST(FreeDriveLetters, LinuxOffersNoLetters) { EXPECT_TRUE(FreeDriveLetters().empty()); }

// A drive is live only while the manager holds it and its place is mounted; the empty
// drive folder of the program's own is removed when the drive is unmounted; a closed
// manager mounts nothing more.
TEST(Manager, LiveOnlyWhileHeldAndMountedAndTheLeftFolderGoes) {
  ScriptedEngine e;
  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / ("bl-manager-" + std::to_string(::getpid()));
  const char* oldHome = std::getenv("HOME");
  std::string keep = oldHome ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  const std::string ours = (home / "Brackenlow" / "photo on nas").string();
  const std::string other = (home / "elsewhere").string();
  fs::create_directories(ours);
  fs::create_directories(other);
  std::mutex mu;
  std::set<std::string> mounted;  // guarded by mu
  ManagerOptions o = readable();
  o.mountedHere = [&](const std::string& mp) {
    std::lock_guard l(mu);
    return mounted.contains(mp);
  };
  Manager m(kClient, o);
  EXPECT_FALSE(m.Live(ours)) << "not held";
  {
    std::lock_guard l(mu);
    mounted = {ours, other};
  }
  EXPECT_FALSE(m.Live(ours)) << "mounted, but not by this manager";
  ASSERT_TRUE(m.Mount(bg, drive("photo", ours)));
  ASSERT_TRUE(m.Mount(bg, drive("music", other)));
  EXPECT_TRUE(m.Live(ours));
  {
    std::lock_guard l(mu);
    mounted.erase(ours);
  }
  EXPECT_FALSE(m.Live(ours)) << "held, but its mount is gone";
  ASSERT_TRUE(m.Unmount(ours));
  EXPECT_FALSE(fs::exists(ours)) << "the empty folder of ours is removed";
  {
    std::lock_guard l(mu);
    mounted.erase(other);
  }
  ASSERT_TRUE(m.UnmountAll());
  EXPECT_TRUE(fs::exists(other)) << "a folder not of ours stays";
  auto late = m.Mount(bg, drive("photo", ours));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), kClosing);
  EXPECT_EQ(e.count("mount", ours), 1) << "a closed manager asks the engine for nothing";
  if (oldHome) ::setenv("HOME", keep.c_str(), 1);
  else ::unsetenv("HOME");
  fs::remove_all(home);
}

// An unmount that comes while the drive's mount is under way (the user removes a drive that
// the watch or a reconnect is mapping again) is not undone when the mount ends: the manager
// keeps no record of the drive, the engine is told to take down what it made, and the mount
// tells its caller that the drive was removed meanwhile.
TEST(Manager, AnUnmountDuringTheMountTakesTheNewDriveDown) {
  enum class When { engineMounting, checkingReadable };
  struct Case {
    const char* name;
    std::string mp;
    When when;
  } cases[] = {
      {"while the engine makes the drive", "X:", When::engineMounting},
      {"while the drive is checked", "X:", When::checkingReadable},
      {"at the place the engine chose, while the drive is checked", "", When::checkingReadable},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine e;
    const std::string where = c.mp.empty() ? e.chosen : c.mp;
    std::promise<void> listing, goOn;
    auto goOnLater = goOn.get_future().share();
    std::atomic<bool> firstListing{true};
    ManagerOptions o = readable();
    o.list = [&](const std::string&) -> core::Status {
      if (c.when == When::checkingReadable && firstListing.exchange(false)) {
        listing.set_value();
        goOnLater.wait_for(10s);  // bounded: released right after the unmount
      }
      return core::ok();
    };
    if (c.when == When::engineMounting) {
      e.holdMounts = true;
      e.unmountError[where] = kMountNotFound;  // the engine has not made the drive yet
    }
    Manager m(kClient, o);
    auto mounting = std::async(std::launch::async, [&] { return m.Mount(bg, drive("photo", c.mp)); });
    if (c.when == When::engineMounting) {
      e.mountEntered.get_future().wait();
      ASSERT_TRUE(m.Unmount(where));
      {
        std::lock_guard l(e.mu());
        e.unmountError.clear();  // from now on the engine holds the drive it is making
      }
      e.releaseMounts();
    } else {
      listing.get_future().wait();
      ASSERT_TRUE(m.Unmount(where));
      goOn.set_value();
    }
    auto r = mounting.get();
    EXPECT_FALSE(r) << "the mount reports a drive that was removed";
    if (!r) {
      EXPECT_EQ(r.error().text(), kRemovedMeanwhile);
    }
    EXPECT_TRUE(m.Mounted().empty()) << "the manager holds a drive whose unmount answered success";
    EXPECT_EQ(e.count("unmount", where), 2) << "the drive made after the removal stays mounted";
    EXPECT_EQ(e.calls().back().first, "unmount");
  }
}

}  // namespace
}  // namespace mount

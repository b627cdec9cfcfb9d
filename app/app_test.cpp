#include "app/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/bridge.h"
#include "app/wording.h"
#include "internal/tunnel/tunnel.h"
#include "shell/shell.h"

namespace app {
namespace {

using core::Error;
using core::fail;
using core::ok;
using core::milliseconds;

// A scripted outside world: every answer can be set by the test, every call is recorded.
struct FakeWorld;

struct FakeTunnel : Tunnel {
  FakeWorld* w;
  TunnelConfig cfg;
  std::atomic<bool> stopped{false};
  std::string mode = "connecting", addr;
  mutable std::mutex mu;
  FakeTunnel(FakeWorld* w, TunnelConfig c) : w(w), cfg(std::move(c)) {}
  ~FakeTunnel() override;
  Status Start(const Context&) override;
  Status Choose(const Context& ctx, const std::function<Status(const std::string&)>& probe) override;
  std::string Mode() const override {
    std::lock_guard lk(mu);
    return mode;
  }
  std::string LocalAddr() const override {
    std::lock_guard lk(mu);
    return addr;
  }
  std::string RelayAddr() const override { return "127.0.0.1:14461"; }
  void Stop() override { stopped = true; }
};

// The real controller's route choice on an injected clock; nothing is started.
struct RealRouteTunnel : Tunnel {
  tunnel::Tunnel t;
  RealRouteTunnel(const TunnelConfig& c, tunnel::Timings timings)
      : t(tunnel::Config{.NasID = c.NasID, .LocalPort = c.LocalPort}, std::move(timings)) {}
  Status Start(const Context&) override { return t.Listen(); }  // its own two local ports
  Status Choose(const Context& ctx, const std::function<Status(const std::string&)>& probe) override {
    return t.Choose(ctx, probe);
  }
  std::string Mode() const override { return t.Mode(); }
  std::string LocalAddr() const override { return t.LocalAddr(); }
  std::string RelayAddr() const override { return t.relayAddr(); }
  void Stop() override {}
};

struct FakeClient : MountClient {
  FakeWorld* w;
  std::string addr;
  FakeClient(FakeWorld* w, std::string a) : w(w), addr(std::move(a)) {}
  Status CheckLogin(const Context&) override;
  Result<std::vector<std::string>> Shares(const Context&) override;
};

struct FakeManager : MountManager {
  FakeWorld* w;
  mutable std::mutex mu;
  std::map<std::string, Drive> drives;
  bool closed = false;
  explicit FakeManager(FakeWorld* w) : w(w) {}
  ~FakeManager() override;
  Status Mount(const Context&, Drive& d) override;
  // Set: an unmount removes the drive but fails with this text (changed files kept unsent);
  // "busy" keeps the drive.
  std::string unmountText;  // guarded by mu
  Status Unmount(const std::string& mp) override {
    std::lock_guard lk(mu);
    if (!drives.count(mp)) return ok();  // as the real manager: not held counts as unmounted
    if (unmountText == "busy") return fail(unmountText);
    drives.erase(mp);
    if (!unmountText.empty()) return fail(unmountText);
    return ok();
  }
  Status UnmountAll() override;
  Status clearAll() {
    std::lock_guard lk(mu);
    closed = true;
    drives.clear();
    return ok();
  }
  std::vector<Drive> Mounted() const override {
    std::lock_guard lk(mu);
    std::vector<Drive> v;
    for (auto& [k, d] : drives) v.push_back(d);
    return v;
  }
  bool Live(const std::string& mp) const override;
  std::map<std::string, std::vector<std::string>> refused;  // guarded by mu
  std::vector<std::string> Refused(const std::string& mp) const override {
    std::lock_guard lk(mu);
    auto it = refused.find(mp);
    return it == refused.end() ? std::vector<std::string>{} : it->second;
  }
};

struct FakeWorld : World {
  std::mutex mu;
  // answers
  std::optional<Error> serviceErr, probeErr, fetchErr;
  std::string domain = "demo.localhost";
  std::function<Status(const std::string&)> login = [](const std::string& a) -> Status {
    if (a == "127.0.0.1:14461") return ok();
    return fail("dial tcp " + a + ": connect: connection refused");
  };
  std::vector<std::string> shares{"photo", "music"};
  std::set<std::string> refuseMount;
  std::map<std::string, std::function<Status()>> listings;  // by mount point; default ok
  std::optional<state::Session> session;
  bool autostart = false;
  std::string homepage = "https://brackenlow.example/";
  std::function<void()> duringChoose;
  int directTries = 3;                 // the route choice's direct tries before the relay's
  std::function<void()> onUnmountAll;  // runs before every UnmountAll (may block it)
  std::function<void(const std::string&)> duringMount;  // runs in every Mount, before it records the drive
  std::set<std::string> vanished;      // mounts gone from under the manager (guarded by mu)
  std::function<void()> windingDown;  // runs in the destructor of a tunnel or a manager
  std::function<std::shared_ptr<Tunnel>(const TunnelConfig&)> makeTunnel;  // instead of a FakeTunnel
  std::optional<update::Release> release;
  std::optional<Error> releaseErr, downloadErr, applyErr;
  // records
  std::vector<std::string> opened, filemanager, reports, probes;
  std::vector<std::shared_ptr<FakeTunnel>> tunnels;
  std::vector<std::shared_ptr<FakeManager>> managers;
  int saves = 0, serviceCalls = 0;
  std::atomic<int> fetches{0};

  Result<config::ServiceConfig> Service(const Context&) override {
    serviceCalls++;
    if (serviceErr) return fail(*serviceErr);
    config::ServiceConfig c;
    c.Domain = domain;
    c.Support = "help@brackenlow.example";
    return c;
  }
  Result<std::string> CheckID(const std::string& typed) override {
    if (typed.empty()) return fail("enter your NAS address");
    return typed;
  }
  Status Probe(const Context&, const std::string& id, const std::string& d) override {
    std::lock_guard lk(mu);
    probes.push_back(id + "." + d);
    if (probeErr) return fail(*probeErr);
    return ok();
  }
  Result<config::Connection> Fetch(const Context&, const std::string& id, const std::string&, const std::string&,
                                   const std::string&) override {
    fetches++;
    if (fetchErr) return fail(*fetchErr);
    config::Connection c;
    c.ID = id;
    c.ServerAddr = "relay.example";
    c.ServerPort = 0;
    c.SecretKey = "s";
    c.ClientToken = "ct";
    return c;
  }
  std::shared_ptr<Tunnel> NewTunnel(const TunnelConfig& cfg) override {
    if (makeTunnel) return makeTunnel(cfg);
    auto t = std::make_shared<FakeTunnel>(this, cfg);
    std::lock_guard lk(mu);
    tunnels.push_back(t);
    return t;
  }
  std::shared_ptr<MountClient> NewClient(const std::string& addr, const std::string&, const std::string&) override {
    return std::make_shared<FakeClient>(this, addr);
  }
  std::shared_ptr<MountManager> NewManager(std::shared_ptr<MountClient>, const std::string&) override {
    auto m = std::make_shared<FakeManager>(this);
    std::lock_guard lk(mu);
    managers.push_back(m);
    return m;
  }
  std::vector<std::string> FreeDriveLetters() override { return {"Z:", "Y:"}; }
  Status ListRoot(const std::string& mp) override {
    std::function<Status()> f;
    {
      std::lock_guard lk(mu);
      if (auto it = listings.find(mp); it != listings.end()) f = it->second;
    }
    return f ? f() : ok();
  }
  std::optional<state::Session> LoadSession() override {
    std::lock_guard lk(mu);
    return session;
  }
  Status SaveSession(const state::Session& s) override {
    std::lock_guard lk(mu);
    session = s;
    saves++;
    return ok();
  }
  void ClearSession() override {
    std::lock_guard lk(mu);
    session.reset();
  }
  Result<std::string> Seal(const std::string& p) override { return "sealed:" + p; }
  Result<std::string> Open(const std::string& s) override {
    if (s.rfind("sealed:", 0) != 0) return fail("could not read the saved password: bad");
    return s.substr(7);
  }
  std::string InstallID() override { return "0123456789abcdef0123456789abcdef"; }
  Result<std::optional<update::Release>> CheckRelease(const Context&) override {
    if (releaseErr) return fail(*releaseErr);
    return release;
  }
  Result<std::string> Download(const Context&, const update::Release&) override {
    if (downloadErr) return fail(*downloadErr);
    return std::string("/tmp/installer");
  }
  Status Apply(const std::string&) override {
    if (applyErr) return fail(*applyErr);
    return ok();
  }
  void Report(const config::Connection& c, const std::string& mode, std::chrono::nanoseconds) override {
    std::lock_guard lk(mu);
    reports.push_back(c.ID + ":" + mode);
  }
  bool Elevated() override { return false; }
  Result<bool> AutostartRegistered() override { return autostart; }
  Status SetAutostart(bool on) override {
    autostart = on;
    return ok();
  }
  void OpenURL(const std::string& u) override { opened.push_back(u); }
  void OpenInFileManager(const std::string& mp) override { filemanager.push_back(mp); }
  void SetDriveIcon(const std::string&) override {}
  void ClearDriveIcon(const std::string&) override {}
  std::string HomepageURL() override { return homepage; }
};

FakeTunnel::~FakeTunnel() {
  if (w->windingDown) w->windingDown();
}
FakeManager::~FakeManager() {
  if (w->windingDown) w->windingDown();
}
Status FakeTunnel::Start(const Context&) { return ok(); }
Status FakeTunnel::Choose(const Context&, const std::function<Status(const std::string&)>& probe) {
  if (w->duringChoose) w->duringChoose();
  // Three direct tries, then the relay, like the real controller with short timings.
  std::optional<Error> last;
  for (int i = 0; i < w->directTries; i++) {
    if (probe("127.0.0.1:14460")) {
      std::lock_guard lk(mu);
      mode = "direct", addr = "127.0.0.1:14460";
      return ok();
    }
  }
  for (int i = 0; i < 2; i++) {
    auto st = probe("127.0.0.1:14461");
    if (st) {
      std::lock_guard lk(mu);
      mode = "relay", addr = "127.0.0.1:14461";
      return ok();
    }
    last = st.error();
  }
  std::lock_guard lk(mu);
  mode = "failed";
  return fail(core::wrap("could not reach the NAS", *last));
}
Status FakeClient::CheckLogin(const Context&) { return w->login(addr); }
Status FakeManager::UnmountAll() {
  {
    std::lock_guard lk(mu);
    closed = true;  // as the real manager: closed before it waits for the unmounts
  }
  if (w->onUnmountAll) w->onUnmountAll();
  std::string text;
  {
    std::lock_guard lk(mu);
    if (unmountText != "busy") text = unmountText;
  }
  (void)clearAll();
  if (!text.empty()) return fail(text);  // the drives are gone; the text names what was kept
  return ok();
}
bool FakeManager::Live(const std::string& mp) const {
  {
    std::lock_guard lk(w->mu);
    if (w->vanished.contains(mp)) return false;
  }
  std::lock_guard lk(mu);
  return drives.contains(mp);
}
Result<std::vector<std::string>> FakeClient::Shares(const Context&) { return w->shares; }
Status FakeManager::Mount(const Context&, Drive& d) {
  if (d.Share.empty()) return fail("choose a shared folder to map \u2014 mapping the whole NAS is no longer supported");
  if (w->refuseMount.contains(d.Share)) return fail("mount: access denied to " + d.Share);
  if (w->duringMount) w->duringMount(d.MountPoint);
  std::lock_guard lk(mu);
  if (closed) return fail("Brackenlow was closing");  // as the real manager: closed for good
  if (drives.contains(d.MountPoint)) return fail(d.MountPoint + " is already in use");
  if (d.MountPoint.empty()) d.MountPoint = "/home/u/Brackenlow/" + d.Label;
  drives[d.MountPoint] = d;
  std::lock_guard wl(w->mu);
  w->vanished.erase(d.MountPoint);  // a new mount is there
  return ok();
}

struct Rig {
  std::shared_ptr<FakeWorld> w = std::make_shared<FakeWorld>();
  std::unique_ptr<App> a;
  // listLimit: how long a drive's listing may take; generous unless the test makes one hang.
  explicit Rig(std::string platform = "linux", std::string drivesFolder = "",
               core::Duration listLimit = core::seconds(60)) {
    AppOptions t;
    t.drivesFolder = drivesFolder;
    t.watchPause = milliseconds(10);
    t.listLimit = listLimit;
    t.quitDelay = milliseconds(10);
    a = std::make_unique<App>(w, "1.3.2", platform, t);
  }
  explicit Rig(const AppOptions& t) : a(std::make_unique<App>(w, "1.3.2", "linux", t)) {}
  void signIn() {
    ASSERT_TRUE(a->CheckID("smith-family"));
    ASSERT_TRUE(a->SignIn("anna", "pw", true));
  }
};

TEST(Snapshot, FreshInstallAndJsonShape) {
  Rig r;
  UI ui = r.a->State();
  EXPECT_EQ(ui.NasID, "");
  EXPECT_FALSE(ui.Configured);
  EXPECT_EQ(ui.Mode, "failed");
  EXPECT_EQ(ui.ModeLabel, "");
  EXPECT_EQ(ui.Platform, "linux");
  EXPECT_EQ(ui.NoticeLevel, "info");
  std::string j = core::marshal(toJson(ui));
  EXPECT_EQ(j.rfind("{\"nasId\":\"\",\"online\":false,\"nasNote\":\"\",\"user\":\"\",\"signedIn\":false,"
                    "\"configured\":false,\"mode\":\"failed\",\"modeText\":\"\",\"step\":\"\",\"warning\":\"\","
                    "\"update\":\"\",\"autostart\":false,\"version\":\"1.3.2\",\"installId\":\"0123456789abcdef0123456789abcdef\","
                    "\"notice\":\"\",\"noticeLevel\":\"info\",\"blocked\":false,\"support\":\"\",\"platform\":\"linux\","
                    "\"drives\":[]}",
                    0),
            0u)
      << j;
}

TEST(Snapshot, BlockedAndNoticeLevel) {
  struct Case {
    std::string version, minVersion, level;
    bool blocked;
    std::string wantLevel;
  } cases[] = {
      {"1.3.2", "1.3.2", "warn", false, "warn"},
      {"1.3.2", "1.4", "WARN", true, "info"},
      {"dev", "9.9", "error", false, "info"},
      {"1.3.2", "", "", false, "info"},
  };
  for (const auto& c : cases) {
    auto w = std::make_shared<FakeWorld>();
    App a(w, c.version, "linux");
    update::Release rel;
    rel.Version = "9.0";
    rel.MinVersion = c.minVersion;
    rel.Notice = "hello";
    rel.NoticeLevel = c.level;
    w->release = rel;
    ASSERT_TRUE(a.CheckUpdate());
    UI ui = a.State();
    EXPECT_EQ(ui.Blocked, c.blocked) << c.version << " " << c.minVersion;
    EXPECT_EQ(ui.NoticeLevel, c.wantLevel);
    EXPECT_EQ(ui.Update, "9.0");
  }
}

TEST(SignIn, RelayRouteReportAndTunnelConfig) {
  Rig r;
  r.signIn();
  UI ui = r.a->State();
  EXPECT_TRUE(ui.SignedIn);
  EXPECT_EQ(ui.Mode, "relay");
  EXPECT_EQ(ui.ModeLabel, "via relay server");
  EXPECT_EQ(ui.Step, "");
  EXPECT_EQ(r.w->reports, std::vector<std::string>{"smith-family:relay"});
  EXPECT_EQ(r.w->tunnels[0]->cfg.ServerPort, 443);
  EXPECT_EQ(r.w->tunnels[0]->cfg.LocalPort, 0);
}

// The step shown during each probe of the real route choice (20 s direct window), whose
// clock moves only by the time each account check takes: the relay text from the fourth
// probe on, and always once the relay itself is tried.
TEST(SignIn, StepTextsFollowTheRealRouteChoice) {
  const std::string setup = "Setting up the connection\u2026";
  const std::string relay = "Direct route is blocked, going through the relay\u2026";
  struct Case {
    const char* name;
    core::Duration checkTakes;
    int directProbes;
  } cases[] = {
      {"refused at once", milliseconds(1500), 14},
      {"a direct probe that times out", core::seconds(10), 2},
      {"one direct probe outlasts the window", core::seconds(25), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    core::TimePoint fake{};
    std::shared_ptr<RealRouteTunnel> made;
    r.w->makeTunnel = [&](const TunnelConfig& cfg) -> std::shared_ptr<Tunnel> {
      made = std::make_shared<RealRouteTunnel>(
          cfg, tunnel::Timings{.directWindow = core::seconds(20), .pause = milliseconds(1), .now = [&] { return fake; }});
      return made;
    };
    std::vector<std::pair<std::string, std::string>> seen;  // address, step shown
    r.w->login = [&](const std::string& a) -> Status {
      seen.emplace_back(a, r.a->State().Step);
      fake += c.checkTakes;
      if (a == made->t.relayAddr()) return ok();
      return fail("dial tcp " + a + ": connect: connection refused");
    };
    r.signIn();
    ASSERT_TRUE(made);
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.directProbes) + 1);
    for (size_t i = 0; i < seen.size(); i++) {
      bool relayTry = i == seen.size() - 1;
      EXPECT_EQ(seen[i].first, relayTry ? made->t.relayAddr() : made->t.directAddr()) << "probe " << i + 1;
      EXPECT_EQ(seen[i].second, i >= 3 || relayTry ? relay : setup) << "probe " << i + 1;
    }
    UI ui = r.a->State();
    EXPECT_EQ(ui.Mode, "relay");
    EXPECT_EQ(ui.Step, "");
  }
}

TEST(SignIn, FailuresAndSignOutOvertaking) {
  {
    Rig r;
    auto res = r.a->SignIn("anna", "pw", false);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "enter your NAS ID first");
  }
  {
    Rig r;
    ASSERT_TRUE(r.a->CheckID("smith-family"));
    r.w->login = [](const std::string&) -> Status { return fail("connection refused"); };
    auto res = r.a->SignIn("anna", "pw", false);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "could not reach the NAS: connection refused");
    EXPECT_TRUE(r.w->tunnels[0]->stopped);
    EXPECT_EQ(r.w->reports, std::vector<std::string>{"smith-family:failed"});
    EXPECT_EQ(r.a->State().Step, "");
  }
  {
    Rig r;
    ASSERT_TRUE(r.a->CheckID("smith-family"));
    r.w->duringChoose = [&] { r.a->SignOut(); };
    auto res = r.a->SignIn("anna", "pw", false);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "signed out while connecting");
    EXPECT_TRUE(r.w->tunnels[0]->stopped);
    EXPECT_FALSE(r.a->State().SignedIn);
  }
}

TEST(CheckID, StoresIdWithNoteAndServiceErrorStoresNothing) {
  Rig r;
  r.w->probeErr = Error("the NAS is offline");
  auto st = r.a->CheckID("smith-family");
  ASSERT_FALSE(st);
  UI ui = r.a->State();
  EXPECT_EQ(ui.NasID, "smith-family");
  EXPECT_FALSE(ui.Online);
  EXPECT_EQ(ui.NasNote, "The NAS is offline \u2014 check that it's powered on and connected");

  Rig r2;
  r2.w->serviceErr = Error("could not reach the Brackenlow service");
  ASSERT_FALSE(r2.a->CheckID("smith-family"));
  EXPECT_EQ(r2.a->State().NasID, "");
}

TEST(Drives, MapRemoveAndRemember) {
  Rig r;
  ASSERT_FALSE(r.a->AddDrive("photo", "").has_value());  // not signed in
  r.signIn();
  ASSERT_TRUE(r.a->MapDrive("photo", ""));
  UI ui = r.a->State();
  ASSERT_EQ(ui.Drives.size(), 1u);
  EXPECT_EQ(ui.Drives[0].Label, "photo on smith-family");
  EXPECT_EQ(ui.Drives[0].MountPoint, "/home/u/Brackenlow/photo on smith-family");
  EXPECT_EQ(ui.Drives[0].State, "ok");
  EXPECT_EQ(r.w->filemanager, std::vector<std::string>{ui.Drives[0].MountPoint});
  ASSERT_TRUE(r.w->session);
  EXPECT_EQ(r.w->session->Password, "sealed:pw");
  ASSERT_EQ(r.w->session->Mounts.size(), 1u);
  EXPECT_TRUE(r.w->autostart);  // switched on by the first mapping

  // A refused mount changes nothing.
  r.w->refuseMount.insert("music");
  auto st = r.a->AddDrive("music", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(r.a->State().Drives.size(), 1u);

  ASSERT_TRUE(r.a->RemoveDrive(ui.Drives[0].MountPoint));
  EXPECT_TRUE(r.a->State().Drives.empty());
  EXPECT_TRUE(r.w->session->Mounts.empty());
}

// The page asked for drives over the user's own folders and for any path to be opened or
// removed: only places of the program's own are mounted, and only its drives are opened or
// removed.
TEST(Drives, OnlyPlacesOfItsOwnAndOnlyItsOwnDrives) {
  Rig r("linux", "/home/u/Brackenlow");
  r.signIn();
  struct Case {
    const char* place;
    bool allowed;
  } cases[] = {
      {"/home/u/.ssh", false},
      {"/home/u", false},
      {"/home/u/Brackenlow", false},
      {"/home/u/Brackenlow/../.ssh", false},
      {"/home/u/Brackenlow/a/b", false},
      {"/home/u/Brackenlow/.hidden", false},
      {"Brackenlow/docs", false},
      {"/etc", false},
      {"/home/u/Brackenlow/docs", true},
      {"", true},
  };
  for (auto& c : cases) {
    auto st = r.a->MapDrive(c.place[0] ? "documents" : "photo", c.place);
    EXPECT_EQ(st.has_value(), c.allowed) << c.place;
    auto mounted = r.w->managers[0]->Mounted();
    bool there = std::any_of(mounted.begin(), mounted.end(), [&](const Drive& d) { return d.MountPoint == c.place; });
    EXPECT_EQ(there, c.allowed && c.place[0]) << c.place;
  }
  ASSERT_EQ(r.a->State().Drives.size(), 2u);
  // A remembered place elsewhere is not mounted either.
  EXPECT_FALSE(r.a->AddDrive("music", "/home/u/.config/autostart"));

  r.w->filemanager.clear();
  for (const char* other : {"/home/u/.ssh", "/etc", "/home/u/Brackenlow/never-mapped", ""}) {
    EXPECT_FALSE(r.a->OpenDrive(other)) << other;
    EXPECT_FALSE(r.a->RemoveDrive(other)) << other;
  }
  EXPECT_TRUE(r.w->filemanager.empty()) << r.w->filemanager[0];
  EXPECT_EQ(r.a->State().Drives.size(), 2u);
  ASSERT_TRUE(r.a->OpenDrive("/home/u/Brackenlow/docs"));
  EXPECT_EQ(r.w->filemanager, std::vector<std::string>{"/home/u/Brackenlow/docs"});
  ASSERT_TRUE(r.a->RemoveDrive("/home/u/Brackenlow/docs"));
  EXPECT_EQ(r.a->State().Drives.size(), 1u);
}

// A drive the manager removed with changed files it could not send first is gone from the
// app too (and from the session, so no reconnect maps it again); the text names the files.
// A drive the manager still holds stays.
TEST(Drives, RemovedWithUnsentFilesTheDriveIsGoneAndTheFilesNamed) {
  Rig r;
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", ""));
  std::string mp = r.a->State().Drives.at(0).MountPoint;
  {
    std::lock_guard lk(r.w->managers[0]->mu);
    r.w->managers[0]->unmountText = "busy";
  }
  EXPECT_FALSE(r.a->RemoveDrive(mp));
  EXPECT_EQ(r.a->State().Drives.size(), 1u);
  const std::string notice = "the drive was removed, but 1 changed file could not be sent: \"/a.txt\"";
  {
    std::lock_guard lk(r.w->managers[0]->mu);
    r.w->managers[0]->unmountText = notice;
  }
  auto st = r.a->RemoveDrive(mp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), notice);
  EXPECT_TRUE(r.a->State().Drives.empty());
  ASSERT_TRUE(r.w->session);
  EXPECT_TRUE(r.w->session->Mounts.empty());
  EXPECT_TRUE(r.w->managers[0]->Mounted().empty());
}

TEST(Drives, SignOutKeepsWantedDrivesAsReconnecting) {
  Rig r;
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", ""));
  r.a->SignOut();
  UI ui = r.a->State();
  EXPECT_FALSE(ui.SignedIn);
  EXPECT_EQ(ui.NasID, "smith-family");
  ASSERT_EQ(ui.Drives.size(), 1u);
  EXPECT_EQ(ui.Drives[0].State, "reconnecting");
  EXPECT_EQ(ui.Drives[0].Detail, "reconnecting");
  EXPECT_FALSE(r.w->session);
  EXPECT_TRUE(r.w->managers[0]->closed);
  // Removal without a manager keeps the row.
  ASSERT_TRUE(r.a->RemoveDrive(ui.Drives[0].MountPoint));
  EXPECT_EQ(r.a->State().Drives.size(), 1u);
}

// A tunnel or a mount manager may take seconds to wind down; the App's lock is free while
// they do, so the page's redraw is never held up by a sign-out.
TEST(SignOut, TunnelAndMountsWindDownOutsideTheAppLock) {
  Rig r;
  r.signIn();
  {
    // The App keeps the only references.
    std::lock_guard lk(r.w->mu);
    r.w->tunnels.clear();
    r.w->managers.clear();
  }
  std::atomic<int> windDowns{0}, redrawnMeanwhile{0};
  r.w->windingDown = [&] {
    ++windDowns;
    // The redraw runs on another task; with the lock held it would wait for this destructor.
    // (Detached, so that a faulty App that holds the lock is reported, not deadlocked.)
    auto done = std::make_shared<std::promise<void>>();
    auto redrawn = done->get_future();
    std::thread([app = r.a.get(), done] {
      (void)app->State();
      done->set_value();
    }).detach();
    if (redrawn.wait_for(std::chrono::seconds(10)) == std::future_status::ready) ++redrawnMeanwhile;
  };
  r.a->SignOut();
  r.w->windingDown = nullptr;
  EXPECT_EQ(windDowns.load(), 2);  // the tunnel and the manager were released by the sign-out
  EXPECT_EQ(redrawnMeanwhile.load(), 2);
  EXPECT_FALSE(r.a->State().SignedIn);
}

TEST(Restore, MapsInOrderAndClassifiesFailures) {
  Rig r;
  state::Session s;
  s.NasID = "smith-family";
  s.Domain = "demo.localhost";
  s.User = "anna";
  s.Password = "sealed:pw";
  s.Mounts = {{"photo", "/m/a"}, {"", "/m/b"}, {"music", "/m/c"}};
  r.w->session = s;
  r.a->restoreSession();
  UI ui = r.a->State();
  ASSERT_EQ(ui.Drives.size(), 3u);
  EXPECT_EQ(ui.Drives[0].MountPoint, "/m/a");
  EXPECT_EQ(ui.Drives[1].State, "error");
  EXPECT_EQ(ui.Drives[1].Detail, "remove this drive and map a folder instead");
  EXPECT_EQ(ui.Drives[2].State, "ok");
  EXPECT_EQ(r.w->serviceCalls, 0);  // the stored domain is used
  ASSERT_EQ(r.w->session->Mounts.size(), 3u);

  // Without a stored password nothing is restored.
  Rig r2;
  s.Password = "";
  r2.w->session = s;
  r2.a->restoreSession();
  EXPECT_EQ(r2.a->State().NasID, "");
  EXPECT_TRUE(r2.a->State().Configured);
}

TEST(Watch, ClassifiesAndReconnectsOnlyWhenOnline) {
  Rig r;
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  ASSERT_TRUE(r.a->AddDrive("music", "/m/b"));
  std::atomic<bool> connected{false};
  r.w->listings["/m/a"] = [] { return Status(fail("open /m/a: Permission DENIED")); };
  r.w->listings["/m/b"] = [&connected] {
    if (connected) return ok();
    return Status(fail("open /m/b: Transport endpoint is not connected"));
  };

  // NAS offline: every failing drive reads "NAS is offline" and nothing reconnects.
  r.w->probeErr = Error("the NAS is offline");
  r.a->checkDrives(Context::background());
  UI ui = r.a->State();
  EXPECT_FALSE(ui.Online);
  EXPECT_EQ(ui.NasNote, "The NAS is offline \u2014 check that it's powered on and connected");
  EXPECT_EQ(ui.Drives[0].State, "reconnecting");
  EXPECT_EQ(ui.Drives[0].Detail, "NAS is offline");
  EXPECT_EQ(ui.Drives[1].Detail, "NAS is offline");
  EXPECT_EQ(r.w->tunnels.size(), 1u);

  // NAS online, only the denied folder fails: an error that waits for the user.
  r.w->probeErr.reset();
  connected = true;
  r.a->checkDrives(Context::background());
  ui = r.a->State();
  EXPECT_TRUE(ui.Online);
  EXPECT_EQ(ui.NasNote, "");
  EXPECT_EQ(ui.Drives[0].State, "error");
  EXPECT_EQ(ui.Drives[0].Detail, "no access to this folder");
  EXPECT_EQ(ui.Drives[1].State, "ok");
  EXPECT_EQ(r.w->tunnels.size(), 1u);
}

TEST(Watch, AListingThatHangsPastTheLimitReconnectsWhileTheNasAnswers) {
  // Only a listing that never ends within the limit is needed here, so the limit is short.
  Rig r("linux", "", milliseconds(100));
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  ASSERT_TRUE(r.a->AddDrive("music", "/m/b"));
  // Shared with the listing task, which outlives the check (and may outlive the test).
  auto release = std::make_shared<std::atomic<bool>>(false);
  r.w->listings["/m/b"] = [release] {
    while (!*release) std::this_thread::sleep_for(milliseconds(5));
    return ok();
  };
  r.a->checkDrives(Context::background());
  *release = true;
  ASSERT_EQ(r.w->tunnels.size(), 2u);
  EXPECT_TRUE(r.w->tunnels[0]->stopped);
  EXPECT_TRUE(r.w->managers[0]->closed);
  UI ui = r.a->State();
  EXPECT_EQ(ui.Mode, "relay");
  EXPECT_EQ(ui.Drives[1].State, "ok");  // remounted by the reconnect
  EXPECT_EQ(r.w->managers[1]->Mounted().size(), 2u);
}

// A drive whose changes the NAS refused is not shown as working: its row names the file and
// what to do; once the NAS takes them the row is well again.
TEST(Watch, ChangesTheNasRefusedAreShownOnTheirDrive) {
  Rig r;
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  ASSERT_TRUE(r.a->AddDrive("music", "/m/b"));
  {
    std::lock_guard lk(r.w->managers[0]->mu);
    r.w->managers[0]->refused["/m/a"] = {"/albums/list.txt"};
  }
  r.a->checkDrives(Context::background());
  UI ui = r.a->State();
  EXPECT_EQ(ui.Drives[0].State, "error");
  EXPECT_EQ(ui.Drives[0].Detail,
            "changes to \"list.txt\" could not be saved: the NAS does not let you change it. Your changes are "
            "kept on this computer; ask the NAS's owner for write access, or save a copy under another name");
  EXPECT_EQ(ui.Drives[1].State, "ok");
  EXPECT_EQ(r.w->tunnels.size(), 1u) << "nothing to reconnect for";
  {
    std::lock_guard lk(r.w->managers[0]->mu);
    r.w->managers[0]->refused.clear();
  }
  r.a->checkDrives(Context::background());
  EXPECT_EQ(r.a->State().Drives[0].State, "ok");
}

TEST(Watch, NoWantedDrivesMarksOnlineWithoutProbe) {
  Rig r;
  r.signIn();
  r.w->probeErr = Error("the NAS is offline");
  r.a->checkDrives(Context::background());
  EXPECT_TRUE(r.a->State().Online);
  EXPECT_EQ(r.w->probes.size(), 1u);  // only the lookup's probe
}

TEST(Shell, SupportAddressesAndActions) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"help@brackenlow.example", "mailto:help@brackenlow.example"},
      {"support.example.com/help", "https://support.example.com/help"},
      {"https://x.example/a", "https://x.example/a"},
      {"mailto:a@b", "mailto:a@b"},
      {"https://u@x.example", "https://u@x.example"},
      {"HTTPS://X.example", "HTTPS://X.example"},
      // Other schemes and paths are never opened.
      {"file:///etc/passwd", ""},
      {"smb://nas/share", ""},
      {"http://plain.example", ""},
      {"javascript:alert(1)", ""},
      {"\\\\server\\share\\run.exe", ""},
      {"//server/share", ""},
      {"/usr/bin/xterm", ""},
      {"ms-settings:", ""},
      {"-x.example", ""},
      {"a b.example", ""},
      {"mailto:", ""},
      {"https://", ""},
  };
  for (auto& c : cases) EXPECT_EQ(supportURL(c.in), c.out) << c.in;

  Rig r;
  auto st = r.a->OpenSupport();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no support contact is set");
  EXPECT_EQ(r.a->OpenDSM().error().text(), "enter your NAS ID first");
  ASSERT_TRUE(r.a->CheckID("smith-family"));
  ASSERT_TRUE(r.a->OpenDSM());
  ASSERT_TRUE(r.a->OpenSupport());
  EXPECT_EQ(r.w->opened, (std::vector<std::string>{"https://smith-family.demo.localhost",
                                                  "mailto:help@brackenlow.example"}));
}

TEST(Update, InstallRefusedKeepsDrivesAndSuccessQuits) {
  Rig r;
  EXPECT_EQ(r.a->InstallUpdate().error().text(), "no update available");
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  update::Release rel;
  rel.Version = "1.4.0";
  r.w->release = rel;
  ASSERT_EQ(r.a->CheckUpdate().value(), "1.4.0");
  r.w->downloadErr = Error("the download did not match its signature");
  EXPECT_FALSE(r.a->InstallUpdate());
  EXPECT_EQ(r.w->managers[0]->Mounted().size(), 1u);

  struct D : Desktop {
    std::atomic<int> quits{0};
    void ShowWindow() override {}
    void Quit() override { quits++; }
    void SetTrayMenu(const std::vector<MenuItem>&) override {}
  } desk;
  r.a->setDesktop(&desk);
  r.w->downloadErr.reset();
  ASSERT_TRUE(r.a->InstallUpdate());
  EXPECT_TRUE(r.w->managers[0]->Mounted().empty());
  r.a->joinBackground();
  EXPECT_EQ(desk.quits.load(), 1);
  // A withdrawn release clears the find.
  r.w->release.reset();
  ASSERT_EQ(r.a->CheckUpdate().value(), "");
  EXPECT_EQ(r.a->UpdateAvailable(), "");
}

TEST(Tray, ExitUnmountsBeforeQuitAndCloseRule) {
  Rig r;
  struct D : Desktop {
    App* a;
    std::vector<std::string> labels;
    std::vector<MenuItem> menu;
    bool mountedAtQuit = true;
    std::shared_ptr<FakeWorld> w;
    void ShowWindow() override {}
    void Quit() override { mountedAtQuit = !w->managers[0]->Mounted().empty(); }
    void SetTrayMenu(const std::vector<MenuItem>& m) override { menu = m; }
  } desk;
  desk.w = r.w;
  r.a->setDesktop(&desk);
  r.a->setupTray();
  ASSERT_EQ(desk.menu.size(), 3u);
  EXPECT_EQ(desk.menu[0].label, "Open Brackenlow");
  EXPECT_EQ(desk.menu[1].label, "");
  EXPECT_EQ(desk.menu[2].label, "Quit");
  // The last entry carries each system's own word.
  for (auto [platform, word] : {std::pair{"linux", "Quit"}, std::pair{"windows", "Exit"}}) {
    Rig other(platform);
    D od;
    od.w = other.w;
    other.a->setDesktop(&od);
    other.a->setupTray();
    ASSERT_EQ(od.menu.size(), 3u) << platform;
    EXPECT_EQ(od.menu[2].label, word) << platform;
  }
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  EXPECT_TRUE(r.a->keepWindowOnClose());
  desk.menu[2].onClick();
  EXPECT_FALSE(r.a->keepWindowOnClose());
  r.a->joinBackground();  // the shutdown runs on a task of its own
  EXPECT_FALSE(desk.mountedAtQuit);
}

// A row reads "ok" only while the manager holds the drive and its mount is there. Drives
// without their mount are mapped again by the watch; a mapping that fails keeps its state.
TEST(Watch, DriveWithoutItsMountIsNotRunningAndIsMappedAgain) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> lose;  // how the mount goes away
    bool refused;                    // the mapping again is refused
    std::string state, detail;
  };
  const Case cases[] = {
      {"signed out and in again", [](Rig& r) {
         r.a->SignOut();
         ASSERT_TRUE(r.a->SignIn("anna", "pw", true));
       }, false, "ok", ""},
      {"gone from under the manager", [](Rig& r) {
         std::lock_guard lk(r.w->mu);
         r.w->vanished.insert("/m/a");
       }, false, "ok", ""},
      {"mapping refused", [](Rig& r) {
         r.w->refuseMount.insert("photo");
         r.a->SignOut();
         ASSERT_TRUE(r.a->SignIn("anna", "pw", true));
       }, true, "error", "no access to this folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.signIn();
    ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
    c.lose(r);
    for (int cycle = 0; cycle < 2; cycle++) {  // the state holds over cycles
      r.a->checkDrives(Context::background());
      UI ui = r.a->State();
      ASSERT_EQ(ui.Drives.size(), 1u);
      EXPECT_EQ(ui.Drives[0].State, c.state);
      EXPECT_EQ(ui.Drives[0].Detail, c.detail);
      auto held = r.w->managers.back()->Mounted();
      EXPECT_EQ(held.size(), c.refused ? 0u : 1u) << "cycle " << cycle;
      std::lock_guard lk(r.w->mu);
      EXPECT_TRUE(r.w->vanished.empty()) << "mounted again";
    }
    EXPECT_EQ(r.w->tunnels.size(), c.name == std::string("gone from under the manager") ? 1u : 2u)
        << "no reconnect";
  }
}

// The reconnect reads the session with its inputs: a sign-out while it waits for a slow
// unmount is not undone (no new tunnel, no mount, no session file written again).
TEST(Reconnect, SignOutDuringASlowUnmountIsNotUndone) {
  Rig r;
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool entered = false, open = false;
  int calls = 0;
  r.w->onUnmountAll = [&] {
    std::unique_lock lk(gateMu);
    if (++calls > 1) return;  // only the reconnect's unmount is slow
    entered = true;
    gateCv.notify_all();
    gateCv.wait(lk, [&] { return open; });
  };
  std::jthread rc([&] { r.a->reconnect(Context::background()); });
  {
    std::unique_lock lk(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lk, core::seconds(30), [&] { return entered; }));
  }
  r.a->SignOut();
  {
    std::lock_guard lk(gateMu);
    open = true;
  }
  gateCv.notify_all();
  rc.join();
  UI ui = r.a->State();
  EXPECT_FALSE(ui.SignedIn);
  EXPECT_EQ(ui.Mode, "failed");
  EXPECT_FALSE(r.w->session) << "the session file stays cleared";
  EXPECT_EQ(r.w->tunnels.size(), 1u) << "no new tunnel";
  EXPECT_EQ(r.w->managers.size(), 1u) << "no new manager";
  EXPECT_TRUE(r.w->tunnels[0]->stopped);
}

// While the NAS cannot be reached, the reconnect tries again with a growing pause for as
// long as the user stays signed in; the drives come back without a new mapping by the user.
TEST(Reconnect, RetriesWithGrowingPauseUntilTheConnectionIsBack) {
  std::atomic<bool> down{false};
  auto login = [&](const std::string& a) -> Status {
    if (!down && a == "127.0.0.1:14461") return ok();
    return fail("connection refused");
  };
  // Signed in with the drive "photo" on /m/a, with the reconnect's pauses of t.
  auto signedIn = [&](AppOptions t) {
    t.listLimit = milliseconds(100);
    auto r = std::make_unique<Rig>(t);
    r->w->login = login;
    r->signIn();
    EXPECT_TRUE(r->a->AddDrive("photo", "/m/a"));
    return r;
  };
  {
    // Growing pauses: 40, 80, 160, then 160 ms (the most); each try is one new tunnel.
    AppOptions t;
    t.watchPause = milliseconds(10);
    t.retryFirst = milliseconds(40);
    t.retryMax = milliseconds(160);
    auto r = signedIn(t);
    ASSERT_FALSE(::testing::Test::HasFailure());
    auto w = r->w;
    App* a = r->a.get();
    std::vector<core::Clock::time_point> tries;
    std::mutex triesMu;
    w->duringChoose = [&] {
      std::lock_guard lk(triesMu);
      tries.push_back(core::Clock::now());
      if (tries.size() == 5) down = false;  // the NAS is back for the fifth try
    };
    down = true;
    {
      std::lock_guard lk(w->mu);
      w->listings["/m/a"] = [] { return Status(fail("transport endpoint is not connected")); };
    }
    std::jthread watch([&] { a->checkDrives(Context::background()); });
    ASSERT_TRUE([&] {
      for (int i = 0; i < 3000; i++) {
        {
          std::lock_guard lk(triesMu);
          if (tries.size() >= 2) return true;
        }
        std::this_thread::sleep_for(milliseconds(10));
      }
      return false;
    }());
    UI during = a->State();
    EXPECT_TRUE(during.SignedIn);
    ASSERT_EQ(during.Drives.size(), 1u);
    EXPECT_EQ(during.Drives[0].State, "reconnecting");
    {
      std::lock_guard lk(w->mu);
      w->listings.clear();
    }
    watch.join();  // ends when the reconnect succeeded
    ASSERT_EQ(tries.size(), 5u);
    const core::Duration least[] = {milliseconds(40), milliseconds(80), milliseconds(160), milliseconds(160)};
    for (size_t i = 0; i < 4; i++) EXPECT_GE(tries[i + 1] - tries[i], least[i]) << "pause " << i;
    UI ui = a->State();
    EXPECT_TRUE(ui.SignedIn);
    EXPECT_EQ(ui.Mode, "relay");
    ASSERT_EQ(ui.Drives.size(), 1u);
    EXPECT_EQ(ui.Drives[0].State, "ok");
    EXPECT_EQ(w->managers.back()->Mounted().size(), 1u) << "mapped again without the user";
    ASSERT_TRUE(w->session);
    EXPECT_EQ(w->session->Password, "sealed:pw");
  }
  {
    // A long pause: a wake (network change, resume) tries at once; sign-out ends the waiting.
    AppOptions t;
    t.retryFirst = core::seconds(3600);
    t.retryMax = core::seconds(3600);
    auto r = signedIn(t);
    ASSERT_FALSE(::testing::Test::HasFailure());
    auto w = r->w;
    App* a = r->a.get();
    std::atomic<int> chooses{0};
    w->duringChoose = [&] { chooses++; };
    down = true;
    std::jthread rc([&] { a->reconnect(Context::background()); });
    struct SignOutAtEnd {  // ends the reconnect's hour-long wait should an assertion fail
      App& a;
      ~SignOutAtEnd() { a.SignOut(); }
    } signOutAtEnd{*a};
    auto waitChooses = [&](int n) {
      for (int i = 0; i < 3000 && chooses < n; i++) std::this_thread::sleep_for(milliseconds(10));
      return chooses >= n;
    };
    ASSERT_TRUE(waitChooses(1));
    a->wakeReconnect();
    ASSERT_TRUE(waitChooses(2)) << "the wake tried again at once";
    a->SignOut();
    rc.join();  // the hour's pause ended with the sign-out
    EXPECT_FALSE(a->State().SignedIn);
    EXPECT_EQ(chooses.load(), 2);
  }
}

// Exit unmounts on a task of its own: the tray's click returns while the unmount waits,
// the window keeps answering, and the shell is told to quit once the drives are gone.
TEST(Tray, ExitLeavesTheWindowResponsiveWhileUnmounting) {
  Rig r;
  struct D : Desktop {
    std::vector<MenuItem> menu;
    std::atomic<int> quits{0};
    void ShowWindow() override {}
    void Quit() override { quits++; }
    void SetTrayMenu(const std::vector<MenuItem>& m) override { menu = m; }
  } desk;
  r.a->setDesktop(&desk);
  r.a->setupTray();
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  r.w->onUnmountAll = [&] {
    std::unique_lock lk(gateMu);
    gateCv.wait(lk, [&] { return open; });
  };
  auto release = [&] {
    {
      std::lock_guard lk(gateMu);
      open = true;
    }
    gateCv.notify_all();
  };
  std::atomic<bool> clicked{false};
  std::jthread ui([&] {
    desk.menu[2].onClick();
    clicked = true;
  });
  for (int i = 0; i < 3000 && !clicked; i++) std::this_thread::sleep_for(milliseconds(10));
  bool returned = clicked;
  if (!returned) release();  // lets a blocked click end, so that the test fails instead of hanging
  ASSERT_TRUE(returned) << "Exit blocked the UI thread while unmounting";
  EXPECT_FALSE(r.a->keepWindowOnClose());
  EXPECT_EQ(r.a->State().Drives.size(), 1u);  // the window still gets its snapshot
  EXPECT_EQ(desk.quits.load(), 0) << "no quit before the drives are unmounted";
  release();
  r.a->joinBackground();
  EXPECT_EQ(desk.quits.load(), 1);
  EXPECT_TRUE(r.w->managers[0]->Mounted().empty());
}

// The relay text shows from the first relay try, also when fewer than three direct tries
// fit the direct window.
TEST(SignIn, RelayTextFromTheFirstRelayTry) {
  Rig r;
  r.w->directTries = 1;
  std::vector<std::string> steps;
  r.w->login = [&](const std::string& a) -> Status {
    steps.push_back(r.a->State().Step);
    if (a == "127.0.0.1:14461") return ok();
    return fail("refused");
  };
  r.signIn();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], "Setting up the connection\u2026");
  EXPECT_EQ(steps[1], "Direct route is blocked, going through the relay\u2026");
}


// ---- the page bridge, through the shells' own dispatch of page calls ----

// A shell without a window: only the dispatch that every backend runs for a page call.
class DispatchOnly final : public shell::Shell {
 public:
  using Shell::handleCall;
  core::Status run() override { return ok(); }
  void quit() override {}
  void show() override {}
  void hide() override {}
  void focus() override {}
  bool visible() const override { return false; }
  void setTrayMenu(shell::Menu) override {}
};

struct BridgeRig : Rig {
  DispatchOnly sh;
  BridgeRig() {
    for (auto& [name, method] : bridgeMethods(*a)) sh.bind(name, method);  // as the program does
  }
  // The reply to one page call: {"result": ...} or {"error": "..."}.
  core::Json call(const std::string& method, const std::string& params) {
    std::string reply = sh.handleCall(R"({"id":1,"method":"app.App.)" + method + R"(","params":)" + params + "}");
    auto j = core::parseWhole(reply);
    EXPECT_TRUE(j) << reply;
    if (!j) return core::Json();
    EXPECT_EQ((*j)["id"], 1) << reply;
    return *j;
  }
  core::Json result(const std::string& method, const std::string& params = "[]") {
    auto j = call(method, params);
    EXPECT_FALSE(j.contains("error")) << method << " " << params << ": " << j.dump();
    return j.contains("result") ? j["result"] : core::Json();
  }
  std::string error(const std::string& method, const std::string& params = "[]") {
    auto j = call(method, params);
    EXPECT_TRUE(j.contains("error")) << method << " " << params << ": " << j.dump();
    return j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

// Every operation the page calls (by the names in its bridge script) is there.
TEST(Bridge, OffersEveryOperationThePageCalls) {
  std::ifstream f(BRACKENLOW_PAGE_API);
  ASSERT_TRUE(f) << BRACKENLOW_PAGE_API;
  std::stringstream text;
  text << f.rdbuf();
  std::string src = text.str();
  std::set<std::string> offered;
  Rig r;
  for (auto& [name, method] : bridgeMethods(*r.a)) offered.insert(name);
  std::set<std::string> called;
  std::regex re(R"re(call\("([A-Za-z]+)")re");
  for (auto it = std::sregex_iterator(src.begin(), src.end(), re); it != std::sregex_iterator(); ++it)
    called.insert("app.App." + (*it)[1].str());
  EXPECT_GE(called.size(), 16u) << "the page's operations were not found in " << BRACKENLOW_PAGE_API;
  for (const auto& name : called) EXPECT_TRUE(offered.contains(name)) << name << " is called by the page";
}

// Each operation with good arguments reaches the App and gives its answer in the page's form.
TEST(Bridge, EveryOperationReachesTheApp) {
  BridgeRig r;
  EXPECT_EQ(r.error("CheckID", R"([""])"), "enter your NAS address");
  EXPECT_TRUE(r.result("CheckID", R"(["smith-family"])").is_null());
  EXPECT_EQ(r.w->probes, std::vector<std::string>{"smith-family.demo.localhost"});
  core::Json st = r.result("State");
  EXPECT_EQ(st["nasId"], "smith-family");
  EXPECT_EQ(st["online"], true);
  EXPECT_EQ(r.result("SignIn", R"(["anna","pw",true])"), core::Json({"photo", "music"}));
  EXPECT_EQ(r.result("Shares"), core::Json({"photo", "music"}));
  EXPECT_EQ(r.result("FreeDrives"), core::Json({"Z:", "Y:"}));
  EXPECT_TRUE(r.result("AddDrive", R"(["photo","/m/a"])").is_null());
  EXPECT_TRUE(r.result("MapDrive", R"(["music","/m/b"])").is_null());
  EXPECT_EQ(r.error("AddDrive", R"(["photo","/m/a"])"), "/m/a is already in use");
  st = r.result("State");
  ASSERT_EQ(st["drives"].size(), 2u) << st.dump();
  EXPECT_EQ(st["drives"][0]["mountPoint"], "/m/a");
  EXPECT_TRUE(r.result("OpenDrive", R"(["/m/a"])").is_null());
  EXPECT_EQ(r.w->filemanager, (std::vector<std::string>{"/m/b", "/m/a"}));  // MapDrive opened its drive
  EXPECT_TRUE(r.result("RemoveDrive", R"(["/m/a"])").is_null());
  EXPECT_EQ(r.result("State")["drives"].size(), 1u);
  EXPECT_EQ(r.result("AutostartEnabled"), true);  // switched on by the first drive
  EXPECT_TRUE(r.result("SetAutostart", "[false]").is_null());
  EXPECT_EQ(r.result("AutostartEnabled"), false);
  EXPECT_TRUE(r.result("OpenDSM").is_null());
  EXPECT_TRUE(r.result("OpenHomepage").is_null());
  EXPECT_TRUE(r.result("OpenSupport").is_null());
  EXPECT_EQ(r.w->opened, (std::vector<std::string>{"https://smith-family.demo.localhost", "https://brackenlow.example/",
                                                  "mailto:help@brackenlow.example"}));
  EXPECT_EQ(r.result("UpdateAvailable"), "");
  EXPECT_EQ(r.error("InstallUpdate"), "no update available");
  update::Release rel;
  rel.Version = "1.4.0";
  r.w->release = rel;
  EXPECT_EQ(r.result("CheckUpdate"), "1.4.0");
  EXPECT_EQ(r.result("UpdateAvailable"), "1.4.0");
  r.w->downloadErr = Error("the download did not match its signature");
  EXPECT_EQ(r.error("InstallUpdate"), "the download did not match its signature");
  EXPECT_TRUE(r.result("SignOut").is_null());
  EXPECT_EQ(r.result("State")["signedIn"], false);
  EXPECT_EQ(r.error("Shares"), "sign in to your NAS first");
}

// Arguments of the wrong type, missing or not in a list are refused before the App is asked;
// so is an operation the bridge does not have.
TEST(Bridge, BadCallsAreRefusedAndChangeNothing) {
  BridgeRig r;
  struct Case {
    const char* method;
    const char* params;
  } cases[] = {
      {"CheckID", "[]"},
      {"CheckID", "[42]"},
      {"CheckID", "[null]"},
      {"SignIn", R"(["anna","pw"])"},
      {"SignIn", R"(["anna","pw","true"])"},
      {"SignIn", R"(["anna",1,true])"},
      {"SignIn", R"([true,"pw",true])"},
      {"AddDrive", R"(["photo"])"},
      {"AddDrive", R"(["photo",7])"},
      {"AddDrive", R"([["photo"],"/m/a"])"},
      {"MapDrive", R"([null,"/m/a"])"},
      {"MapDrive", "[]"},
      {"RemoveDrive", "[]"},
      {"RemoveDrive", R"([{"mountPoint":"/m/a"}])"},
      {"OpenDrive", "[false]"},
      {"SetAutostart", "[]"},
      {"SetAutostart", "[1]"},
      {"SetAutostart", R"(["true"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.error(c.method, c.params), "invalid arguments") << c.method << " " << c.params;
  // Params that are no list at all stop at the dispatch.
  EXPECT_EQ(r.error("CheckID", R"({"id":"smith-family"})"), "bad call: params must be an array");
  EXPECT_EQ(r.error("CheckID", R"("smith-family")"), "bad call: params must be an array");
  EXPECT_EQ(r.error("Format", R"(["/"])"), "unknown method app.App.Format");
  EXPECT_TRUE(r.w->probes.empty());
  EXPECT_TRUE(r.w->tunnels.empty());
  EXPECT_TRUE(r.w->filemanager.empty());
  EXPECT_FALSE(r.w->autostart);
  EXPECT_EQ(r.result("State")["nasId"], "");

  // Signed in, the drive operations with bad arguments still change nothing.
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  for (const auto& c : cases) EXPECT_EQ(r.error(c.method, c.params), "invalid arguments") << c.method << " " << c.params;
  EXPECT_EQ(r.w->tunnels.size(), 1u);
  EXPECT_EQ(r.w->managers[0]->Mounted().size(), 1u);
  EXPECT_TRUE(r.w->autostart);
}


// ---- healing after outages, and what the rows say meanwhile ----

// A one-shot gate: the first caller of pass() waits there until open(); later callers go on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, opened = false;
  int calls = 0;
  // The number of this call (1 for the one that waited).
  int pass() {
    std::unique_lock lk(mu);
    int n = ++calls;
    if (n > 1) return n;
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return opened; });
    return n;
  }
  bool waitEntered() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, core::seconds(30), [&] { return entered; });
  }
  void open() {
    {
      std::lock_guard lk(mu);
      opened = true;
    }
    cv.notify_all();
  }
};
// Opens the gate when the test ends early, so that a waiting thread can be joined.
struct OpenAtEnd {
  std::shared_ptr<Gate> g;
  ~OpenAtEnd() { g->open(); }
};


// Quit and an update's installation shut the connection down before the shell ends: a
// watch cycle after that neither signs in again nor mounts anything.
TEST(Healing, AfterQuitOrUpdateBeganTheWatchDoesNotSignInOrMountAgain) {
  Rig r;
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  r.a->shutdown();
  for (int cycle = 0; cycle < 2; cycle++) r.a->checkDrives(Context::background());
  EXPECT_EQ(r.w->tunnels.size(), 1u) << "a new tunnel while quitting";
  for (auto& m : r.w->managers) EXPECT_TRUE(m->Mounted().empty()) << "a drive mounted while quitting";
}

// A sign-out whose unmount waits (a large change still being sent) while a watch cycle runs:
// the mount is already gone from the mount table. After the sign-out no drive is mounted and
// no new sign-in was made.
TEST(Healing, ASignOutDuringASlowUnmountLeavesNoDriveMounted) {
  Rig r;
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  auto gate = std::make_shared<Gate>();
  auto w = r.w;
  r.w->onUnmountAll = [gate, w] {
    {
      std::lock_guard lk(w->mu);
      w->vanished.insert("/m/a");  // the presentation stopped; the layer still sends
    }
    (void)gate->pass();
  };
  std::jthread out([&] { r.a->SignOut(); });
  OpenAtEnd guard{gate};
  ASSERT_TRUE(gate->waitEntered());
  r.a->checkDrives(Context::background());  // the watch's cycle in that window
  gate->open();
  out.join();
  EXPECT_FALSE(r.a->State().SignedIn);
  for (size_t i = 0; i < r.w->managers.size(); i++)
    EXPECT_TRUE(r.w->managers[i]->Mounted().empty()) << "manager " << i << " still holds a drive after the sign-out";
  EXPECT_EQ(r.w->tunnels.size(), 1u) << "a new sign-in during the sign-out";
}


// The restore's sign-in and the user's own overlap (the sign-in form is open while the
// restore connects). The one that ends last replaces the other's connection; a drive mapped
// on the replaced one is unmounted, and the watch maps it again on the new one.
TEST(Healing, ASignInThatReplacesAnotherLeavesNoDriveMountedBehind) {
  Rig r;
  ASSERT_TRUE(r.a->CheckID("smith-family"));
  auto gate = std::make_shared<Gate>();
  r.w->duringChoose = [gate] { (void)gate->pass(); };  // only the first sign-in waits
  std::jthread first([&] { (void)r.a->SignIn("anna", "pw", true); });
  OpenAtEnd guard{gate};
  ASSERT_TRUE(gate->waitEntered());
  ASSERT_TRUE(r.a->SignIn("anna", "pw", true));
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  gate->open();
  first.join();
  ASSERT_EQ(r.w->managers.size(), 2u);
  EXPECT_TRUE(r.w->managers[0]->Mounted().empty()) << "the replaced manager still holds a drive nobody will unmount";
  EXPECT_TRUE(r.w->tunnels[1]->stopped) << "the replaced tunnel (the second one made, the first published) still runs";
  EXPECT_FALSE(r.w->tunnels[0]->stopped);
  r.a->checkDrives(Context::background());
  ASSERT_EQ(r.w->managers.size(), 2u);
  ASSERT_EQ(r.w->managers[1]->Mounted().size(), 1u) << "the drive did not come back on the new connection";
  EXPECT_EQ(r.a->State().Drives.at(0).State, "ok");
}


// A drive the user removes while a watch cycle that copied the list before is under way stays
// removed: not on the screen, not mounted, not in the session file.
TEST(Healing, ADriveRemovedDuringAWatchCycleIsNotMappedAgain) {
  Rig r;
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  ASSERT_TRUE(r.a->AddDrive("music", "/m/b"));
  auto gate = std::make_shared<Gate>();
  r.w->listings["/m/a"] = [gate]() -> Status {
    (void)gate->pass();
    return ok();
  };
  std::jthread cycle([&] { r.a->checkDrives(Context::background()); });
  OpenAtEnd guard{gate};
  ASSERT_TRUE(gate->waitEntered());
  ASSERT_TRUE(r.a->RemoveDrive("/m/b"));
  gate->open();
  cycle.join();
  UI ui = r.a->State();
  ASSERT_EQ(ui.Drives.size(), 1u) << "the removed drive is back on the screen";
  EXPECT_EQ(ui.Drives[0].MountPoint, "/m/a");
  EXPECT_EQ(r.w->managers.back()->Mounted().size(), 1u) << "the removed drive is mounted again";
  ASSERT_TRUE(r.w->session);
  EXPECT_EQ(r.w->session->Mounts.size(), 1u) << "the removed drive is back in the session file";
}

// A drive the user removes while the connection is rebuilt: the removal answers success and
// the drive stays removed, whether it came while the old drives were unmounted or while the
// reconnect signed in again.
TEST(Healing, ADriveRemovedDuringAReconnectIsNotMappedAgain) {
  struct Case {
    const char* name;
    bool inUnmount;  // the removal comes while the old drives are unmounted, else during the sign-in
  } cases[] = {{"while the old drives are unmounted", true}, {"while signing in again", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.signIn();
    ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
    ASSERT_TRUE(r.a->AddDrive("music", "/m/b"));
    auto gate = std::make_shared<Gate>();
    if (c.inUnmount)
      r.w->onUnmountAll = [gate] { (void)gate->pass(); };
    else
      r.w->duringChoose = [gate] { (void)gate->pass(); };
    std::jthread rc([&] { r.a->reconnect(Context::background()); });
    OpenAtEnd guard{gate};
    ASSERT_TRUE(gate->waitEntered());
    auto st = r.a->RemoveDrive("/m/b");
    gate->open();
    rc.join();
    ASSERT_TRUE(st) << st.error().text();
    UI ui = r.a->State();
    ASSERT_EQ(ui.Drives.size(), 1u) << "the removal answered success, yet the drive is back";
    EXPECT_EQ(ui.Drives[0].MountPoint, "/m/a");
    EXPECT_EQ(r.w->managers.back()->Mounted().size(), 1u);
    ASSERT_TRUE(r.w->session);
    EXPECT_EQ(r.w->session->Mounts.size(), 1u) << "the removed drive is back in the session file";
  }
}


// A watch cycle judged the connection of an earlier sign-in; its late verdict neither tears
// down the connection the user made since nor overwrites what the screen shows of it.
TEST(Healing, ALateVerdictOnAnEarlierSessionLeavesTheNewOneAlone) {
  Rig r;
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  auto gate = std::make_shared<Gate>();
  r.w->listings["/m/a"] = [gate]() -> Status {
    if (gate->pass() == 1) return fail("open /m/a: transport endpoint is not connected");
    return ok();
  };
  std::jthread cycle([&] { r.a->checkDrives(Context::background()); });
  OpenAtEnd guard{gate};
  ASSERT_TRUE(gate->waitEntered());
  r.a->SignOut();
  ASSERT_TRUE(r.a->SignIn("anna", "pw", true));
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  ASSERT_EQ(r.w->tunnels.size(), 2u);
  gate->open();
  cycle.join();
  EXPECT_FALSE(r.w->tunnels[1]->stopped) << "the new connection was torn down";
  EXPECT_EQ(r.w->tunnels.size(), 2u) << "a reconnect followed the stale verdict";
  EXPECT_EQ(r.w->managers.back()->Mounted().size(), 1u);
  EXPECT_EQ(r.a->State().Drives.at(0).State, "ok");
}


// While the connection is rebuilt nothing is mounted; no row reads "ok" meanwhile, neither
// while the old drives are unmounted nor while the reconnect signs in again.
TEST(Healing, WhileTheConnectionIsRebuiltNoRowReadsOk) {
  struct Case {
    const char* name;
    bool inUnmount;
  } cases[] = {{"while the old drives are unmounted", true}, {"while signing in again", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.signIn();
    ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
    ASSERT_TRUE(r.a->AddDrive("music", "/m/b"));
    r.w->listings["/m/a"] = [] { return Status(fail("open /m/a: transport endpoint is not connected")); };
    std::vector<DriveState> seen;
    auto look = [&] {
      if (seen.empty()) seen = r.a->State().Drives;
    };
    if (c.inUnmount)
      r.w->onUnmountAll = look;
    else
      r.w->duringChoose = look;
    r.a->checkDrives(Context::background());
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& d : seen) EXPECT_NE(d.State, "ok") << d.MountPoint << " read ok while the connection was rebuilt";
    for (const auto& d : r.a->State().Drives) EXPECT_EQ(d.State, "ok") << d.MountPoint << " after the reconnect";
  }
}


// Signed out of one NAS and into another: the drives wanted on the first are neither mounted
// from the second nor listed under its name. Signing in to the same NAS again keeps them.
TEST(Healing, DrivesOfOneNasAreNotMountedFromAnother) {
  struct Case {
    const char* next;
    bool kept;
  } cases[] = {{"jones-office", false}, {"smith-family", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    Rig r;
    r.signIn();
    ASSERT_TRUE(r.a->MapDrive("photo", ""));
    const std::string first = r.a->State().Drives.at(0).MountPoint;
    ASSERT_NE(first.find("smith-family"), std::string::npos) << first;
    r.a->SignOut();
    ASSERT_TRUE(r.a->CheckID(c.next));
    ASSERT_TRUE(r.a->SignIn("anna", "pw", true));
    for (int cycle = 0; cycle < 2; cycle++) r.a->checkDrives(Context::background());
    auto held = r.w->managers.back()->Mounted();
    auto rows = r.a->State().Drives;
    if (c.kept) {
      ASSERT_EQ(held.size(), 1u) << "the same NAS's drive did not come back";
      EXPECT_EQ(held[0].MountPoint, first);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].State, "ok");
      continue;
    }
    for (const auto& d : held) ADD_FAILURE() << c.next << "'s " << d.Share << " is mounted at " << d.MountPoint;
    for (const auto& row : rows) ADD_FAILURE() << "row " << row.Label << " at " << row.MountPoint;
  }
}


// The NAS no longer takes the saved password (changed on the NAS), or its remote access was
// switched off: another try cannot succeed. The reconnect stops after one try and the screen
// says to sign in again; after that sign-in the drive comes back.
TEST(Healing, AReconnectThatCannotSucceedStopsAndAsksToSignInAgain) {
  struct Case {
    const char* refusal;
    const char* said;  // in the NAS's note
  } cases[] = {{"wrong NAS username or password", "sign in again"}, {"remote access not active", "not active"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    AppOptions t;
    t.watchPause = milliseconds(10);
    t.listLimit = core::seconds(60);
    t.retryFirst = core::seconds(3600);  // a second try would wait here
    t.retryMax = core::seconds(3600);
    Rig r(t);
    r.signIn();
    ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
    r.w->listings["/m/a"] = [] { return Status(fail("open /m/a: transport endpoint is not connected")); };
    r.w->fetchErr = Error(c.refusal);
    const int before = r.w->fetches.load();
    std::atomic<bool> done{false};
    std::jthread cycle([&] {
      r.a->checkDrives(Context::background());
      done = true;
    });
    struct SignOutAtEnd {  // ends the hour's pause of a reconnect that did not stop
      App& a;
      ~SignOutAtEnd() { a.SignOut(); }
    } end{*r.a};
    for (int i = 0; i < 3000 && !done; i++) std::this_thread::sleep_for(milliseconds(10));  // bounded: 30 s
    ASSERT_TRUE(done) << "the reconnect is still waiting to try again with the same account";
    EXPECT_EQ(r.w->fetches.load(), before + 1);
    UI ui = r.a->State();
    EXPECT_FALSE(ui.SignedIn) << "the sign-in form is not offered";
    EXPECT_NE(ui.NasNote.find(c.said), std::string::npos) << ui.NasNote;
    ASSERT_EQ(ui.Drives.size(), 1u);
    EXPECT_EQ(ui.Drives[0].State, "error");
    EXPECT_NE(ui.Drives[0].Detail.find("sign in again"), std::string::npos) << ui.Drives[0].Detail;
    r.w->fetchErr.reset();
    r.w->listings.erase("/m/a");
    ASSERT_TRUE(r.a->SignIn("anna", "pw", true));
    r.a->checkDrives(Context::background());
    EXPECT_EQ(r.w->managers.back()->Mounted().size(), 1u) << "the drive did not come back after the sign-in";
    EXPECT_EQ(r.a->State().Drives.at(0).State, "ok");
  }
}


// At logon the network is often not up yet (or the relay is away for a moment) when the
// restore runs. The remembered drives are listed meanwhile, and come back by themselves once
// the NAS answers, without the user signing in or mapping them again.
TEST(Healing, ARestoreThatFailsOnceStillBringsTheDrivesBack) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&, bool)> outage;  // true: on, false: over
  } cases[] = {
      {"no network yet", [](FakeWorld& w, bool on) {
         if (on)
           w.probeErr = Error("no NAS found at this address");
         else
           w.probeErr.reset();
       }},
      {"relay away", [](FakeWorld& w, bool on) {
         if (on)
           w.login = [](const std::string&) -> Status { return fail("connection refused"); };
         else
           w.login = [](const std::string& a) -> Status {
             return a == "127.0.0.1:14461" ? Status(ok()) : Status(fail("connection refused"));
           };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppOptions t;
    t.listLimit = core::seconds(60);
    t.retryFirst = milliseconds(10);
    t.retryMax = milliseconds(40);
    Rig r(t);
    state::Session s;
    s.NasID = "smith-family";
    s.Domain = "demo.localhost";
    s.User = "anna";
    s.Password = "sealed:pw";
    s.Mounts = {{"photo", "/m/a"}, {"music", "/m/b"}};
    r.w->session = s;
    c.outage(*r.w, true);
    r.a->restoreSession();
    UI ui = r.a->State();
    ASSERT_EQ(ui.Drives.size(), 2u) << "the remembered drives are not on the screen";
    for (const auto& d : ui.Drives) EXPECT_EQ(d.State, "reconnecting") << d.MountPoint;
    r.a->checkDrives(Context::background());  // still out: nothing changes
    EXPECT_TRUE(r.w->managers.empty());
    c.outage(*r.w, false);
    bool back = false;
    for (int i = 0; i < 1500 && !back; i++) {  // bounded: about 30 s
      r.a->checkDrives(Context::background());
      back = !r.w->managers.empty() && r.w->managers.back()->Mounted().size() == 2;
      if (!back) std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(back) << "the drives did not come back by themselves";
    EXPECT_TRUE(r.a->State().SignedIn);
    ASSERT_TRUE(r.w->session);
    EXPECT_EQ(r.w->session->Mounts.size(), 2u) << "the session file lost remembered drives";
  }
}


// Signing out while changes are still unsent: the drives go, the changes stay on this
// computer, and the screen says so and what to do, as a removal does.
TEST(Healing, ASignOutWithUnsentChangesSaysSo) {
  Rig r;
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  const std::string notice =
      "the drive was removed, but 1 changed file could not be sent to the NAS yet and is kept on this computer";
  {
    std::lock_guard lk(r.w->managers[0]->mu);
    r.w->managers[0]->unmountText = "/m/a: " + notice;
  }
  r.a->SignOut();
  UI ui = r.a->State();
  EXPECT_FALSE(ui.SignedIn);
  EXPECT_NE(ui.NasNote.find(notice), std::string::npos) << "nothing names the unsent change: " << ui.NasNote;
  EXPECT_NE(ui.NasNote.find("sign in again"), std::string::npos) << ui.NasNote;
  r.a->SignOut();  // a second sign-out with nothing left to unmount keeps the word
  EXPECT_NE(r.a->State().NasNote.find(notice), std::string::npos);
}


// A drive the user removes while a watch cycle mounts it again (its mount had died): the
// mount that finishes after the removal is undone, and the drive stays removed.
TEST(Healing, ADriveRemovedWhileTheWatchMountsItAgainStaysRemoved) {
  Rig r;
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  ASSERT_TRUE(r.a->AddDrive("music", "/m/b"));
  {
    std::lock_guard lk(r.w->mu);
    r.w->vanished.insert("/m/b");  // its mount died under the manager
  }
  auto gate = std::make_shared<Gate>();
  r.w->duringMount = [gate](const std::string& mp) {
    if (mp == "/m/b") (void)gate->pass();
  };
  std::jthread cycle([&] { r.a->checkDrives(Context::background()); });
  OpenAtEnd guard{gate};
  ASSERT_TRUE(gate->waitEntered());
  ASSERT_TRUE(r.a->RemoveDrive("/m/b"));
  gate->open();
  cycle.join();
  auto held = r.w->managers.back()->Mounted();
  ASSERT_EQ(held.size(), 1u) << "the removed drive was left mounted";
  EXPECT_EQ(held[0].MountPoint, "/m/a");
  UI ui = r.a->State();
  ASSERT_EQ(ui.Drives.size(), 1u) << "the removed drive is back on the screen";
  EXPECT_EQ(ui.Drives[0].MountPoint, "/m/a");
  EXPECT_EQ(ui.Drives[0].State, "ok");
}

}  // namespace
}  // namespace app

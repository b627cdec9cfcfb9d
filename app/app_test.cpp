#include "app/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "app/wording.h"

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
  void Stop() override { stopped = true; }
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
  Status Mount(const Context&, Drive& d) override;
  Status Unmount(const std::string& mp) override {
    std::lock_guard lk(mu);
    drives.erase(mp);
    return ok();
  }
  Status UnmountAll() override {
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
  std::optional<update::Release> release;
  std::optional<Error> releaseErr, downloadErr, applyErr;
  // records
  std::vector<std::string> opened, filemanager, reports, probes;
  std::vector<std::shared_ptr<FakeTunnel>> tunnels;
  std::vector<std::shared_ptr<FakeManager>> managers;
  int saves = 0, serviceCalls = 0;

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

Status FakeTunnel::Start(const Context&) { return ok(); }
Status FakeTunnel::Choose(const Context&, const std::function<Status(const std::string&)>& probe) {
  if (w->duringChoose) w->duringChoose();
  // Three direct tries, then the relay, like the real controller with short timings.
  std::optional<Error> last;
  for (int i = 0; i < 3; i++) {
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
Result<std::vector<std::string>> FakeClient::Shares(const Context&) { return w->shares; }
Status FakeManager::Mount(const Context&, Drive& d) {
  if (d.Share.empty()) return fail("choose a shared folder to map \u2014 mapping the whole NAS is no longer supported");
  if (w->refuseMount.contains(d.Share)) return fail("mount: access denied to " + d.Share);
  std::lock_guard lk(mu);
  if (drives.contains(d.MountPoint)) return fail(d.MountPoint + " is already in use");
  if (d.MountPoint.empty()) d.MountPoint = "/home/u/Brackenlow/" + d.Label;
  drives[d.MountPoint] = d;
  return ok();
}

struct Rig {
  std::shared_ptr<FakeWorld> w = std::make_shared<FakeWorld>();
  std::unique_ptr<App> a;
  explicit Rig(std::string platform = "linux") {
    AppOptions t;
    t.watchPause = milliseconds(10);
    t.listLimit = milliseconds(100);
    t.quitDelay = milliseconds(10);
    a = std::make_unique<App>(w, "1.3.2", platform, t);
  }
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

TEST(SignIn, RelayRouteStepsReportAndTunnelConfig) {
  Rig r;
  std::vector<std::string> steps;
  r.w->login = [&](const std::string& a) -> Status {
    steps.push_back(r.a->State().Step);
    if (a == "127.0.0.1:14461") return ok();
    return fail("refused");
  };
  r.signIn();
  // The fourth and later probes show the relay text.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0], "Setting up the connection\u2026");
  EXPECT_EQ(steps[2], "Setting up the connection\u2026");
  EXPECT_EQ(steps[3], "Direct route is blocked, going through the relay\u2026");
  UI ui = r.a->State();
  EXPECT_TRUE(ui.SignedIn);
  EXPECT_EQ(ui.Mode, "relay");
  EXPECT_EQ(ui.ModeLabel, "via relay server");
  EXPECT_EQ(ui.Step, "");
  EXPECT_EQ(r.w->reports, std::vector<std::string>{"smith-family:relay"});
  EXPECT_EQ(r.w->tunnels[0]->cfg.ServerPort, 443);
  EXPECT_EQ(r.w->tunnels[0]->cfg.LocalPort, 14460);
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
  static std::atomic<bool> release{false};
  r.w->listings["/m/a"] = [] { return Status(fail("open /m/a: Permission DENIED")); };
  r.w->listings["/m/b"] = [] {
    while (!release) std::this_thread::sleep_for(milliseconds(5));
    return ok();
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
  release = true;
  r.a->checkDrives(Context::background());
  ui = r.a->State();
  EXPECT_TRUE(ui.Online);
  EXPECT_EQ(ui.NasNote, "");
  EXPECT_EQ(ui.Drives[0].State, "error");
  EXPECT_EQ(ui.Drives[0].Detail, "no access to this folder");
  EXPECT_EQ(ui.Drives[1].State, "ok");
  EXPECT_EQ(r.w->tunnels.size(), 1u);

  // A listing that hangs past the limit while the NAS answers: a reconnect in this cycle.
  release = false;
  r.a->checkDrives(Context::background());
  release = true;
  ASSERT_EQ(r.w->tunnels.size(), 2u);
  EXPECT_TRUE(r.w->tunnels[0]->stopped);
  EXPECT_TRUE(r.w->managers[0]->closed);
  ui = r.a->State();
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
  };
  for (auto& c : cases) EXPECT_EQ(supportURL(c.in), c.out);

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
  EXPECT_EQ(desk.menu[2].label, "Exit");
  r.signIn();
  ASSERT_TRUE(r.a->AddDrive("photo", "/m/a"));
  EXPECT_TRUE(r.a->keepWindowOnClose());
  desk.menu[2].onClick();
  EXPECT_FALSE(desk.mountedAtQuit);
  EXPECT_FALSE(r.a->keepWindowOnClose());
}

}  // namespace
}  // namespace app

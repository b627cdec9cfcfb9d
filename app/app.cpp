#include "app/app.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "app/wording.h"
#include "internal/core/chan.h"

namespace app {

namespace {

using core::Error;
using core::fail;
using core::ok;

constexpr const char* kStepLooking = "Looking for your NAS\u2026";
constexpr const char* kStepAccount = "Checking your account\u2026";
constexpr const char* kStepSetup = "Setting up the connection\u2026";
constexpr const char* kStepRelay = "Direct route is blocked, going through the relay\u2026";
constexpr const char* kStepFolders = "Reading your folders\u2026";
constexpr const char* kStepMounting = "Mounting\u2026";

std::string elevatedWarning(const std::string& platform) {
  if (platform == "windows")
    return "Brackenlow is running as administrator, so your drives will not appear in This PC. "
           "Close it and open it normally.";
  return "Brackenlow is running as root, so your drives will not appear in your file manager. "
         "Close it and open it normally.";
}

std::string modeLabel(const std::string& mode) {
  if (mode == "direct") return "direct connection";
  if (mode == "relay") return "via relay server";
  if (mode == "connecting") return "connecting";
  return "";
}

std::string driveLabel(const std::string& share, const std::string& nasID) {
  return share.empty() ? nasID : share + " on " + nasID;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Clears the progress text on every way out of a scope.
class StepGuard {
 public:
  explicit StepGuard(App& a) : a_(a) {}
  ~StepGuard() { a_.setStep(""); }

 private:
  App& a_;
};

}  // namespace

std::string supportURL(const std::string& c) {
  auto lowered = [](std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  for (char ch : c) {
    // No blanks, controls, back-slashes (network paths) or quotes in an address we open.
    if (static_cast<unsigned char>(ch) <= ' ' || ch == '\\' || ch == '"' || ch == 0x7f) return "";
  }
  if (lowered(c.substr(0, 8)) == "https://") return c.size() > 8 ? c : "";
  if (lowered(c.substr(0, 7)) == "mailto:") return c.size() > 7 && c.find('@') != std::string::npos ? c : "";
  // Anything else naming a scheme ("file:", "smb:", "http:", ...) is not opened.
  if (c.find(':') != std::string::npos) return "";
  if (c.find('@') != std::string::npos) return c.find('/') == std::string::npos ? "mailto:" + c : "";
  // A bare host: letters, digits, dots and dashes up to the path.
  std::string host = c.substr(0, c.find('/'));
  if (host.empty() || host.front() == '.' || host.front() == '-') return "";
  for (char ch : host) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-') return "";
  }
  return "https://" + c;
}

core::OJson toJson(const UI& ui) {
  core::OJson drives = core::OJson::array();
  for (const auto& d : ui.Drives) {
    core::OJson row;
    row["mountPoint"] = d.MountPoint;
    row["label"] = d.Label;
    row["share"] = d.Share;
    row["state"] = d.State;
    row["detail"] = d.Detail;
    drives.push_back(std::move(row));
  }
  core::OJson j;
  j["nasId"] = ui.NasID;
  j["online"] = ui.Online;
  j["nasNote"] = ui.NasNote;
  j["user"] = ui.User;
  j["signedIn"] = ui.SignedIn;
  j["configured"] = ui.Configured;
  j["mode"] = ui.Mode;
  j["modeText"] = ui.ModeLabel;
  j["step"] = ui.Step;
  j["warning"] = ui.Warning;
  j["update"] = ui.Update;
  j["autostart"] = ui.Autostart;
  j["version"] = ui.Version;
  j["installId"] = ui.InstallID;
  j["notice"] = ui.Notice;
  j["noticeLevel"] = ui.NoticeLevel;
  j["blocked"] = ui.Blocked;
  j["support"] = ui.Support;
  j["platform"] = ui.Platform;
  j["drives"] = std::move(drives);
  return j;
}

App::App(std::shared_ptr<World> world, std::string version, std::string platform, AppOptions t)
    : world_(std::move(world)), version_(std::move(version)), platform_(std::move(platform)), timings_(t) {}

App::~App() { joinBackground(); }

void App::spawn(std::function<void()> fn) {
  std::lock_guard lk(bgMu_);
  background_.emplace_back(std::move(fn));
}

void App::joinBackground() {
  std::vector<std::jthread> ts;
  {
    std::lock_guard lk(bgMu_);
    ts.swap(background_);
  }
  ts.clear();  // joins
}

// ---- lifecycle ----

void App::ServiceStartup(const Context& ctx) {
  {
    std::unique_lock lk(mu_);
    ctx_ = ctx;
  }
  spawn([this, ctx] { loadServiceConfig(ctx); });
  spawn([this, ctx] { checkForUpdate(ctx); });
  spawn([this, ctx] { watchDrives(ctx); });
}

void App::ServiceShutdown() { shutdown(); }

void App::shutdown() {
  std::shared_ptr<MountManager> mgr;
  std::shared_ptr<Tunnel> tun;
  {
    std::unique_lock lk(mu_);
    sessionGen_++;
    mgr = mgr_;
    tun = tun_;
  }
  wakeReconnect();  // a reconnect waiting for its next try ends now
  if (mgr) (void)mgr->UnmountAll();
  if (tun) tun->Stop();
}

Context App::appContext() const {
  std::shared_lock lk(mu_);
  if (ctx_) return *ctx_;
  return Context::background();
}

void App::showWindow() {
  if (desktop_) desktop_->ShowWindow();
}

void App::exitFromTray() {
  if (quitting_.exchange(true)) return;
  // Unmounting may wait for unsent changes; the caller (the tray's menu, on the UI thread)
  // goes back to its work at once.
  spawn([this] {
    shutdown();
    if (desktop_) desktop_->Quit();
  });
}

void App::setupTray() {
  {
    std::lock_guard lk(trayMu_);
    trayReady_ = true;
  }
  rebuildTrayMenu();
}

void App::rebuildTrayMenu() {
  std::lock_guard lk(trayMu_);
  if (!trayReady_ || !desktop_) return;
  desktop_->SetTrayMenu({
      {"Open Brackenlow", [this] { showWindow(); }},
      {"", nullptr},
      // Linux desktops say "Quit" where Windows says "Exit".
      {platform_ == "windows" ? "Exit" : "Quit", [this] { exitFromTray(); }},
  });
}

// ---- snapshot ----

void App::setOnChange(std::function<void()> fn) {
  onChange_.store(fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr);
}

void App::changed() {
  if (auto fn = onChange_.load()) (*fn)();
}

void App::setStep(const std::string& text) {
  {
    std::unique_lock lk(mu_);
    step_ = text;
  }
  changed();
}

void App::setHealth(const std::string& mp, const std::string& st, const std::string& detail,
                    std::optional<uint64_t> since) {
  {
    std::unique_lock lk(mu_);
    if (since && removedSinceLocked(mp, *since)) return;  // a late word on a removed drive
    health_[mp] = driveHealth{st, detail};
  }
  changed();
}

UI App::State() {
  UI ui;
  std::shared_lock lk(mu_);
  ui.Warning = world_->Elevated() ? elevatedWarning(platform_) : "";
  ui.Autostart = AutostartEnabled();
  ui.InstallID = world_->InstallID();
  ui.NoticeLevel = noticeLevel_ == "warn" ? "warn" : "info";
  ui.Blocked = !minVersion_.empty() && !version_.empty() && version_ != "dev" &&
               update::Newer(minVersion_, version_);
  ui.NasID = nasID_;
  ui.Online = online_;
  ui.NasNote = nasNote_;
  ui.User = user_;
  ui.SignedIn = signedIn_;
  ui.Step = step_;
  ui.Notice = notice_;
  ui.Support = support_;
  ui.Version = version_;
  ui.Platform = platform_;
  ui.Update = newer_ ? newer_->Version : "";
  if (tun_) {
    ui.Mode = tun_->Mode();
    ui.ModeLabel = modeLabel(ui.Mode);
  } else {
    ui.Mode = "failed";
  }
  std::vector<std::string> mounted;
  if (mgr_)
    for (const auto& d : mgr_->Mounted()) mounted.push_back(d.MountPoint);
  for (const auto& m : desired_) {
    driveHealth h;
    if (auto it = health_.find(m.MountPoint); it != health_.end()) h = it->second;
    DriveState row{m.MountPoint, driveLabel(m.Share, nasID_), m.Share, h.state, h.detail};
    bool isMounted = std::find(mounted.begin(), mounted.end(), m.MountPoint) != mounted.end();
    // No word yet (a mount under way, a restore) is not "running", and a drive the current
    // manager does not hold is not "ok", whatever was stored of it before.
    if (h.state.empty() || (!isMounted && h.state == "ok")) row.State = row.Detail = "reconnecting";
    ui.Drives.push_back(std::move(row));
  }
  ui.Configured = world_->LoadSession().has_value();
  return ui;
}

// ---- NAS lookup and sign-in ----

void App::applyServiceConfig(const config::ServiceConfig& c) {
  std::unique_lock lk(mu_);
  support_ = c.Support;
  notice_ = c.Notice;
  noticeLevel_ = c.NoticeLevel;
  minVersion_ = c.MinVersion;
}

void App::loadServiceConfig(const Context& ctx) {
  auto c = world_->Service(ctx);
  if (!c) return;
  {
    std::unique_lock lk(mu_);
    if (domain_.empty()) domain_ = c->Domain;
  }
  applyServiceConfig(*c);
}

Result<std::string> App::serviceDomain() {
  {
    std::shared_lock lk(mu_);
    if (!domain_.empty()) return domain_;
  }
  auto c = world_->Service(appContext());
  if (!c) return fail(c.error());
  {
    std::unique_lock lk(mu_);
    domain_ = c->Domain;
  }
  applyServiceConfig(*c);
  return c->Domain;
}

Status App::CheckID(const std::string& typed) {
  auto domain = serviceDomain();
  if (!domain) return fail(domain.error());
  auto id = world_->CheckID(typed);
  if (!id) return fail(id.error());
  Status probe;
  {
    setStep(kStepLooking);
    StepGuard g(*this);
    probe = world_->Probe(appContext(), *id, *domain);
    std::unique_lock lk(mu_);
    nasID_ = *id;
    if (!signedIn_) keepListOfLocked(nasID_);  // while signed in, its drives are still mounted
    domain_ = *domain;
    online_ = probe.has_value();
    nasNote_ = probe ? "" : customerNote(probe.error());
  }
  rebuildTrayMenu();
  return probe;
}

void App::report(const config::Connection& c, const std::string& mode, core::Duration elapsed) {
  world_->Report(c, mode, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

Result<std::vector<std::string>> App::SignIn(const std::string& user, const std::string& pass, bool remember) {
  uint64_t gen;
  {
    std::shared_lock lk(mu_);
    gen = sessionGen_;
  }
  return connect(user, pass, remember, gen);
}

bool App::current(uint64_t gen) {
  std::shared_lock lk(mu_);
  return sessionGen_ == gen;
}

Result<std::vector<std::string>> App::connect(const std::string& user, const std::string& pass, bool remember,
                                              uint64_t gen) {
  Context ctx = appContext();
  std::string nasID, domain;
  {
    std::shared_lock lk(mu_);
    nasID = nasID_;
    domain = domain_;
    if (sessionGen_ != gen) return fail("signed out while connecting");
  }
  if (nasID.empty()) return fail("enter your NAS ID first");

  StepGuard g(*this);
  setStep(kStepAccount);
  auto conn = world_->Fetch(ctx, nasID, domain, user, pass);
  if (!conn) return fail(conn.error());

  TunnelConfig cfg{conn->ID,        conn->ServerAddr, conn->ServerPort == 0 ? 443 : static_cast<int>(conn->ServerPort),
                   conn->KvzToken,  conn->ClientToken, conn->SecretKey,
                   timings_.localPort};
  auto tun = world_->NewTunnel(cfg);
  auto started = core::Clock::now();
  setStep(kStepSetup);
  if (auto st = tun->Start(ctx); !st) return fail(st.error());

  // The relay text from the fourth probe on, and in any case once the relay is being tried
  // (probes that each take long leave room for fewer than three direct ones).
  int probes = 0;
  const std::string relayAddr = tun->RelayAddr();
  auto chosen = tun->Choose(ctx, [&](const std::string& addr) -> Status {
    if (++probes > 3 || addr == relayAddr) setStep(kStepRelay);
    return world_->NewClient(addr, user, pass)->CheckLogin(ctx);
  });
  auto elapsed = core::Clock::now() - started;
  if (!chosen) {
    tun->Stop();
    report(*conn, "failed", elapsed);
    return fail(chosen.error());
  }
  report(*conn, tun->Mode(), elapsed);

  setStep(kStepFolders);
  auto client = world_->NewClient(tun->LocalAddr(), user, pass);
  auto shares = client->Shares(ctx);
  setStep("");
  if (!shares) {
    tun->Stop();
    return fail(shares.error());
  }
  // What this sign-in replaces is released after the lock (see SignOut).
  std::shared_ptr<Tunnel> oldTun;
  std::shared_ptr<MountManager> oldMgr;
  std::shared_ptr<MountClient> oldClient;
  {
    std::unique_lock lk(mu_);
    if (sessionGen_ != gen) {
      lk.unlock();
      tun->Stop();
      return fail("signed out while connecting");
    }
    oldTun = std::exchange(tun_, tun);
    oldClient = std::exchange(client_, client);
    conn_ = *conn;
    oldMgr = std::exchange(mgr_, world_->NewManager(client, cfg.NasID));
    keepListOfLocked(nasID);
    restoreUser_.clear();  // this sign-in is the one a failed restore waited for
    restorePass_.clear();
    user_ = user;
    pass_ = pass;
    signedIn_ = true;
    liveGen_ = gen;
    saveLogin_ = remember;
  }
  // Another sign-in finished first (the restore's and the user's own overlap): its drives
  // are unmounted here, or nothing would ever unmount them. They stay wanted; the watch maps
  // them again on the new connection.
  if (oldMgr) (void)oldMgr->UnmountAll();
  if (oldTun) oldTun->Stop();
  rebuildTrayMenu();
  return shares;
}

Result<std::vector<std::string>> App::Shares() {
  std::shared_ptr<MountClient> c;
  {
    std::shared_lock lk(mu_);
    c = client_;
  }
  if (!c) return fail("sign in to your NAS first");
  return c->Shares(appContext());
}

void App::SignOut() {
  // The generation moves and the session is taken in one step, so that neither a watch
  // cycle nor a sign-in finishing meanwhile can put a new manager in place that nobody
  // would unmount. Released after the lock: the last reference winds the tunnel down.
  std::shared_ptr<Tunnel> tun;
  std::shared_ptr<MountManager> mgr;
  std::shared_ptr<MountClient> client;
  {
    std::unique_lock lk(mu_);
    sessionGen_++;  // a sign-in or reconnect under way gives up
    tun = std::move(tun_);
    mgr = std::move(mgr_);
    client = std::move(client_);
    conn_.reset();
    signedIn_ = false;
    user_.clear();
    pass_.clear();
    restoreUser_.clear();
    restorePass_.clear();
    health_.clear();
  }
  wakeReconnect();  // a reconnect waiting for its next try ends now
  std::string unsent;
  if (mgr) {
    if (auto st = mgr->UnmountAll(); !st && st.error().text().find("could not be sent") != std::string::npos) {
      unsent = st.error().text();
      std::replace(unsent.begin(), unsent.end(), '\n', ';');
    }
  }
  if (tun) tun->Stop();
  {
    std::lock_guard f(fileMu_);
    world_->ClearSession();
  }
  if (!unsent.empty()) {
    // The drives are gone but changes the user believes saved are only on this computer:
    // said where the NAS's state is shown, as a removal says it. The drives stay wanted, so
    // the next sign-in mounts them again and the kept changes are sent.
    std::unique_lock lk(mu_);
    if (!signedIn_) nasNote_ = unsent + " \u2014 sign in again to send them";
  }
  changed();
  rebuildTrayMenu();
}

// ---- drives ----

std::vector<std::string> App::FreeDrives() { return world_->FreeDriveLetters(); }

void App::want(const std::string& share, const std::string& mp) {
  std::unique_lock lk(mu_);
  for (const auto& m : desired_)
    if (m.MountPoint == mp) return;
  desired_.push_back(state::Mount{share, mp});
}

bool App::removedSinceLocked(const std::string& mp, uint64_t since) const {
  auto it = forgotten_.find(mp);
  return it != forgotten_.end() && it->second > since;
}

void App::keepListOfLocked(const std::string& nasID) {
  if (listNas_ != nasID && !desired_.empty()) {
    // Another NAS's drives: not mounted from this one, and not shown under its name.
    for (const auto& m : desired_) forgotten_[m.MountPoint] = ++forgets_;
    desired_.clear();
    health_.clear();
  }
  listNas_ = nasID;
}

void App::forget(const std::string& mp) {
  std::unique_lock lk(mu_);
  forgotten_[mp] = ++forgets_;
  health_.erase(mp);
  std::erase_if(desired_, [&](const state::Mount& m) { return m.MountPoint == mp; });
}

std::string App::pointOf(const std::string& share) {
  std::shared_lock lk(mu_);
  for (const auto& m : desired_)
    if (m.Share == share) return m.MountPoint;
  return "";
}

bool App::holds(const std::string& mp) {
  std::shared_ptr<MountManager> mgr;
  {
    std::shared_lock lk(mu_);
    for (const auto& m : desired_)
      if (m.MountPoint == mp) return true;
    mgr = mgr_;
  }
  if (!mgr || mp.empty()) return false;
  for (const auto& d : mgr->Mounted())
    if (d.MountPoint == mp) return true;
  return false;
}

namespace {

// A place of the program's own: empty (the engine chooses one), or a folder right inside
// the drives folder, named plainly, and not a link to elsewhere.
bool ownPlace(const std::string& drivesFolder, const std::string& mp) {
  if (drivesFolder.empty() || mp.empty()) return true;
  std::filesystem::path p(mp), base(drivesFolder);
  if (!p.is_absolute() || p.lexically_normal() != p || p.parent_path() != base.lexically_normal()) return false;
  std::string name = p.filename().string();
  if (name.empty() || name.front() == '.') return false;
  std::error_code ec;
  return !std::filesystem::is_symlink(p, ec);
}

}  // namespace

void App::remember() {
  uint64_t gen;
  {
    std::shared_lock lk(mu_);
    gen = sessionGen_;
  }
  remember(gen);
}

void App::remember(uint64_t gen) {
  // Held across the write, and by SignOut around its clearing: a write that found the
  // session current lands before the sign-out clears the file, never after.
  std::lock_guard f(fileMu_);
  state::Session s;
  bool save;
  std::string pass;
  {
    std::shared_lock lk(mu_);
    if (sessionGen_ != gen) return;
    s.NasID = nasID_;
    s.Domain = domain_;
    s.User = user_;
    s.Mounts = desired_;
    pass = pass_;
    save = saveLogin_;
    if (!signedIn_ || pass_.empty()) return;
  }
  if (save) {
    auto sealed = world_->Seal(pass);
    if (!sealed) return;
    s.Password = *sealed;
  }
  (void)world_->SaveSession(s);
}

Status App::AddDrive(const std::string& share, const std::string& mp) { return addDrive(share, mp, std::nullopt); }

Status App::addDrive(const std::string& share, const std::string& mp, std::optional<uint64_t> since) {
  std::shared_ptr<MountManager> mgr;
  std::string nasID;
  uint64_t gen;
  {
    std::shared_lock lk(mu_);
    if (since && removedSinceLocked(mp, *since)) return ok();
    mgr = mgr_;
    nasID = nasID_;
    gen = sessionGen_;
  }
  if (!mgr) return fail("sign in to your NAS first");
  if (!ownPlace(timings_.drivesFolder, mp)) {
    return fail("a drive can only be placed in " + timings_.drivesFolder + ", where the program chooses its folder");
  }
  StepGuard g(*this);
  setStep(kStepMounting);
  Drive d{share, mp, driveLabel(share, nasID)};
  if (auto st = mgr->Mount(appContext(), d); !st) return st;
  const std::string real = d.MountPoint;
  if (since) {
    bool removed;
    {
      std::unique_lock lk(mu_);
      // Checked and recorded in one step: a removal after this finds the drive in the list.
      removed = removedSinceLocked(mp, *since) || removedSinceLocked(real, *since);
      if (!removed && std::none_of(desired_.begin(), desired_.end(),
                                   [&](const state::Mount& m) { return m.MountPoint == real; }))
        desired_.push_back(state::Mount{share, real});
    }
    if (removed) {
      (void)mgr->Unmount(real);  // removed while it was being mounted
      return ok();
    }
  }
  if (!mp.empty() && mp != real) forget(mp);
  want(share, real);
  world_->SetDriveIcon(real);
  setHealth(real, "ok", "");
  remember(gen);
  enableAutostartOnce();
  rebuildTrayMenu();
  return ok();
}

Status App::MapDrive(const std::string& share, const std::string& mp) {
  if (auto st = AddDrive(share, mp); !st) return st;
  if (auto p = pointOf(share); !p.empty()) world_->OpenInFileManager(p);
  return ok();
}

Status App::RemoveDrive(const std::string& mp) {
  std::shared_ptr<MountManager> mgr;
  {
    std::shared_lock lk(mu_);
    mgr = mgr_;
  }
  if (!mgr) {
    // While the connection is rebuilt nothing is mounted: the drive is taken off the list,
    // so the reconnect does not map it again. Signed out: nothing changes.
    bool rebuilding, listed;
    {
      std::shared_lock lk(mu_);
      rebuilding = signedIn_;
      listed = std::any_of(desired_.begin(), desired_.end(), [&](const state::Mount& m) { return m.MountPoint == mp; });
    }
    if (!rebuilding) return ok();
    if (!listed) return fail("no such drive: " + mp);
    world_->ClearDriveIcon(mp);
    forget(mp);
    remember();
    rebuildTrayMenu();
    return ok();
  }
  if (!holds(mp)) return fail("no such drive: " + mp);
  auto st = mgr->Unmount(mp);
  if (!st) {
    // The drive may be gone all the same (changed files the NAS did not take yet are kept
    // for the next mount, and the text names them): then it is removed here too.
    auto held = mgr->Mounted();
    if (std::any_of(held.begin(), held.end(), [&](const Drive& d) { return d.MountPoint == mp; })) return st;
  }
  world_->ClearDriveIcon(mp);
  forget(mp);
  remember();
  rebuildTrayMenu();
  return st;
}

Status App::OpenDrive(const std::string& mp) {
  if (!holds(mp)) return fail("no such drive: " + mp);
  world_->OpenInFileManager(mp);
  return ok();
}

void App::startRestore() {
  spawn([this] { restoreSession(); });
}

void App::restoreSession() {
  uint64_t gen, since;
  {
    std::shared_lock lk(mu_);
    gen = sessionGen_;
    since = forgets_;
  }
  auto s = world_->LoadSession();
  if (!s || s->Password.empty() || s->Mounts.empty()) return;
  auto pass = world_->Open(s->Password);
  if (!pass) return;
  {
    std::unique_lock lk(mu_);
    if (sessionGen_ != gen) return;
    nasID_ = s->NasID;
    domain_ = s->Domain;
    // The remembered drives are listed at once ("reconnecting" until mapped), so that they
    // are neither forgotten by the screen nor by the next write of the session file.
    keepListOfLocked(s->NasID);
    for (const auto& m : s->Mounts)
      if (!removedSinceLocked(m.MountPoint, since) &&
          std::none_of(desired_.begin(), desired_.end(), [&](const state::Mount& w) { return w.MountPoint == m.MountPoint; }))
        desired_.push_back(m);
  }
  changed();
  std::optional<Error> failed;
  if (auto st = CheckID(s->NasID); !st) failed = st.error();
  if (!current(gen)) return;
  if (!failed) {
    if (auto st = connect(s->User, *pass, true, gen); !st) failed = st.error();
  }
  if (failed) {
    if (noteSignInFailure(*failed, gen)) return;
    std::unique_lock lk(mu_);
    if (sessionGen_ != gen || signedIn_) return;
    restoreUser_ = s->User;
    restorePass_ = *pass;
    restoreGen_ = gen;
    restorePause_ = timings_.retryFirst;
    restoreNext_ = core::Clock::now() + restorePause_;
    return;
  }
  mapAgain(s->Mounts, gen, since);
  rebuildTrayMenu();
}

bool App::noteSignInFailure(const Error& why, uint64_t gen) {
  const std::string lasting = lastingSignInNote(why);
  {
    std::unique_lock lk(mu_);
    if (sessionGen_ != gen) return !lasting.empty();
    if (!lasting.empty()) online_ = true;  // the NAS answered, and refused
    nasNote_ = lasting.empty() ? customerNote(why) : lasting;
  }
  changed();
  return !lasting.empty();
}

void App::retryRestore() {
  std::string user, pass;
  uint64_t gen;
  {
    std::unique_lock lk(mu_);
    if (restoreUser_.empty()) return;
    if (signedIn_ || sessionGen_ != restoreGen_) {  // signed in, out or quitting meanwhile
      restoreUser_.clear();
      restorePass_.clear();
      return;
    }
    const auto now = core::Clock::now();
    if (now < restoreNext_) return;
    user = restoreUser_;
    pass = restorePass_;
    gen = restoreGen_;
    restoreNext_ = now + restorePause_;
    restorePause_ = std::min(restorePause_ * 2, timings_.retryMax);
  }
  if (auto st = connect(user, pass, true, gen); !st) {
    if (noteSignInFailure(st.error(), gen)) {
      std::unique_lock lk(mu_);
      restoreUser_.clear();
      restorePass_.clear();
    }
    return;
  }
  std::vector<state::Mount> wanted;
  uint64_t since;
  {
    std::shared_lock lk(mu_);
    wanted = desired_;
    since = forgets_;
  }
  mapAgain(wanted, gen, since);
  rebuildTrayMenu();
}

void App::mapAgain(const std::vector<state::Mount>& drives, uint64_t gen, uint64_t since) {
  for (const auto& m : drives) {
    if (!current(gen)) return;  // signed out or quitting: nothing more is mounted
    if (auto st = addDrive(m.Share, m.MountPoint, since); !st) {
      {
        std::unique_lock lk(mu_);
        if (sessionGen_ != gen) return;
        if (removedSinceLocked(m.MountPoint, since)) continue;  // the user removed it meanwhile
        if (std::none_of(desired_.begin(), desired_.end(),
                         [&](const state::Mount& w) { return w.MountPoint == m.MountPoint; }))
          desired_.push_back(m);
      }
      auto [state, detail] = classify(st.error(), true);
      setHealth(m.MountPoint, state, detail, since);
    }
  }
}

// ---- watch and reconnect ----

void App::watchDrives(const Context& ctx) {
  while (ctx.sleepFor(timings_.watchPause)) checkDrives(ctx);
}

Status App::readable(const std::string& mp) {
  if (mp.empty()) return fail(errNoMountPoint);
  // A listing may hang inside the system; it keeps its own task and its late result goes
  // into a queue nobody reads any more.
  auto q = std::make_shared<core::Chan<Status>>(1);
  std::thread([q, w = world_, mp] { q->trySend(w->ListRoot(mp)); }).detach();
  auto r = q->recvFor(timings_.listLimit);
  if (!r) return fail(errTimeout);
  return *r;
}

void App::checkDrives(const Context& ctx) {
  retryRestore();
  std::string nasID, domain;
  std::vector<state::Mount> wanted;
  std::shared_ptr<MountManager> mgr;
  uint64_t since, gen;
  {
    std::shared_lock lk(mu_);
    if (!mgr_ || nasID_.empty() || !liveLocked()) return;
    nasID = nasID_;
    domain = domain_;
    wanted = desired_;
    since = forgets_;
    mgr = mgr_;
    gen = sessionGen_;
  }
  // A verdict on a connection that was replaced meanwhile (sign-out and in, a reconnect) is
  // stale: nothing of it is stored or acted on. Caller holds mu_.
  auto staleLocked = [&] { return mgr_ != mgr || sessionGen_ != gen; };
  // A drive is judged by whether its mount is really there; a folder of the same name
  // lists fine while nothing is mounted on it, and what is saved there stays on this
  // computer. Drives without their mount are mapped again below.
  std::map<std::string, Error> failures;
  std::vector<state::Mount> absent;
  for (const auto& m : wanted) {
    if (!mgr->Live(m.MountPoint)) {
      absent.push_back(m);
      continue;
    }
    if (auto st = readable(m.MountPoint); !st) failures.emplace(m.MountPoint, st.error());
  }
  bool online = true;
  std::optional<Error> probeErr;
  if (!failures.empty() || !absent.empty()) {
    auto p = world_->Probe(ctx, nasID, domain);
    online = p.has_value();
    if (!p) probeErr = p.error();
  }
  {
    std::unique_lock lk(mu_);
    if (staleLocked()) return;
    online_ = online;
    nasNote_ = probeErr ? customerNote(*probeErr) : "";
  }
  // While the NAS answers, a drive without its mount is mapped again; a mapping that fails
  // keeps showing why until one succeeds.
  for (const auto& m : absent) {
    if (!online) {
      failures.emplace(m.MountPoint, *probeErr);
      continue;
    }
    (void)mgr->Unmount(m.MountPoint);  // a mount that died under the manager is let go first
    if (auto st = addDrive(m.Share, m.MountPoint, since); !st) failures.emplace(m.MountPoint, st.error());
  }
  bool reconnectDue = false, changed = false;
  for (const auto& m : wanted) {
    driveHealth h{"ok", ""};
    if (auto it = failures.find(m.MountPoint); it != failures.end()) {
      auto [s, d] = classify(it->second, online);
      h = {s, d};
    } else if (auto refused = mgr ? mgr->Refused(m.MountPoint) : std::vector<std::string>{}; !refused.empty()) {
      // The drive works, but changes the user believes saved are not on the NAS.
      h = {"error", refusedText(refused)};
    }
    driveHealth old;
    {
      std::shared_lock lk(mu_);
      if (staleLocked()) return;
      if (removedSinceLocked(m.MountPoint, since)) continue;  // removed during this cycle
      if (auto it = health_.find(m.MountPoint); it != health_.end()) old = it->second;
    }
    if (h.state == "reconnecting") reconnectDue = true;
    if (old.state != h.state || old.detail != h.detail) {
      setHealth(m.MountPoint, h.state, h.detail, since);
      changed = true;
    }
  }
  if (changed) rebuildTrayMenu();
  if (reconnectDue && online) reconnectJudged(ctx, mgr, gen);
}

void App::wakeReconnect() {
  {
    std::lock_guard lk(wakeMu_);
    wakes_++;
  }
  wakeCv_.notify_all();
}

uint64_t App::wakes() {
  std::lock_guard lk(wakeMu_);
  return wakes_;
}

bool App::retryPause(const Context& ctx, core::Duration pause, uint64_t seen) {
  std::unique_lock lk(wakeMu_);
  const auto end = core::Clock::now() + pause;
  // The context has no waiter of its own to join, so it is looked at every 100 ms.
  while (wakes_ == seen && !ctx.done()) {
    auto now = core::Clock::now();
    if (now >= end) return true;
    wakeCv_.wait_for(lk, std::min<core::Duration>(end - now, core::milliseconds(100)));
  }
  return !ctx.done();
}

void App::reconnect(const Context& ctx) {
  std::shared_ptr<MountManager> mgr;
  uint64_t gen;
  {
    std::shared_lock lk(mu_);
    mgr = mgr_;
    gen = sessionGen_;
  }
  reconnectJudged(ctx, mgr, gen);
}

void App::reconnectJudged(const Context& ctx, const std::shared_ptr<MountManager>& judged, uint64_t judgedGen) {
  // Everything is read at once with the session generation; a sign-out or quit moves the
  // generation, and then the reconnect gives up wherever it is.
  std::string user, pass;
  bool rememberFlag;
  std::shared_ptr<MountManager> mgr;
  std::shared_ptr<Tunnel> tun;
  std::vector<state::Mount> wanted;
  uint64_t gen, since;
  {
    std::shared_lock lk(mu_);
    if (!liveLocked() || sessionGen_ != judgedGen || mgr_ != judged) return;
    since = forgets_;
    user = user_;
    pass = pass_;
    mgr = mgr_;
    tun = tun_;
    rememberFlag = saveLogin_;
    wanted = desired_;
    gen = sessionGen_;
  }
  if (user.empty() || pass.empty() || wanted.empty()) return;
  // From here until each drive is mapped again nothing of it is usable; no row says "ok".
  for (const auto& m : wanted) setHealth(m.MountPoint, "reconnecting", "reconnecting", since);
  if (mgr) (void)mgr->UnmountAll();  // may wait up to the engine's limit for unsent changes
  {
    std::unique_lock lk(mu_);
    // Only the connection read above is taken down; one that replaced it is left alone.
    if (sessionGen_ != gen || tun_ != tun || mgr_ != mgr) return;
    tun_.reset();
    mgr_.reset();
    client_.reset();
  }
  if (tun) tun->Stop();
  // Tried again with a growing pause for as long as the session lasts: "reconnecting" on a
  // row means that a next try is coming.
  core::Duration pause = timings_.retryFirst;
  for (;;) {
    const uint64_t seen = wakes();  // a wake during this try makes the next one come at once
    auto st = connect(user, pass, rememberFlag, gen);
    if (st) {
      mapAgain(wanted, gen, since);
      rebuildTrayMenu();
      return;
    }
    const Error why = st.error();
    if (const std::string lasting = lastingSignInNote(why); !lasting.empty()) {
      // Trying again with the same account cannot succeed (and repeated refused logins may
      // block the account on the NAS): the user is asked to sign in again. The drives stay
      // wanted and come back after that sign-in.
      {
        std::unique_lock lk(mu_);
        if (sessionGen_ != gen) return;
        signedIn_ = false;
        pass_.clear();
        online_ = true;  // the NAS answered, and refused
        nasNote_ = lasting;
      }
      for (const auto& m : wanted) setHealth(m.MountPoint, "error", "sign in again to reconnect this drive", since);
      rebuildTrayMenu();
      return;
    }
    {
      std::unique_lock lk(mu_);
      if (sessionGen_ != gen) return;
      nasNote_ = customerNote(why);
    }
    for (const auto& m : wanted) setHealth(m.MountPoint, "reconnecting", "reconnecting", since);
    if (!retryPause(ctx, pause, seen) || !current(gen)) return;
    pause = std::min(pause * 2, timings_.retryMax);
  }
}

// ---- tray, autostart, shell actions ----

bool App::AutostartEnabled() {
  auto r = world_->AutostartRegistered();
  return r && *r;
}

Status App::SetAutostart(bool on) {
  if (auto st = world_->SetAutostart(on); !st) return st;
  rebuildTrayMenu();
  return ok();
}

void App::enableAutostartOnce() {
  bool touched;
  {
    std::unique_lock lk(mu_);
    touched = autostartTouched_;
    autostartTouched_ = true;
  }
  if (world_->LoadSession() && touched) return;
  if (AutostartEnabled()) return;
  (void)SetAutostart(true);
}

Status App::OpenDSM() {
  std::string nasID, domain;
  {
    std::shared_lock lk(mu_);
    nasID = nasID_;
    domain = domain_;
  }
  if (nasID.empty()) return fail("enter your NAS ID first");
  if (domain.empty()) {
    auto d = serviceDomain();
    if (!d) return fail(d.error());
    domain = *d;
  }
  world_->OpenURL("https://" + nasID + "." + domain);
  return ok();
}

Status App::OpenHomepage() {
  world_->OpenURL(world_->HomepageURL());
  return ok();
}

Status App::OpenSupport() {
  std::string c;
  {
    std::shared_lock lk(mu_);
    c = trim(support_);
  }
  if (c.empty()) return fail("no support contact is set");
  std::string url = supportURL(c);
  if (url.empty()) return fail("the support contact is not a web or mail address: " + c);
  world_->OpenURL(url);
  return ok();
}

// ---- updates ----

void App::applyRelease(const update::Release& r) {
  std::unique_lock lk(mu_);
  if (!r.Notice.empty()) {
    notice_ = r.Notice;
    noticeLevel_ = r.NoticeLevel;
  }
  if (!r.MinVersion.empty()) minVersion_ = r.MinVersion;
}

void App::checkForUpdate(const Context& ctx) {
  auto r = world_->CheckRelease(ctx);
  if (!r || !r->has_value()) return;
  {
    std::unique_lock lk(mu_);
    newer_ = **r;
  }
  applyRelease(**r);
  rebuildTrayMenu();
}

std::string App::UpdateAvailable() {
  std::shared_lock lk(mu_);
  return newer_ ? newer_->Version : "";
}

Result<std::string> App::CheckUpdate() {
  auto r = world_->CheckRelease(appContext());
  if (!r) return fail(r.error());
  {
    std::unique_lock lk(mu_);
    newer_ = *r;
  }
  if (!r->has_value()) return std::string();
  applyRelease(**r);
  return (*r)->Version;
}

Status App::InstallUpdate() {
  std::optional<update::Release> rel;
  {
    std::shared_lock lk(mu_);
    rel = newer_;
  }
  if (!rel) return fail("no update available");
  auto path = world_->Download(appContext(), *rel);
  if (!path) return fail(path.error());
  if (auto st = world_->Apply(*path); !st) return st;
  shutdown();
  spawn([this] {
    std::this_thread::sleep_for(timings_.quitDelay);
    if (desktop_) desktop_->Quit();
  });
  return ok();
}

}  // namespace app

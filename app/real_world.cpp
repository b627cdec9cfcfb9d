/*
 * Fits the real modules to the interfaces the application core talks to, mostly by passing one
 * call on to one function. makeRealWorld hands out a RealWorld, which makes tunnels, mount clients
 * and mount managers on request and gives them its stored options where they apply. A client from
 * NewClient can go on to NewManager, which copies the mount::Client out of it. Code beyond
 * forwarding sits where the two sides differ in shape: drives copied between two structs, a status
 * reply filtered by mount point, a folder read to its end, and a report sent from its own thread.
 */
#include "app/real_world.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/config/settings.h"
#include "internal/creds/creds.h"
#include "internal/installid/installid.h"
#include "internal/mount/mount.h"
#include "internal/platform/autostart.h"
#include "internal/platform/open.h"
#include "internal/platform/system.h"
#include "internal/stats/stats.h"
#include "internal/tunnel/tunnel.h"

namespace app {

namespace {

using core::fail;
using core::ok;

class RealTunnel final : public Tunnel {
 public:
  // The braces fill tunnel::Config by position, so the values must stay in the order in which that
  // struct declares its fields.
  RealTunnel(const TunnelConfig& c, const tunnel::Timings& t)
      : t_(tunnel::Config{c.NasID, c.ServerAddr, c.ServerPort, c.KvzToken, c.ClientToken, c.SecretKey,
                          c.LocalPort},
           t) {}
  Status Start(const Context& ctx) override { return t_.Start(ctx); }
  Status Choose(const Context& ctx, const std::function<Status(const std::string&)>& probe) override {
    return t_.Choose(ctx, probe);
  }
  std::string Mode() const override { return t_.Mode(); }
  std::string LocalAddr() const override { return t_.LocalAddr(); }
  std::string RelayAddr() const override { return t_.relayAddr(); }
  // The interface's Stop returns nothing, so the result of t_.Stop is dropped here and callers
  // never learn of a failure.
  void Stop() override { (void)t_.Stop(); }

 private:
  tunnel::Tunnel t_;
};

// Keeps the concrete mount::Client reachable through client(), which the MountClient interface
// does not offer and NewManager needs.
class RealClient final : public MountClient {
 public:
  explicit RealClient(mount::Client c) : c_(std::move(c)) {}
  Status CheckLogin(const Context& ctx) override { return c_.CheckLogin(ctx); }
  Result<std::vector<std::string>> Shares(const Context& ctx) override { return c_.Shares(ctx); }
  const mount::Client& client() const { return c_; }

 private:
  mount::Client c_;
};

class RealManager final : public MountManager {
 public:
  RealManager(mount::Client c, mount::ManagerOptions o) : m_(std::move(c), std::move(o)) {}
  Status Mount(const Context& ctx, Drive& d) override {
    // The engine works on a shared drive of its own type. Only MountPoint is copied back, and only
    // after success, so a failed mount leaves the caller's d as it was passed in.
    auto drive = std::make_shared<mount::Drive>(mount::Drive{d.Share, d.MountPoint, d.Label});
    auto st = m_.Mount(ctx, drive);
    if (st) d.MountPoint = drive->MountPoint;
    return st;
  }
  Status Unmount(const std::string& mp) override { return m_.Unmount(mp); }
  // Asks the engine for its status afresh on each call and keeps the refused paths of the drive at
  // mp. A failed call gives an empty list, the same answer as no refusals.
  std::vector<std::string> Refused(const std::string& mp) const override {
    std::vector<std::string> out;
    auto r = mount::rpc("status", core::Json::object());
    // A missing key reads as null, which fails the type test, so an incomplete reply or entry is
    // skipped and not treated as a failure.
    if (!r || !(*r)["drives"].is_array()) return out;
    for (auto& d : (*r)["drives"]) {
      if (!d["mountPoint"].is_string() || d["mountPoint"] != mp || !d["refused"].is_array()) continue;
      for (auto& f : d["refused"])
        if (f["path"].is_string()) out.push_back(f["path"]);
    }
    return out;
  }
  Status UnmountAll() override { return m_.UnmountAll(); }
  std::vector<Drive> Mounted() const override {
    std::vector<Drive> out;
    for (const auto& d : m_.Mounted()) out.push_back(Drive{d.Share, d.MountPoint, d.Label});
    return out;
  }
  bool Live(const std::string& mp) const override { return m_.Live(mp); }

 private:
  // Mutable so that the const overrides Mounted and Live can call the manager even where its
  // methods are not const.
  mutable mount::Manager m_;
};

// Makes system error texts read as the tail of a longer message: "Permission denied" becomes
// "permission denied". The cast matters because std::tolower is undefined for negative char
// values.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

class RealWorld final : public World {
 public:
  explicit RealWorld(RealWorldOptions o) : o_(std::move(o)) {}
  Result<config::ServiceConfig> Service(const Context& ctx) override {
    return config::Service(ctx, config::serviceURL(), config::Version, config::kOS, installid::Get());
  }
  Result<std::string> CheckID(const std::string& typed) override { return config::checkID(typed); }
  Status Probe(const Context& ctx, const std::string& id, const std::string& domain) override {
    return config::Probe(ctx, id, domain);
  }
  Result<config::Connection> Fetch(const Context& ctx, const std::string& id, const std::string& domain,
                                   const std::string& user, const std::string& pass) override {
    return config::Fetch(ctx, id, domain, user, pass);
  }

  std::shared_ptr<Tunnel> NewTunnel(const TunnelConfig& cfg) override { return std::make_shared<RealTunnel>(cfg, o_.tunnelTimings); }
  std::shared_ptr<MountClient> NewClient(const std::string& addr, const std::string& user,
                                         const std::string& pass) override {
    return std::make_shared<RealClient>(mount::Client{addr, user, pass});
  }
  // A client that is null or of another MountClient type makes the cast give null, and the manager
  // then starts from an empty mount::Client. The options are copied first, so setting cacheScope
  // for this NAS leaves o_ unchanged for the next manager.
  std::shared_ptr<MountManager> NewManager(std::shared_ptr<MountClient> client, const std::string& nasID) override {
    auto* rc = dynamic_cast<RealClient*>(client.get());
    mount::ManagerOptions mo = o_.manager;
    mo.cacheScope = nasID;
    return std::make_shared<RealManager>(rc ? rc->client() : mount::Client{}, std::move(mo));
  }
  std::vector<std::string> FreeDriveLetters() override { return mount::FreeDriveLetters(); }
  Status ListRoot(const std::string& mp) override {
    DIR* d = ::opendir(mp.c_str());
    if (!d) return fail("open " + mp + ": " + lowerFirst(std::strerror(errno)));
    // readdir returns null both at the end of the folder and on failure; only errno tells them
    // apart, so it must be zero before the loop.
    errno = 0;
    while (::readdir(d) != nullptr) {
    }
    // Saved before closedir, which may change errno itself.
    int e = errno;
    ::closedir(d);
    if (e != 0) return fail("readdirent " + mp + ": " + lowerFirst(std::strerror(e)));
    return ok();
  }

  std::optional<state::Session> LoadSession() override { return state::Load(); }
  Status SaveSession(const state::Session& s) override { return state::Save(s); }
  void ClearSession() override { state::Clear(); }
  Result<std::string> Seal(const std::string& p) override { return creds::Seal(p); }
  Result<std::string> Open(const std::string& s) override { return creds::Open(s); }
  std::string InstallID() override { return installid::Get(); }

  Result<std::optional<update::Release>> CheckRelease(const Context& ctx) override {
    return update::Check(ctx, config::serviceURL(), config::Version);
  }
  Result<std::string> Download(const Context& ctx, const update::Release& r) override {
    return update::Download(ctx, r, o_.releaseKey);
  }
  Status Apply(const std::string& path) override { return update::Apply(path); }
  void Report(const config::Connection& c, const std::string& mode, std::chrono::nanoseconds elapsed) override {
    stats::Reporter r;
    r.Endpoint = stats::Endpoint(c.Manager);
    r.NasID = c.ID;
    r.ClientToken = c.ClientToken;
    r.AppVersion = std::string(config::Version);
    r.InstallID = installid::Get();
    // The thread holds copies of the reporter and the mode, so it may outlive the caller's
    // arguments and this object. It uses the background context because the call has already
    // returned and nobody is left to cancel it.
    std::thread([r, mode, ns = elapsed.count()] { r.Send(Context::background(), mode, ns); }).detach();
  }

  bool Elevated() override { return platform::runsAsAdministrator(); }
  Result<bool> AutostartRegistered() override { return autostart_.registered(); }
  Status SetAutostart(bool on) override {
    if (!on) return autostart_.disable();
    const std::string args[] = {"--autostart"};
    return autostart_.enable(args);
  }
  void OpenURL(const std::string& url) override { (void)platform::openURL(url); }
  void OpenInFileManager(const std::string& mp) override { (void)platform::openInFileManager(mp); }
  void SetDriveIcon(const std::string&) override {}    // the mount folder carries the label
  void ClearDriveIcon(const std::string&) override {}
  std::string HomepageURL() override { return config::homepageURL(); }

 private:
  // Const after construction, so calls from several tasks can read the options without a lock.
  const RealWorldOptions o_;
  platform::Autostart autostart_;
};

}  // namespace

std::shared_ptr<World> makeRealWorld(RealWorldOptions opt) { return std::make_shared<RealWorld>(std::move(opt)); }

}  // namespace app

// Everything the application core asks of the outside world, behind one interface, so the
// core can be run against the real modules (RealWorld) or against test doubles that inject
// any failure: a listing that hangs, a probe that fails, a mount that is refused.
// Implementations must be safe to call from several tasks at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/state/state.h"
#include "internal/update/update.h"

namespace app {

using core::Context;
using core::Result;
using core::Status;

// What sign-in hands to the tunnel controller.
struct TunnelConfig {
  std::string NasID, ServerAddr;
  int ServerPort = 0;
  std::string KvzToken, ClientToken, SecretKey;
  int LocalPort = 0;
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual Status Start(const Context& ctx) = 0;
  // probe is called with a local address, one call at a time, on the caller's task.
  virtual Status Choose(const Context& ctx, const std::function<Status(const std::string&)>& probe) = 0;
  virtual std::string Mode() const = 0;
  virtual std::string LocalAddr() const = 0;
  // The local address of the relay route, as the probe is given it (known after Start).
  virtual std::string RelayAddr() const = 0;
  virtual void Stop() = 0;
};

class MountClient {
 public:
  virtual ~MountClient() = default;
  virtual Status CheckLogin(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> Shares(const Context& ctx) = 0;
};

struct Drive {
  std::string Share, MountPoint, Label;
};

class MountManager {
 public:
  virtual ~MountManager() = default;
  // On success drive.MountPoint holds where the share was really mounted.
  virtual Status Mount(const Context& ctx, Drive& drive) = 0;
  virtual Status Unmount(const std::string& mountPoint) = 0;
  virtual Status UnmountAll() = 0;
  virtual std::vector<Drive> Mounted() const = 0;
  // Whether the drive at mountPoint is really there: held by this manager and mounted at
  // that place now (never judged by listing whatever folder has the name).
  virtual bool Live(const std::string& mountPoint) const = 0;
  // Files on the drive at mountPoint whose changes the NAS refused to take (kept on this
  // computer and tried again); empty when there are none or it cannot tell.
  virtual std::vector<std::string> Refused(const std::string& mountPoint) const {
    (void)mountPoint;
    return {};
  }
};

class World {
 public:
  virtual ~World() = default;

  // NAS discovery and the maker's service.
  virtual Result<config::ServiceConfig> Service(const Context& ctx) = 0;
  virtual Result<std::string> CheckID(const std::string& typed) = 0;
  virtual Status Probe(const Context& ctx, const std::string& nasID, const std::string& domain) = 0;
  virtual Result<config::Connection> Fetch(const Context& ctx, const std::string& nasID,
                                           const std::string& domain, const std::string& user,
                                           const std::string& pass) = 0;

  // Tunnel and drives.
  virtual std::shared_ptr<Tunnel> NewTunnel(const TunnelConfig& cfg) = 0;
  virtual std::shared_ptr<MountClient> NewClient(const std::string& addr, const std::string& user,
                                                 const std::string& pass) = 0;
  // nasID: the NAS the drives belong to, so that the engine keeps their unsent changes apart
  // from any other NAS's.
  virtual std::shared_ptr<MountManager> NewManager(std::shared_ptr<MountClient> client, const std::string& nasID) = 0;
  virtual std::vector<std::string> FreeDriveLetters() = 0;
  // Lists the root of a mounted drive; may block for as long as the system does.
  virtual Status ListRoot(const std::string& mountPoint) = 0;

  // Local state.
  virtual std::optional<state::Session> LoadSession() = 0;
  virtual Status SaveSession(const state::Session& s) = 0;
  virtual void ClearSession() = 0;
  virtual Result<std::string> Seal(const std::string& password) = 0;
  virtual Result<std::string> Open(const std::string& sealed) = 0;
  virtual std::string InstallID() = 0;

  // Updates and reports.
  virtual Result<std::optional<update::Release>> CheckRelease(const Context& ctx) = 0;
  virtual Result<std::string> Download(const Context& ctx, const update::Release& r) = 0;
  virtual Status Apply(const std::string& installerPath) = 0;
  // Sends one connection report in the background; never blocks, never fails.
  virtual void Report(const config::Connection& c, const std::string& mode,
                      std::chrono::nanoseconds elapsed) = 0;

  // Desktop facilities.
  virtual bool Elevated() = 0;
  virtual Result<bool> AutostartRegistered() = 0;
  virtual Status SetAutostart(bool on) = 0;
  virtual void OpenURL(const std::string& url) = 0;
  virtual void OpenInFileManager(const std::string& mountPoint) = 0;
  virtual void SetDriveIcon(const std::string& mountPoint) = 0;
  virtual void ClearDriveIcon(const std::string& mountPoint) = 0;
  virtual std::string HomepageURL() = 0;
};

}  // namespace app

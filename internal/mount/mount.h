// Drive mounting: the mount client (the program's only door to the mounting engine) and the
// mount manager (the drives of one signed-in connection).
//
// Client holds the SMB address and account of one route and has no other state: any number
// of tasks may use one Client at once. Every engine call blocks its task until the engine
// answers; the contexts that Shares, CheckLogin and Capacity take are not passed on, and the
// engine's own SMB time limits bound a failing call.
//
// Manager: one lock (mu_) guards the drive map and the closed flag; it is held only for
// short map operations, never across an engine call, a wait or a listing. Mount, Unmount,
// UnmountAll and Mounted may be called from any task at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace mount {

// Durations passed to the engine, in whole nanoseconds.
inline constexpr int64_t kAttrTimeoutNs = 30'000'000'000;
inline constexpr int64_t kDirCacheTimeNs = 30'000'000'000;
inline constexpr const char* kCacheMode = "writes";

struct Client {
  std::string Addr;      // "127.0.0.1:14460": the local end of the tunnel
  std::string User;      // the NAS account as typed
  std::string Password;  // plain, in memory only

  // The server's share names, in the engine's order.
  core::Result<std::vector<std::string>> Shares(const core::Context& ctx) const;
  // Success, "wrong username or password", "this account has no file access on the NAS",
  // or the engine's failure unchanged.
  core::Status CheckLogin(const core::Context& ctx) const;
  // The share's total size in bytes.
  core::Result<int64_t> Capacity(const core::Context& ctx, const std::string& share) const;

  // The SMB location for one engine call: host, port, user and the password in the engine's
  // protected form, each quoted so that no character in them is read as syntax; `path`
  // follows unchanged.
  std::string remote(const std::string& path) const;
};

// The call envelope: sends one named call with its parameters to the engine (initialised
// once per process, on the first call) and gives back the decoded result object, or the
// engine's "error" text, or "<call>: <shortened reply>".
core::Result<core::Json> rpc(const std::string& call, const core::Json& params);

// The reply text trimmed of white space and, when longer than 300 bytes, cut to its first
// 300 bytes followed by "…".
std::string shortened(std::string_view reply);

// The engine behind rpc: a call name and JSON text in, a reply text and status out. Tests
// replace it; nullptr restores the in-process mounting engine.
using Engine = std::function<std::pair<std::string, int>(std::string_view call, std::string_view params)>;
void setEngine(Engine e);

struct Drive {
  std::string Share;       // must not be empty
  std::string MountPoint;  // "X:" on Windows; a folder on Linux, empty: the engine chooses
  std::string Label;       // volume label, chosen by the caller
};

// The failure texts that callers look for.
extern const char* const kWholeNasRefused;
extern const char* const kUnreadable;
extern const char* const kClosing;
// A mount whose drive was unmounted before the mount was done: what it made is taken down.
extern const char* const kRemovedMeanwhile;
// The engine's answer to an unmount of a drive it does not hold.
extern const char* const kMountNotFound;

struct ManagerOptions {
  // Lists the folder at path; success means the drive can be read. Default: the system's
  // own folder listing.
  std::function<core::Status(const std::string& path)> list;
  // Whether a file system of the engine is mounted at the place now. Default: the system's
  // own mount table (Linux: /proc/self/mountinfo; Windows: the drive letters in use).
  std::function<bool(const std::string& mountPoint)> mountedHere;
  core::Duration readableWait = std::chrono::seconds(25);
  core::Duration pause = std::chrono::milliseconds(500);
  // How long the engine keeps attributes and folder listings (tests shorten them, so that a
  // broken drive shows without waiting for its caches).
  std::chrono::nanoseconds attrTimeout{kAttrTimeoutNs};
  std::chrono::nanoseconds dirCacheTime{kDirCacheTimeNs};
  // The NAS the drives belong to (its ID): the engine keeps unsent changes per NAS, account
  // and share, so that they follow the NAS from one route to the other and never go to a
  // different NAS. Empty: per server address.
  std::string cacheScope;
};

class Manager {
 public:
  explicit Manager(Client client, ManagerOptions opts = {});

  // Mounts the drive through the engine and waits until it can be listed. The manager keeps
  // `drive` itself; when its MountPoint is empty, it is set to the place the engine chose.
  // The drive is recorded from the start (an empty mount point: from the engine's answer),
  // so an Unmount while the mount is under way takes it back; the mount then has the
  // engine remove what it made and fails with kRemovedMeanwhile.
  core::Status Mount(const core::Context& ctx, const std::shared_ptr<Drive>& drive);
  // A mount point the manager does not hold counts as unmounted. The drive's record goes
  // whenever the engine no longer holds the drive; when changed files could not be sent
  // first, the drive is gone all the same and the failure names those files.
  core::Status Unmount(const std::string& mountPoint);
  // Closes the manager for good and unmounts every drive, all at the same time (drives of
  // an unreachable NAS share one wait); failures are joined by line breaks, each record
  // going as for Unmount.
  core::Status UnmountAll();
  // Copies of every recorded drive, in no fixed order.
  std::vector<Drive> Mounted();
  // Whether the drive at mountPoint is really there: this manager holds it and the place is
  // its mount now. A folder that merely has the name (left behind when the engine unmounted,
  // or made by someone else) is not the drive.
  bool Live(const std::string& mountPoint);

  const Client& client() const { return client_; }

 private:
  core::Status platformMount(const Drive& d, std::string& usedMountPoint);
  core::Status waitReadable(const core::Context& ctx, const std::string& mountPoint);
  void engineUnmount(const std::string& mountPoint);
  // After an unmount: the empty folder left at the place goes, when it is one of the
  // program's own drive folders, so that nothing is saved into it by mistake.
  void leave(const std::string& mountPoint);
  core::Status unmountDone(const std::string& mountPoint, const core::Result<core::Json>& r);

  const Client client_;
  ManagerOptions opts_;  // fixed after construction
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Drive>> drives_;  // guarded by mu_
  bool closed_ = false;                                   // guarded by mu_
};

// Per system: whether a file system of the engine is mounted at mountPoint now, and the
// removal of an empty drive folder of the program's own (nothing on Windows).
bool mountedHere(const std::string& mountPoint);
void removeLeftFolder(const std::string& mountPoint);

// The drive letters that may be offered ("Z:" downwards); empty on Linux, where the engine
// chooses the mount folder. Computed afresh on every call.
std::vector<std::string> FreeDriveLetters();

}  // namespace mount

#include "internal/mount/mount.h"

#include <future>

namespace mount {

// Per system: the path whose listing proves a drive readable, and the default listing.
std::string rootPath(const std::string& mountPoint);
core::Status listFolder(const std::string& path);

const char* const kWholeNasRefused =
    "choose a shared folder to map \u2014 mapping the whole NAS is no longer supported";
const char* const kClosing = "Brackenlow was closing";
const char* const kRemovedMeanwhile = "the drive was removed while it was being mapped";
const char* const kMountNotFound = "mount not found";

Manager::Manager(Client client, ManagerOptions opts) : client_(std::move(client)), opts_(std::move(opts)) {
  if (!opts_.list) opts_.list = listFolder;
  if (!opts_.mountedHere) opts_.mountedHere = mountedHere;
}

core::Status Manager::platformMount(const Drive& d, std::string& used) {
  if (d.Share.empty()) return core::fail(kWholeNasRefused);
  core::Json params = {{"fs", client_.remote(d.Share)},
                       {"mountPoint", d.MountPoint},
                       {"volumeName", d.Label},
                       {"attrTimeout", static_cast<int64_t>(opts_.attrTimeout.count())},
                       {"cacheMode", kCacheMode},
                       {"dirCacheTime", static_cast<int64_t>(opts_.dirCacheTime.count())}};
  if (!opts_.cacheScope.empty()) params["cacheScope"] = opts_.cacheScope;
  auto r = rpc("mount", params);
  if (!r) return std::unexpected(r.error());
  used = d.MountPoint;
  if (auto it = r->find("mountPoint"); used.empty() && it != r->end() && it->is_string())
    used = it->get<std::string>();
  return core::ok();
}

void Manager::engineUnmount(const std::string& mountPoint) {
  if (rpc("unmount", {{"mountPoint", mountPoint}})) leave(mountPoint);
}

void Manager::leave(const std::string& mountPoint) {
  if (!opts_.mountedHere(mountPoint)) removeLeftFolder(mountPoint);
}

core::Status Manager::waitReadable(const core::Context& ctx, const std::string& mountPoint) {
  std::string path = rootPath(mountPoint);
  auto deadline = core::Clock::now() + opts_.readableWait;
  while (core::Clock::now() < deadline) {
    if (opts_.list(path)) return core::ok();
    if (!ctx.sleepFor(opts_.pause)) return core::fail(ctx.err().value_or(core::ErrCanceled));
  }
  return core::fail(kUnreadable);
}

core::Status Manager::Mount(const core::Context& ctx, const std::shared_ptr<Drive>& drive) {
  const std::string asked = drive->MountPoint;
  {
    std::lock_guard l(mu_);
    // A closed manager mounts nothing more (a restore or reconnect still under way).
    if (closed_) return core::fail(kClosing);
    // An empty mount point cannot be reserved: the engine names the place afterwards.
    if (!asked.empty()) {
      if (drives_.count(asked)) return core::fail(asked + " is already in use");
      drives_[asked] = drive;
    }
  }
  auto release = [&](const std::string& mp) {
    std::lock_guard l(mu_);
    if (auto it = drives_.find(mp); it != drives_.end() && it->second == drive) drives_.erase(it);
  };

  std::string used;
  if (auto st = platformMount(*drive, used); !st) {
    if (!asked.empty()) release(asked);
    return st;
  }
  if (asked.empty()) {
    // The place is known now: it is recorded at once, so that an unmount of it while the
    // drive is being checked finds it (as it finds a reserved place).
    drive->MountPoint = used;
    bool closing = false, taken = false;
    {
      std::lock_guard l(mu_);
      if (closed_) {
        closing = true;
      } else if (drives_.count(used)) {
        taken = true;
      } else {
        drives_[used] = drive;
      }
    }
    if (closing || taken) {
      engineUnmount(used);
      return core::fail(closing ? std::string(kClosing) : used + " is already in use");
    }
  }

  if (auto st = waitReadable(ctx, used); !st) {
    engineUnmount(used);
    release(used);
    return st;
  }

  // The record made above must still be this drive's: an unmount while the mount was under
  // way took it back (and may have found nothing in the engine to remove yet), and a closing
  // manager keeps nothing. Either way, what the engine made is taken down.
  bool closing = false, removed = false;
  {
    std::lock_guard l(mu_);
    auto it = drives_.find(used);
    const bool ours = it != drives_.end() && it->second == drive;
    if (closed_) {
      closing = true;
      if (ours) drives_.erase(it);
    } else if (!ours) {
      removed = true;
    }
  }
  if (closing || removed) {
    engineUnmount(used);
    return core::fail(closing ? kClosing : kRemovedMeanwhile);
  }
  return core::ok();
}

// What the engine's answer to an unmount means for the drive's record: the drive is gone
// when the engine removed it (its reply may name changed files it kept for the next mount:
// the failure text then names them) or holds no such drive; otherwise it stays.
core::Status Manager::unmountDone(const std::string& mountPoint, const core::Result<core::Json>& r) {
  bool gone = r || r.error().text() == kMountNotFound;
  if (gone) {
    {
      std::lock_guard l(mu_);
      drives_.erase(mountPoint);
    }
    leave(mountPoint);
  }
  if (!r) {
    if (gone) return core::ok();
    return core::fail(r.error());
  }
  if (auto it = r->find("notice"); it != r->end() && it->is_string()) return core::fail(it->get<std::string>());
  return core::ok();
}

core::Status Manager::Unmount(const std::string& mountPoint) {
  {
    std::lock_guard l(mu_);
    if (!drives_.count(mountPoint)) return core::ok();
  }
  return unmountDone(mountPoint, rpc("unmount", {{"mountPoint", mountPoint}}));
}

core::Status Manager::UnmountAll() {
  std::vector<std::string> points;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    for (auto& [mp, d] : drives_) points.push_back(mp);
  }
  // Every drive is unmounted at once, so that drives of an unreachable NAS share one wait
  // for their pending uploads instead of waiting one after the other. Failures are noted in
  // the order of the mount points.
  std::vector<std::future<core::Result<core::Json>>> calls;
  for (auto& mp : points)
    calls.push_back(std::async(std::launch::async, [mp] { return rpc("unmount", {{"mountPoint", mp}}); }));
  std::string failures;
  for (size_t i = 0; i < points.size(); ++i) {
    if (auto st = unmountDone(points[i], calls[i].get()); !st) {
      if (!failures.empty()) failures += "\n";
      failures += core::wrap(points[i], st.error()).text();
    }
  }
  if (failures.empty()) return core::ok();
  return core::fail(failures);
}

bool Manager::Live(const std::string& mountPoint) {
  {
    std::lock_guard l(mu_);
    if (mountPoint.empty() || !drives_.count(mountPoint)) return false;
  }
  return opts_.mountedHere(mountPoint);
}

std::vector<Drive> Manager::Mounted() {
  std::lock_guard l(mu_);
  std::vector<Drive> out;
  for (auto& [mp, d] : drives_) out.push_back(Drive{d->Share, d->MountPoint, d->Label});
  return out;
}

}  // namespace mount

// The application's outside world made of the real modules: the maker's service and the
// NAS endpoint over HTTPS, the tunnel, the mounting engine, the state folder, the release
// service, and the desktop facilities of this system.
#pragma once

#include <memory>

#include <string>

#include "app/world.h"
#include "internal/config/settings.h"
#include "internal/mount/mount.h"
#include "internal/tunnel/tunnel.h"

namespace app {

// Only the program itself (and tests) set these; nothing here comes from the environment.
struct RealWorldOptions {
  tunnel::Timings tunnelTimings;  // the route choice's window, pauses and tries
  mount::ManagerOptions manager;  // readable wait and the engine's cache times of each sign-in
  // Ed25519 public key (hexadecimal) that installers must be signed with.
  std::string releaseKey = std::string(config::kReleaseKey);
};

std::shared_ptr<World> makeRealWorld(RealWorldOptions opt = {});

}  // namespace app

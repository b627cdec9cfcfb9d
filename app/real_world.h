// The application's outside world made of the real modules: the maker's service and the
// NAS endpoint over HTTPS, the tunnel, the mounting engine, the state folder, the release
// service, and the desktop facilities of this system.
#pragma once

#include <memory>

#include "app/world.h"
#include "internal/tunnel/tunnel.h"

namespace app {

struct RealWorldOptions {
  tunnel::Timings tunnelTimings;  // the route choice's window, pauses and tries
};

std::shared_ptr<World> makeRealWorld(RealWorldOptions opt = {});

}  // namespace app

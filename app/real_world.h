// The application's outside world made of the real modules: the maker's service and the
// NAS endpoint over HTTPS, the tunnel, the mounting engine, the state folder, the release
// service, and the desktop facilities of this system.
#pragma once

#include <memory>

#include "app/world.h"

namespace app {

std::shared_ptr<World> makeRealWorld();

}  // namespace app

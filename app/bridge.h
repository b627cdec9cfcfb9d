// The App operations as the page calls them: by name ("app.App.<Operation>"), with a JSON
// array of arguments, giving a JSON result or a failure whose text the page shows.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "internal/core/json.h"

namespace app {

using BridgeMethod = std::function<core::Result<core::Json>(const core::Json& params)>;

// Every page operation of a, named as the page calls it. a must outlive the methods.
std::vector<std::pair<std::string, BridgeMethod>> bridgeMethods(App& a);

}  // namespace app

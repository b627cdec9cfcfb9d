/*
 * Hands the frontend's page files and icon to the shell in the shell's own types; a path the
 * frontend does not know gives nullopt.
 */
#include "frontend/assets.h"
#include "shell/shell.h"

namespace shell {

AssetLookup embeddedPage() {
  return [](std::string_view path) -> std::optional<Asset> {
    const frontend::Asset* a = frontend::findAsset(path);
    if (!a) return std::nullopt;
    return Asset{{reinterpret_cast<const char*>(a->bytes.data()), a->bytes.size()}, a->mime};
  };
}

std::string_view embeddedIcon() {
  auto icon = frontend::appIcon();
  return {reinterpret_cast<const char*>(icon.data()), icon.size()};
}

}  // namespace shell

/*
 * Looks page files up by scanning a generated, unchanging table for an exact path.
 */
#include "frontend/assets.h"

namespace frontend {

extern const Asset kAssets[];
extern const std::size_t kAssetCount;
extern const std::span<const unsigned char> kAppIconBytes;

std::span<const Asset> allAssets() { return {kAssets, kAssetCount}; }

const Asset* findAsset(std::string_view path) {
  // Only one slash goes: "//index.html" becomes "/index.html", which matches no entry.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const Asset& a : allAssets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::span<const unsigned char> appIcon() { return kAppIconBytes; }

}  // namespace frontend

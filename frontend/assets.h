#pragma once
// The page's files (frontend/dist) and the application icon, carried inside the program.
// The bytes are generated into the binary at build time; everything here is immutable and
// safe to use from any thread.

#include <cstddef>
#include <span>
#include <string_view>

namespace frontend {

struct Asset {
  std::string_view path;                 // relative to the page, e.g. "index.html", "ui.js"
  std::span<const unsigned char> bytes;  // the file's contents
  std::string_view mime;                 // e.g. "text/html; charset=utf-8"
};

// Finds a page file by its URL path. A leading "/" is ignored and "/" or "" names
// "index.html". Only exact file names match, so "..", queries and fragments find nothing;
// a caller strips the query before asking. Returns nullptr when there is no such file.
const Asset* findAsset(std::string_view path);

// Every page file, sorted by path.
std::span<const Asset> allAssets();

// The 512 x 512 PNG application icon (window and tray); not one of the page's files.
std::span<const unsigned char> appIcon();

}  // namespace frontend

/*
 * Checks the embedded page files and icon through the public lookups. Known paths must give the
 * right name and type, the bytes must equal the files of a source tree named by an environment
 * variable, and near-miss paths must find nothing.
 */
#include "frontend/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Copies by length, so zero bytes inside an image do not cut the comparison short.
std::string bytes(const frontend::Asset& a) {
  return {reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()};
}

TEST(FrontendAssets, PageAndScriptsAreFoundWithTheirTypes) {
  struct Case {
    std::string_view path, name, mime;
  };
  const Case cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"api.js", "api.js", "text/javascript; charset=utf-8"},
      {"/ui.js", "ui.js", "text/javascript; charset=utf-8"},
      {"/add-drive.js", "add-drive.js", "text/javascript; charset=utf-8"},
      {"/settings.js", "settings.js", "text/javascript; charset=utf-8"},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
      {"/banner.png", "banner.png", "image/png"},
      {"/banner-mac.png", "banner-mac.png", "image/png"},
      {"/icon.png", "icon.png", "image/png"},
  };
  for (const auto& c : cases) {
    const frontend::Asset* a = frontend::findAsset(c.path);
    // Stops the test here, because the checks below dereference the pointer.
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_EQ(a->path, c.name);
    EXPECT_EQ(a->mime, c.mime);
    EXPECT_FALSE(a->bytes.empty()) << c.path;
  }
  EXPECT_NE(bytes(*frontend::findAsset("/")).find("<title>Brackenlow Client</title>"), std::string::npos);
}

TEST(FrontendAssets, BytesAreTheFilesOnDisk) {
  const char* src = std::getenv("BRACKENLOW_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  // An empty table would let the loop below pass without comparing anything.
  ASSERT_FALSE(frontend::allAssets().empty());
  for (const auto& a : frontend::allAssets()) {
    // Binary mode keeps line endings as stored; a translated "\r\n" would differ from the embedded
    // bytes.
    std::ifstream in(std::string(src) + "/frontend/dist/" + std::string(a.path), std::ios::binary);
    ASSERT_TRUE(in) << a.path;
    std::ostringstream disk;
    disk << in.rdbuf();
    EXPECT_EQ(bytes(a), disk.str()) << a.path;
  }
}

TEST(FrontendAssets, UnknownAndEscapingPathsFindNothing) {
  // The lookup strips no query, folds no case and drops just one slash, so each of these stays
  // different from "index.html" or names no page file.
  for (std::string_view p : {"/nope.js", "/../CMakeLists.txt", "/runtime/bridge.js", "/index.html?x=1", "//index.html",
                             "/INDEX.HTML"}) {
    EXPECT_EQ(frontend::findAsset(p), nullptr) << p;
  }
}

TEST(FrontendAssets, ApplicationIconIsA512PixelPng) {
  auto icon = frontend::appIcon();
  // The reads below reach offset 23, so a shorter icon must end the test first.
  ASSERT_GT(icon.size(), 24u);
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), icon.begin()));
  // Reads four bytes, highest first: 00 00 02 00 gives 2 << 8 = 512.
  auto be32 = [&](std::size_t at) {
    return (uint32_t(icon[at]) << 24) | (uint32_t(icon[at + 1]) << 16) | (uint32_t(icon[at + 2]) << 8) | icon[at + 3];
  };
  EXPECT_EQ(be32(16), 512u);  // IHDR width
  EXPECT_EQ(be32(20), 512u);  // IHDR height
}

}  // namespace

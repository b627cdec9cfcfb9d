/*
 * Checks the name rules against tables and single examples, and the choice of a cache folder
 * against real files. The name tests need no set-up. The folder test builds one path of each kind
 * under a new temporary folder, passes each to privateFolder, and removes the tree at its end.
 */
#include "engine/names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "engine/engine.h"

namespace engine {
namespace {

TEST(Names, WhatAnSmbShareCanHoldAsOneName) {
  struct Case {
    std::string name;
    int want;
  } cases[] = {
      {"report.txt", 0},
      {".hidden", 0},
      {"caf\xc3\xa9", 0},                    // é
      {"\xe2\x82\xac and \xf0\x9f\x98\x80", 0},  // € and an emoji
      {"a b.c", 0},
      {"#%&'()+,;=@[]^_`{}~!$", 0},
      {std::string(255, 'x'), 0},
      {std::string(256, 'x'), ENAMETOOLONG},
      {std::string(252, 'x') + "\xe2\x82\xac", 0},  // bytes count, not characters
      {std::string(253, 'x') + "\xe2\x82\xac", ENAMETOOLONG},
      {"back\\slash", EINVAL},
      {"co:lon", EINVAL},
      {"st*r", EINVAL},
      {"what?", EINVAL},
      {"\"quoted\"", EINVAL},
      {"<less", EINVAL},
      {"more>", EINVAL},
      {"pi|pe", EINVAL},
      {"tab\there", EINVAL},
      {"new\nline", EINVAL},
      {"ends in dot.", EINVAL},
      {"ends in space ", EINVAL},
      {"bad \xff byte", EILSEQ},
      {"cut \xc3", EILSEQ},                // a sequence cut short at the end
      {"lone \x80 continuation", EILSEQ},
      {"overlong \xc0\xaf", EILSEQ},       // "/" in two bytes
      {"surrogate \xed\xa0\x80", EILSEQ},
      {"past the end \xf4\x90\x80\x80", EILSEQ},
      {std::string(300, 'x') + "\xff", ENAMETOOLONG},  // the length is told first
  };
  // The ill-formed rows reach different checks: C0 AF decodes to 0x2F, below the 0x80 that two
  // bytes must reach; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, one past the
  // last code point.
  for (auto& c : cases) EXPECT_EQ(nameError(c.name), c.want) << c.name;

  EXPECT_EQ(pathError("/"), 0);
  EXPECT_EQ(pathError("/docs/report.txt"), 0);
  EXPECT_EQ(pathError("/docs/sub\\inner.txt"), EINVAL);
  // The first component is "bad. ", whose last byte is a space; the good one after it does not
  // help.
  EXPECT_EQ(pathError("/bad. /file"), EINVAL);
  EXPECT_EQ(pathError("/" + std::string(256, 'x') + "/file"), ENAMETOOLONG);
  EXPECT_EQ(pathError("/ok/" + std::string(255, 'x')), 0);
}

TEST(Names, NamesOfFilesDeletedWhileOpen) {
  EXPECT_TRUE(isDeletedOpenName(".fuse_hidden0000000200000001"));
  EXPECT_TRUE(isDeletedOpenName(".fuse_hiddenABCDEF0123456789"));
  EXPECT_FALSE(isDeletedOpenName(".fuse_hidden"));
  EXPECT_FALSE(isDeletedOpenName(".fuse_hidden0001.txt"));
  EXPECT_FALSE(isDeletedOpenName("x.fuse_hidden0001"));
  EXPECT_FALSE(isDeletedOpenName("report.txt"));
}

// Without a state folder the cache lives in the shared temporary folder: only a private
// folder of this user's own is used there, never one someone else made or can enter.
TEST(CacheRoot, InASharedFolderOnlyAPrivateFolderOfTheUsersOwnIsUsed) {
  namespace fs = std::filesystem;
  char t[] = "/tmp/bl-root-XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  std::string base = t;
  std::string planted = base + "/planted", open = base + "/open", theirs = base + "/theirs",
              link = base + "/link", fresh = base + "/fresh", file = base + "/file";
  ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  // The umask cuts the mode given to mkdir, so chmod makes sure that group and others can really
  // write.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  bool root = ::getuid() == 0;
  // Giving a folder to another user needs root. Otherwise theirs stays the user's own with mode
  // 0700, so its row (!root) expects it to be used.
  if (root) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  // The link leads to planted, which is accepted by its own path, so a refusal here is due to the
  // link.
  ASSERT_EQ(::symlink(planted.c_str(), link.c_str()), 0);
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  struct Case {
    std::string path;
    bool used;
  } cases[] = {
      {fresh, true}, {planted, true}, {open, false}, {link, false}, {file, false}, {theirs, !root},
  };
  for (auto& c : cases) {
    auto r = privateFolder(c.path);
    EXPECT_EQ(bool(r), c.used) << c.path << ": " << (r ? "" : r.error().text());
    if (r) {
      EXPECT_EQ(*r, c.path);
    }
  }
  // fresh did not exist before the loop, so this checks the mode it was made with.
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(base);
}

}  // namespace
}  // namespace engine

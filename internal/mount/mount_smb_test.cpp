// The mount client and manager with the real engine against a real smbd.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/engine.h"
#include "engine/smb.h"
#include "internal/mount/mount.h"
#include "testbed/smb/smbd.h"
#include "testbed/mount_table.h"

namespace mount {
namespace {
namespace fs = std::filesystem;
const core::Context bg = core::Context::background();

TEST(MountSmb, SignInChecksSharesSizeAndADriveUnderHome) {
  engine::setOperationTimeout(std::chrono::seconds(3));
  auto s = testbed::Smbd::start({{{"blsmbtest", "it's, \"quoted\": ok"}}, {{"photo"}, {"music"}}});
  ASSERT_TRUE(s) << s.error().text();
  auto& smbd = **s;
  auto& acc = smbd.options().accounts.front();
  Client good{smbd.addr(), acc.user, acc.password};

  auto shares = good.Shares(bg);
  ASSERT_TRUE(shares) << shares.error().text();
  std::sort(shares->begin(), shares->end());
  EXPECT_EQ(*shares, (std::vector<std::string>{"music", "photo"}));
  EXPECT_TRUE(good.CheckLogin(bg));
  auto cap = good.Capacity(bg, "photo");
  ASSERT_TRUE(cap) << cap.error().text();
  EXPECT_GT(*cap, 0);

  struct Case {
    Client c;
    std::string want;  // a word the text must hold
  } refusals[] = {
      {{smbd.addr(), acc.user, "wrong"}, "wrong username or password"},
      {{smbd.addr(), "nobody-at-all", "x"}, "wrong username or password"},
      {{"127.0.0.1:1", acc.user, acc.password}, "refused"},
  };
  for (auto& r : refusals) {
    auto e = r.c.CheckLogin(bg);
    ASSERT_FALSE(e) << r.c.Addr;
    EXPECT_NE(e.error().text().find(r.want), std::string::npos) << e.error().text();
  }

  char home[] = "/tmp/bl-home-XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home, 1);
  {
    Manager m(good);
    auto d = std::make_shared<Drive>(Drive{"photo", "", "photo on smith-family"});
    auto st = m.Mount(bg, d);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(d->MountPoint, std::string(home) + "/Brackenlow/photo on smith-family");
    {
      std::ofstream(d->MountPoint + "/holiday.txt") << "sunny";
    }
    // Sent after close by the engine's upload task.
    std::string got;
    for (int i = 0; i < 500 && got != "sunny"; ++i) {
      std::stringstream ss;
      ss << std::ifstream(smbd.sharePath("photo") + "/holiday.txt").rdbuf();
      got = ss.str();
      if (got != "sunny") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(got, "sunny");
    auto again = m.Mount(bg, std::make_shared<Drive>(Drive{"music", d->MountPoint, "x"}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), d->MountPoint + " is already in use");
    EXPECT_EQ(m.Mounted().size(), 1u);
    EXPECT_TRUE(m.UnmountAll());
    EXPECT_TRUE(m.Mounted().empty());
    EXPECT_FALSE(fs::exists(d->MountPoint));
  }
  ::setenv("HOME", oldHome.c_str(), 1);
  fs::remove_all(home);
}

bool mounted(const std::string& dir) { return testbed::mountedAt(dir); }

// Drives of a NAS that went away are all unmounted within one wait for their uploads (one
// after the other they would take a wait each), and every unsent change stays on disk.
TEST(MountSmb, UnmountAllOfAnUnreachableNasWaitsOnceAndKeepsEveryChange) {
  engine::setOperationTimeout(std::chrono::seconds(2));
  // One after the other the three drives would take 3 waits (12 s); together about one. The
  // bound in between leaves 6 s for a loaded machine.
  const auto wait = std::chrono::seconds(4);
  char cache[] = "/tmp/bl-cache-XXXXXX";
  ASSERT_NE(::mkdtemp(cache), nullptr);
  engine::setCacheRoot(cache);
  engine::setUnmountWait(wait);
  engine::setUploadRetry(std::chrono::milliseconds(200), std::chrono::seconds(1));
  auto s = testbed::Smbd::start({{{"blsmbtest", "pass"}}, {{"a"}, {"b"}, {"c"}}});
  ASSERT_TRUE(s) << s.error().text();
  auto& smbd = **s;
  Manager m(Client{smbd.addr(), "blsmbtest", "pass"});
  std::vector<std::string> points;
  std::vector<int> fds;
  for (std::string share : {"a", "b", "c"}) {
    char mp[] = "/tmp/bl-mnt-XXXXXX";
    ASSERT_NE(::mkdtemp(mp), nullptr);
    auto st = m.Mount(bg, std::make_shared<Drive>(Drive{share, mp, share}));
    ASSERT_TRUE(st) << st.error().text();
    points.push_back(mp);
    int fd = ::open((points.back() + "/note.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    fds.push_back(fd);
  }
  std::sort(points.begin(), points.end());
  smbd.kill();
  for (int fd : fds) {
    ASSERT_EQ(::write(fd, "kept", 4), 4);
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  }

  auto start = std::chrono::steady_clock::now();
  auto all = m.UnmountAll();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5 * wait / 2);
  ASSERT_FALSE(all);
  std::stringstream lines(all.error().text());
  std::string line;
  for (auto& mp : points) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.starts_with(mp + ": ")) << line;
    EXPECT_NE(line.find("could not be sent"), std::string::npos) << line;
    EXPECT_FALSE(mounted(mp));
  }
  EXPECT_FALSE(std::getline(lines, line)) << line;
  int kept = 0;
  for (auto& e : fs::recursive_directory_iterator(cache)) {
    if (e.path().extension() != ".rec") continue;
    std::stringstream ss;
    ss << std::ifstream(e.path().parent_path() / e.path().stem()).rdbuf();
    EXPECT_EQ(ss.str(), "kept");
    ++kept;
  }
  EXPECT_EQ(kept, 3);

  engine::setCacheRoot("");
  engine::setUnmountWait(std::chrono::seconds(15));
  fs::remove_all(cache);
  for (auto& mp : points) fs::remove(mp);
}

}  // namespace
}  // namespace mount

// The mount client and manager with the real engine against a real smbd.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/smb.h"
#include "internal/mount/mount.h"
#include "testbed/smb/smbd.h"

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

}  // namespace
}  // namespace mount

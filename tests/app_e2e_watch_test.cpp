// The drive watch against a whole testbed world, through the relay route and real FUSE
// mounts: a folder the account may no longer open, a NAS switched off, a listing that hangs
// and a relay that drops the NAS's agent, each as the screen shows it.
#include <sys/stat.h>

#include "internal/state/state.h"
#include "tests/app_world.h"

namespace apptest {
namespace {

// Runs watch cycles until the first drive's row reads state/detail; false after `limit`.
bool cycleUntil(app::App& a, const std::string& state, const std::string& detail, core::Duration limit) {
  return waitFor(
      [&] {
        a.checkDrives(core::Context::background());
        auto ui = a.State();
        return !ui.Drives.empty() && ui.Drives[0].State == state && ui.Drives[0].Detail == detail;
      },
      limit);
}

TEST_F(AppWorld, DeniedFolderIsAnErrorWithoutReconnect) {
  auto a = signedIn();
  ASSERT_TRUE(a->AddDrive("documents", ""));
  const size_t logins = freshLogins();
  const std::string dir = world_->smbd().sharePath("documents");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0), 0);
  bool denied = cycleUntil(*a, "error", "no access to this folder", core::seconds(20));
  ::chmod(dir.c_str(), st.st_mode & 07777);
  ASSERT_TRUE(denied);
  app::UI ui = a->State();
  EXPECT_TRUE(ui.Online);
  EXPECT_EQ(ui.NasNote, "");
  EXPECT_EQ(ui.Mode, "relay");
  EXPECT_EQ(freshLogins(), logins) << "no reconnect for a denied folder";
  // The first cycle in which the drive lists again makes it "ok".
  EXPECT_TRUE(cycleUntil(*a, "ok", "", core::seconds(20)));
  a->SignOut();
}

TEST_F(AppWorld, OfflineNasIsShownWithoutReconnect) {
  auto a = signedIn();
  ASSERT_TRUE(a->AddDrive("music", ""));
  const size_t logins = freshLogins();
  // The NAS web endpoint stops answering and the agent leaves the relay.
  world_->nasOnline(false);
  world_->stopAgent();
  world_->smbd().freeze();
  bool offline = cycleUntil(*a, "reconnecting", "NAS is offline", core::seconds(45));
  const size_t loginsWhileOff = freshLogins();
  world_->smbd().thaw();
  ASSERT_TRUE(world_->startAgent());
  world_->nasOnline(true);
  ASSERT_TRUE(offline);
  app::UI ui = a->State();
  EXPECT_FALSE(ui.Online);
  EXPECT_EQ(ui.NasNote, "The NAS is offline \u2014 check that it's powered on and connected");
  EXPECT_EQ(ui.Mode, "relay");  // no reconnect: the same tunnel
  EXPECT_EQ(loginsWhileOff, logins);
  // Back on: the drive lists again through the same tunnel once the agent is back.
  EXPECT_TRUE(cycleUntil(*a, "ok", "", core::seconds(45)));
  EXPECT_TRUE(a->State().Online);
  EXPECT_EQ(a->State().NasNote, "");
  a->SignOut();
}

// The relay cuts the agent's connection (and every stream through it) and keeps it away for
// a moment, while the NAS's web endpoint still answers: the running watch finds the drive
// unreadable, rebuilds the whole connection and maps the drive again.
TEST_F(AppWorld, ReconnectAfterTheRelayDropsTheAgent) {
  Timings t;
  t.pause = milliseconds(500);
  auto a = signedIn(t);
  ASSERT_TRUE(a->AddDrive("photos", ""));
  const std::string mp = a->State().Drives[0].MountPoint;
  {
    std::ofstream f(mp + "/before.txt");
    f << "written before the drop";
  }
  const size_t logins = freshLogins();
  std::this_thread::sleep_for(milliseconds(600));  // the engine's caches run out

  ScreenWatch w(*a);
  core::Context ctx = core::Context::background().child();
  a->ServiceStartup(ctx);
  ASSERT_TRUE(world_->relay().dropPublisher(world_->relayService(), core::seconds(2)));
  bool back = waitFor(
      [&] {
        auto ui = a->State();
        return freshLogins() > logins && ui.Mode == "relay" && ui.Drives.size() == 1 && ui.Drives[0].State == "ok" &&
               mountedAt(mp);
      },
      core::seconds(60));
  w.stop();
  EXPECT_TRUE(back) << "the watch did not reconnect";
  if (back) {
    EXPECT_TRUE(contains(w.rows(), "reconnecting/reconnecting"));
    EXPECT_TRUE(contains(w.modes(), "failed")) << "the old tunnel was stopped before the new sign-in";
    EXPECT_TRUE(contains(w.steps(), "Setting up the connection\u2026"));
    EXPECT_TRUE(contains(w.steps(), "Mounting\u2026"));
    EXPECT_TRUE(w.signedInAlways());
    app::UI ui = a->State();
    EXPECT_TRUE(ui.Online);
    EXPECT_EQ(ui.NasNote, "");
    EXPECT_EQ(freshLogins(), logins + 1) << "one new tunnel";
    std::string line;
    std::getline(std::ifstream(mp + "/before.txt"), line);
    EXPECT_EQ(line, "written before the drop") << "through the new mount";
  }
  // The application context ends with the program: the watch stops, and so does the tunnel.
  ctx.cancel();
  a->joinBackground();
  a->SignOut();
}

// smbd stops answering while the NAS's web endpoint answers: the listing is abandoned after
// its limit, the drive reads "not responding" and the same cycle reconnects once smbd is back.
TEST_F(AppWorld, HungListingIsNotRespondingAndReconnects) {
  Timings t;
  t.listLimit = core::seconds(2);
  t.pause = milliseconds(500);
  auto a = signedIn(t);
  ASSERT_TRUE(a->AddDrive("music", ""));
  const std::string mp = a->State().Drives[0].MountPoint;
  const size_t logins = freshLogins();
  std::this_thread::sleep_for(milliseconds(600));  // the engine's caches run out

  ScreenWatch w(*a);
  world_->smbd().freeze();
  std::jthread thaw([] {
    std::this_thread::sleep_for(core::seconds(4));
    world_->smbd().thaw();
  });
  a->checkDrives(core::Context::background());
  thaw.join();
  w.stop();

  EXPECT_TRUE(contains(w.rows(), "reconnecting/not responding"));
  EXPECT_TRUE(w.signedInAlways());
  app::UI ui = a->State();
  EXPECT_EQ(ui.Mode, "relay");
  ASSERT_EQ(ui.Drives.size(), 1u);
  EXPECT_EQ(ui.Drives[0].State, "ok") << ui.Drives[0].Detail;
  EXPECT_EQ(freshLogins(), logins + 1);
  auto st = a->readable(mp);
  EXPECT_TRUE(st) << st.error().text();
  a->SignOut();
}

// Sign out and in again: the drive's folder is no drive. The row never reads "ok" while
// nothing is mounted there, a file saved into the place meanwhile makes it occupied (said
// plainly), and once the place is free the watch maps the drive again.
TEST_F(AppWorld, DriveWithoutItsMountIsNeverShownRunning) {
  auto a = signedIn();
  ASSERT_TRUE(a->MapDrive("photos", ""));
  const std::string mp = a->State().Drives[0].MountPoint;
  a->SignOut();
  EXPECT_FALSE(mountedAt(mp));
  EXPECT_FALSE(fs::exists(mp)) << "the empty folder of the drive is removed";
  fs::create_directories(mp);
  std::ofstream(mp + "/saved-here.txt") << "on this computer";
  ASSERT_TRUE(a->SignIn("demo", "brackenlow", true));
  for (int cycle = 0; cycle < 2; cycle++) {
    a->checkDrives(core::Context::background());
    app::UI ui = a->State();
    ASSERT_EQ(ui.Drives.size(), 1u);
    EXPECT_EQ(ui.Drives[0].State, "error") << "cycle " << cycle;
    EXPECT_EQ(ui.Drives[0].Detail,
              "its folder holds other files \u2014 move them away, or remove this drive and map it again");
    EXPECT_FALSE(mountedAt(mp));
  }
  EXPECT_TRUE(fs::exists(mp + "/saved-here.txt"));
  // Moved away: the next cycle maps the drive, and only then the row reads ok.
  fs::remove(mp + "/saved-here.txt");
  a->checkDrives(core::Context::background());
  EXPECT_EQ(a->State().Drives[0].State, "ok");
  EXPECT_TRUE(mountedAt(mp));
  a->SignOut();
  state::Clear();
}

// The relay goes away (every connection through it ends, its port is closed) and comes back:
// the drive of the signed-in user returns by itself, and the session file still holds what
// it held. CI runs a short outage with short pauses; BL_LONG_TESTS adds a minute and five
// minutes with the product's pauses.
TEST_F(AppWorld, RelayOutageHealsWithoutTheUser) {
  struct Case {
    core::Duration outage, retryFirst, retryMax;
    bool longOnly;
  };
  const Case cases[] = {
      {core::seconds(20), milliseconds(500), core::seconds(4), false},
      {core::seconds(60), core::seconds(3), core::seconds(60), true},
      {core::seconds(300), core::seconds(3), core::seconds(60), true},
  };
  const bool longTests = std::getenv("BL_LONG_TESTS") != nullptr;
  for (const auto& c : cases) {
    if (c.longOnly && !longTests) continue;
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<core::seconds>(c.outage).count()) + " s outage");
    Timings t;
    t.pause = milliseconds(500);
    t.retryFirst = c.retryFirst;
    t.retryMax = c.retryMax;
    auto a = signedIn(t);
    ASSERT_TRUE(a->MapDrive("photos", ""));
    const std::string mp = a->State().Drives[0].MountPoint;
    {
      std::ofstream f(mp + "/before-outage.txt");
      f << "written before the outage";
    }
    ASSERT_TRUE(waitFor([&] { return fs::exists(world_->smbd().sharePath("photos") + "/before-outage.txt"); },
                        core::seconds(20)));
    auto before = state::Load();
    ASSERT_TRUE(before);

    core::Context ctx = core::Context::background().child();
    a->ServiceStartup(ctx);
    world_->relayDown();
    EXPECT_TRUE(waitFor([&] { return a->State().Drives[0].State == "reconnecting"; }, core::seconds(45)));
    std::this_thread::sleep_for(c.outage);  // the outage itself
    ASSERT_TRUE(world_->relayUp());
    bool back = waitFor(
        [&] {
          auto ui = a->State();
          return ui.Mode == "relay" && ui.Drives.size() == 1 && ui.Drives[0].State == "ok" && mountedAt(mp);
        },
        c.retryMax + core::seconds(45));
    EXPECT_TRUE(back) << "the drive did not come back by itself";
    if (back) {
      app::UI ui = a->State();
      EXPECT_TRUE(ui.SignedIn);
      std::string line;
      std::getline(std::ifstream(mp + "/before-outage.txt"), line);
      EXPECT_EQ(line, "written before the outage");
      auto after = state::Load();
      ASSERT_TRUE(after);
      EXPECT_EQ(after->NasID, before->NasID);
      EXPECT_EQ(after->User, before->User);
      EXPECT_FALSE(after->Password.empty());
      ASSERT_EQ(after->Mounts.size(), 1u);
      EXPECT_EQ(after->Mounts[0].Share, "photos");
      EXPECT_EQ(after->Mounts[0].MountPoint, mp);
    }
    ctx.cancel();
    a->joinBackground();
    a->SignOut();
    ASSERT_TRUE(world_->agent()->waitOnline(core::seconds(20)));
  }
}

}  // namespace
}  // namespace apptest

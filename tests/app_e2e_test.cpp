// The application core against a whole testbed world: the maker's services and the NAS
// endpoint over HTTPS, the relay route to a real smbd, real FUSE mounts. Lookup, sign-in,
// drives, the session file, updates and Exit; the drive watch is in app_e2e_watch_test.
#include <sys/stat.h>

#include <optional>

#include "internal/core/json.h"
#include "internal/creds/creds.h"
#include "internal/state/state.h"
#include "internal/update/test_signer.h"
#include "tests/app_world.h"

namespace apptest {
namespace {

constexpr const char* kStepSetup = "Setting up the connection\u2026";
constexpr const char* kStepRelay = "Direct route is blocked, going through the relay\u2026";
constexpr const char* kNoteOffline = "The NAS is offline \u2014 check that it's powered on and connected";
constexpr const char* kNoteAgain = "Couldn't reach your NAS right now \u2014 please try again in a moment";

TEST_F(AppWorld, LookupGivesEveryProbeOutcomeAndItsNote) {
  auto a = makeApp();
  struct Case {
    int status;
    const char* error;  // "" : the NAS is found
    const char* note;
  };
  const Case cases[] = {
      {200, "", ""},
      {401, "", ""},
      {403, "", ""},
      {404, "this NAS has no Brackenlow installed, or the address is wrong", kNoteAgain},
      {500, "the NAS returned error 500", kNoteAgain},
      {502, "the NAS is offline", kNoteOffline},
      {503, "the NAS is offline", kNoteOffline},
      {504, "the NAS is offline", kNoteOffline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    world_->nasProbe(testbed::Reply{.status = c.status, .body = ""});
    auto st = a->CheckID("  Smith-Family ");
    EXPECT_EQ(st ? "" : st.error().text(), c.error);
    app::UI ui = a->State();
    EXPECT_EQ(ui.NasID, "smith-family");
    EXPECT_EQ(ui.Online, std::string(c.error).empty());
    EXPECT_EQ(ui.NasNote, c.note);
    EXPECT_EQ(ui.Step, "");
  }
  world_->nasOnline(true);

  // No NAS answers under this ID at all; the ID is kept with its note.
  auto none = a->CheckID("nobody-home");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no NAS found at this address");
  EXPECT_EQ(a->State().NasID, "nobody-home");
  EXPECT_EQ(a->State().NasNote, kNoteAgain);

  // A malformed ID changes nothing.
  auto bad = a->CheckID("Not An ID!");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "the address may only contain lowercase letters, digits and hyphens");
  EXPECT_EQ(a->State().NasID, "nobody-home");
}

TEST_F(AppWorld, LookupSignInMapRememberRestoreAndSignOut) {
  auto a = makeApp();
  ASSERT_TRUE(a->CheckID("https://smith-family.demo.localhost/")) << "lookup";
  EXPECT_TRUE(a->State().Online);
  EXPECT_EQ(a->State().NasID, "smith-family");

  // A wrong password is refused by the NAS before any tunnel starts.
  const size_t loginsBefore = freshLogins();
  auto wrong = a->SignIn("demo", "nope", true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(freshLogins(), loginsBefore);

  auto shares = a->SignIn("demo", "brackenlow", true);
  ASSERT_TRUE(shares) << shares.error().text();
  EXPECT_NE(std::find(shares->begin(), shares->end(), "photos"), shares->end());
  app::UI ui = a->State();
  EXPECT_TRUE(ui.SignedIn);
  EXPECT_EQ(ui.Mode, "relay");
  EXPECT_EQ(ui.ModeLabel, "via relay server");

  // Map two shares: mounted under ~/Brackenlow, readable and writable through the tunnel.
  ASSERT_TRUE(a->MapDrive("photos", "")) << "map";
  ASSERT_TRUE(a->MapDrive("music", "")) << "map";
  ui = a->State();
  ASSERT_EQ(ui.Drives.size(), 2u);
  const std::string photos = ui.Drives[0].MountPoint, music = ui.Drives[1].MountPoint;
  EXPECT_EQ(photos, (home_ / "Brackenlow" / "photos on smith-family").string());
  EXPECT_EQ(ui.Drives[0].State, "ok");
  {
    std::ofstream f(photos + "/hello.txt");
    f << "through the relay";
  }
  // The engine sends a written file after close, in the background.
  std::string back;
  for (int i = 0; i < 500 && back != "through the relay"; ++i) {
    if (i > 0) std::this_thread::sleep_for(milliseconds(20));
    back.clear();
    std::getline(std::ifstream(world_->smbd().sharePath("photos") + "/hello.txt"), back);
  }
  EXPECT_EQ(back, "through the relay");

  // Mapping the forbidden share fails and changes nothing.
  auto denied = a->AddDrive("admin", "");
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().text().find("ACCESS_DENIED"), std::string::npos) << denied.error().text();
  EXPECT_EQ(a->State().Drives.size(), 2u);

  // The session file remembers both drives in order, with a sealed password.
  auto saved = state::Load();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Mounts.size(), 2u);
  EXPECT_EQ(saved->Mounts[0].MountPoint, photos);
  EXPECT_NE(saved->Password, "");
  EXPECT_EQ(saved->Password.find("brackenlow"), std::string::npos);

  a->shutdown();
  EXPECT_FALSE(mountedAt(photos));
  EXPECT_FALSE(mountedAt(music));
  a.reset();

  // A drive the account cannot open sits between the two in the file: the next start maps
  // the others in order and shows that one classified.
  const std::string forbidden = (home_ / "Brackenlow" / "admin on smith-family").string();
  saved->Mounts.insert(saved->Mounts.begin() + 1, state::Mount{"admin", forbidden});
  ASSERT_TRUE(state::Save(*saved));
  auto b = makeApp();
  b->restoreSession();
  ui = b->State();
  ASSERT_TRUE(ui.SignedIn);
  ASSERT_EQ(ui.Drives.size(), 3u);
  EXPECT_EQ(ui.Drives[0].MountPoint, photos);
  EXPECT_EQ(ui.Drives[0].State, "ok");
  EXPECT_EQ(ui.Drives[1].MountPoint, forbidden);
  EXPECT_EQ(ui.Drives[1].State, "error");
  EXPECT_EQ(ui.Drives[1].Detail, "no access to this folder");
  EXPECT_EQ(ui.Drives[2].MountPoint, music);
  EXPECT_EQ(ui.Drives[2].State, "ok");
  EXPECT_TRUE(b->readable(photos));
  EXPECT_TRUE(mountedAt(music));
  auto rewritten = state::Load();
  ASSERT_TRUE(rewritten);
  ASSERT_EQ(rewritten->Mounts.size(), 3u);
  EXPECT_EQ(rewritten->Mounts[1].Share, "admin");

  // Sign-out unmounts, forgets the session and keeps the wanted drives as reconnecting.
  b->SignOut();
  ui = b->State();
  EXPECT_FALSE(ui.SignedIn);
  EXPECT_FALSE(ui.Configured);
  EXPECT_EQ(ui.Mode, "failed");
  EXPECT_FALSE(mountedAt(photos));
  ASSERT_EQ(ui.Drives.size(), 3u);
  for (const auto& d : ui.Drives) {
    EXPECT_EQ(d.State, "reconnecting");
    EXPECT_EQ(d.Detail, "reconnecting");
  }
  // Removal needs a sign-in: the row stays.
  EXPECT_TRUE(b->RemoveDrive(photos));
  EXPECT_EQ(b->State().Drives.size(), 3u);
}

// The agent is kept away from the relay for a while, so the route choice's first relay
// tries fail: a sign-out can overtake the sign-in, and a later sign-in shows the relay text.
TEST_F(AppWorld, SignInStepsReportAndSignOutOvertakingIt) {
  Timings t;
  t.pause = milliseconds(500);
  auto a = makeApp(t);
  ASSERT_TRUE(a->CheckID("smith-family"));

  ASSERT_TRUE(world_->relay().dropPublisher(world_->relayService(), core::seconds(2)));
  std::optional<core::Result<std::vector<std::string>>> got;
  {
    std::jthread signIn([&] { got = a->SignIn("demo", "brackenlow", true); });
    ASSERT_TRUE(waitFor([&] { return a->State().Step == kStepRelay; }, core::seconds(20)));
    a->SignOut();
  }
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().text(), "signed out while connecting");
  app::UI ui = a->State();
  EXPECT_FALSE(ui.SignedIn);
  EXPECT_EQ(ui.Mode, "failed");
  EXPECT_EQ(ui.Step, "");
  // The overtaken sign-in stopped its own tunnel: its relay entry point is closed.
  EXPECT_TRUE(waitFor(
      [&] {
        return !core::dialTCP(core::Context::background().withTimeout(core::seconds(1)), "127.0.0.1",
                              static_cast<uint16_t>(lastPort_ + 1));
      },
      core::seconds(5)));
  EXPECT_TRUE(a->Shares().error().text() == "sign in to your NAS first");

  ASSERT_TRUE(world_->agent()->waitOnline(core::seconds(10)));
  ASSERT_TRUE(world_->relay().dropPublisher(world_->relayService(), core::seconds(2)));
  world_->https().clearReceived();
  std::vector<std::string> steps;
  {
    ScreenWatch w(*a);
    auto shares = a->SignIn("demo", "brackenlow", true);
    ASSERT_TRUE(shares) << shares.error().text();
    steps = w.steps();
  }
  // Every step seen is one of sign-in's, in sign-in's order; the relay text came. The step is
  // cleared again when sign-in ends, which a watcher may see before it stops.
  const std::vector<std::string> order = {"", "Checking your account\u2026", kStepSetup, kStepRelay,
                                          "Reading your folders\u2026", ""};
  size_t at = 0;
  for (const auto& s : steps) {
    while (at < order.size() && order[at] != s) at++;
    EXPECT_LT(at, order.size()) << "step out of order or unknown: " << s;
  }
  EXPECT_TRUE(contains(steps, kStepRelay));
  EXPECT_EQ(a->State().Step, "");
  EXPECT_EQ(a->State().Mode, "relay");

  // One report of the route, with the client token, sent to the management service.
  ASSERT_TRUE(waitFor([] { return !world_->https().received(testbed::kStatPath).empty(); }, core::seconds(10)));
  auto reports = world_->https().received(testbed::kStatPath);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer demo-client-token");
  auto body = core::parseWhole(reports[0].body);
  ASSERT_TRUE(body) << reports[0].body;
  EXPECT_EQ((*body)["mode"], "relay");
  EXPECT_GE((*body)["elapsed_ms"].get<int64_t>(), 1000) << "three failed relay tries came first";
  a->SignOut();
}

TEST_F(AppWorld, MapTheSameShareTwiceThenExitUnmounts) {
  FakeDesktop desk;  // outlives the App
  auto a = signedIn();
  a->setDesktop(&desk);
  a->setupTray();
  const size_t openedBefore = opened().size();

  ASSERT_TRUE(a->MapDrive("photos", ""));
  ASSERT_TRUE(a->MapDrive("photos", ""));
  app::UI ui = a->State();
  ASSERT_EQ(ui.Drives.size(), 2u);
  const std::string first = ui.Drives[0].MountPoint, second = ui.Drives[1].MountPoint;
  EXPECT_NE(first, second);
  for (const auto& d : ui.Drives) {
    EXPECT_EQ(d.Share, "photos");
    EXPECT_EQ(d.Label, "photos on smith-family");
    EXPECT_EQ(d.State, "ok");
    EXPECT_TRUE(a->readable(d.MountPoint)) << d.MountPoint;
  }
  // Both times the file manager opens the first drive that holds the share.
  ASSERT_TRUE(waitFor([&] { return opened().size() >= openedBefore + 2; }, core::seconds(10)));
  auto o = opened();
  EXPECT_EQ(o[openedBefore], first);
  EXPECT_EQ(o[openedBefore + 1], first);
  auto saved = state::Load();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Mounts.size(), 2u);
  EXPECT_EQ(saved->Mounts[1].MountPoint, second);

  // A mount point the manager already holds is refused, whatever the share.
  auto again = a->MapDrive("documents", first);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), first + " is already in use");
  EXPECT_EQ(a->State().Drives.size(), 2u);
  EXPECT_EQ(a->State().Drives[0].Share, "photos");

  // Exit: every drive is unmounted before the shell is told to quit.
  bool mountedAtQuit = true;
  desk.onQuit = [&] { mountedAtQuit = mountedAt(first) || mountedAt(second); };
  a->exitFromTray();
  a->joinBackground();  // Exit's shutdown runs on a task of its own
  EXPECT_EQ(desk.quits.load(), 1);
  EXPECT_FALSE(mountedAtQuit);
  EXPECT_FALSE(a->keepWindowOnClose());
  // A second shutdown (the shell's shut-down hook) finds nothing left to do.
  a->ServiceShutdown();
  EXPECT_FALSE(mountedAt(first));
}

TEST_F(AppWorld, UpdateFoundBlockedRefusedOnBadSignatureThenInstalled) {
  update::testing::Signer maker, stranger;
  Timings t;
  t.releaseKey = maker.publicHex();
  FakeDesktop desk;  // outlives the App
  auto a = signedIn(t);
  a->setDesktop(&desk);
  ASSERT_TRUE(a->AddDrive("documents", ""));
  const std::string mp = a->State().Drives[0].MountPoint;

  // The installer records the arguments it was started with.
  const std::string marker = (home_ / "installer-ran").string();
  const std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker + "'\n";
  world_->https().set("/download/brackenlow-9.0.0.run",
                      testbed::Reply{.status = 200, .body = installer, .contentType = "application/octet-stream"});
  auto release = [&](const update::testing::Signer& signer) {
    core::OJson r;
    r["version"] = "9.0.0";
    r["url"] = world_->https().url() + "/download/brackenlow-9.0.0.run";
    r["sha256"] = core::hexEncode(core::ByteSpan(update::testing::sha256(installer)));
    r["signature"] = signer.sign(update::testing::sha256(installer));
    r["minVersion"] = "1.4";
    r["notice"] = "Please update Brackenlow";
    r["noticeLevel"] = "warn";
    return core::marshal(r);
  };

  // Found by the check at start: offered, and the new minimum blocks this version.
  world_->https().set(testbed::kLatestPath, testbed::Reply{.status = 200, .body = release(stranger)});
  a->checkForUpdate(core::Context::background());
  EXPECT_EQ(a->UpdateAvailable(), "9.0.0");
  app::UI ui = a->State();
  EXPECT_EQ(ui.Update, "9.0.0");
  EXPECT_TRUE(ui.Blocked);
  EXPECT_EQ(ui.Notice, "Please update Brackenlow");
  EXPECT_EQ(ui.NoticeLevel, "warn");

  // Signed by someone else: refused, nothing started, nothing left behind, drives mapped.
  auto refused = a->InstallUpdate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "release signature does not match \u2014 refusing to install");
  EXPECT_FALSE(fs::exists(marker));
  for (const auto& e : fs::directory_iterator(home_))
    EXPECT_EQ(e.path().filename().string().rfind("brackenlow-update", 0), std::string::npos) << e.path();
  ui = a->State();
  EXPECT_TRUE(ui.SignedIn);
  EXPECT_EQ(ui.Mode, "relay");
  EXPECT_EQ(ui.Drives[0].State, "ok");
  EXPECT_TRUE(a->readable(mp));
  EXPECT_EQ(desk.quits.load(), 0);

  // Withdrawn: nothing offered any more; the notice and minimum stay.
  world_->https().set(testbed::kLatestPath, testbed::Reply{.status = 404, .body = "{}"});
  auto none = a->CheckUpdate();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_EQ(a->State().Update, "");
  EXPECT_TRUE(a->State().Blocked);
  EXPECT_EQ(a->InstallUpdate().error().text(), "no update available");

  // Signed by the maker: installed with "--quiet", drives gone within the call, quit follows.
  world_->https().set(testbed::kLatestPath, testbed::Reply{.status = 200, .body = release(maker)});
  auto found = a->CheckUpdate();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "9.0.0");
  ASSERT_TRUE(a->InstallUpdate());
  EXPECT_FALSE(mountedAt(mp));
  EXPECT_TRUE(waitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, core::seconds(10)));
  std::string arg;
  std::getline(std::ifstream(marker), arg);
  EXPECT_EQ(arg, "--quiet");
  EXPECT_TRUE(waitFor([&] { return desk.quits.load() == 1; }, core::seconds(10)));
  EXPECT_TRUE(a->keepWindowOnClose()) << "an update's quit does not set quitting";
  world_->https().set(testbed::kLatestPath, testbed::Reply{.status = 404, .body = "{}"});
}

// With the direct route on, the agent answers hole punching and sign-in's route choice ends
// in "direct" within its window.
TEST_F(AppWorld, SignInTakesTheDirectRouteAndTheDriveWorksThroughIt) {
  ASSERT_TRUE(world_->setDirect(true));
  struct RelayOnlyAgain {
    ~RelayOnlyAgain() { (void)world_->setDirect(false); }
  } relayOnlyAgain;
  const size_t joinedBefore = world_->relay().visitorsJoined();
  auto a = makeApp({.directWindow = core::seconds(20)});  // the documented window
  auto found = a->CheckID("smith-family");
  ASSERT_TRUE(found) << found.error().text();
  world_->https().clearReceived();
  auto shares = a->SignIn("demo", "brackenlow", false);
  ASSERT_TRUE(shares) << shares.error().text();
  EXPECT_NE(std::find(shares->begin(), shares->end(), "documents"), shares->end());
  app::UI ui = a->State();
  EXPECT_EQ(ui.Mode, "direct");
  EXPECT_EQ(ui.ModeLabel, "direct connection");
  EXPECT_GE(world_->agent()->holeSuccesses(), 1);
  for (int i = 0; i < 50 && world_->https().received(testbed::kStatPath).empty(); i++)
    std::this_thread::sleep_for(milliseconds(100));
  auto reports = world_->https().received(testbed::kStatPath);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("\"mode\":\"direct\""), std::string::npos) << reports[0].body;

  ASSERT_TRUE(a->MapDrive("documents", ""));
  const std::string mp = a->State().Drives[0].MountPoint;
  {
    std::ofstream f(mp + "/direct.txt");
    f << "peer to peer";
  }
  // The engine sends a written file after close, in the background.
  std::string back;
  EXPECT_TRUE(waitFor(
      [&] {
        back.clear();
        std::getline(std::ifstream(world_->smbd().sharePath("documents") + "/direct.txt"), back);
        return back == "peer to peer";
      },
      core::seconds(10)))
      << back;
  EXPECT_EQ(world_->relay().visitorsJoined(), joinedBefore);  // nothing went through the relay
  a->shutdown();
}

// Exit while the restore is mounting: the restore is one of the App's tasks, so once they
// are all done (as at the program's end) no drive is mounted and none comes later.
TEST_F(AppWorld, ExitDuringTheRestoreLeavesNoMount) {
  // A session file as a run with three drives leaves it.
  std::vector<std::string> points;
  state::Session saved;
  saved.NasID = "smith-family";
  saved.Domain = world_->options().domain;
  saved.User = "demo";
  auto sealed = creds::Seal("brackenlow");
  ASSERT_TRUE(sealed) << sealed.error().text();
  saved.Password = *sealed;
  for (std::string share : {"photos", "music", "documents"}) {
    points.push_back((home_ / "Brackenlow" / (share + " on smith-family")).string());
    saved.Mounts.push_back(state::Mount{share, points.back()});
  }
  ASSERT_TRUE(state::Save(saved));
  FakeDesktop desk;  // outlives the App
  auto b = makeApp();
  b->setDesktop(&desk);
  b->startRestore();
  ASSERT_TRUE(waitFor([&] { return mountedAt(points[0]); }, core::seconds(45))) << "the restore mounted nothing";
  b->exitFromTray();
  b->joinBackground();
  EXPECT_EQ(desk.quits.load(), 1);
  for (const auto& p : points) EXPECT_FALSE(mountedAt(p)) << p;
  b.reset();
  for (const auto& p : points) EXPECT_FALSE(mountedAt(p)) << p;
  state::Clear();
}

}  // namespace
}  // namespace apptest

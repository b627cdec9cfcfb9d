// The application core against a whole testbed world: the maker's services and the NAS
// endpoint over HTTPS, the relay route to a real smbd, real FUSE mounts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/app.h"
#include "app/real_world.h"
#include "testbed/world/world.h"

namespace {

namespace fs = std::filesystem;
using core::milliseconds;

bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Two neighbouring free ports for the tunnel's local entry points.
int freePortPair() {
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 200; i++) {
    int p = 20000 + static_cast<int>(rng() % 20000);
    if (portFree(p) && portFree(p + 1)) return p;
  }
  return 0;
}

class AppWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "needs root and /dev/fuse";
    home_ = fs::temp_directory_path() / ("bl-app-e2e-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    auto w = testbed::World::start();
    ASSERT_TRUE(w) << w.error().text();
    world_ = std::move(*w);
    world_->applyEnv();
  }
  static void TearDownTestSuite() {
    world_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  std::unique_ptr<app::App> makeApp() {
    app::RealWorldOptions ro;
    ro.tunnelTimings.directWindow = milliseconds(300);
    ro.tunnelTimings.pause = milliseconds(200);
    app::AppOptions ao;
    ao.localPort = freePortPair();
    ao.watchPause = milliseconds(200);
    return std::make_unique<app::App>(app::makeRealWorld(ro), "1.3.2", "linux", ao);
  }

  static inline fs::path home_;
  static inline std::unique_ptr<testbed::World> world_;
};

TEST_F(AppWorld, LookupSignInMapRememberRestoreAndSignOut) {
  auto a = makeApp();
  // Lookup: the service names the domain, the probe finds the NAS.
  auto bad = a->CheckID("Not An ID!");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "the address may only contain lowercase letters, digits and hyphens");
  ASSERT_TRUE(a->CheckID("https://smith-family.demo.localhost/")) << "lookup";
  EXPECT_TRUE(a->State().Online);
  EXPECT_EQ(a->State().NasID, "smith-family");

  // A wrong password is refused by the NAS before any tunnel starts.
  auto wrong = a->SignIn("demo", "nope", true);
  ASSERT_FALSE(wrong);

  // Sign-in through the relay route lists the shares and reports the route.
  world_->https().clearReceived();
  auto shares = a->SignIn("demo", "brackenlow", true);
  ASSERT_TRUE(shares) << shares.error().text();
  EXPECT_NE(std::find(shares->begin(), shares->end(), "photos"), shares->end());
  app::UI ui = a->State();
  EXPECT_TRUE(ui.SignedIn);
  EXPECT_EQ(ui.Mode, "relay");
  EXPECT_EQ(ui.ModeLabel, "via relay server");
  for (int i = 0; i < 50 && world_->https().received(testbed::kStatPath).empty(); i++)
    std::this_thread::sleep_for(milliseconds(100));
  auto reports = world_->https().received(testbed::kStatPath);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("\"mode\":\"relay\""), std::string::npos) << reports[0].body;
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer demo-client-token");

  // Map a share: it is mounted under ~/Brackenlow, readable and writable through the tunnel.
  ASSERT_TRUE(a->MapDrive("photos", "")) << "map";
  ui = a->State();
  ASSERT_EQ(ui.Drives.size(), 1u);
  const std::string mp = ui.Drives[0].MountPoint;
  EXPECT_EQ(mp, (home_ / "Brackenlow" / "photos on smith-family").string());
  EXPECT_EQ(ui.Drives[0].State, "ok");
  {
    std::ofstream f(mp + "/hello.txt");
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
  EXPECT_TRUE(a->readable(mp));

  // Mapping the forbidden share fails and changes nothing.
  auto denied = a->AddDrive("admin", "");
  ASSERT_FALSE(denied);
  EXPECT_EQ(a->State().Drives.size(), 1u);

  // The session file remembers the drive with a sealed password.
  ASSERT_TRUE(a->State().Configured);
  a->checkDrives(core::Context::background());
  EXPECT_EQ(a->State().Drives[0].State, "ok");

  // Exit path: everything is unmounted before the shell would quit.
  a->shutdown();
  EXPECT_FALSE(a->readable(mp));
  a.reset();

  // The next start restores the session and maps the drive again.
  auto b = makeApp();
  b->restoreSession();
  ui = b->State();
  ASSERT_TRUE(ui.SignedIn);
  ASSERT_EQ(ui.Drives.size(), 1u);
  EXPECT_EQ(ui.Drives[0].State, "ok");
  EXPECT_TRUE(b->readable(mp));

  // Sign-out unmounts, forgets the session and keeps the wanted drive as reconnecting.
  b->SignOut();
  ui = b->State();
  EXPECT_FALSE(ui.SignedIn);
  EXPECT_FALSE(ui.Configured);
  ASSERT_EQ(ui.Drives.size(), 1u);
  EXPECT_EQ(ui.Drives[0].State, "reconnecting");
}

TEST_F(AppWorld, OfflineNasIsShownWithoutReconnect) {
  auto a = makeApp();
  ASSERT_TRUE(a->CheckID("smith-family"));
  ASSERT_TRUE(a->SignIn("demo", "brackenlow", false));
  ASSERT_TRUE(a->AddDrive("music", ""));
  const std::string mp = a->State().Drives[0].MountPoint;
  // The NAS web endpoint stops answering and the agent leaves the relay.
  world_->nasOnline(false);
  world_->stopAgent();
  world_->smbd().freeze();
  // The mount's folder cache may answer for up to half a minute before the drive fails.
  app::UI ui;
  for (int i = 0; i < 45; i++) {
    a->checkDrives(core::Context::background());
    ui = a->State();
    if (!ui.Online) break;
    std::this_thread::sleep_for(core::seconds(1));
  }
  EXPECT_FALSE(ui.Online);
  EXPECT_EQ(ui.Drives[0].State, "reconnecting");
  EXPECT_EQ(ui.Drives[0].Detail, "NAS is offline");
  EXPECT_EQ(ui.Mode, "relay");  // no reconnect: the same tunnel
  world_->smbd().thaw();
  ASSERT_TRUE(world_->startAgent());
  world_->nasOnline(true);
  a->shutdown();
}

}  // namespace

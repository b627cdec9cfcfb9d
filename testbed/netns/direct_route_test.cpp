// The direct route end to end through two NAT routers (nftables masquerade) in network
// namespaces that the test makes and removes: the tunnel client in <p>a behind router A,
// the NAS (tunnel agent and Samba's smbd) in <p>b behind router B, the relay server and the
// STUN server on the "internet" segment <p>pub. Each party runs on threads that entered its
// namespace (threads and child processes inherit it from the thread that made them), so
// every socket lives in the namespace of its party.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "internal/tunnel/tunnel.h"
#include "testbed/run_process.h"
#include "testbed/netns/nat_world.h"
#include "testbed/smb/smbd.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kUser = "blnetnssmb";
constexpr const char* kPassword = "netns pass";
using testbed::netns::inNetns;
using testbed::netns::sh;

using testbed::Ran;

Ran run(const std::vector<std::string>& argv, core::Duration limit) { return testbed::runProcess(argv, limit); }

std::vector<std::string> smbclient(const std::string& addr, const std::string& cmd) {
  auto port = std::to_string(core::splitHostPort(addr)->second);
  return {"smbclient", "//127.0.0.1/files", "-p", port, "-m", "SMB3", "--option=client min protocol=SMB2",
          "-U", std::string(kUser) + "%" + kPassword, "-c", cmd};
}

// The sign-in probe: logs in and lists the share's folder through addr (run on a thread in
// the client's namespace). The share listing over RPC is not used: samba-dcerpcd gives an
// empty list inside a fresh namespace.
core::Status checkLogin(const std::string& addr) {
  auto r = run(smbclient(addr, "ls"), 20s);
  if (r.exit != 0) return core::fail("smbclient " + addr + ": exit " + std::to_string(r.exit) + ": " + r.out);
  return core::ok();
}

std::string writeRandomFile(const fs::path& p, size_t size, uint32_t seed) {
  std::mt19937_64 g(seed);
  std::ofstream f(p, std::ios::binary);
  std::vector<uint64_t> block(1 << 16);
  for (size_t done = 0; done < size; done += block.size() * 8) {
    for (auto& x : block) x = g();
    f.write(reinterpret_cast<const char*>(block.data()),
            static_cast<std::streamsize>(std::min(block.size() * 8, size - done)));
  }
  return p.string();
}

bool sameFile(const fs::path& a, const fs::path& b) {
  if (!fs::exists(a) || !fs::exists(b) || fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  return std::equal(std::istreambuf_iterator<char>(fa), {}, std::istreambuf_iterator<char>(fb));
}

class NatRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    auto topo = testbed::netns::NatTopology::up("bd" + std::to_string(getpid() % 100000),
                                                testbed::netns::topologyScript());
    if (!topo) GTEST_SKIP() << topo.error().text();
    topo_ = std::move(*topo);
    char tmpl[] = "/tmp/netns-route-XXXXXX";
    tmp_ = mkdtemp(tmpl);
    setenv("TMPDIR", tmp_.c_str(), 1);  // the tunnel's log goes here

    auto stun = testbed::netns::startStun(*topo_);
    ASSERT_TRUE(stun) << stun.error().text();
    stun_ = std::move(*stun);
    auto relay = testbed::netns::startRelay(*topo_);
    ASSERT_TRUE(relay) << relay.error().text();
    relay_ = std::move(*relay);
    setenv("BRACKENLOW_CA_FILE", relay_->caFile().c_str(), 1);
    setenv("BRACKENLOW_STUN_SERVER", stun_->addr().c_str(), 1);

    auto smbd = inNetns(topo_->nas(), [] {
      return testbed::Smbd::start({.accounts = {{kUser, kPassword}}, .shares = {{"files"}}});
    });
    ASSERT_TRUE(smbd) << smbd.error().text();
    smbd_ = std::move(*smbd);
    auto agent = testbed::netns::startAgent(*topo_, *relay_, *stun_, smbd_->addr());
    ASSERT_TRUE(agent) << agent.error().text();
    agent_ = std::move(*agent);
    ASSERT_TRUE(agent_->waitOnline(15s)) << agent_->lastError();
  }

  static void TearDownTestSuite() {
    agent_.reset();
    smbd_.reset();
    relay_.reset();
    stun_.reset();
    unsetenv("BRACKENLOW_CA_FILE");
    unsetenv("BRACKENLOW_STUN_SERVER");
    unsetenv("TMPDIR");
    topo_.reset();
    if (!tmp_.empty()) {
      if (::testing::UnitTest::GetInstance()->failed_test_count() == 0)
        fs::remove_all(tmp_);
      else
        std::cerr << "kept " << tmp_ << "\n";
    }
  }

  void SetUp() override {
    if (!topo_) GTEST_SKIP() << "no namespace topology";
    if (!agent_) GTEST_FAIL() << "the namespace world did not start";
  }

  static tunnel::Config config() {
    return testbed::netns::clientConfig(*relay_, 21460);
  }

  // Start and Choose on a thread in the client's namespace; the time Choose took.
  static core::Result<core::Duration> startAndChoose(tunnel::Tunnel& t) {
    return inNetns(topo_->client(), [&]() -> core::Result<core::Duration> {
      auto begin = core::Clock::now();
      if (auto st = t.Start(core::Context::background()); !st) return core::fail(st.error());
      if (auto st = t.Choose(core::Context::background(), checkLogin); !st) return core::fail(st.error());
      return core::Clock::now() - begin;
    });
  }

  static inline std::unique_ptr<testbed::netns::NatTopology> topo_;
  static inline fs::path tmp_;
  static inline std::unique_ptr<testbed::stun::StunServer> stun_;
  static inline std::unique_ptr<testbed::relay::RelayServer> relay_;
  static inline std::unique_ptr<testbed::Smbd> smbd_;
  static inline std::unique_ptr<testbed::agent::Agent> agent_;
};

TEST_F(NatRoute, DirectIsChosenAndCarriesSixtyFourMebibytesByteForByte) {
  tunnel::Tunnel t(config());
  auto took = startAndChoose(t);
  ASSERT_TRUE(took) << took.error().text();
  std::cout << "direct chosen after " << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()
            << " ms\n";
  EXPECT_EQ(t.Mode(), tunnel::ModeDirect);
  EXPECT_EQ(t.LocalAddr(), "127.0.0.1:21460");
  // Well inside the direct window: the first attempt got through.
  EXPECT_LT(*took, 15s);

  // Both sides' routers really translated: the relay saw the agent come from router B.
  auto reports = relay_->natHoleReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().success);

  auto src = writeRandomFile(tmp_ / "big.bin", 64 << 20, 7);
  auto put = inNetns(topo_->client(), [&] { return run(smbclient(t.LocalAddr(), "put " + src + " big.bin"), 120s); });
  ASSERT_EQ(put.exit, 0) << put.out;
  EXPECT_TRUE(sameFile(src, fs::path(smbd_->sharePath("files")) / "big.bin"));
  auto back = (tmp_ / "back.bin").string();
  auto get = inNetns(topo_->client(), [&] { return run(smbclient(t.LocalAddr(), "get big.bin " + back), 120s); });
  ASSERT_EQ(get.exit, 0) << get.out;
  EXPECT_TRUE(sameFile(src, back));
  EXPECT_EQ(relay_->visitorsJoined(), 0u);  // nothing went through the relay
  t.Stop();
}

TEST_F(NatRoute, HostileNasRouterLeavesTheRelayRoute) {
  // Router B now picks a random public port for every flow: the port STUN saw is not the one
  // the agent punches from, and the client's probes find no mapping.
  ASSERT_EQ(sh("ip netns exec " + topo_->routerB() + " nft flush chain ip nat postrouting"), 0);
  ASSERT_EQ(sh("ip netns exec " + topo_->routerB() + " nft add rule ip nat postrouting oifname wan0 masquerade random"), 0);
  const int successesBefore = agent_->holeSuccesses();
  tunnel::Tunnel t(config(), tunnel::Timings{.directWindow = 8s, .pause = 1s, .relayTries = 8});
  auto took = startAndChoose(t);
  ASSERT_TRUE(took) << took.error().text();
  EXPECT_EQ(t.Mode(), tunnel::ModeRelay);
  EXPECT_EQ(t.LocalAddr(), "127.0.0.1:21461");
  EXPECT_GE(*took, 8s);
  EXPECT_EQ(agent_->holeSuccesses(), successesBefore);
  EXPECT_GE(relay_->visitorsJoined(), 1u);
  t.Stop();
}

}  // namespace

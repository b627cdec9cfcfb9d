// The relay route end to end on loopback: Samba's smbd, the testbed relay server and NAS
// agent, and the tunnel controller with a probe that really speaks SMB (smbclient).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "internal/tunnel/log.h"
#include "internal/tunnel/tunnel.h"
#include "testbed/run_process.h"
#include "testbed/agent/agent.h"
#include "testbed/relay/relay.h"
#include "testbed/smb/smbd.h"
#include "testbed/stun/stun_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kUser = "blsmbtest";
constexpr const char* kPassword = "s3cret pass";

using testbed::Ran;

Ran run(const std::vector<std::string>& argv, core::Duration limit = 60s) { return testbed::runProcess(argv, limit); }

std::vector<std::string> smbclient(const std::string& addr, const std::string& service, const std::string& cmd) {
  auto hp = core::splitHostPort(addr).value();
  std::vector<std::string> v = {"smbclient", service, "-p", std::to_string(hp.second), "-m", "SMB3",
                                "--option=client min protocol=SMB2", "-U", std::string(kUser) + "%" + kPassword};
  if (!cmd.empty()) {
    v.push_back("-c");
    v.push_back(cmd);
  }
  return v;
}

// The sign-in probe: lists the shares through addr.
core::Status listShares(const std::string& addr) {
  auto r = run({"smbclient", "-L", "//127.0.0.1", "-p", std::to_string(core::splitHostPort(addr)->second), "-m",
                "SMB3", "--option=client min protocol=SMB2", "-g", "-U", std::string(kUser) + "%" + kPassword},
               20s);
  if (r.exit != 0 || r.out.find("Disk|files|") == std::string::npos)
    return core::fail("smbclient -L " + addr + ": exit " + std::to_string(r.exit) + ": " + r.out);
  return core::ok();
}

// Two consecutive free loopback ports; returns the first.
int freePortPair() {
  for (int i = 0; i < 50; i++) {
    auto a = core::listenTCP("127.0.0.1:0").value();
    auto b = core::listenTCP("127.0.0.1:" + std::to_string(a->port() + 1));
    if (b) return a->port();
  }
  return 0;
}

bool waitPort(const std::string& addr, bool open, core::Duration limit) {
  auto end = core::Clock::now() + limit;
  while (core::Clock::now() < end) {
    bool isOpen = core::dialTCP(core::Context::background(), addr, {.timeout = 1s}).has_value();
    if (isOpen == open) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string writeRandomFile(const fs::path& p, size_t size, uint32_t seed) {
  std::mt19937_64 g(seed);
  std::ofstream f(p, std::ios::binary);
  std::vector<uint64_t> block(1 << 16);
  for (size_t done = 0; done < size; done += block.size() * 8) {
    for (auto& x : block) x = g();
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(block.size() * 8, size - done)));
  }
  return p.string();
}

bool sameFile(const fs::path& a, const fs::path& b) {
  if (!fs::exists(a) || !fs::exists(b) || fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  return std::equal(std::istreambuf_iterator<char>(fa), {}, std::istreambuf_iterator<char>(fb));
}

struct Route : ::testing::Test {
  std::unique_ptr<testbed::stun::StunServer> stun;
  std::unique_ptr<testbed::Smbd> smbd;
  std::unique_ptr<testbed::relay::RelayServer> relay;
  std::unique_ptr<testbed::agent::Agent> agent;
  fs::path tmp;

  void SetUp() override {
    auto s = testbed::Smbd::start({.accounts = {{kUser, kPassword}, {"blsmbother", "other pass"}},
                                   .shares = {{"files"}, {"private", false, {"blsmbother"}}}});
    ASSERT_TRUE(s) << s.error().text();
    smbd = std::move(*s);
    char tmpl[] = "/tmp/route-test-XXXXXX";
    tmp = mkdtemp(tmpl);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("XDG_CONFIG_HOME", tmp.c_str(), 1);  // the tunnel's log goes under it
    // The direct visitor's discovery asks this server, never an outside one.
    stun = testbed::stun::StunServer::start({}).value();
    setenv("BRACKENLOW_STUN_SERVER", stun->addr().c_str(), 1);
    startRelay("127.0.0.1:0");
    startAgent(false);
    auto direct = listShares(smbd->addr());
    ASSERT_TRUE(direct) << direct.error().text();
  }
  // With direct, the agent answers hole punching and serves the direct route.
  void startAgent(bool direct) {
    agent.reset();
    testbed::agent::AgentOptions o{.serverPort = relay->port(),
                                   .token = "relay-token",
                                   .nasID = "abc",
                                   .secretKey = "nas-secret",
                                   .smbAddr = smbd->addr(),
                                   .caFile = relay->caFile(),
                                   .retry = 100ms};
    if (direct) o.stunServers = {stun->addr()};
    agent = testbed::agent::Agent::start(o).value();
    ASSERT_TRUE(agent->waitOnline(15s)) << agent->lastError();
  }
  void startRelay(const std::string& listen, std::shared_ptr<testbed::CertAuthority> ca = nullptr,
                  bool newRunIDEachLogin = false) {
    // Hole punching stays on loopback: no interface addresses are handed out.
    relay = testbed::relay::RelayServer::start({.listen = listen,
                                                .token = "relay-token",
                                                .ca = ca,
                                                .passAssistedAddrs = false,
                                                .newRunIDEachLogin = newRunIDEachLogin})
                .value();
    setenv("BRACKENLOW_CA_FILE", relay->caFile().c_str(), 1);
  }
  void TearDown() override {
    agent.reset();
    relay.reset();
    smbd.reset();
    stun.reset();
    unsetenv("BRACKENLOW_CA_FILE");
    unsetenv("BRACKENLOW_STUN_SERVER");
    unsetenv("TMPDIR");  // smbd of the next test must not inherit a removed folder
    unsetenv("XDG_CONFIG_HOME");
    if (!HasFailure()) fs::remove_all(tmp); else std::cerr << "kept " << tmp << "\n";
  }
  tunnel::Config config(int localPort, std::string token = "relay-token") {
    return {.NasID = "abc", .ServerAddr = "127.0.0.1", .ServerPort = relay->port(), .KvzToken = token,
            .ClientToken = "client-token", .SecretKey = "nas-secret", .LocalPort = localPort};
  }
};

const tunnel::Timings kShort{.directWindow = 1s, .pause = 300ms, .relayTries = 8};
// The login back-off's waits at a tenth of the product's (1 s doubling up to 20 s).
const tunnel::Timings kShortLogins{.directWindow = 1s,
                                   .pause = 300ms,
                                   .relayTries = 8,
                                   .loginSleep = [](const core::Context& ctx, core::Duration d) {
                                     return ctx.sleepFor(d / 10);
                                   }};

TEST_F(Route, ChoosesRelayAndCopiesSixtyFourMebibytesByteForByte) {
  int port = freePortPair();
  tunnel::Tunnel t(config(port), kShort);
  ASSERT_TRUE(t.Start(core::Context::background()));
  auto st = t.Choose(core::Context::background(), listShares);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(t.Mode(), tunnel::ModeRelay);
  EXPECT_EQ(t.LocalAddr(), "127.0.0.1:" + std::to_string(port + 1));

  auto src = writeRandomFile(tmp / "big.bin", 64 << 20, 1);
  auto put = run(smbclient(t.LocalAddr(), "//127.0.0.1/files", "put " + src + " big.bin"), 120s);
  ASSERT_EQ(put.exit, 0) << put.out;
  EXPECT_TRUE(sameFile(src, fs::path(smbd->sharePath("files")) / "big.bin"));
  auto get = run(smbclient(t.LocalAddr(), "//127.0.0.1/files", "get big.bin " + (tmp / "back.bin").string()), 120s);
  ASSERT_EQ(get.exit, 0) << get.out;
  EXPECT_TRUE(sameFile(src, tmp / "back.bin"));

  // The share the account may not open stays closed through the tunnel too.
  auto denied = run(smbclient(t.LocalAddr(), "//127.0.0.1/private", "ls"), 30s);
  EXPECT_NE(denied.exit, 0);
  EXPECT_NE(denied.out.find("ACCESS_DENIED"), std::string::npos) << denied.out;

  EXPECT_TRUE(t.Stop());
  EXPECT_TRUE(waitPort(t.LocalAddr(), false, 5s));
  EXPECT_EQ(t.Mode(), tunnel::ModeRelay);
}

TEST_F(Route, ChoosesDirectAndCopiesSixtyFourMebibytesByteForByte) {
  startAgent(true);
  int port = freePortPair();
  tunnel::Tunnel t(config(port), tunnel::Timings{.directWindow = 20s, .pause = 300ms, .relayTries = 3});
  auto started = core::Clock::now();
  ASSERT_TRUE(t.Start(core::Context::background()));
  auto st = t.Choose(core::Context::background(), listShares);
  ASSERT_TRUE(st) << st.error().text();
  std::cout << "direct chosen after " << std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now() - started).count()
            << " ms\n";
  EXPECT_EQ(t.Mode(), tunnel::ModeDirect);
  EXPECT_EQ(t.LocalAddr(), "127.0.0.1:" + std::to_string(port));
  EXPECT_GE(agent->holeSuccesses(), 1);

  auto src = writeRandomFile(tmp / "big.bin", 64 << 20, 3);
  auto put = run(smbclient(t.LocalAddr(), "//127.0.0.1/files", "put " + src + " big.bin"), 120s);
  ASSERT_EQ(put.exit, 0) << put.out;
  EXPECT_TRUE(sameFile(src, fs::path(smbd->sharePath("files")) / "big.bin"));
  auto get = run(smbclient(t.LocalAddr(), "//127.0.0.1/files", "get big.bin " + (tmp / "back.bin").string()), 120s);
  ASSERT_EQ(get.exit, 0) << get.out;
  EXPECT_TRUE(sameFile(src, tmp / "back.bin"));
  // Nothing of it went through the relay server.
  EXPECT_EQ(relay->visitorsJoined(), 0u);

  EXPECT_TRUE(t.Stop());
  EXPECT_TRUE(waitPort(t.LocalAddr(), false, 5s));
  EXPECT_EQ(t.Mode(), tunnel::ModeDirect);
}

TEST_F(Route, RelayRestartUnderARunningTunnel) {
  int port = freePortPair();
  tunnel::Tunnel t(config(port), kShortLogins);
  ASSERT_TRUE(t.Start(core::Context::background()));
  auto chosen = t.Choose(core::Context::background(), listShares);
  ASSERT_TRUE(chosen) << chosen.error().text();
  std::string firstRunID;
  for (auto& l : relay->logins())
    if (l.metas.contains("token")) firstRunID = l.runIDGiven;
  ASSERT_FALSE(firstRunID.empty());

  auto ca = relay->ca();
  uint16_t relayPort = relay->port();
  // With the program's settings no Ping is sent (a heartbeat sends its first one at once).
  EXPECT_EQ(relay->pings(firstRunID), 0u);
  relay.reset();
  // The tunnel keeps holding its local port through the outage (no other process can take
  // it meanwhile).
  EXPECT_TRUE(waitPort(t.LocalAddr(), true, 1s));
  // The restarted relay kept nothing: the re-login carries the old run id and gets a new one.
  startRelay("127.0.0.1:" + std::to_string(relayPort), ca, true);
  ASSERT_TRUE(agent->waitOnline(15s));
  std::string sent, given;
  for (int i = 0; i < 150 && given.empty(); i++) {
    for (auto& l : relay->logins())
      if (l.metas.contains("token") && l.error.empty()) sent = l.runIDSent, given = l.runIDGiven;
    if (given.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(sent, firstRunID);
  ASSERT_FALSE(given.empty());
  ASSERT_NE(given, firstRunID);

  auto src = writeRandomFile(tmp / "after.bin", 4 << 20, 2);
  Ran put;
  for (int i = 0; i < 10; i++) {  // the agent may republish a moment after the client is back
    put = run(smbclient(t.LocalAddr(), "//127.0.0.1/files", "put " + src + " after.bin"), 60s);
    if (put.exit == 0) break;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(put.exit, 0) << put.out;
  EXPECT_TRUE(sameFile(src, fs::path(smbd->sharePath("files")) / "after.bin"));
  EXPECT_EQ(t.Mode(), tunnel::ModeRelay);
  // The visitor connections after the restart name the new run id.
  auto visits = relay->visitorRequests();
  ASSERT_FALSE(visits.empty());
  for (auto& v : visits) EXPECT_EQ(v.runID, given);
  EXPECT_EQ(relay->pings(given), 0u);
}

// The direct route's failed attempt is followed by the product's 10-s pause; a tunnel torn
// down in the middle of it ends at once rather than waiting the pause out.
TEST_F(Route, TearDownInTheMiddleOfTheDirectRoutesPauseEndsAtOnce) {
  int port = freePortPair();
  auto t = std::make_unique<tunnel::Tunnel>(config(port), kShort);
  ASSERT_TRUE(t->Start(core::Context::background()));
  auto chosen = t->Choose(core::Context::background(), listShares);
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(t->Mode(), tunnel::ModeRelay);
  // The agent offers no direct route: the first attempt has failed and the pause runs.
  auto logText = [&] {
    std::ifstream log(tunnel::LogPath());  // in the state folder under XDG_CONFIG_HOME
    return std::string((std::istreambuf_iterator<char>(log)), {});
  };
  auto attemptFailed = [&] { return logText().find("smb-direct] nathole") != std::string::npos; };
  for (int i = 0; i < 100 && !attemptFailed(); i++) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(attemptFailed()) << logText();
  auto began = core::Clock::now();
  t.reset();
  // Far below the pause that was left.
  EXPECT_LT(core::Clock::now() - began, 5s);
  EXPECT_TRUE(waitPort("127.0.0.1:" + std::to_string(port), false, 5s));
}

TEST_F(Route, WrongTokenFailsTheRouteChoice) {
  int port = freePortPair();
  tunnel::Tunnel t(config(port, "wrong-token"), tunnel::Timings{.directWindow = 300ms, .pause = 100ms, .relayTries = 3});
  ASSERT_TRUE(t.Start(core::Context::background()));
  auto st = t.Choose(core::Context::background(), listShares);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("could not reach the NAS: ", 0), 0u);
  EXPECT_EQ(t.Mode(), tunnel::ModeFailed);
  auto logins = relay->logins();
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins.back().error, "authorization failed");
  // The tunnel log tells why.
  std::ifstream log(tmp / "Brackenlow" / "logs" / "brackenlow-tunnel.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("authorization failed"), std::string::npos);
}

}  // namespace

#include "internal/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

namespace tunnel {
namespace {

using namespace std::chrono_literals;

Config cfg(int localPort = 0) {
  return Config{.NasID = "abc", .ServerAddr = "127.0.0.1", .ServerPort = 1, .KvzToken = "kvz", .ClientToken = "ct",
                .SecretKey = "sk", .LocalPort = localPort};
}

const Timings kFast{.directWindow = 300ms, .pause = 30ms, .relayTries = 8};

struct ProbeLog {
  std::vector<std::pair<std::string, core::Duration>> calls;  // address, time since Choose began
  core::TimePoint start = core::Clock::now();
  std::function<bool(const std::string&, int)> answers;  // (address, call index) -> success
  Probe probe() {
    return [this](const std::string& addr) -> core::Status {
      calls.emplace_back(addr, core::Clock::now() - start);
      if (answers(addr, static_cast<int>(calls.size()) - 1)) return core::ok();
      return core::fail("dial tcp " + addr + ": connect: connection refused");
    };
  }
  int count(const std::string& addr) const {
    int n = 0;
    for (auto& c : calls) n += c.first == addr;
    return n;
  }
};

TEST(Choose, FirstDirectAnswerWinsWithoutWaiting) {
  Tunnel t(cfg(), kFast);
  ASSERT_TRUE(t.Listen());
  ProbeLog log{.answers = [](const std::string&, int) { return true; }};
  ASSERT_TRUE(t.Choose(core::Context::background(), log.probe()));
  EXPECT_EQ(t.Mode(), ModeDirect);
  EXPECT_EQ(t.LocalAddr(), t.directAddr());
  EXPECT_EQ(log.calls.size(), 1u);
}

// The route choice against its own (injected) clock: each probe "takes" a step of it, so
// the number of direct probes and the moment of the first relay probe follow from the
// timings alone, however loaded the machine is.
TEST(Choose, RelayRightAfterTheDirectWindow) {
  struct Case {
    core::Duration probeTakes;
    int directProbes;  // probes at 0, step, 2 step, ... while before the 20 s window's end
  } cases[] = {{1500ms, 14}, {2s, 10}, {7s, 3}, {25s, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.probeTakes).count()) + " ms a probe");
    core::TimePoint fake{};
    Tunnel t(cfg(), Timings{.directWindow = 20s, .pause = 1ms, .relayTries = 8, .now = [&] { return fake; }});
    ASSERT_TRUE(t.Listen());
    const std::string direct = t.directAddr(), relay = t.relayAddr();
    std::vector<std::pair<std::string, core::Duration>> calls;  // address, injected time of the call
    auto st = t.Choose(core::Context::background(), [&](const std::string& a) -> core::Status {
      calls.emplace_back(a, fake - core::TimePoint{});
      fake += c.probeTakes;
      if (a == relay) return core::ok();
      return core::fail("refused");
    });
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(t.Mode(), ModeRelay);
    EXPECT_EQ(t.LocalAddr(), relay);
    ASSERT_EQ(calls.size(), static_cast<size_t>(c.directProbes) + 1);
    for (int i = 0; i < c.directProbes; i++) {
      EXPECT_EQ(calls[i].first, direct) << i;
      EXPECT_LT(calls[i].second, 20s) << "a direct probe after the window, #" << i;
    }
    // The relay is tried as soon as the window is over: no extra direct probe, no wait.
    EXPECT_EQ(calls.back().first, relay);
    EXPECT_GE(calls.back().second, 20s);
    EXPECT_LT(calls.back().second, 20s + c.probeTakes);
  }
}

TEST(Choose, EightFailedRelayProbesGiveFailedWithTheLastError) {
  Tunnel t(cfg(), kFast);
  ASSERT_TRUE(t.Listen());
  ProbeLog log{.answers = [](const std::string&, int) { return false; }};
  auto st = t.Choose(core::Context::background(), log.probe());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "could not reach the NAS: dial tcp " + t.relayAddr() + ": connect: connection refused");
  EXPECT_EQ(t.Mode(), ModeFailed);
  EXPECT_EQ(t.LocalAddr(), "");
  EXPECT_EQ(log.count(t.relayAddr()), 8);
  EXPECT_GE(log.count(t.directAddr()), 1);
  EXPECT_TRUE(t.Stop());
  EXPECT_TRUE(t.Stop());
  EXPECT_EQ(t.Mode(), ModeFailed);
}

TEST(Choose, ACancelledWaitReturnsAtOnceAndKeepsConnecting) {
  // A pause far longer than the test's limit: Choose returns only if the cancel ends it.
  Tunnel t(cfg(), Timings{.directWindow = 20s, .pause = 10min, .relayTries = 8});
  ASSERT_TRUE(t.Listen());
  auto ctx = core::Context::background().child();
  ProbeLog log{.answers = [&](const std::string&, int) {
    ctx.cancel();
    return false;
  }};
  auto start = core::Clock::now();
  auto st = t.Choose(ctx, log.probe());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context canceled");
  EXPECT_LT(core::Clock::now() - start, 60s);
  EXPECT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(t.Mode(), ModeConnecting);
  EXPECT_EQ(t.LocalAddr(), "");
}

// The names, keys and ports the relay and the NAS's agent match on. (The visitors' other
// settings are the visitor module's defaults; the end-to-end tests use them against the
// testbed's relay and agent.)
TEST(Tunnel, OptionsNameTheNasServicesAndPorts) {
  Tunnel t(cfg(20000));
  auto o = t.options();
  EXPECT_EQ(o.Common.user, "abc");
  EXPECT_EQ(o.Common.serverAddr, "127.0.0.1");
  EXPECT_EQ(o.Common.auth.method, "token");
  EXPECT_EQ(o.Common.auth.token, "kvz");
  EXPECT_EQ(o.Common.metadatas, (std::map<std::string, std::string>{{"token", "ct"}}));
  EXPECT_EQ(o.Common.transport.protocol, "wss");
  ASSERT_EQ(o.VisitorCfgs.size(), 2u);
  auto d = o.VisitorCfgs[0];
  EXPECT_EQ(d.type, "xtcp");
  EXPECT_EQ(d.bindPort, 0) << "the controller holds the port";
  EXPECT_EQ(d.bindAddr, "127.0.0.1");
  EXPECT_EQ(d.secretKey, "sk");
  EXPECT_TRUE(d.keepTunnelOpen);
  tunnelclient::visitor::CompleteVisitor(d, o.Common.user);
  EXPECT_EQ(d.name, "abc.smb-direct");
  EXPECT_EQ(d.serverName, "abc.smb-p2p");
  EXPECT_EQ(d.protocol, "quic");

  auto v = o.VisitorCfgs[1];
  EXPECT_EQ(v.type, "stcp");
  EXPECT_EQ(v.bindPort, 0);
  EXPECT_EQ(v.bindAddr, "127.0.0.1");
  EXPECT_EQ(v.secretKey, "sk");
  tunnelclient::visitor::CompleteVisitor(v, o.Common.user);
  EXPECT_EQ(v.name, "abc.smb-via-relay");
  EXPECT_EQ(v.serverName, "abc.smb-relay");
}

TEST(Tunnel, StopRightAfterStartEndsTheClient) {
  char tmpl[] = "/tmp/tunnel-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  // A relay address where nothing listens: the first login is still being tried.
  auto l = core::listenTCP("127.0.0.1:0").value();
  Config c = cfg();
  c.ServerPort = l->port();
  {
    Tunnel t(c);
    ASSERT_TRUE(t.Start(core::Context::background()));
    EXPECT_TRUE(t.Stop());
    EXPECT_TRUE(t.Stop());
    EXPECT_EQ(t.Mode(), ModeConnecting);
  }  // the destructor joins the client's task: this returns only if it ended
  EXPECT_TRUE(std::filesystem::exists(dir + "/Brackenlow/logs/brackenlow-tunnel.log"));
  std::filesystem::remove_all(dir);
}

TEST(Tunnel, StartFailsWhenTheClientCannotBeCreated) {
  Config c = cfg();
  c.ServerPort = 70000;
  Tunnel t(c);
  auto st = t.Start(core::Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("setting up the tunnel: ", 0), 0u);
  EXPECT_TRUE(t.Stop());
}

// A port squatted by another process (a rogue SMB server on the ports the program used to
// take) and a second tunnel of another sign-in: each tunnel probes only the two ports it
// holds itself, and nothing reaches the rogue server.
TEST(Tunnel, ProbesOnlyPortsItHolds) {
  std::vector<core::ListenerPtr> rogue;
  for (const char* addr : {"127.0.0.1:14460", "127.0.0.1:14461"}) {
    if (auto l = core::listenTCP(addr)) rogue.push_back(*l);
  }
  auto ownRogue = core::listenTCP("127.0.0.1:0").value();  // one that is surely there
  rogue.push_back(ownRogue);
  std::vector<std::string> rogueAddrs;
  for (auto& l : rogue) rogueAddrs.push_back(l->addr());

  Tunnel a(cfg(), kFast), b(cfg(), kFast);
  ASSERT_TRUE(a.Listen());
  ASSERT_TRUE(b.Listen());
  std::set<std::string> held{a.directAddr(), a.relayAddr(), b.directAddr(), b.relayAddr()};
  EXPECT_EQ(held.size(), 4u) << "each tunnel has ports of its own";
  for (auto& addr : rogueAddrs) EXPECT_EQ(held.count(addr), 0u) << addr;

  for (Tunnel* t : {&a, &b}) {
    ProbeLog log{.answers = [&](const std::string& addr, int) {
      // A probe connects as the SMB client does: to a rogue server it would hand the
      // account's answer.
      auto c = core::dialTCP(core::Context::background(), addr);
      if (c) (*c)->close();
      return addr == t->relayAddr();
    }};
    ASSERT_TRUE(t->Choose(core::Context::background(), log.probe()));
    for (auto& [addr, _] : log.calls) {
      EXPECT_TRUE(addr == t->directAddr() || addr == t->relayAddr()) << addr << " is not this tunnel's";
    }
  }
  // Nothing connected to a rogue server.
  for (auto& l : rogue) {
    auto ctx = core::Context::background().child();
    std::thread cancel([&] {
      std::this_thread::sleep_for(200ms);
      ctx.cancel();
    });
    auto c = l->accept(ctx);
    cancel.join();
    EXPECT_FALSE(c) << "a probe reached " << l->addr();
  }
}

TEST(Tunnel, StartFailsWhenALocalPortCannotBeHad) {
  auto taken = core::listenTCP("127.0.0.1:0").value();
  for (int first : {static_cast<int>(taken->port()), static_cast<int>(taken->port()) - 1}) {
    Tunnel t(cfg(first), kFast);
    auto st = t.Start(core::Context::background());
    ASSERT_FALSE(st) << first;
    EXPECT_EQ(st.error().text().rfind("cannot open a local port for the tunnel: ", 0), 0u) << st.error().text();
    int probes = 0;
    EXPECT_FALSE(t.Choose(core::Context::background(), [&](const std::string&) {
      probes++;
      return core::ok();
    }));
    EXPECT_EQ(probes, 0) << "a port the tunnel does not hold is never probed";
  }
}

}  // namespace
}  // namespace tunnel

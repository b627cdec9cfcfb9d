// The control session and the relay visitor against the testbed's relay server and NAS
// agent, with the multiplexer right on TCP (the transport has tests of its own).
#include "tunnelclient/client/service.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <thread>

#include "testbed/agent/agent.h"
#include "testbed/relay/echo.h"
#include "testbed/relay/plain.h"
#include "testbed/relay/relay.h"

namespace tunnelclient::client {
namespace {

using namespace std::chrono_literals;
using testbed::relay::EchoServer;
using testbed::relay::RelayServer;

uint16_t freePort() {
  auto l = core::listenTCP("127.0.0.1:0").value();
  return l->port();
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

core::Bytes randomBytes(size_t n) {
  core::Bytes b(n);
  std::mt19937 g(42);
  for (auto& x : b) x = static_cast<uint8_t>(g());
  return b;
}

// Writes data through addr and reads it back from the echo server behind the tunnel.
::testing::AssertionResult echoes(const std::string& addr, size_t n) {
  auto c = core::dialTCP(core::Context::background(), addr);
  if (!c) return ::testing::AssertionFailure() << c.error().text();
  auto data = randomBytes(n);
  std::jthread w([&] { (void)(*c)->write(data); });
  core::Bytes got(n);
  (*c)->setReadDeadline(core::Clock::now() + 20s);
  if (auto st = core::readFull(**c, got); !st) return ::testing::AssertionFailure() << st.error().text();
  (*c)->close();
  if (got != data) return ::testing::AssertionFailure() << "bytes differ";
  return ::testing::AssertionSuccess();
}

struct World {
  EchoServer nas;
  std::unique_ptr<RelayServer> relay;
  std::unique_ptr<testbed::agent::Agent> agent;
  uint16_t port = 0;

  explicit World(testbed::relay::RelayOptions ro = {}) {
    ro.token = ro.token.empty() ? "relay-token" : ro.token;
    ro.plain = true;
    relay = RelayServer::start(ro).value();
    port = relay->port();
    agent = testbed::agent::Agent::start({.serverPort = port,
                                          .token = "relay-token",
                                          .nasID = "abc",
                                          .secretKey = "nas-secret",
                                          .smbAddr = nas.addr(),
                                          .retry = 100ms,
                                          .connectorCreator = creator()})
                .value();
    EXPECT_TRUE(agent->waitOnline(10s)) << agent->lastError();
  }
  ConnectorCreator creator() const {
    std::string addr = "127.0.0.1:" + std::to_string(port);
    return [addr](const core::Context&, const ClientCommonConfig&) { return testbed::relay::plainConnector(addr); };
  }
  ServiceOptions options(uint16_t localPort, std::string token = "relay-token", std::string secret = "nas-secret") {
    ServiceOptions o;
    o.Common.user = "abc";
    o.Common.serverAddr = "127.0.0.1";
    o.Common.serverPort = port;
    o.Common.auth.token = token;
    o.Common.metadatas = {{"token", "client-token"}};
    o.Common.transport.protocol = "wss";
    visitor::VisitorConfig v;
    v.name = "smb-via-relay";
    v.type = "stcp";
    v.serverName = "smb-relay";
    v.secretKey = secret;
    v.bindAddr = "127.0.0.1";
    v.bindPort = localPort;
    o.VisitorCfgs = {v};
    o.connectorCreator = creator();
    return o;
  }
  std::vector<testbed::relay::LoginRecord> clientLogins() const {
    std::vector<testbed::relay::LoginRecord> out;
    for (auto& l : relay->logins())
      if (l.metas.contains("token")) out.push_back(l);
    return out;
  }
};

struct Running {
  std::shared_ptr<Service> svc;
  std::optional<core::Status> result;
  std::jthread t;
  explicit Running(std::shared_ptr<Service> s) : svc(std::move(s)) {
    t = std::jthread([this] { result = svc->Run(core::Context::background()); });
  }
  ~Running() {
    svc->Close();
  }
};

TEST(Service, LogsInOpensTheRelayPortAndCarriesBytes) {
  World w;
  uint16_t lp = freePort();
  std::string local = "127.0.0.1:" + std::to_string(lp);
  Running r(Service::NewService(w.options(lp)).value());
  ASSERT_TRUE(waitPort(local, true, 10s));
  EXPECT_TRUE(echoes(local, 1 << 20));
  EXPECT_TRUE(echoes(local, 1));

  auto logins = w.clientLogins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].user, "abc");
  EXPECT_EQ(logins[0].runIDSent, "");
  EXPECT_EQ(logins[0].metas.at("token"), "client-token");
  auto visits = w.relay->visitorRequests();
  ASSERT_GE(visits.size(), 2u);
  EXPECT_EQ(visits[0].proxyName, "abc.smb-relay");
  EXPECT_EQ(visits[0].runID, r.svc->runID());
  EXPECT_EQ(visits[0].signKey, GetAuthKey("nas-secret", visits[0].timestamp));
  EXPECT_FALSE(visits[0].useEncryption);
  EXPECT_FALSE(visits[0].useCompression);

  r.svc->Close();
  r.t.join();
  ASSERT_TRUE(r.result.has_value());
  EXPECT_TRUE(r.result->has_value());
  EXPECT_TRUE(waitPort(local, false, 5s));
}

TEST(Service, WrongTokenEndsTheFirstLoginWithoutOpeningThePort) {
  World w;
  uint16_t lp = freePort();
  auto svc = Service::NewService(w.options(lp, "wrong-token")).value();
  auto st = svc->Run(core::Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "login to the server failed: authorization failed. With loginFailExit enabled, no additional retries "
            "will be attempted");
  EXPECT_FALSE(core::dialTCP(core::Context::background(), "127.0.0.1:" + std::to_string(lp)).has_value());
  EXPECT_EQ(w.clientLogins().size(), 1u);
}

TEST(Service, RelayRestartClosesThePortsThenLogsInAgainWithThePreviousRunID) {
  World w;
  uint16_t lp = freePort();
  std::string local = "127.0.0.1:" + std::to_string(lp);
  Running r(Service::NewService(w.options(lp)).value());
  ASSERT_TRUE(waitPort(local, true, 10s));
  ASSERT_TRUE(echoes(local, 100000));
  std::string firstRunID = r.svc->runID();
  ASSERT_FALSE(firstRunID.empty());

  w.relay.reset();  // the relay goes away: the control connection breaks
  EXPECT_TRUE(waitPort(local, false, 5s));
  w.relay = RelayServer::start({.listen = "127.0.0.1:" + std::to_string(w.port), .token = "relay-token", .plain = true})
                .value();
  ASSERT_TRUE(w.agent->waitOnline(10s));
  ASSERT_TRUE(waitPort(local, true, 10s));
  auto logins = w.clientLogins();
  ASSERT_GE(logins.size(), 1u);
  EXPECT_EQ(logins[0].runIDSent, firstRunID);
  EXPECT_EQ(logins[0].runIDGiven, firstRunID);
  // The service may have been asked for before the agent republished it; a fresh
  // connection must get through.
  bool ok = false;
  for (int i = 0; i < 20 && !ok; i++) {
    ok = echoes(local, 200000);
    if (!ok) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ok);
}

TEST(Service, DroppedPublisherLosesItsStreamsAndIsRefusedForAWhile) {
  World w;
  uint16_t lp = freePort();
  std::string local = "127.0.0.1:" + std::to_string(lp);
  Running r(Service::NewService(w.options(lp)).value());
  ASSERT_TRUE(waitPort(local, true, 10s));
  // A connection through the relay, held open across the drop.
  auto held = core::dialTCP(core::Context::background(), local);
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->write(core::asBytes(std::string("x"))));
  uint8_t b[1];
  (*held)->setReadDeadline(core::Clock::now() + 10s);
  ASSERT_TRUE((*held)->read(b));
  const std::string agentRun = w.agent->runID();

  EXPECT_FALSE(w.relay->dropPublisher("abc.nothing"));
  ASSERT_TRUE(w.relay->dropPublisher("abc.smb-relay", 1s));
  // The stream through the agent's connection ends; the client's own session stays.
  auto after = (*held)->read(b);
  ASSERT_FALSE(after);
  EXPECT_FALSE(core::is(after.error(), core::ErrTimeout)) << "the stream was not cut";
  EXPECT_EQ(w.clientLogins().size(), 1u);
  // The agent's logins are refused for a while, then it is back under its run id.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; i++) {
    for (const auto& l : w.relay->logins())
      refused |= l.runIDSent == agentRun && l.error == "login refused for now";
    if (!refused) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(refused);
  ASSERT_TRUE(w.agent->waitOnline(10s));
  EXPECT_EQ(w.agent->runID(), agentRun);
  bool ok = false;
  for (int i = 0; i < 20 && !ok; i++) {
    ok = echoes(local, 1000);
    if (!ok) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ok);
}

TEST(Service, RefusedOrSilentVisitorConnClosesTheLocalConnectionWithoutAByte) {
  World w;
  uint16_t lp = freePort();
  std::string local = "127.0.0.1:" + std::to_string(lp);
  auto o = w.options(lp, "relay-token", "wrong-secret");
  o.Timings.visitorConnReplyLimit = 1s;  // the product waits 10 s
  Running r(Service::NewService(o).value());
  ASSERT_TRUE(waitPort(local, true, 10s));

  auto readsNothing = [&](core::Duration limit) -> std::optional<core::Duration> {
    auto c = core::dialTCP(core::Context::background(), local).value();
    auto start = core::Clock::now();
    (void)c->write(core::asBytes("hello"));
    c->setReadDeadline(start + limit);
    uint8_t b[16];
    auto n = c->read(b);
    if (n || !n.error().is(core::ErrEOF)) return std::nullopt;
    return core::Clock::now() - start;
  };
  auto refused = readsNothing(15s);
  ASSERT_TRUE(refused.has_value());

  // A silent relay: the local connection is closed once the reply limit has passed.
  w.relay->setAnswerVisitors(false);
  auto silent = readsNothing(15s);
  ASSERT_TRUE(silent.has_value());
  EXPECT_GE(*silent, 950ms);
}

TEST(Service, CloseDuringTheFirstLoginEndsRun) {
  // A connector whose dial never completes until it is closed.
  struct Hanging : Connector {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    core::Status Open() override {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return closed; });
      return core::fail(core::ErrClosed);
    }
    core::Result<core::ConnPtr> Connect() override { return core::fail(core::ErrClosed); }
    void Close() override {
      std::lock_guard lk(mu);
      closed = true;
      cv.notify_all();
    }
  };
  ServiceOptions o;
  o.Common.user = "abc";
  o.Common.auth.token = "t";
  o.connectorCreator = [](const core::Context&, const ClientCommonConfig&) { return std::make_shared<Hanging>(); };
  auto svc = Service::NewService(o).value();
  std::optional<core::Status> res;
  std::jthread t([&] { res = svc->Run(core::Context::background()); });
  std::this_thread::sleep_for(100ms);
  svc->Close();
  t.join();
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(res->has_value());
  EXPECT_EQ(res->error().text().rfind("login to the server failed: ", 0), 0u);
}

TEST(Service, CompletionFillsDefaultsAndPrefixesVisitorNames) {
  ClientCommonConfig c;
  c.user = "abc";
  ASSERT_TRUE(Complete(c));
  EXPECT_EQ(c.serverPort, 7000);
  EXPECT_EQ(c.auth.method, "token");
  EXPECT_EQ(c.transport.poolCount, 1);
  EXPECT_EQ(c.transport.heartbeatInterval, -1);
  EXPECT_EQ(c.transport.heartbeatTimeout, -1);
  EXPECT_EQ(c.transport.dialServerTimeout, 10);
  EXPECT_TRUE(*c.loginFailExit);

  struct Case {
    std::string user, type, serverUser, wantName, wantServer;
  };
  for (const auto& k : {Case{"abc", "stcp", "", "abc.smb-via-relay", "abc.smb-relay"},
                        Case{"", "stcp", "", "smb-via-relay", "smb-relay"},
                        Case{"abc", "xtcp", "nas", "abc.smb-via-relay", "nas.smb-relay"}}) {
    visitor::VisitorConfig v{.name = "smb-via-relay", .type = k.type, .serverUser = k.serverUser, .serverName = "smb-relay"};
    visitor::CompleteVisitor(v, k.user);
    EXPECT_EQ(v.name, k.wantName);
    EXPECT_EQ(v.serverName, k.wantServer);
    EXPECT_EQ(v.bindAddr, "127.0.0.1");
    EXPECT_EQ(v.protocol, k.type == "xtcp" ? "quic" : "");
  }
  ClientCommonConfig bad;
  bad.auth.method = "oidc";
  EXPECT_FALSE(Complete(bad));
}

}  // namespace
}  // namespace tunnelclient::client

namespace tunnelclient::client {
namespace {

// Starts a program with stdout captured; the returned pid is killed by the caller.
struct Proc {
  pid_t pid = -1;
  FILE* out = nullptr;
  explicit Proc(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out = ::fdopen(fds[0], "r");
  }
  std::string line() {
    char buf[512];
    if (!out || !std::fgets(buf, sizeof buf, out)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  ~Proc() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
    if (out) std::fclose(out);
  }
};

TEST(Programs, RelayAndAgentRunAsProcessesAndCarryATunnel) {
  const char* bin = std::getenv("BRACKENLOW_BINARY_DIR");
  if (!bin) GTEST_SKIP() << "BRACKENLOW_BINARY_DIR is not set (run through ctest)";
  EchoServer nas;
  Proc relay({std::string(bin) + "/testbed/relay/testbed-relay", "--token", "proc-token"});
  std::string listening = relay.line(), ca = relay.line();
  ASSERT_EQ(listening.rfind("listening 127.0.0.1:", 0), 0u) << listening;
  ASSERT_EQ(ca.rfind("ca ", 0), 0u) << ca;
  std::string port = listening.substr(listening.rfind(':') + 1);
  Proc agent({std::string(bin) + "/testbed/agent/testbed-agent", "--port", port, "--token", "proc-token", "--id", "abc",
              "--secret", "nas-secret", "--smb", nas.addr(), "--ca-file", ca.substr(3)});
  ASSERT_EQ(agent.line().rfind("online ", 0), 0u);

  ServiceOptions o;
  o.Common.user = "abc";
  o.Common.serverAddr = "127.0.0.1";
  o.Common.serverPort = std::stoi(port);
  o.Common.auth.token = "proc-token";
  o.Common.transport.protocol = "wss";
  o.Common.transport.tls.trustedCaFile = ca.substr(3);
  uint16_t lp = freePort();
  o.VisitorCfgs = {{.name = "smb-via-relay", .type = "stcp", .secretKey = "nas-secret", .serverName = "smb-relay",
                    .bindAddr = "127.0.0.1", .bindPort = lp}};
  Running r(Service::NewService(o).value());
  std::string local = "127.0.0.1:" + std::to_string(lp);
  ASSERT_TRUE(waitPort(local, true, 10s));
  EXPECT_TRUE(echoes(local, 3 << 20));
}

}  // namespace
}  // namespace tunnelclient::client

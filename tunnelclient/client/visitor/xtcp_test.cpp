#include "tunnelclient/client/visitor/xtcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "tunnelclient/client/visitor/testutil.h"

namespace tunnelclient::visitor {
namespace {

using namespace std::chrono_literals;

int freeTcpPort() {
  auto l = core::listenTCP("127.0.0.1:0");
  int p = (*l)->port();
  (*l)->close();
  return p;
}

VisitorConfig cfg(int port, bool keepOpen = true) {
  VisitorConfig c;
  c.name = "abc.smb-direct";
  c.type = "xtcp";
  c.serverName = "abc.smb-p2p";
  c.secretKey = "s3cret";
  c.bindAddr = "127.0.0.1";
  c.bindPort = port;
  c.protocol = "quic";
  c.keepTunnelOpen = keepOpen;
  c.maxRetriesAnHour = 8;
  c.minRetryInterval = 90;
  return c;
}

TEST(TokenBucket, CapacityAndRefillWithInjectedClock) {
  core::TimePoint now{};
  TokenBucket b(8, 450s, [&] { return now; });
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(b.tryTake()) << i;
  EXPECT_FALSE(b.tryTake());
  now += 449s;
  EXPECT_FALSE(b.tryTake());
  now += 1s;
  EXPECT_TRUE(b.tryTake());
  EXPECT_FALSE(b.tryTake());
  now += 100h;  // never more than the capacity
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(b.tryTake()) << i;
  EXPECT_FALSE(b.tryTake());
  // take() waits for the injected clock to give a token, or for the context.
  auto ctx = core::Context::background().withTimeout(300ms);
  EXPECT_FALSE(b.take(ctx));
  std::jthread adv([&] {
    std::this_thread::sleep_for(100ms);
    now += 450s;
  });
  EXPECT_TRUE(b.take(core::Context::background().withTimeout(5s)));
}

TEST(XTCPVisitor, AttemptsStartAtOnceAndAreSpaced) {
  std::mutex mu;
  std::vector<core::TimePoint> starts;
  auto punch = [&](const core::Context&) -> core::Result<PunchedHole> {
    {
      std::lock_guard l(mu);
      starts.push_back(core::Clock::now());
    }
    std::this_thread::sleep_for(300ms);
    return core::fail("nathole precheck error: no reply");
  };
  XTCPTimings t;
  t.attemptSpacing = 1500ms;
  t.checkPeriod = 1h;
  auto v = std::make_shared<XTCPVisitor>(client::ClientCommonConfig{}, cfg(0), Helper{}, punch, nullptr, t);
  core::TimePoint ran = core::Clock::now();
  ASSERT_TRUE(v->Run().has_value());
  // The first attempt begins with the visitor, before any local connection.
  for (int i = 0; i < 100; ++i) {
    std::lock_guard l(mu);
    if (!starts.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard l(mu);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_LT(starts[0] - ran, 1s);
  }
  // Offers during the attempt and its spacing are dropped.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(v->offerStart());
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(v->offerStart());
  // Once the start task is idle again an offer is taken, no sooner than the spacing.
  bool taken = false;
  for (int i = 0; i < 300 && !taken; ++i) {
    taken = v->offerStart();
    if (!taken) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(taken);
  for (int i = 0; i < 100; ++i) {
    std::lock_guard l(mu);
    if (starts.size() == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard l(mu);
  ASSERT_EQ(starts.size(), 2u);
  // Measured inside the attempts, which a loaded machine may enter a little late.
  EXPECT_GE(starts[1] - starts[0], 1300ms);
}

// A hole "punched" on loopback: an agent-side socket with a QUIC echo server behind it.
struct FakeAgent {
  std::atomic<int> accepted{0};
  std::vector<std::jthread> threads;
  std::mutex mu;
  std::vector<QuicConnectionPtr> conns;

  core::Result<PunchedHole> punch() {
    auto [sfd, saddr] = testing::loopbackUdp();
    auto [cfd, caddr] = testing::loopbackUdp();
    threads.emplace_back([this, sfd = sfd] {
      auto s = AcceptQuic(core::Context::background().withTimeout(10s), sfd);
      if (!s) {
        close(sfd);
        return;
      }
      {
        std::lock_guard l(mu);
        conns.push_back(*s);
      }
      std::vector<std::jthread> streams;
      for (;;) {
        auto st = (*s)->AcceptStream(core::Context::background());
        if (!st) return;
        ++accepted;
        streams.emplace_back([c = *st] {
          uint8_t buf[4096];
          for (;;) {
            auto n = c->read(buf);
            if (!n || !c->write(core::ByteSpan(buf, *n))) break;
          }
          c->close();
        });
      }
    });
    return PunchedHole{cfd, saddr};
  }
  void closeAll() {
    std::lock_guard l(mu);
    for (auto& c : conns) c->Close(0);
  }
};

TEST(XTCPVisitor, LocalConnectionsRideTheTunnelAndABrokenTunnelIsReplaced) {
  FakeAgent agent;
  std::atomic<int> attempts{0};
  auto punch = [&](const core::Context&) -> core::Result<PunchedHole> {
    ++attempts;
    return agent.punch();
  };
  XTCPTimings t;
  t.attemptSpacing = 300ms;
  t.checkPeriod = 1h;
  int port = freeTcpPort();
  auto v = std::make_shared<XTCPVisitor>(client::ClientCommonConfig{}, cfg(port), Helper{}, punch, nullptr, t);
  ASSERT_TRUE(v->Run().has_value());

  // The port is taken now: a second visitor on it fails in Run and starts nothing.
  auto dup = std::make_shared<XTCPVisitor>(client::ClientCommonConfig{}, cfg(port), Helper{}, punch, nullptr, t);
  EXPECT_FALSE(dup->Run().has_value());

  auto roundTrip = [&](const std::string& m) {
    auto c = core::dialTCP(core::Context::background(), "127.0.0.1:" + std::to_string(port));
    if (!c) return std::string("dial failed");
    (*c)->setReadDeadline(core::Clock::now() + 10s);
    if (!(*c)->write(core::asBytes(m))) return std::string("write failed");
    std::string r(m.size(), '\0');
    if (!core::readFull(**c, std::span(reinterpret_cast<uint8_t*>(r.data()), r.size()))) return std::string("read failed");
    (*c)->close();
    return r;
  };
  EXPECT_EQ(roundTrip("hello over quic"), "hello over quic");
  EXPECT_EQ(roundTrip(std::string(200000, 'z')), std::string(200000, 'z'));
  EXPECT_EQ(attempts.load(), 1);

  // The agent goes away: the next connection's first try fails, a new attempt is made,
  // and the connection is served over the new tunnel.
  agent.closeAll();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(roundTrip("again"), "again");
  EXPECT_EQ(attempts.load(), 2);
  v->Close();
  v.reset();  // joins every task
  agent.closeAll();
}

TEST(XTCPVisitor, NoHoleMeansOpenTunnelTimeoutAndCloseEndsEverything) {
  std::atomic<int> attempts{0};
  std::atomic<int> leftFd{-1};
  auto punch = [&](const core::Context& ctx) -> core::Result<PunchedHole> {
    if (++attempts < 3) return core::fail("make hole error: no valid datagram");
    // The third attempt "punches" only after the visitor closed.
    ctx.wait();
    auto [fd, addr] = testing::loopbackUdp();
    leftFd = fd;
    return PunchedHole{fd, "127.0.0.1:9"};
  };
  XTCPTimings t;
  t.attemptSpacing = 200ms;
  t.openTunnelTick = 100ms;
  t.openTunnelLimit = 1200ms;
  t.checkPeriod = 1h;
  int port = freeTcpPort();
  auto v = std::make_shared<XTCPVisitor>(client::ClientCommonConfig{}, cfg(port), Helper{}, punch, nullptr, t);
  ASSERT_TRUE(v->Run().has_value());

  auto direct = v->openTunnel(core::Context::background());
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(direct.error().is(ErrOpenTunnelTimeout));
  EXPECT_EQ(direct.error().text(), "open tunnel timeout");

  // A local connection that finds no tunnel is closed after the limit.
  auto c = core::dialTCP(core::Context::background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c.has_value());
  (*c)->setReadDeadline(core::Clock::now() + 10s);
  uint8_t b[1];
  auto r = (*c)->read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(core::ErrEOF)) << r.error().text();

  // A given context that ends stops the wait with its error.
  auto ctx = core::Context::background().child();
  ctx.cancel();
  auto canceled = v->openTunnel(ctx);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().is(core::ErrCanceled));

  for (int i = 0; i < 300 && attempts.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(attempts.load(), 3);
  v->Close();
  v.reset();  // every task has ended here
  ASSERT_NE(leftFd.load(), -1);
  EXPECT_EQ(fcntl(leftFd.load(), F_GETFD), -1);  // the late hole's socket was closed
  auto refused = core::dialTCP(core::Context::background(), "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(refused.has_value());
}

// A tunnel session whose streams are in-memory pipes, or that has no tunnel at all.
struct FakeSession : TunnelSession {
  std::atomic<bool> live{false};
  std::atomic<int> opens{0}, closes{0};
  std::mutex mu;
  std::vector<core::ConnPtr> farEnds;
  core::Status Init(int fd, const std::string&) override {
    close(fd);
    return core::ok();
  }
  core::Result<core::ConnPtr> OpenConn(const core::Context&) override {
    ++opens;
    if (!live) return core::fail(ErrNoTunnelSession);
    auto [a, b] = core::pipe();
    std::lock_guard l(mu);
    farEnds.push_back(b);
    return a;
  }
  void Close() override { ++closes; }
};

TEST(XTCPVisitor, KeepOpenChecks) {
  struct Case {
    const char* name;
    bool live;
    int minOpens, maxOpens;  // checks made within the observation time
  } cases[] = {
      // Every 50 ms a check; a live tunnel passes them all.
      {"a live tunnel is checked at every tick", true, 8, 30},
      // Failed checks take tokens: three, then the worker waits an hour for the next.
      {"failed checks stop when the allowance is used up", false, 4, 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sess = std::make_shared<FakeSession>();
    sess->live = c.live;
    XTCPTimings t;
    t.attemptSpacing = 10ms;
    t.checkPeriod = 50ms;
    t.tokenRefill = 1h;
    auto conf = cfg(0);
    conf.maxRetriesAnHour = 3;
    auto punch = [](const core::Context&) -> core::Result<PunchedHole> { return core::fail("make hole error: x"); };
    auto v = std::make_shared<XTCPVisitor>(client::ClientCommonConfig{}, conf, Helper{}, punch, sess, t);
    ASSERT_TRUE(v->Run().has_value());
    std::this_thread::sleep_for(800ms);
    int opens = sess->opens.load();
    EXPECT_GE(opens, c.minOpens);
    EXPECT_LE(opens, c.maxOpens);
    if (c.live) {
      // Each check's stream was closed at once, with nothing written on it.
      std::lock_guard l(sess->mu);
      ASSERT_FALSE(sess->farEnds.empty());
      uint8_t b[1];
      auto r = sess->farEnds[0]->read(b);
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ(sess->closes.load(), 0);
    } else {
      // Every failed check closed the session (and offered a new attempt).
      EXPECT_EQ(sess->closes.load(), opens);
    }
    v->Close();
  }
}

}  // namespace
}  // namespace tunnelclient::visitor

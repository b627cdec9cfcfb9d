#include "tunnelclient/client/visitor/xtcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tunnelclient/client/visitor/testutil.h"

namespace tunnelclient::visitor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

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
  // Read by take() on this thread while another one moves it: atomic.
  std::atomic<core::TimePoint> now{core::TimePoint{}};
  auto advance = [&](core::Duration d) { now.store(now.load() + d); };
  TokenBucket b(8, 450s, [&] { return now.load(); });
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(b.tryTake()) << i;
  EXPECT_FALSE(b.tryTake());
  advance(449s);
  EXPECT_FALSE(b.tryTake());
  advance(1s);
  EXPECT_TRUE(b.tryTake());
  EXPECT_FALSE(b.tryTake());
  advance(100h);  // never more than the capacity
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(b.tryTake()) << i;
  EXPECT_FALSE(b.tryTake());
  // take() waits for the injected clock to give a token, or for the context.
  auto ctx = core::Context::background().withTimeout(300ms);
  EXPECT_FALSE(b.take(ctx));
  std::jthread adv([&] {
    std::this_thread::sleep_for(100ms);
    advance(450s);
  });
  EXPECT_TRUE(b.take(core::Context::background().withTimeout(60s)));
}

// The spacing runs on the timings' clock, which the test moves by hand: nothing but that
// clock can end it (it is an hour long), so the checks below do not depend on how fast the
// machine runs.
TEST(XTCPVisitor, AttemptsStartAtOnceAndAreSpaced) {
  std::atomic<core::TimePoint> now{core::TimePoint{} + 1000h};  // read by the visitor's tasks
  std::mutex mu;
  std::condition_variable cv;
  std::vector<core::TimePoint> starts;  // guarded by mu: the clock's time at each attempt
  bool release = false;                 // guarded by mu: attempts may end
  auto punch = [&](const core::Context&) -> core::Result<PunchedHole> {
    std::unique_lock l(mu);
    starts.push_back(now.load());
    cv.wait_for(l, 60s, [&] { return release; });
    return core::fail("nathole precheck error: no reply");
  };
  auto count = [&] {
    std::lock_guard l(mu);
    return starts.size();
  };
  XTCPTimings t;
  t.attemptSpacing = 1h;
  t.checkPeriod = 1000h;
  t.now = [&] { return now.load(); };
  auto v = std::make_shared<XTCPVisitor>(client::ClientCommonConfig{}, cfg(0), Helper{}, punch, nullptr, t);
  ASSERT_TRUE(v->Run().has_value());
  // The first attempt begins with the visitor, before any local connection and without
  // waiting out a spacing (the clock stands still).
  ASSERT_TRUE(eventually([&] { return count() >= 1; }));
  EXPECT_FALSE(v->offerStart()) << "an offer during the attempt is dropped";
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  now.store(now.load() + t.attemptSpacing - 1s);
  // Until the clock passes the spacing, every offer is dropped: none is taken in two seconds.
  EXPECT_FALSE(eventually([&] { return v->offerStart(); }, 2s)) << "an offer inside the spacing was taken";
  // Once the clock passes it, the start task is idle again and an offer starts the next attempt.
  now.store(now.load() + 1s);
  ASSERT_TRUE(eventually([&] { return count() >= 2 || v->offerStart(); }));
  ASSERT_TRUE(eventually([&] { return count() >= 2; }));
  std::lock_guard l(mu);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_GE(starts[1] - starts[0], t.attemptSpacing);
}

// With the product's 10-s spacing between attempts, a visitor destroyed in the middle of
// that pause ends at once: the pause does not outlast the visitor.
TEST(XTCPVisitor, DestroyedDuringTheRealSpacingEndsAtOnce) {
  std::atomic<int> attempts{0};
  auto punch = [&](const core::Context&) -> core::Result<PunchedHole> {
    ++attempts;
    return core::fail("make hole error: no valid datagram");
  };
  XTCPTimings t;  // the product's spacing
  ASSERT_EQ(t.attemptSpacing, 10s);
  t.checkPeriod = 1h;
  auto v = std::make_shared<XTCPVisitor>(client::ClientCommonConfig{}, cfg(0), Helper{}, punch, nullptr, t);
  ASSERT_TRUE(v->Run().has_value());
  ASSERT_TRUE(eventually([&] { return attempts.load() >= 1; }));
  // Well inside the pause that follows the failed attempt.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(attempts.load(), 1);
  auto began = core::Clock::now();
  v->Close();
  v.reset();  // joins every task
  // Far below the 9 s of pause that were left: the destruction did not wait them out.
  EXPECT_LT(core::Clock::now() - began, 5s);
}

// A hole "punched" on loopback: an agent-side socket with a QUIC echo server behind it.
// The agent sends nothing of its own (no keep-alive), so once deaf it is silent.
struct FakeAgent {
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::vector<QuicConnectionPtr> conns;  // guarded by mu
  std::vector<int> fds;                  // guarded by mu: the agent side of every hole
  std::vector<std::jthread> threads;

  ~FakeAgent() {
    closeAll();
    threads.clear();
  }
  core::Result<PunchedHole> punch() {
    auto [sfd, saddr] = testing::loopbackUdp();
    auto [cfd, caddr] = testing::loopbackUdp();
    {
      std::lock_guard l(mu);
      fds.push_back(sfd);
    }
    threads.emplace_back([this, sfd = sfd] {
      QuicOptions opt;
      opt.keepAlive = core::Duration::zero();
      auto s = AcceptQuic(core::Context::background().withTimeout(10s), sfd, opt);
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
  // Closes every connection: the client is told (CONNECTION_CLOSE).
  void closeAll() {
    std::lock_guard l(mu);
    for (auto& c : conns) c->Close(0);
  }
  // Makes every agent socket deaf (a socket filter that drops every datagram): the agent
  // hears nothing more from the client and, having nothing to answer, goes silent. (A filter,
  // not a connect to an address that sends nothing: the thread sanitizer takes a connect as
  // making the descriptor anew, which races with the agent's thread reading it.)
  void silence() {
    sock_filter dropAll{BPF_RET | BPF_K, 0, 0, 0};
    sock_fprog prog{1, &dropAll};
    std::lock_guard l(mu);
    for (int fd : fds) EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog), 0);
  }
};

// The tunnel log's lines while it lives (spdlog's default logger, restored after).
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)), prev_(spdlog::default_logger()) {
    sink_->set_pattern("%v");
    auto l = std::make_shared<spdlog::logger>("capture", sink_);
    l->set_level(spdlog::level::trace);
    spdlog::set_default_logger(l);
  }
  ~LogCapture() { spdlog::set_default_logger(prev_); }
  std::string text() {
    std::string all;
    for (auto& line : sink_->last_formatted()) all += line;
    return all;
  }
  bool has(const std::string& part) {
    for (auto& line : sink_->last_formatted())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> prev_;
};

// A tunnel that broke while no local connection used it stays stored until the next local
// connection's first try fails on it; that try closes the tunnel session and asks for a new
// attempt, and the connection is served over the new tunnel.
TEST(XTCPVisitor, LocalConnectionsRideTheTunnelAndABrokenTunnelIsReplaced) {
  struct Case {
    const char* name;
    void (FakeAgent::*breakIt)();
    const char* why;  // our side's reason, logged by the failed try
  } cases[] = {
      {"the agent closes the connection", &FakeAgent::closeAll, "connection closed by peer"},
      {"the agent goes silent past the idle time-out", &FakeAgent::silence, "timeout: no recent network activity"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeAgent agent;
    std::atomic<int> attempts{0};
    auto punch = [&](const core::Context&) -> core::Result<PunchedHole> {
      ++attempts;
      return agent.punch();
    };
    // The idle time-out stands in for the 30 s one; our keep-alive goes on during the silence.
    QuicOptions opt;
    opt.maxIdleTimeout = 1s;
    opt.keepAlive = 300ms;
    auto sess = std::make_shared<QUICTunnelSession>(opt);
    XTCPTimings t;
    t.attemptSpacing = 300ms;
    t.checkPeriod = 1h;
    int port = freeTcpPort();
    auto v = std::make_shared<XTCPVisitor>(client::ClientCommonConfig{}, cfg(port), Helper{}, punch, sess, t);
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
    EXPECT_EQ(attempts.load(), 1) << log.text();

    (agent.*c.breakIt)();
    // Our side learns of it by itself (bounded wait); the dead tunnel stays stored.
    ASSERT_TRUE(eventually([&] { return sess->Err().has_value(); }));
    EXPECT_EQ(sess->Err()->text(), c.why);
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_FALSE(log.has("get tunnel connection error"));

    EXPECT_EQ(roundTrip("again"), "again");
    EXPECT_EQ(attempts.load(), 2);
    EXPECT_TRUE(log.has(std::string("get tunnel connection error: ") + c.why));
    EXPECT_FALSE(sess->Err().has_value());
    v->Close();
    v.reset();  // joins every task
  }
}

// A tunnel session whose streams are in-memory pipes, or whose every OpenConn fails with
// one error (by default: there is no tunnel).
struct FakeSession : TunnelSession {
  std::optional<core::Error> failure = ErrNoTunnelSession;  // set before use
  std::atomic<int> inits{0}, opens{0}, closes{0};
  std::mutex mu;
  std::vector<core::ConnPtr> farEnds;
  core::Status Init(int fd, const std::string&, const core::Context&) override {
    ++inits;
    close(fd);
    return core::ok();
  }
  core::Result<core::ConnPtr> OpenConn(const core::Context&) override {
    ++opens;
    if (failure) return core::fail(*failure);
    auto [a, b] = core::pipe();
    std::lock_guard l(mu);
    farEnds.push_back(b);
    return a;
  }
  void Close() override { ++closes; }
};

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
  LogCapture log;
  // No tunnel session of the visitor's must ever be started in this test.
  auto sess = std::make_shared<FakeSession>();
  XTCPTimings t;
  t.attemptSpacing = 200ms;
  t.openTunnelTick = 100ms;
  t.openTunnelLimit = 1200ms;
  t.checkPeriod = 1h;
  int port = freeTcpPort();
  auto v = std::make_shared<XTCPVisitor>(client::ClientCommonConfig{}, cfg(port), Helper{}, punch, sess, t);
  ASSERT_TRUE(v->Run().has_value());

  auto began = core::Clock::now();
  auto direct = v->openTunnel(core::Context::background());
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(direct.error().is(ErrOpenTunnelTimeout));
  EXPECT_EQ(direct.error().text(), "open tunnel timeout");
  EXPECT_GE(core::Clock::now() - began, t.openTunnelLimit);

  // A local connection that finds no tunnel is closed after the limit, and says why.
  began = core::Clock::now();
  auto c = core::dialTCP(core::Context::background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c.has_value());
  (*c)->setReadDeadline(core::Clock::now() + 10s);
  uint8_t b[1];
  auto r = (*c)->read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(core::ErrEOF)) << r.error().text();
  EXPECT_GE(core::Clock::now() - began, t.openTunnelLimit);
  EXPECT_TRUE(log.has("open tunnel error: open tunnel timeout"));

  // A given context that ends stops the wait with its error.
  auto ctx = core::Context::background().child();
  ctx.cancel();
  auto canceled = v->openTunnel(ctx);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().is(core::ErrCanceled));

  // The third attempt is under way; closing the visitor ends it and everything else.
  ASSERT_TRUE(eventually([&] { return attempts.load() >= 3; }));
  ASSERT_EQ(attempts.load(), 3);
  v->Close();
  v.reset();  // every task has ended here
  ASSERT_NE(leftFd.load(), -1);
  EXPECT_EQ(fcntl(leftFd.load(), F_GETFD), -1);  // the late hole's socket was closed
  EXPECT_EQ(sess->inits.load(), 0);              // and no tunnel was started on it
  auto refused = core::dialTCP(core::Context::background(), "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(refused.has_value());
}

TEST(XTCPVisitor, KeepOpenChecks) {
  const core::Error dead("timeout: no recent network activity");
  struct Case {
    const char* name;
    std::optional<core::Error> failure;  // of every check; none: the tunnel is live
    int opens;                           // checks waited for
    bool closesEach;                     // every failed check closes the tunnel session
  } cases[] = {
      // Every 50 ms a check; a live tunnel passes them all.
      {"a live tunnel is checked at every tick", std::nullopt, 8, false},
      // Failed checks take tokens: three, then the worker waits an hour for the next.
      {"checks on a dead tunnel close it and stop when the allowance is used up", dead, 4, true},
      {"checks with no tunnel close nothing and stop when the allowance is used up", ErrNoTunnelSession, 4, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sess = std::make_shared<FakeSession>();
    sess->failure = c.failure;
    XTCPTimings t;
    t.attemptSpacing = 10ms;
    t.checkPeriod = 50ms;
    t.tokenRefill = 1h;
    auto conf = cfg(0);
    conf.maxRetriesAnHour = 3;
    auto punch = [](const core::Context&) -> core::Result<PunchedHole> { return core::fail("make hole error: x"); };
    auto v = std::make_shared<XTCPVisitor>(client::ClientCommonConfig{}, conf, Helper{}, punch, sess, t);
    auto ran = core::Clock::now();
    ASSERT_TRUE(v->Run().has_value());
    ASSERT_TRUE(eventually([&] { return sess->opens.load() >= c.opens; }));
    // Check k comes no sooner than k periods after the start (a late tick may be caught up
    // at once, but never ahead of its time).
    EXPECT_GE(core::Clock::now() - ran, c.opens * t.checkPeriod);
    if (c.failure) {
      // No further check comes however long one waits (here ten periods).
      std::this_thread::sleep_for(10 * t.checkPeriod);
      EXPECT_EQ(sess->opens.load(), c.opens);
    }
    if (!c.failure) {
      // Each check's stream was closed at once, with nothing written on it.
      std::lock_guard l(sess->mu);
      ASSERT_FALSE(sess->farEnds.empty());
      uint8_t b[1];
      auto r = sess->farEnds[0]->read(b);
      EXPECT_FALSE(r.has_value());
    }
    EXPECT_EQ(sess->closes.load(), c.closesEach ? sess->opens.load() : 0);
    v->Close();
  }
}

}  // namespace
}  // namespace tunnelclient::visitor

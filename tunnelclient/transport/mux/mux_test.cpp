/*
 * Checks the stream multiplexer from two sides. The parameterised tests join a client Session to a
 * server Session over a pipe or loopback TCP and look at what callers see: echo, flow control,
 * go-away, reset, deadlines and shutdown. The MuxWire tests run one client Session against a
 * connection the test works by hand, mostly through RawPeer, so that exact frames can be compared
 * and wrong or absent answers staged. Client streams take the ids 1, 3, 5, which the hand-written
 * frames rely on. Blocking calls run in jthreads, whose destructors join, so the order in which
 * locals are declared matters.
 */
#include "tunnelclient/transport/mux/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "internal/core/chan.h"

namespace tunnelclient::transport::mux {
namespace {

using core::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A stream may send kInit bytes before the peer grants more, and kMax is the full window. Their
// difference, 6291456 - 262144 = 6029312, is the increase that lifts a stream from the first to
// the second.
constexpr uint32_t kInit = 256 * 1024;
constexpr uint32_t kMax = 6 * 1024 * 1024;

Config serverCfg(Config c = {}) {
  c.role = Role::Server;
  return c;
}

// A connected pair of byte streams: an in-memory pipe or a loopback TCP connection.
std::pair<core::ConnPtr, core::ConnPtr> tcpPair() {
  // Port 0 lets the system pick a free port; addr() then tells the dialler which one it was.
  auto ln = core::listenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln);
  core::ConnPtr server;
  std::jthread acc([&] {
    auto c = (*ln)->accept();
    EXPECT_TRUE(c);
    if (c) server = *c;
  });
  auto client = core::dialTCP(core::Context::background(), (*ln)->addr());
  EXPECT_TRUE(client);
  // The join must come before the return: it makes the thread's write to server visible, and the
  // returned pair is built before the jthread's own destructor would join.
  acc.join();
  return {*client, server};
}

// The far end spoken to frame by frame, to see and shape the exact wire. A task of its
// own reads every frame as it comes (the in-memory pipe's writes wait for the reader).
struct RawPeer {
  struct Frame {
    Header h;
    core::Bytes payload;
  };
  // The thread starts in the body, once c and frames are both constructed, because it uses them at
  // once.
  explicit RawPeer(core::ConnPtr conn) : c(std::move(conn)) {
    reader = std::jthread([this] {
      for (;;) {
        HeaderBytes hb;
        if (!core::readFull(*c, hb)) break;
        auto h = decodeHeader(hb);
        if (!h) break;
        Frame f{*h, {}};
        // Only Data frames are followed by payload bytes. In the other types the length field
        // carries a value, such as a ping's number or a window increase, so reading that many
        // bytes would swallow the next frames.
        if (f.h.type == FrameType::Data && f.h.length > 0) {
          f.payload.resize(f.h.length);
          if (!core::readFull(*c, f.payload)) break;
        }
        if (!frames.send(std::move(f))) break;
      }
      // Whatever ended the loop, a closed connection, an undecodable header or a refused send,
      // shows up to the test as a closed channel, which is what readEOF looks for.
      frames.close();
    });
  }
  ~RawPeer() {
    // The reader member is joined right after this body, so it must be released first: closing the
    // connection ends a blocked readFull, and closing the channel ends a blocked send.
    c->close();
    frames.close();
  }
  Frame read() {
    auto f = frames.recvFor(seconds(5));
    EXPECT_TRUE(f) << "no frame";
    // On a timeout the failure is recorded and an empty frame returned, so the caller's
    // comparisons still run instead of dereferencing an error.
    return f ? *f : Frame{};
  }
  // True once the session has closed the connection.
  bool readEOF() {
    auto f = frames.recvFor(seconds(5));
    // A timeout does not count as the end, and neither does a frame still waiting in the queue;
    // the caller has to read the expected frames first.
    return !f && core::is(f.error(), core::ErrClosedChan);
  }
  // The next frame that is not a ping.
  Frame readNonPing() {
    for (int i = 0; i < 100; ++i) {
      auto f = read();
      if (f.h.type != FrameType::Ping) return f;
    }
    ADD_FAILURE() << "only pings";
    return {};
  }
  void write(Header h, core::ByteSpan payload = {}) {
    // The header's length is sent as given and not taken from the payload, so a test can announce
    // bytes it does not send. Header and payload go out in one write.
    auto hb = encodeHeader(h);
    core::Bytes b(hb.begin(), hb.end());
    b.insert(b.end(), payload.begin(), payload.end());
    ASSERT_TRUE(c->write(b));
  }

  core::ConnPtr c;
  // The room for 1024 frames lets the reader keep draining the pipe, and so keep the session's
  // writes moving, while the test is busy elsewhere.
  core::Chan<Frame> frames{1024};
  std::jthread reader;
};

core::Bytes pattern(size_t n, uint32_t seed) {
  core::Bytes b(n);
  // A linear congruential generator on wrapping 32-bit arithmetic: the same size and seed give the
  // same bytes, so lost, repeated or swapped data shows in a comparison. Bits 16 to 23 are taken
  // because the lowest bits of such a generator repeat quickly. Seed 0 starts at x = 1, steps to
  // 0x41C67EA6 and yields 0xC6 first.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

core::Bytes readToEOF(core::Conn& c) {
  core::Bytes got;
  uint8_t buf[32 * 1024];
  for (;;) {
    auto n = c.read(buf);
    if (!n) {
      EXPECT_TRUE(core::is(n.error(), core::ErrEOF)) << n.error().text();
      return got;
    }
    got.insert(got.end(), buf, buf + *n);
  }
}

// Echoes every accepted stream until the session ends.
void echoServer(Session& srv, std::vector<std::jthread>& workers) {
  for (;;) {
    auto st = srv.Accept();
    if (!st) return;
    // Each stream gets its own thread and its own copy of the handle, so one stalled stream does
    // not hold up Accept or the other echoes.
    workers.emplace_back([s = *st] {
      uint8_t buf[16 * 1024];
      for (;;) {
        auto n = s->read(buf);
        if (!n) break;
        if (!s->write(core::ByteSpan(buf, *n))) break;
      }
      // Reached when the client has closed its side or an operation failed; closing here sends the
      // FIN that lets both sides drop the stream.
      s->close();
    });
  }
}

// Ends both sessions when a test leaves early, so tasks blocked in Accept return.
struct CloseBoth {
  Session& a;
  Session& b;
  ~CloseBoth() {
    a.Close();
    b.Close();
  }
};

// The parameter picks the transport: true for loopback TCP, false for the in-memory pipe.
class MuxSession : public ::testing::TestWithParam<bool> {
 protected:
  std::pair<core::ConnPtr, core::ConnPtr> connPair() { return GetParam() ? tcpPair() : core::pipe(); }
};

TEST_P(MuxSession, EchoAndHalfClose) {
  auto [a, b] = connPair();
  Session cli(a);
  Session srv(b, serverCfg());
  auto s = cli.Open();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->ID(), 1u);
  EXPECT_EQ((*s)->localAddr(), a->localAddr());
  EXPECT_EQ((*s)->remoteAddr(), a->remoteAddr());
  ASSERT_TRUE((*s)->write(core::asBytes("hello")));
  auto in = srv.Accept();
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)->ID(), 1u);
  uint8_t buf[16];
  auto n = (*in)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
  ASSERT_TRUE((*in)->write(core::asBytes("world")));
  (*in)->close();  // FIN: the client reads what came, then end-of-stream
  auto got = readToEOF(**s);
  EXPECT_EQ(std::string(got.begin(), got.end()), "world");
  // Half-closed by the peer, the stream still carries this side's data.
  ASSERT_TRUE((*s)->write(core::asBytes("late")));
  (*s)->close();
  // Closing locally changes the outcome of a read: earlier the peer's FIN gave end-of-stream, now
  // the same stream reports ErrClosed.
  auto r = (*s)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::ErrClosed));
  EXPECT_FALSE((*s)->write(core::asBytes("x")));
  auto s2 = cli.Open();
  ASSERT_TRUE(s2);
  // Ids go up in steps of two and are not reused, even though stream 1 is closed on both sides.
  EXPECT_EQ((*s2)->ID(), 3u);
}

TEST_P(MuxSession, LargeTransfersBothWays) {
  auto [a, b] = connPair();
  Session cli(a);
  Session srv(b, serverCfg());
  std::vector<std::jthread> workers;
  std::jthread acceptor([&] { echoServer(srv, workers); });
  // Must be declared after the acceptor. Locals are destroyed in reverse, so the sessions close
  // first, Accept then returns, the acceptor is joined, and only after that is the workers vector
  // it appends to torn down.
  CloseBoth closeBoth{cli, srv};
  // With a window of 6 MiB, TCP moves four windows' worth and the pipe one and a third, so neither
  // run can finish without window updates.
  const size_t size = GetParam() ? 24 * 1024 * 1024 : 8 * 1024 * 1024;  // several maximum windows
  auto data = pattern(size, 1);
  auto s = cli.Open();
  ASSERT_TRUE(s);
  (*s)->setDeadline(Clock::now() + seconds(60));  // a window that never reopens fails the test
  core::Bytes got;
  // Reading has to go on while the main thread writes. Otherwise the echo would fill this side's
  // window, the echo worker would block in write and stop reading, and the large write below would
  // stall too.
  std::jthread reader([&] {
    std::vector<uint8_t> buf(64 * 1024);
    while (got.size() < size) {
      auto n = (*s)->read(buf);
      if (!n) return;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  });
  // One write far beyond the window: it must be cut and resumed on window updates.
  ASSERT_TRUE((*s)->write(data));
  reader.join();
  ASSERT_EQ(got.size(), size);
  EXPECT_TRUE(got == data);
  (*s)->close();
}

TEST_P(MuxSession, ManyConcurrentStreams) {
  auto [a, b] = connPair();
  Session cli(a);
  Session srv(b, serverCfg());
  std::vector<std::jthread> workers;
  std::jthread acceptor([&] { echoServer(srv, workers); });
  CloseBoth closeBoth{cli, srv};
  constexpr int kStreams = 40;
  std::atomic<int> good{0};
  {
    // The inner scope ends by joining all client threads, so the count is final when it is
    // checked.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kStreams; ++i) {
      clients.emplace_back([&, i] {
        auto s = cli.Open();
        if (!s) return;
        (*s)->setDeadline(Clock::now() + seconds(60));
        // Sizes run from 100000 to 138883 bytes and seeds differ, so data delivered to the wrong
        // stream cannot match. All stay below kInit, which leaves the interleaving of streams as
        // the thing under test.
        auto data = pattern(100000 + i * 997, i);
        core::Bytes got;
        std::jthread r([&] {
          uint8_t buf[8192];
          while (got.size() < data.size()) {
            auto n = (*s)->read(buf);
            if (!n) return;
            got.insert(got.end(), buf, buf + *n);
          }
        });
        for (size_t off = 0; off < data.size(); off += 7000)
          if (!(*s)->write(core::ByteSpan(data).subspan(off, std::min<size_t>(7000, data.size() - off)))) return;
        r.join();
        (*s)->close();
        if (got == data) ++good;
      });
    }
  }
  EXPECT_EQ(good.load(), kStreams);
  // Both FINs were exchanged, so both sides forget the streams.
  for (int i = 0; i < 200 && (cli.NumStreams() > 0 || srv.NumStreams() > 0); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(cli.NumStreams(), 0u);
  EXPECT_EQ(srv.NumStreams(), 0u);
}

TEST_P(MuxSession, GoAwayStopsNewStreamsOnly) {
  auto [a, b] = connPair();
  Session cli(a);
  Session srv(b, serverCfg());
  auto s = cli.Open();
  ASSERT_TRUE(s);
  auto in = srv.Accept();
  ASSERT_TRUE(in);
  ASSERT_TRUE(srv.GoAway());
  core::Result<StreamPtr> refused = core::fail("not tried");
  // The go-away reaches the client in its own time, so early opens may still succeed; the loop
  // allows about 2 seconds for the refusal to appear.
  for (int i = 0; i < 200; ++i) {
    refused = cli.Open();
    if (!refused) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::is(refused.error(), ErrRemoteGoAway)) << refused.error().text();
  // The stream opened before the go-away must still carry data.
  ASSERT_TRUE((*s)->write(core::asBytes("ping")));
  uint8_t buf[8];
  auto n = (*in)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_FALSE(cli.IsClosed());
}

TEST_P(MuxSession, ResetFailsBothSides) {
  auto [a, b] = connPair();
  Session cli(a);
  Session srv(b, serverCfg());
  auto s = cli.Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->write(core::asBytes("x")));
  auto in = srv.Accept();
  ASSERT_TRUE(in);
  // The 30 ms pause gives the read below time to block, so the reset has to wake it.
  std::jthread resetter([&] {
    std::this_thread::sleep_for(milliseconds(30));
    (*in)->Reset();
  });
  uint8_t buf[8];
  auto r = (*s)->read(buf);  // blocked until the RST arrives
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), ErrStreamReset)) << r.error().text();
  auto w = (*s)->write(core::asBytes("y"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(core::is(w.error(), ErrStreamReset));
  // The "x" sent earlier was not read, yet the read reports the reset and does not hand out that
  // byte.
  auto rr = (*in)->read(buf);
  ASSERT_FALSE(rr);
  EXPECT_TRUE(core::is(rr.error(), ErrStreamReset));
}

TEST_P(MuxSession, DeadlinesAndCloseWakeBlockedCalls) {
  auto [a, b] = connPair();
  Session cli(a);
  Session srv(b, serverCfg());
  auto s = cli.Open();
  ASSERT_TRUE(s);
  uint8_t buf[8];
  (*s)->setReadDeadline(Clock::now() + milliseconds(50));
  auto r = (*s)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::ErrTimeout));
  // The peer never reads, so the window runs out and the write deadline fires.
  (*s)->setWriteDeadline(Clock::now() + milliseconds(200));
  // 1000 bytes more than the largest window, so the write cannot complete however much of the
  // window is granted.
  auto big = pattern(kMax + 1000, 3);
  auto w = (*s)->write(big);
  ASSERT_FALSE(w);
  EXPECT_TRUE(core::is(w.error(), core::ErrTimeout)) << w.error().text();
  (*s)->setDeadline(core::TimePoint{});
  // The default TimePoint above lifts the expired deadlines; with them in place the read below
  // would time out and not wait for the close.
  std::jthread closer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    (*s)->close();
  });
  r = (*s)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::ErrClosed)) << r.error().text();
}

TEST_P(MuxSession, CloseEndsEveryStream) {
  auto [a, b] = connPair();
  Session cli(a);
  Session srv(b, serverCfg());
  auto s = cli.Open();
  ASSERT_TRUE(s);
  auto in = srv.Accept();
  ASSERT_TRUE(in);
  std::jthread closer([&] {
    std::this_thread::sleep_for(milliseconds(30));
    cli.Close();
  });
  uint8_t buf[8];
  auto r = (*s)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), ErrSessionShutdown)) << r.error().text();
  closer.join();
  EXPECT_TRUE(cli.Done().done());
  // The server sees its connection end; its streams fail, not end cleanly.
  auto rr = (*in)->read(buf);
  ASSERT_FALSE(rr);
  EXPECT_TRUE(core::is(rr.error(), ErrSessionShutdown)) << rr.error().text();
  // No polling is needed here: the blocked read above returned because the server session had
  // already ended.
  EXPECT_TRUE(srv.IsClosed());
  EXPECT_FALSE(cli.Open());
  auto acc = srv.Accept();
  ASSERT_FALSE(acc);
  EXPECT_TRUE(core::is(acc.error(), ErrSessionShutdown));
}

INSTANTIATE_TEST_SUITE_P(PipeAndTcp, MuxSession, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "tcp" : "pipe"; });

// --- against a hand-driven peer ---

TEST(MuxWire, FirstFramesAndPingAnswer) {
  auto [a, b] = core::pipe();
  Session cli(a);
  RawPeer peer{b};
  auto s = cli.Open();
  ASSERT_TRUE(s);
  // Type 1, flags 1 (SYN), stream 1, length 0x005C0000 = 6029312 = kMax - kInit: opening a stream
  // also raises its receive window to the full 6 MiB.
  EXPECT_EQ(encodeHeader(peer.read().h),
            (HeaderBytes{0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x5C, 0x00, 0x00}));
  // The answer must carry the ACK flag and repeat the number 7, on stream 0.
  peer.write({0, FrameType::Ping, kFlagSYN, 0, 7});
  EXPECT_EQ(encodeHeader(peer.read().h),
            (HeaderBytes{0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}));

  // 300000 bytes before any window increase: one frame of 262144, then the rest after
  // the peer's update.
  auto data = pattern(300000, 9);
  // Needs its own thread, as the write blocks after 262144 bytes until the update below arrives.
  std::jthread writer([&] { EXPECT_TRUE((*s)->write(data)); });
  auto f1 = peer.readNonPing();
  EXPECT_EQ(f1.h, (Header{0, FrameType::Data, 0, 1, 262144}));
  EXPECT_TRUE(std::equal(f1.payload.begin(), f1.payload.end(), data.begin()));
  peer.write({0, FrameType::WindowUpdate, kFlagACK, 1, kMax - kInit});
  auto f2 = peer.readNonPing();
  // 300000 - 262144 = 37856 bytes were left over.
  EXPECT_EQ(f2.h, (Header{0, FrameType::Data, 0, 1, 37856}));
  EXPECT_TRUE(std::equal(f2.payload.begin(), f2.payload.end(), data.begin() + 262144));
}

TEST(MuxWire, KeepAliveFailureEndsTheSession) {
  auto [a, b] = core::pipe();
  Config cfg;
  cfg.keepAliveInterval = milliseconds(40);
  cfg.writeTimeout = milliseconds(100);
  Session cli(a, cfg);
  RawPeer peer{b};
  auto s = cli.Open();
  ASSERT_TRUE(s);
  peer.write({0, FrameType::WindowUpdate, kFlagACK, 1, 0});
  // Answer the first two pings, then fall silent.
  uint32_t answered = 0;
  while (answered < 2) {
    auto f = peer.read();
    if (f.h.type != FrameType::Ping) continue;
    EXPECT_EQ(f.h.flags, kFlagSYN);
    // Pings are numbered from 0 in the length field, so the first carries 0 and the second 1; the
    // answer repeats the number.
    EXPECT_EQ(f.h.length, answered);
    peer.write({0, FrameType::Ping, kFlagACK, 0, f.h.length});
    ++answered;
  }
  uint8_t buf[4];
  auto r = (*s)->read(buf);
  ASSERT_FALSE(r);
  // The stream reports only that the session went down; the cause is kept in Err() and in the
  // Done() context.
  EXPECT_TRUE(core::is(r.error(), ErrSessionShutdown));
  ASSERT_TRUE(cli.Err());
  EXPECT_TRUE(core::is(*cli.Err(), ErrKeepAliveTimeout)) << cli.Err()->text();
  EXPECT_TRUE(cli.Done().err() && core::is(*cli.Done().err(), ErrKeepAliveTimeout));
}

TEST(MuxWire, PendingOpensWaitAndTheOpenLimitEndsTheSession) {
  auto [a, b] = core::pipe();
  Config cfg;
  cfg.keepAlive = false;
  cfg.maxPendingOpens = 2;
  cfg.openTimeout = milliseconds(400);
  Session cli(a, cfg);
  RawPeer peer{b};
  ASSERT_TRUE(cli.Open());
  ASSERT_TRUE(cli.Open());
  // The 50 ms limit is well under openTimeout, so the caller's context gives up first and the
  // session lives on.
  auto ctx = core::Context::background().withTimeout(milliseconds(50));
  auto third = cli.Open(ctx);
  ASSERT_FALSE(third);
  EXPECT_TRUE(core::is(third.error(), core::ErrDeadlineExceeded)) << third.error().text();
  // An ACK frees a place: a waiting open goes through.
  std::jthread acker([&] {
    std::this_thread::sleep_for(milliseconds(30));
    peer.write({0, FrameType::WindowUpdate, kFlagACK, 1, 0});
  });
  auto fourth = cli.Open();
  ASSERT_TRUE(fourth);
  // Streams 1 and 3 came before; the open that timed out used up no id.
  EXPECT_EQ((*fourth)->ID(), 5u);
  // Stream 3 is never acknowledged.
  EXPECT_TRUE(cli.Done().sleepFor(seconds(5)) == false);
  // Streams 3 and 5 both stay unanswered, but 3 is older, so its 400 ms run out first. That ends
  // the whole session, not just the stream.
  ASSERT_TRUE(cli.Err());
  EXPECT_TRUE(core::is(*cli.Err(), ErrOpenTimeout));
}

TEST(MuxWire, FrameThatWaitsTooLongFailsTheWrite) {
  auto [a, b] = core::pipe();  // nobody reads b: the sending task blocks
  Config cfg;
  cfg.keepAlive = false;
  cfg.writeTimeout = milliseconds(100);
  Session cli(a, cfg);
  auto s = cli.Open();
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::is(s.error(), ErrWriteTimeout)) << s.error().text();
  EXPECT_EQ(s.error().text(), "connection write timeout");
}

TEST(MuxWire, StreamWriteLimitLeavesTheSessionRunning) {
  auto [a, b] = core::pipe();
  Config cfg;
  cfg.keepAlive = false;
  cfg.writeTimeout = milliseconds(150);
  Session cli(a, cfg);
  HeaderBytes syn;
  // Takes exactly one header off the pipe, enough for Open to succeed, and then stops reading.
  std::jthread synReader([&] { EXPECT_TRUE(core::readFull(*b, syn)); });
  auto s = cli.Open();
  ASSERT_TRUE(s);
  // Joined before RawPeer starts, so that two readers do not split the bytes of b between them.
  synReader.join();
  // Nobody reads now: the frame is not taken within the limit.
  auto w = (*s)->write(core::asBytes("stuck"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(core::is(w.error(), ErrWriteTimeout)) << w.error().text();
  EXPECT_FALSE(cli.IsClosed());
  // The frame still goes out once the peer reads again, and the stream goes on.
  RawPeer peer{b};
  auto f = peer.read();
  // A write that timed out may still be delivered, so a caller that simply repeats it can send the
  // data twice.
  EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "stuck");
  ASSERT_TRUE((*s)->write(core::asBytes("more")));
  f = peer.read();
  EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "more");
}

TEST(MuxWire, UnansweredFinEndsInReset) {
  auto [a, b] = core::pipe();
  Config cfg;
  cfg.keepAlive = false;
  cfg.closeTimeout = milliseconds(100);
  Session cli(a, cfg);
  RawPeer peer{b};
  auto s = cli.Open();
  ASSERT_TRUE(s);
  // Takes the opening frame out of the queue so that the later reads line up with the FINs.
  peer.read();
  peer.write({0, FrameType::WindowUpdate, kFlagACK, 1, 0});
  auto kept = cli.Open();  // answered properly: stays
  ASSERT_TRUE(kept);
  peer.read();
  peer.write({0, FrameType::WindowUpdate, kFlagACK, 3, 0});
  (*s)->close();
  (*kept)->close();
  EXPECT_EQ(peer.read().h, (Header{0, FrameType::WindowUpdate, kFlagFIN, 1, 0}));
  EXPECT_EQ(peer.read().h, (Header{0, FrameType::WindowUpdate, kFlagFIN, 3, 0}));
  // The peer's own FIN completes stream 3, which is why only stream 1 is reset when the 100 ms
  // closeTimeout runs out.
  peer.write({0, FrameType::WindowUpdate, kFlagFIN, 3, 0});
  EXPECT_EQ(peer.read().h, (Header{0, FrameType::WindowUpdate, kFlagRST, 1, 0}));
  // Read without waiting, so the stream has to be forgotten by the time the peer sees its RST.
  EXPECT_EQ(cli.NumStreams(), 0u);
  EXPECT_FALSE(cli.IsClosed());
}

TEST(MuxWire, ProtocolViolationSendsGoAwayAndCloses) {
  auto [a, b] = core::pipe();
  Config cfg;
  cfg.keepAlive = false;
  Session cli(a, cfg);
  RawPeer peer{b};
  auto s = cli.Open();
  ASSERT_TRUE(s);
  peer.read();
  // Stream 1 may receive 6 MiB; announce one byte more.
  peer.write({0, FrameType::Data, kFlagACK, 1, kMax + 1});
  // Only the header was sent, so the session must judge by the announced length of 6291457 and not
  // wait for the payload.
  auto f = peer.read();
  EXPECT_EQ(f.h, (Header{0, FrameType::GoAway, 0, 0, 1}));
  // The order counts: the go-away has to reach the peer before the connection closes.
  EXPECT_TRUE(peer.readEOF());
  ASSERT_TRUE(cli.Err());
  EXPECT_TRUE(core::is(*cli.Err(), ErrProtocol));
}

TEST(MuxWire, ClientResetsStreamsTheServerOpens) {
  auto [a, b] = core::pipe();
  Config cfg;
  cfg.keepAlive = false;
  Session cli(a, cfg);
  RawPeer peer{b};
  // Even ids belong to the server's side. The client refuses the stream with an RST and keeps the
  // session.
  peer.write({0, FrameType::WindowUpdate, kFlagSYN, 2, 0});
  auto f = peer.read();
  EXPECT_EQ(f.h, (Header{0, FrameType::WindowUpdate, kFlagRST, 2, 0}));
  EXPECT_FALSE(cli.IsClosed());
  EXPECT_EQ(cli.NumStreams(), 0u);
}

}  // namespace
}  // namespace tunnelclient::transport::mux

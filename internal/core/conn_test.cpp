/*
 * Runs the same stream checks on a TCP pair and on the in-memory pipe, then tests dialing,
 * accepting, address parsing and join on their own. Calls that block until the other side acts are
 * paired with a helper thread, which is joined before its results are used.
 */
#include "internal/core/conn.h"

#include <gtest/gtest.h>

#include <thread>

namespace core {
namespace {

std::pair<ConnPtr, ConnPtr> tcpPair() {
  auto ln = listenTCP("127.0.0.1:0").value();
  ConnPtr server;
  // accept() waits on a second thread while this one dials. The join() comes before server is
  // read, so the threads do not race on it.
  std::jthread t([&] { server = ln->accept().value(); });
  auto client = dialTCP(Context::background(), ln->addr()).value();
  t.join();
  return {client, server};
}

class ConnKinds : public ::testing::TestWithParam<const char*> {
 protected:
  std::pair<ConnPtr, ConnPtr> make() {
    if (std::string(GetParam()) == "tcp") return tcpPair();
    return pipe();
  }
};

TEST_P(ConnKinds, TransfersBothWaysAndEndsWithEOF) {
  auto [a, b] = make();
  std::string big(1 << 20, 'x');
  // The bytes run 0, 7, 14 and so on, so misplaced data shows, and 1 MiB spans many 4096-byte
  // reads.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  std::jthread w([&] {
    ASSERT_TRUE(a->write(asBytes(big)));
    // Closing after the write must not cut off data: the reader gets it all before ErrEOF.
    a->close();
  });
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    auto n = b->read(buf);
    if (!n) {
      EXPECT_TRUE(is(n.error(), ErrEOF)) << n.error().text();
      break;
    }
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, big);
}

TEST_P(ConnKinds, ReadDeadlineAndCloseWakeBlockedReader) {
  auto [a, b] = make();
  uint8_t buf[16];
  b->setReadDeadline(Clock::now() + milliseconds(30));
  auto n = b->read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), ErrTimeout));
  // Clearing the deadline lets data through again.
  b->setReadDeadline(TimePoint{});
  // The pipe's write returns only after the bytes are read, so it cannot run on this thread.
  std::jthread w([&] { ASSERT_TRUE(a->write(asBytes("hi"))); });
  EXPECT_EQ(b->read(buf).value(), 2u);
  w.join();
  // A deadline moved into the past while a read blocks wakes it.
  std::jthread mover([&] {
    std::this_thread::sleep_for(milliseconds(30));
    b->setReadDeadline(Clock::now() - seconds(1));
  });
  EXPECT_TRUE(is(b->read(buf).error(), ErrTimeout));
  mover.join();
  // Left in the past, the deadline would make the next read fail with ErrTimeout before close() is
  // called.
  b->setReadDeadline(TimePoint{});
  std::jthread closer([&] {
    std::this_thread::sleep_for(milliseconds(30));
    b->close();
  });
  EXPECT_TRUE(is(b->read(buf).error(), ErrClosed));
}

INSTANTIATE_TEST_SUITE_P(All, ConnKinds, ::testing::Values("tcp", "pipe"));

TEST(TCP, DialFailuresUseSystemWords) {
  auto ln = listenTCP("127.0.0.1:0").value();
  std::string addr = ln->addr();
  ln->close();
  // Destroying the listener releases its descriptor, so the port no longer accepts and the dial is
  // refused.
  ln.reset();
  auto r = dialTCP(Context::background(), addr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("connection refused"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().rfind("dial tcp " + addr, 0), 0u);

  Context ctx = Context::background().child();
  ctx.cancel();
  // Only failure is checked: connect() starts before the context is looked at, so a refusal may be
  // reported instead of the cancellation.
  auto c = dialTCP(ctx, "127.0.0.1", 9);
  ASSERT_FALSE(c);
}

TEST(TCP, ListenerAcceptWakesOnCancel) {
  auto ln = listenTCP("127.0.0.1:0").value();
  Context ctx = Context::background().child();
  std::jthread t([&] {
    std::this_thread::sleep_for(milliseconds(20));
    ctx.cancel();
  });
  auto r = ln->accept(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
}

TEST(Addr, SplitAndJoin) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:14461", true, "127.0.0.1", 14461},
      {"[::1]:443", true, "::1", 443},
      {"example.com:0", true, "example.com", 0},
      {"nocolon", false, "", 0},
      {"h:70000", false, "", 0},
      {"::1:80", false, "", 0},
      {"h:", false, "", 0},
  };
  for (auto& c : cases) {
    auto r = splitHostPort(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
      EXPECT_EQ(joinHostPort(r->first, r->second), c.in);
    }
  }
}

TEST(Join, CopiesBothWaysAndClosesBoth) {
  auto [a1, a2] = pipe();
  auto [b1, b2] = pipe();
  std::pair<uint64_t, uint64_t> counts;
  std::jthread j([&] { counts = join(a2, b1); });
  ASSERT_TRUE(a1->write(asBytes("hello")));
  uint8_t buf[16];
  ASSERT_EQ(b2->read(buf).value(), 5u);
  ASSERT_TRUE(b2->write(asBytes("ok")));
  ASSERT_EQ(a1->read(buf).value(), 2u);
  // a2 now reads ErrEOF, so join closes a2 and b1 and returns. "hello" crossed from a2 to b1,
  // giving 5, and "ok" went the other way, giving 2.
  a1->close();
  j.join();
  EXPECT_EQ(counts.first, 5u);
  EXPECT_EQ(counts.second, 2u);
  EXPECT_FALSE(b2->read(buf));
}

}  // namespace
}  // namespace core

/*
 * Drives the multiplexer core without sockets, threads or real time: encoded frames go in through
 * receive, the clock moves only when a test passes a new time, and queued output is popped and
 * decoded for comparison. Fixture holds one core with its clock and wraps these steps. Draining
 * the output with out() matters as much as reading it, since leftover frames would be counted by
 * the next check. The tests go from header bytes through opening, flow control and closing to
 * limits, timers and the end of a session. Table-driven tests build a fresh core for each case, so
 * no state passes between cases.
 */
#include "tunnelclient/transport/mux/mux_core.h"

#include <gtest/gtest.h>

#include <string>

namespace tunnelclient::transport::mux {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The window a stream starts with and the largest one the tests expect by default. Their
// difference, 6291456 - 262144 = 6029312 (0x005C0000), is the increment that turns one into the
// other, and recurs below as the grant sent with SYN or ACK.
constexpr uint32_t kInit = 256 * 1024;
constexpr uint32_t kMax = 6 * 1024 * 1024;

// Turns pairs of hex digits into bytes, stepping over spaces between pairs. A single digit left at
// the end is dropped by the loop condition, and std::stoi throws if a pair does not begin with a
// hex digit.
core::Bytes hexBytes(const std::string& hex) {
  core::Bytes b;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

// len goes into the header as given and is not derived from payload. That lets a test announce
// more bytes than it supplies, and lets window updates, pings and go-aways use the field for their
// own values.
core::Bytes frame(FrameType t, uint16_t flags, uint32_t id, uint32_t len, core::Bytes payload = {}) {
  auto h = encodeHeader({0, t, flags, id, len});
  core::Bytes b(h.begin(), h.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

struct Sent {
  Header h;
  core::Bytes payload;
};

// A core on a fake clock, with helpers to feed frames and collect what it sends.
struct Fixture {
  explicit Fixture(Role role = Role::Client) : c(cfgFor(role), t0) {}
  static Config cfgFor(Role r) {
    Config cfg;
    cfg.role = r;
    return cfg;
  }
  core::Status feed(const core::Bytes& b) { return c.receive(b, now); }
  core::Status feed(FrameType t, uint16_t flags, uint32_t id, uint32_t len, core::Bytes payload = {}) {
    return feed(frame(t, flags, id, len, std::move(payload)));
  }
  // Empties the output queue, so a second call returns only what was queued in between. Tests also
  // call it just to discard frames they don't want to count.
  std::vector<Sent> out() {
    std::vector<Sent> v;
    while (auto f = c.popOutput()) v.push_back({*decodeHeader(f->header), f->payload});
    return v;
  }
  // Opens a stream, throws away its SYN frame and feeds the peer's ACK with the full increment, so
  // the send window becomes 256 KiB + 5.75 MiB = 6 MiB. The output queue is empty on return.
  CoreStreamPtr openAcked() {
    auto s = c.open(now);
    // EXPECT is used because the ASSERT macros return without a value and don't compile in a
    // function that returns one.
    EXPECT_TRUE(s.has_value());
    out();
    EXPECT_TRUE(feed(FrameType::WindowUpdate, kFlagACK, (*s)->id(), kMax - kInit));
    return *s;
  }
  // Stops on an error as well as on a read of zero bytes and reports neither. Tests that care why
  // the data ended call read once more and look at the error.
  std::string readAll(CoreStream& s) {
    std::string r;
    uint8_t buf[4096];
    for (;;) {
      auto n = c.read(s, buf);
      if (!n || *n == 0) break;
      r.append(reinterpret_cast<char*>(buf), *n);
    }
    return r;
  }

  // The times must stay above c: members are initialised in declaration order, and the constructor
  // passes t0 to the core.
  TimePoint t0 = TimePoint{} + seconds(1000);
  TimePoint now = t0;
  Core c;
};

// Checks both directions against fixed bytes. A round trip alone would still pass if encoder and
// decoder shared the same wrong byte order; a value such as 0xA1B2C3D4, with four different bytes,
// exposes any swap.
TEST(MuxFrame, HeaderBytesAndDecodeFailures) {
  struct Case {
    Header h;
    std::string hex;
  } cases[] = {
      {{0, FrameType::WindowUpdate, kFlagSYN, 1, 6029312}, "00 01 00 01 00 00 00 01 00 5C 00 00"},
      {{0, FrameType::Ping, kFlagACK, 0, 7}, "00 02 00 02 00 00 00 00 00 00 00 07"},
      {{0, FrameType::Data, kFlagFIN | kFlagRST, 0xA1B2C3D4, 0x01020304}, "00 00 00 0C A1 B2 C3 D4 01 02 03 04"},
      {{0, FrameType::GoAway, 0, 0, 2}, "00 03 00 00 00 00 00 00 00 00 00 02"},
  };
  for (auto& c : cases) {
    auto b = encodeHeader(c.h);
    EXPECT_EQ(core::Bytes(b.begin(), b.end()), hexBytes(c.hex)) << c.hex;
    auto d = decodeHeader(hexBytes(c.hex));
    ASSERT_TRUE(d) << c.hex;
    EXPECT_EQ(*d, c.h);
  }
  auto badVersion = decodeHeader(hexBytes("01 00 00 00 00 00 00 01 00 00 00 00"));
  ASSERT_FALSE(badVersion);
  EXPECT_EQ(badVersion.error().text(), "invalid protocol version 1");
  // Type 4 is the first value past GoAway, so this pins the upper bound of the type check.
  auto badType = decodeHeader(hexBytes("00 04 00 00 00 00 00 01 00 00 00 00"));
  ASSERT_FALSE(badType);
  EXPECT_EQ(badType.error().text(), "invalid frame type 4");
}

TEST(MuxCore, ClientOpensOddStreamsWithSynWindowUpdate) {
  Fixture f;
  auto s1 = f.c.open(f.now);
  ASSERT_TRUE(s1);
  auto first = f.c.popOutput();
  ASSERT_TRUE(first);
  EXPECT_EQ(core::Bytes(first->header.begin(), first->header.end()), hexBytes("00 01 00 01 00 00 00 01 00 5C 00 00"));
  EXPECT_TRUE(first->payload.empty());
  EXPECT_EQ((*s1)->state(), StreamState::SynSent);
  // The two windows differ at this point: the SYN already grants the peer the full 6 MiB, while
  // our own sending is held to the initial 256 KiB until the peer's increment arrives.
  EXPECT_EQ((*s1)->recvWindow(), kMax);
  EXPECT_EQ((*s1)->sendWindow(), kInit);

  auto s2 = f.c.open(f.now);
  ASSERT_TRUE(s2);
  EXPECT_EQ((*s2)->id(), 3u);
  EXPECT_EQ(f.c.pendingOpens(), 2u);

  // Any frame with ACK establishes the stream and frees its pending place.
  ASSERT_TRUE(f.feed(FrameType::Data, kFlagACK, 1, 0));
  EXPECT_EQ((*s1)->state(), StreamState::Established);
  EXPECT_EQ(f.c.pendingOpens(), 1u);
  // The increment on an ACK is added to the send window and does not replace it: 262144 + 100.
  ASSERT_TRUE(f.feed(FrameType::WindowUpdate, kFlagACK, 3, 100));
  EXPECT_EQ((*s2)->state(), StreamState::Established);
  EXPECT_EQ((*s2)->sendWindow(), kInit + 100);
  EXPECT_EQ(f.c.pendingOpens(), 0u);
}

TEST(MuxCore, WriteIsCutToTheSendWindow) {
  Fixture f;
  auto s = *f.c.open(f.now);
  f.out();
  core::Bytes data(300000, 0x5A);
  // A write larger than the window is no error; it takes what fits and returns the count. Of
  // 300000 bytes 262144 go out, and the caller keeps the other 37856.
  auto n = f.c.write(*s, data);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 262144u);
  auto sent = f.out();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].h, (Header{0, FrameType::Data, 0, 1, 262144}));
  EXPECT_EQ(sent[0].payload.size(), 262144u);

  core::ByteSpan rest(data.data() + *n, data.size() - *n);
  // With the window used up, write succeeds with a count of zero and queues no frame. Callers must
  // take zero as "try again after a window update", not as a failure.
  auto blocked = f.c.write(*s, rest);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(*blocked, 0u);
  EXPECT_TRUE(f.out().empty());

  ASSERT_TRUE(f.feed(FrameType::WindowUpdate, kFlagACK, 1, kMax - kInit));
  auto n2 = f.c.write(*s, rest);
  ASSERT_TRUE(n2);
  EXPECT_EQ(*n2, 37856u);
  sent = f.out();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].h.length, 37856u);
}

TEST(MuxCore, ServerRoleAcceptsAndAcknowledgesOnFirstFrame) {
  Fixture f(Role::Server);
  ASSERT_TRUE(f.feed(FrameType::WindowUpdate, kFlagSYN, 1, kMax - kInit));
  EXPECT_EQ(f.c.backlog(), 1u);
  // Receiving the SYN only places the stream in the backlog. The ACK is sent by accept, so a peer
  // can't take a stream as established before the application has picked it up.
  EXPECT_TRUE(f.out().empty());
  auto s = f.c.accept(f.now);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state(), StreamState::Established);
  // The increment carried by the SYN counts: 256 KiB + 5.75 MiB = 6 MiB. The ACK checked below
  // gives the peer the same amount in return.
  EXPECT_EQ(s->sendWindow(), kMax);
  auto sent = f.out();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].h, (Header{0, FrameType::WindowUpdate, kFlagACK, 1, kMax - kInit}));

  // A stream opened with a data frame carrying SYN keeps its payload.
  ASSERT_TRUE(f.feed(FrameType::Data, kFlagSYN, 3, 5, core::Bytes{'h', 'e', 'l', 'l', 'o'}));
  auto s3 = f.c.accept(f.now);
  ASSERT_TRUE(s3);
  EXPECT_EQ(f.readAll(*s3), "hello");

  // The server opens even IDs.
  auto own = f.c.open(f.now);
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)->id(), 2u);
}

// A refused open costs the peer one RST and leaves no stream and no backlog entry here, while the
// session goes on. ID 7 has the right parity for a client, so in that case only the earlier
// go-away can be the reason.
TEST(MuxCore, IncomingOpensThatAreRefused) {
  struct Case {
    const char* name;
    Role role;
    uint32_t id;
    bool goAwayFirst;
  } cases[] = {
      {"client role resets the server's streams", Role::Client, 2, false},
      {"server role resets IDs of its own parity", Role::Server, 4, false},
      {"server role resets opens after its own go-away", Role::Server, 7, true},
  };
  for (auto& c : cases) {
    Fixture f(c.role);
    if (c.goAwayFirst) f.c.goAway();
    // Drops the go-away frame queued by goAway(), so that the count of two below covers just the
    // RST and the ping answer.
    f.out();
    ASSERT_TRUE(f.feed(FrameType::Data, kFlagSYN, c.id, 3, core::Bytes{1, 2, 3})) << c.name;
    // The payload is consumed and the next frame parses normally.
    ASSERT_TRUE(f.feed(FrameType::Ping, kFlagSYN, 0, 9)) << c.name;
    auto sent = f.out();
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_EQ(sent[0].h, (Header{0, FrameType::WindowUpdate, kFlagRST, c.id, 0})) << c.name;
    EXPECT_EQ(sent[1].h, (Header{0, FrameType::Ping, kFlagACK, 0, 9})) << c.name;
    EXPECT_EQ(f.c.numStreams(), 0u) << c.name;
    EXPECT_EQ(f.c.backlog(), 0u) << c.name;
  }
}

// Each case must end the session with its own error from receive, while later calls on the stream
// report ErrSessionShutdown. A go-away is expected only where the header itself was valid but
// broke a rule; an undecodable header or the peer's own go-away gets no answer.
TEST(MuxCore, SessionEndingInput) {
  struct Case {
    const char* name;
    core::Bytes input;
    const core::Error* kind;
    bool goAway;  // a go-away with reason 1 is the only frame left to send
  } cases[] = {
      {"bad version", hexBytes("01 00 00 00 00 00 00 01 00 00 00 00"), &ErrProtocol, false},
      {"bad type", hexBytes("00 07 00 00 00 00 00 01 00 00 00 00"), &ErrProtocol, false},
      {"duplicate SYN", frame(FrameType::WindowUpdate, kFlagSYN, 1, 0), &ErrProtocol, true},
      {"data beyond the receive window", frame(FrameType::Data, 0, 1, kMax + 1), &ErrProtocol, true},
      {"go-away with protocol error", frame(FrameType::GoAway, 0, 0, 1), &ErrRemoteGoAwayError, false},
      {"go-away with internal error", frame(FrameType::GoAway, 0, 0, 2), &ErrRemoteGoAwayError, false},
  };
  for (auto& c : cases) {
    Fixture f;
    auto s = *f.c.open(f.now);  // stream 1, receive window 6 MiB
    f.out();
    // The oversized data frame is fed as a bare header with no payload, so the core has to reject
    // it from the announced length, before buffering anything.
    auto st = f.feed(c.input);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(core::is(st.error(), *c.kind)) << c.name << ": " << st.error().text();
    EXPECT_TRUE(f.c.ended()) << c.name;
    auto sent = f.out();
    if (c.goAway) {
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_EQ(sent[0].h, (Header{0, FrameType::GoAway, 0, 0, 1})) << c.name;
    } else {
      EXPECT_TRUE(sent.empty()) << c.name;
    }
    uint8_t buf[8];
    auto r = f.c.read(*s, buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::is(r.error(), ErrSessionShutdown)) << c.name;
    EXPECT_FALSE(f.c.open(f.now)) << c.name;
  }
}

TEST(MuxCore, DataExactlyFillingTheWindowIsAccepted) {
  Fixture f;
  auto s = *f.c.open(f.now);
  f.out();
  // The limit is inclusive: a frame of exactly 6 MiB is accepted and leaves a window of zero. The
  // ACK flag on it also establishes the stream, so no separate acknowledgement is needed first.
  ASSERT_TRUE(f.feed(FrameType::Data, kFlagACK, 1, kMax, core::Bytes(kMax, 7)));
  EXPECT_EQ(s->recvWindow(), 0u);
  EXPECT_EQ(s->buffered(), kMax);
  // One more byte exceeds it.
  EXPECT_FALSE(f.feed(FrameType::Data, 0, 1, 1, core::Bytes{1}));
}

// Reading gives window back only once at least half the maximum, 3145728 bytes, can be granted at
// once. One byte less sends nothing and leaves the receive window reduced, which spares the peer a
// tiny update after each small read.
TEST(MuxCore, WindowUpdatesAreBatched) {
  struct Case {
    uint32_t received;
    bool update;
  } cases[] = {{kMax / 2 - 1, false}, {kMax / 2, true}, {kMax, true}};
  for (auto& c : cases) {
    Fixture f;
    auto s = f.openAcked();
    ASSERT_TRUE(f.feed(FrameType::Data, 0, 1, c.received, core::Bytes(c.received, 1)));
    EXPECT_EQ(f.readAll(*s).size(), c.received);
    auto sent = f.out();
    if (c.update) {
      // Grants are summed because readAll reads 4096 bytes at a time, so 6 MiB may be returned in
      // two updates of 3 MiB. The sum must equal the bytes received, or the window would shrink or
      // grow over time.
      uint64_t granted = 0;
      for (auto& u : sent) {
        EXPECT_EQ(u.h.type, FrameType::WindowUpdate);
        EXPECT_GE(u.h.length, kMax / 2);
        granted += u.h.length;
      }
      EXPECT_EQ(granted, c.received);
      EXPECT_EQ(s->recvWindow(), kMax);
    } else {
      EXPECT_TRUE(sent.empty()) << c.received;
      EXPECT_EQ(s->recvWindow(), kMax - c.received);
    }
  }
}

TEST(MuxCore, WindowUpdateDuringAFrameCountsItsMissingBytes) {
  Fixture f;
  auto s = f.openAcked();
  constexpr uint32_t kLen = 4 * 1024 * 1024, kFirst = 3584 * 1024, kMiB = 1024 * 1024;
  core::Bytes fr = frame(FrameType::Data, 0, 1, kLen, core::Bytes(kLen, 3));
  // Stops 512 KiB short of the 4 MiB payload. After reading 2.5 MiB, 1 MiB is still buffered and
  // 0.5 MiB is missing, so 4 - 1 - 0.5 = 2.5 MiB can be returned. The next 0.5 MiB read brings
  // that to 3 MiB, the threshold.
  ASSERT_TRUE(f.c.receive(core::ByteSpan(fr).subspan(0, kHeaderSize + kFirst), f.now));
  // 2.5 MiB read: with the frame's missing 512 KiB still holding their share, less than
  // 3 MiB is free, so nothing is granted yet.
  core::Bytes buf(kFirst);
  ASSERT_EQ(f.c.read(*s, std::span(buf).first(5 * kMiB / 2)), 5 * kMiB / 2);
  EXPECT_TRUE(f.out().empty());
  ASSERT_EQ(f.c.read(*s, std::span(buf).first(kMiB / 2)), kMiB / 2);
  auto sent = f.out();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].h.length, kMax / 2);
  ASSERT_TRUE(f.c.receive(core::ByteSpan(fr).subspan(kHeaderSize + kFirst), f.now));
  // Window and buffer together must come back to the maximum: 2 MiB never used plus 3 MiB granted,
  // and 1 MiB still unread. Treating the missing bytes as free would push the sum above 6 MiB once
  // they arrive.
  EXPECT_EQ(uint64_t{s->recvWindow()} + s->buffered(), kMax);
}

TEST(MuxCore, InputSplitAnywhereGivesTheSameResult) {
  // The joined input mixes data, a ping and a frame for stream 99, which was never opened. Its two
  // payload bytes must be skipped without a reply, or the frames behind it would be misread.
  core::Bytes in = frame(FrameType::WindowUpdate, kFlagACK, 1, 10);
  for (auto part : {frame(FrameType::Data, 0, 1, 6, core::Bytes{'a', 'b', 'c', 'd', 'e', 'f'}),
                    frame(FrameType::Ping, kFlagSYN, 0, 3), frame(FrameType::Data, 0, 99, 2, core::Bytes{9, 9}),
                    frame(FrameType::Data, kFlagFIN, 1, 2, core::Bytes{'g', 'h'})})
    in.insert(in.end(), part.begin(), part.end());
  // Chunks of 1 and 5 cut through headers, 12 ends exactly at the first header, 13 takes one byte
  // of the next frame along, and the last size delivers everything in one call.
  for (size_t chunk : {size_t{1}, size_t{5}, size_t{12}, size_t{13}, in.size()}) {
    Fixture f;
    auto s = *f.c.open(f.now);
    f.out();
    for (size_t i = 0; i < in.size(); i += chunk)
      ASSERT_TRUE(f.c.receive(core::ByteSpan(in).subspan(i, std::min(chunk, in.size() - i)), f.now));
    EXPECT_EQ(f.readAll(*s), "abcdefgh") << chunk;
    EXPECT_EQ(s->sendWindow(), kInit + 10);
    uint8_t b[4];
    auto r = f.c.read(*s, b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::is(r.error(), core::ErrEOF));
    auto sent = f.out();
    ASSERT_EQ(sent.size(), 1u) << chunk;
    EXPECT_EQ(sent[0].h, (Header{0, FrameType::Ping, kFlagACK, 0, 3}));
  }
}

TEST(MuxCore, CloseSequences) {
  // Local FIN first, then the peer's: the stream is forgotten.
  {
    Fixture f;
    auto s = f.openAcked();
    f.c.close(*s, f.now);
    auto sent = f.out();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h, (Header{0, FrameType::WindowUpdate, kFlagFIN, 1, 0}));
    EXPECT_EQ(s->state(), StreamState::LocalClose);
    // After a local close only the sending side is shut, so write fails with ErrStreamClosed while
    // the stream stays known until the peer's FIN arrives.
    auto w = f.c.write(*s, core::asBytes("x"));
    ASSERT_FALSE(w);
    EXPECT_TRUE(core::is(w.error(), ErrStreamClosed));
    ASSERT_TRUE(f.feed(FrameType::Data, kFlagFIN, 1, 0));
    EXPECT_EQ(s->state(), StreamState::Closed);
    EXPECT_EQ(f.c.numStreams(), 0u);
  }
  // The peer's FIN first: buffered data, then end-of-stream; writing still works.
  {
    Fixture f;
    auto s = f.openAcked();
    ASSERT_TRUE(f.feed(FrameType::Data, kFlagFIN, 1, 2, core::Bytes{'o', 'k'}));
    EXPECT_EQ(s->state(), StreamState::RemoteClose);
    EXPECT_EQ(f.readAll(*s), "ok");
    uint8_t b[4];
    auto r = f.c.read(*s, b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::is(r.error(), core::ErrEOF));
    EXPECT_TRUE(f.c.write(*s, core::asBytes("reply")));
    f.out();
    f.c.close(*s, f.now);
    EXPECT_EQ(f.out()[0].h, (Header{0, FrameType::WindowUpdate, kFlagFIN, 1, 0}));
    EXPECT_EQ(s->state(), StreamState::Closed);
    EXPECT_EQ(f.c.numStreams(), 0u);
  }
  // A FIN that is never answered ends in RST after five minutes; other streams go on.
  {
    Fixture f(Role::Server);
    ASSERT_TRUE(f.feed(FrameType::WindowUpdate, kFlagSYN, 1, 0));
    auto s = f.c.accept(f.now);
    f.out();
    ASSERT_TRUE(f.feed(FrameType::WindowUpdate, kFlagSYN, 3, 0));
    auto s3 = f.c.accept(f.now);
    ASSERT_TRUE(s3);
    f.out();
    f.c.close(*s, f.now);
    EXPECT_EQ(f.out()[0].h.flags, kFlagFIN);
    // One second before the limit the stream must still exist, and at exactly five minutes it must
    // be gone. Checking both sides fixes the deadline to the second.
    f.now += minutes(5) - seconds(1);
    f.c.tick(f.now);
    EXPECT_EQ(f.c.numStreams(), 2u);
    f.now += seconds(1);
    f.c.tick(f.now);
    auto sent = f.out();
    // The clock has passed the keep-alive interval, so a ping may be queued as well. It isn't what
    // this block checks, and being at most a second old at the second tick it doesn't end the
    // session.
    std::erase_if(sent, [](const Sent& x) { return x.h.type == FrameType::Ping; });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h, (Header{0, FrameType::WindowUpdate, kFlagRST, 1, 0}));
    EXPECT_EQ(f.c.numStreams(), 1u);
    EXPECT_FALSE(f.c.ended());
  }
}

TEST(MuxCore, PeerResetFailsReadsAndWrites) {
  Fixture f;
  auto s = f.openAcked();
  ASSERT_TRUE(f.feed(FrameType::Data, 0, 1, 3, core::Bytes{1, 2, 3}));
  ASSERT_TRUE(f.feed(FrameType::WindowUpdate, kFlagRST, 1, 0));
  EXPECT_EQ(s->state(), StreamState::Reset);
  EXPECT_EQ(f.c.numStreams(), 0u);
  uint8_t b[4];
  // The three bytes received before the RST were never read, yet read fails at once: a peer's
  // reset discards buffered data, unlike a FIN or the end of the session.
  auto r = f.c.read(*s, b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), ErrStreamReset));
  auto w = f.c.write(*s, core::asBytes("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(core::is(w.error(), ErrStreamReset));
  // A local reset sends RST.
  auto s2 = f.openAcked();
  f.c.reset(*s2);
  EXPECT_EQ(f.out().back().h, (Header{0, FrameType::WindowUpdate, kFlagRST, 3, 0}));
}

TEST(MuxCore, PendingOpensAreLimited) {
  Fixture f;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(f.c.open(f.now)) << i;
  EXPECT_FALSE(f.c.canOpen());
  auto r = f.c.open(f.now);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), ErrOpenWouldBlock));
  ASSERT_TRUE(f.feed(FrameType::WindowUpdate, kFlagACK, 101, 0));
  EXPECT_TRUE(f.c.canOpen());
  auto next = f.c.open(f.now);
  ASSERT_TRUE(next);
  // The 256 opens used IDs 1 to 511, and the refused one used none, so the next is 1 + 2 * 256 =
  // 513. Acknowledging stream 101 had freed exactly one place, which this open fills again.
  EXPECT_EQ((*next)->id(), 513u);
  // A stream the peer resets before acknowledging frees its place too.
  EXPECT_FALSE(f.c.canOpen());
  ASSERT_TRUE(f.feed(FrameType::WindowUpdate, kFlagRST, 103, 0));
  EXPECT_TRUE(f.c.canOpen());
}

TEST(MuxCore, OpenLimitEndsTheSession) {
  Fixture f;
  Config cfg;
  // With keep-alive on, its 30-second deadline would come first and hide the open deadline. The
  // core is built separately because Fixture doesn't take a custom config; f only supplies the
  // clock.
  cfg.keepAlive = false;
  Core c(cfg, f.now);
  auto a = *c.open(f.now);
  auto b = *c.open(f.now + seconds(10));
  ASSERT_TRUE(c.receive(frame(FrameType::WindowUpdate, kFlagACK, a->id(), 0), f.now));
  // Each open has 75 seconds to be acknowledged. Stream a has its ACK and no longer counts, so the
  // deadline is that of b: 10 + 75 = 85 seconds.
  EXPECT_EQ(c.nextDeadline(), f.now + seconds(85));
  c.tick(f.now + seconds(84));
  EXPECT_FALSE(c.ended());
  c.tick(f.now + seconds(85));
  ASSERT_TRUE(c.ended());
  EXPECT_TRUE(core::is(*c.err(), ErrOpenTimeout));
  EXPECT_EQ(b->state(), StreamState::SynSent);
}

TEST(MuxCore, KeepAlive) {
  Fixture f;
  EXPECT_EQ(f.c.nextDeadline(), f.t0 + seconds(30));
  f.c.tick(f.t0 + seconds(29));
  EXPECT_TRUE(f.out().empty());
  f.now = f.t0 + seconds(30);
  f.c.tick(f.now);
  auto sent = f.out();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].h, (Header{0, FrameType::Ping, kFlagSYN, 0, 0}));
  // While a ping is unanswered, the next deadline is the ten-second limit for its answer instead
  // of the next 30-second interval.
  EXPECT_EQ(f.c.nextDeadline(), f.now + seconds(10));
  // A wrong value is no answer.
  ASSERT_TRUE(f.feed(FrameType::Ping, kFlagACK, 0, 5));
  EXPECT_EQ(f.c.nextDeadline(), f.now + seconds(10));
  f.now += seconds(2);
  ASSERT_TRUE(f.feed(FrameType::Ping, kFlagACK, 0, 0));
  // The next interval runs from the moment of the answer, two seconds after the ping, and not from
  // the ping itself.
  EXPECT_EQ(f.c.nextDeadline(), f.now + seconds(30));
  f.now += seconds(30);
  f.c.tick(f.now);
  sent = f.out();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].h.length, 1u);  // the counter grows by one per ping
  // One clock unit before the limit the session is still alive; at the limit it ends. No go-away
  // is queued for a peer that has stopped answering.
  f.c.tick(f.now + seconds(10) - core::Duration(1));
  EXPECT_FALSE(f.c.ended());
  f.c.tick(f.now + seconds(10));
  ASSERT_TRUE(f.c.ended());
  EXPECT_TRUE(core::is(*f.c.err(), ErrKeepAliveTimeout));
  EXPECT_TRUE(f.out().empty());
}

TEST(MuxCore, GoAwayNormal) {
  Fixture f;
  auto s = f.openAcked();
  // Reason 0 only stops new streams from being opened. The session doesn't end, and the existing
  // stream carries data in both directions.
  ASSERT_TRUE(f.feed(FrameType::GoAway, 0, 0, 0));
  EXPECT_FALSE(f.c.ended());
  auto r = f.c.open(f.now);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), ErrRemoteGoAway));
  EXPECT_TRUE(f.c.write(*s, core::asBytes("still fine")));
  ASSERT_TRUE(f.feed(FrameType::Data, 0, 1, 2, core::Bytes{'h', 'i'}));
  EXPECT_EQ(f.readAll(*s), "hi");
}

TEST(MuxCore, BufferedDataOutlivesTheSessionButNotSilently) {
  Fixture f;
  auto s = f.openAcked();
  auto done = f.openAcked();
  ASSERT_TRUE(f.feed(FrameType::Data, 0, 1, 4, core::Bytes{'d', 'a', 't', 'a'}));
  ASSERT_TRUE(f.feed(FrameType::Data, kFlagFIN, 3, 1, core::Bytes{'!'}));
  // ErrEOF as the cause is the tricky choice here: it must not reach a reader as the end of its
  // stream. Stream 1 had no FIN and so reports a shutdown after its data; stream 3 had one and
  // ends normally.
  f.c.shutdown(core::ErrEOF);
  EXPECT_EQ(f.readAll(*s), "data");
  uint8_t b[4];
  auto r = f.c.read(*s, b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), ErrSessionShutdown)) << "a broken session is no end-of-stream";
  EXPECT_EQ(f.readAll(*done), "!");
  r = f.c.read(*done, b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::ErrEOF)) << "the peer had finished this stream";
}

}  // namespace
}  // namespace tunnelclient::transport::mux

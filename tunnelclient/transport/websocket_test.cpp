/*
 * Exercises the WebSocket layer from both ends: the frame codec on its own, a WebSocketConn over a
 * loopback TCP pair, and the client and server handshakes. Frame bytes are built with encodeFrame,
 * then patched where an illegal header is wanted, and go through a FrameDecoder whose role decides
 * whether masked frames are accepted. Both reading helpers store data payloads in an event's
 * control field, so comparisons look there for data as well as for ping and close bodies. Peers
 * that must run at the same time are played by a thread, joined before its results are used. The
 * last part replays seeded random mutations through fuzzFrames.
 */
#include "tunnelclient/transport/websocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "tunnelclient/transport/http1.h"

namespace tunnelclient::transport::ws {
namespace {

using Ev = FrameDecoder::Event;

// Returns the two ends of a loopback connection, client first. Port 0 lets the system pick a free
// port, which ln->addr() then reports to the dialer. The join must come before the return, because
// the accepting thread assigns server.
std::pair<core::ConnPtr, core::ConnPtr> tcpPair() {
  auto ln = core::listenTCP("127.0.0.1:0").value();
  core::ConnPtr server;
  std::jthread t([&] { server = ln->accept().value(); });
  auto client = core::dialTCP(core::Context::background(), ln->addr()).value();
  t.join();
  return {client, server};
}

// Builds a frame whose first byte is exactly b0, legal or not. encodeFrame gets just the opcode,
// and the overwrite then sets the top four bits: 0xC2 is encoded as opcode 2 and ends up with FIN
// and a reserved bit set.
core::Bytes frameBytes(uint8_t b0, core::Bytes payload, bool mask = false) {
  MaskKey k{1, 2, 3, 4};
  auto f = encodeFrame(b0 & 0x0F, payload, mask ? &k : nullptr);
  f[0] = b0;
  return f;
}

// Decodes everything in `in`, fed `step` bytes at a time; returns the events.
std::vector<Ev> decodeAll(FrameDecoder& d, core::Bytes in, size_t step) {
  // step must be at least 1, or pos would never advance. The input is taken by value because feed
  // gets a mutable span, so the caller's frame stays intact for the next step size.
  std::vector<Ev> out;
  size_t pos = 0;
  core::Bytes data;
  while (pos < in.size()) {
    size_t end = std::min(in.size(), pos + step);
    std::span<uint8_t> chunk(in.data() + pos, end - pos);
    // One chunk can hold several frames or part of one, so feed is called until the chunk is used
    // up. Progress relies on feed consuming bytes; the loop has no other way out except a protocol
    // error.
    while (!chunk.empty()) {
      Ev ev;
      size_t n = d.feed(chunk, ev);
      chunk = chunk.subspan(n);
      if (ev.kind == Ev::Data) {
        // Adjacent data events are joined into one, so results don't depend on how the input was
        // cut. A control event in between starts a new data entry, which keeps the relative order
        // visible.
        if (!out.empty() && out.back().kind == Ev::Data) {
          out.back().control.insert(out.back().control.end(), ev.data.begin(), ev.data.end());
        } else {
          ev.control.assign(ev.data.begin(), ev.data.end());
          out.push_back(ev);
        }
      } else if (ev.kind != Ev::None) {
        out.push_back(ev);
        if (ev.kind == Ev::ProtocolError) return out;
      }
    }
    pos = end;
  }
  return out;
}

TEST(WebSocketFraming, ClientFramesRoundTripThroughAServerDecoderInAnyPieces) {
  // The lengths sit on both sides of the points where the length encoding changes: up to 125 fits
  // in the second byte, up to 65535 takes two more bytes, and beyond that eight more.
  for (size_t len : {0, 1, 125, 126, 65535, 65536, 70000}) {
    core::Bytes payload(len);
    for (size_t i = 0; i < len; i++) payload[i] = static_cast<uint8_t>(i * 13);
    MaskKey k{0xde, 0xad, 0xbe, 0xef};
    auto f = encodeFrame(kText, payload, &k);
    EXPECT_EQ(f[0], 0x81);
    EXPECT_TRUE(f[1] & 0x80) << "client frames are masked";
    // Two fixed bytes, the extended length and a four-byte mask key: 2+0+4 = 6, 2+2+4 = 8, 2+8+4 =
    // 14. The key is therefore the last four bytes before the payload.
    size_t hdr = len <= 125 ? 6 : len <= 65535 ? 8 : 14;
    EXPECT_EQ(f.size(), hdr + len);
    EXPECT_TRUE(std::equal(k.begin(), k.end(), f.begin() + hdr - 4)) << len;
    size_t wrong = 0;  // the mask as the RFC lays it: byte i ^ key[i % 4]
    for (size_t i = 0; i < len; i++) wrong += f[hdr + i] != (payload[i] ^ k[i % 4]);
    EXPECT_EQ(wrong, 0u) << len;
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
      // Byte-by-byte feeding is left to lengths up to 126; the long frames run with steps 7 and
      // 4096, which still split their payload over many feeds.
      if (len > 1000 && step == 1) continue;
      FrameDecoder d(FrameDecoder::Role::Server);
      auto evs = decodeAll(d, f, step);
      // An empty data frame produces no event at all, so a reader never sees a zero-length piece
      // of data.
      if (len == 0) {
        EXPECT_TRUE(evs.empty());
        continue;
      }
      ASSERT_EQ(evs.size(), 1u) << len << "/" << step;
      EXPECT_EQ(evs[0].control, payload) << len << "/" << step;
    }
  }
}

TEST(WebSocketFraming, ClientDecoderSortsFramesAndRefusesMalformedOnes) {
  core::Bytes stream;
  for (auto& f : {frameBytes(0x01, {'a'}), frameBytes(0x82, {'b'}), frameBytes(0x80, {'c'}),
                  frameBytes(0x89, {'p', 'i'}), frameBytes(0x8A, {'x'}), frameBytes(0x88, {0x03, 0xE9, 'b', 'y'})})
    stream.insert(stream.end(), f.begin(), f.end());
  // With step 3 the ping occupies bytes 9 to 12, so its last byte arrives in the same chunk as the
  // first two bytes of the pong. This covers a control payload split across feeds and a header
  // that starts mid-chunk.
  FrameDecoder d(FrameDecoder::Role::Client);
  auto evs = decodeAll(d, stream, 3);
  // The three data frames collapse into one entry although their opcodes and FIN bits differ: data
  // is treated as a byte stream without message boundaries. The close body 0x03 0xE9 is
  // big-endian, 3*256 + 233 = 1001.
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[0].kind, Ev::Data);
  EXPECT_EQ(evs[0].control, (core::Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(evs[1].kind, Ev::Ping);
  EXPECT_EQ(evs[1].control, (core::Bytes{'p', 'i'}));
  EXPECT_EQ(evs[2].kind, Ev::Pong);
  EXPECT_EQ(evs[3].kind, Ev::Close);
  EXPECT_EQ(evs[3].closeCode, 1001);

  // A 127 length marker is followed by eight big-endian bytes; here they have the top bit set,
  // which means 2^63 and is rejected from the header alone.
  core::Bytes hugeLen = {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0};
  // Each entry breaks one rule. Control frames must have FIN set and carry at most 125 bytes,
  // hence 0x09 and the 126-byte ping; a close body is either empty or starts with a two-byte code,
  // so one byte is malformed.
  struct {
    const char* name;
    core::Bytes in;
    const char* error;
  } bad[] = {
      {"masked", frameBytes(0x82, {'x'}, true), "masked frame from server"},
      {"reserved bit", frameBytes(0xC2, {'x'}), "reserved bits set"},
      {"unknown opcode", frameBytes(0x83, {'x'}), "unknown opcode 3"},
      {"fragmented ping", frameBytes(0x09, {'x'}), "bad control frame"},
      {"long ping", frameBytes(0x89, core::Bytes(126, 'p')), "bad control frame"},
      {"one-byte close", frameBytes(0x88, {3}), "bad close frame"},
      {"length out of range", hugeLen, "frame length out of range"},
  };
  for (auto& c : bad) {
    FrameDecoder d2(FrameDecoder::Role::Client);
    auto e = decodeAll(d2, c.in, 2);
    ASSERT_FALSE(e.empty()) << c.name;
    EXPECT_EQ(e.back().kind, Ev::ProtocolError) << c.name;
    EXPECT_EQ(e.back().error, c.error) << c.name;
    // A protocol error is final for the decoder: even a well-formed frame fed afterwards reports
    // the error again, so a caller can't resynchronise on later bytes.
    Ev again;
    core::Bytes more = frameBytes(0x82, {'y'});
    d2.feed(more, again);
    EXPECT_EQ(again.kind, Ev::ProtocolError) << "stays failed: " << c.name;
  }
}

// Reads frames the client sent, as a server would.
std::vector<Ev> serverRead(core::Conn& c, size_t frames) {
  // The decoder is new on each call, so a call must begin at a frame boundary. The count is
  // checked between reads, so more events than asked for can come back if one read carried them,
  // and fewer if the connection ends first.
  FrameDecoder d(FrameDecoder::Role::Server);
  std::vector<Ev> out;
  uint8_t buf[4096];
  core::Bytes cur;
  while (out.size() < frames) {
    auto n = c.read(buf);
    if (!n) break;
    std::span<uint8_t> in(buf, *n);
    while (!in.empty()) {
      Ev ev;
      in = in.subspan(d.feed(in, ev));
      // The payload is copied out before the next read overwrites buf, and data is cleared so that
      // returned events don't refer to a buffer that is gone.
      if (ev.kind == Ev::Data) {
        ev.control.assign(ev.data.begin(), ev.data.end());
        ev.data = {};
      }
      if (ev.kind != Ev::None) out.push_back(std::move(ev));
    }
  }
  return out;
}

TEST(WebSocketConn, WritesMaskedTextFramesAnswersPingsAndEndsOnClose) {
  auto [cli, srv] = tcpPair();
  WebSocketConn ws(cli);
  ASSERT_TRUE(ws.write(core::asBytes(std::string("hello"))));
  // The explicit length covers all nine bytes. They are not valid UTF-8, yet must pass unchanged
  // even though writes go out as text frames.
  ASSERT_TRUE(ws.write(core::asBytes(std::string("\xff\xfe binary", 9))));
  auto got = serverRead(*srv, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].opcode, kText);
  EXPECT_EQ(std::string(got[0].control.begin(), got[0].control.end()), "hello");
  EXPECT_EQ(std::string(got[1].control.begin(), got[1].control.end()), std::string("\xff\xfe binary", 9));

  // Data is interleaved with a ping, an unsolicited pong and a fragmented message, and ends with
  // close code 0x03E8 = 1000. The reader should see just "abcd".
  core::Bytes s;
  for (auto& f : {frameBytes(0x81, {'a', 'b'}), frameBytes(0x89, {'p', 'p'}), frameBytes(0x8A, {'z'}),
                  frameBytes(0x02, {'c'}), frameBytes(0x80, {'d'}), frameBytes(0x88, {0x03, 0xE8})})
    s.insert(s.end(), f.begin(), f.end());
  ASSERT_TRUE(srv->write(s));
  std::string data;
  uint8_t buf[16];
  // Reading to the end is what drives the replies: the pong and the close checked below are sent
  // while ws.read works through the incoming frames. A peer's close surfaces as ErrEOF.
  for (;;) {
    auto n = ws.read(buf);
    if (!n) {
      EXPECT_TRUE(is(n.error(), core::ErrEOF)) << n.error().text();
      break;
    }
    data.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(data, "abcd");
  auto replies = serverRead(*srv, 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].kind, Ev::Pong);
  EXPECT_EQ(replies[0].control, (core::Bytes{'p', 'p'}));
  EXPECT_EQ(replies[1].kind, Ev::Close);
  EXPECT_EQ(replies[1].closeCode, 1000);
  EXPECT_FALSE(ws.read(buf));
  EXPECT_FALSE(ws.write(core::asBytes(std::string("late"))));
}

TEST(WebSocketConn, MaskedServerFrameIsAnsweredWithProtocolErrorClose) {
  auto [cli, srv] = tcpPair();
  WebSocketConn ws(cli);
  ASSERT_TRUE(srv->write(frameBytes(0x82, {'x'}, true)));
  uint8_t buf[8];
  auto r = ws.read(buf);
  // The caller sees a plain end of stream; the reason goes to the peer instead, as close code
  // 1002, the standard code for a protocol error.
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), core::ErrEOF));
  auto replies = serverRead(*srv, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, Ev::Close);
  EXPECT_EQ(replies[0].closeCode, 1002);
}

TEST(WebSocketHandshake, SendsTheRequestAndChecksEveryPartOfTheReply) {
  struct Case {
    const char* name;
    std::string reply;  // %ACCEPT% is replaced with the right accept value
    std::string error;  // empty: success
  } cases[] = {
      {"good", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: UPGRADE\r\nSec-WebSocket-Accept: %ACCEPT%\r\n\r\n", ""},
      {"status", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "websocket: bad status 403"},
      {"upgrade", "HTTP/1.1 101 OK\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\n\r\n", "websocket: missing or bad upgrade"},
      {"connection", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: %ACCEPT%\r\n\r\n", "websocket: missing or bad upgrade"},
      {"accept", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", "websocket: mismatch challenge/response"},
      {"no accept", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "websocket: mismatch challenge/response"},
      {"extension", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n", "websocket: unsupported extensions"},
      {"protocol", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\nSec-WebSocket-Protocol: chat\r\n\r\n", "websocket: missing or bad WebSocket-Protocol"},
      {"garbage", "SSH-2.0-x\r\n\r\n", "malformed HTTP response \"SSH-2.0-x\""},
      {"cut", "HTTP/1.1 101 OK\r\nUpg", "unexpected EOF"},
  };
  for (auto& c : cases) {
    auto [cli, srv] = tcpPair();
    std::string request;
    // The server needs its own thread because clientHandshake both sends the request and waits for
    // the reply. It writes request by reference, so that string may be read only after the join.
    std::jthread server([&, srv = srv] {
      std::string head;
      uint8_t b;
      while (!head.ends_with("\r\n\r\n") && core::readFull(*srv, std::span(&b, 1))) head.push_back(static_cast<char>(b));
      request = head;
      // 19 is the length of "Sec-WebSocket-Key: ", so p points at the key itself, which runs up to
      // the line end.
      auto p = head.find("Sec-WebSocket-Key: ") + 19;
      std::string key = head.substr(p, head.find("\r\n", p) - p);
      std::string reply = c.reply;
      if (auto at = reply.find("%ACCEPT%"); at != std::string::npos) {
        // The right value comes from the server side, itself checked against the RFC example.
        auto [x, y] = core::pipe();
        // This thread plays the client on the pipe while serverHandshake answers it. Its
        // destructor joins at the end of the if block, so the placeholder, eight characters long,
        // is replaced before reply is sent.
        std::jthread t([&, x = x] {
          (void)x->write(core::asBytes("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + "\r\n\r\n"));
          auto r = http1::readResponseHead(*x);
          reply.replace(at, 8, *r->header("Sec-WebSocket-Accept"));
        });
        (void)serverHandshake(core::Context::background(), y, "/");
      }
      (void)srv->write(core::asBytes(reply));
      // Closing ends the stream, which turns the truncated reply into an unexpected EOF instead of
      // an endless wait.
      srv->close();
    });
    // The mixed-case host shows two rules at once: the Host header keeps the caller's spelling,
    // while Origin is lowercased.
    auto r = clientHandshake(core::Context::background(), cli, "Relay.Example.COM", "/~!kvz");
    server.join();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
    if (std::string(c.name) == "good") {
      EXPECT_TRUE(request.starts_with("GET /~!kvz HTTP/1.1\r\nHost: Relay.Example.COM\r\n"
                                      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "))
          << request;
      EXPECT_TRUE(request.ends_with("\r\nOrigin: http://relay.example.com\r\nSec-WebSocket-Version: 13\r\n\r\n"))
          << request;
      auto p = request.find("Sec-WebSocket-Key: ") + 19;
      auto key = http1::unbase64(request.substr(p, request.find("\r\n", p) - p));
      ASSERT_TRUE(key);
      EXPECT_EQ(key->size(), 16u);
    }
  }
}

TEST(WebSocketHandshake, AcceptValueFollowsTheRfcExample) {
  // RFC 6455 section 1.3: key dGhlIHNhbXBsZSBub25jZQ== gives s3pPLMBiTxaQ9kYGzzhZRbK+xOo=.
  auto [x, y] = core::pipe();
  // "keep-alive, Upgrade" requires the server to search Connection as a list of tokens rather than
  // compare the whole value.
  std::jthread t([&, x = x] {
    (void)x->write(core::asBytes(std::string("GET /p HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                                             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
    auto r = http1::readResponseHead(*x);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 101);
    EXPECT_EQ(r->header("sec-websocket-accept").value_or(""), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  });
  EXPECT_TRUE(serverHandshake(core::Context::background(), y, "/p"));
}

}  // namespace
}  // namespace tunnelclient::transport::ws

namespace tunnelclient::transport::ws {
// Declared outside the unnamed namespace so that it names the function defined in ws_fuzz.cpp;
// inside it would be a separate function with internal linkage.
int fuzzFrames(const uint8_t* data, size_t size);
namespace {

TEST(WebSocketFraming, SurvivesMutatedServerBytes) {
  // The first byte of each seed picks the piece size, 1 + byte % 64, so 7 gives pieces of 8. The
  // second and third seeds announce 200 and 256 payload bytes and then stop, leaving the decoder
  // waiting inside a frame.
  std::vector<core::Bytes> seeds = {
      {7, 0x81, 2, 'h', 'i', 0x89, 1, 'p', 0x88, 2, 0x03, 0xE8},
      {1, 0x82, 126, 0, 200},
      {3, 0x82, 127, 0, 0, 0, 0, 0, 0, 1, 0},
  };
  std::string head = "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n";
  seeds.push_back(core::Bytes(head.begin(), head.end()));
  // The fixed seed makes each run produce the same mutations, so a failure can be repeated.
  std::mt19937 rng(99);
  int events = 0;
  for (int round = 0; round < 20000; round++) {
    core::Bytes b = seeds[rng() % seeds.size()];
    for (int e = 0, n = 1 + rng() % 4; e < n; e++) {
      // at may equal the size, which lets an insert append; overwriting and erasing skip that
      // position. The shortest seed has five bytes and at most four are erased, so the input is
      // never empty.
      size_t at = rng() % (b.size() + 1);
      switch (rng() % 3) {
        case 0: if (at < b.size()) b[at] = static_cast<uint8_t>(rng()); break;
        case 1: if (at < b.size()) b.erase(b.begin() + at); break;
        default: b.insert(b.begin() + at, static_cast<uint8_t>(rng())); break;
      }
    }
    // A broken decoder contract, such as consuming more than it was given or reporting empty data,
    // traps inside the call and stops the process. The total, which also counts protocol errors,
    // merely proves that the decoder produced events.
    events += fuzzFrames(b.data(), b.size());
  }
  EXPECT_GT(events, 0);
}

}  // namespace
}  // namespace tunnelclient::transport::ws

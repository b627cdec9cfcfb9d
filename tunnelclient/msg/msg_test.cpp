/*
 * Checks the message codec from both ends: exact JSON text and frame bytes on the encoding side,
 * and on the decoding side round trips, malformed frames, lenient bodies and random mutations.
 * Frames are built by hand or with Pack, then fed to ReadMsg through an in-memory connection that
 * counts the bytes taken. The malformed cases also go to the pure Unpack, so the stream reader and
 * the buffer decoder are held to the same outcomes. The mutation test runs the fuzz entry over
 * damaged copies of valid frames.
 */
#include "tunnelclient/msg/msg.h"

#include <gtest/gtest.h>

#include <random>

namespace tunnelclient::msg {
// Defined in msg_fuzz.cpp and declared in no header, so this signature must match it and that file
// must be linked in. The declaration stays outside the unnamed namespace, or it would name a
// different, local function.
int fuzzUnpack(const uint8_t* data, size_t size);

namespace {

std::string hex(const core::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The length is passed apart from the body so that a header can disagree with what follows it, as
// the negative and cut-short cases need.
core::Bytes frame(char code, int64_t len, std::string_view body) {
  core::Bytes b{static_cast<uint8_t>(code)};
  // Most significant byte first: 10240 is 0x2800, so the last two bytes are 0x28 and 0x00 and the
  // six before are zero. The cast to unsigned makes -1 come out as eight 0xff bytes.
  for (int i = 0; i < 8; i++) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(len) >> (56 - 8 * i)));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Reads from a fixed buffer in small pieces, then reports EOF; counts what was taken.
class BytesConn final : public core::Conn {
 public:
  explicit BytesConn(core::Bytes b) : b_(std::move(b)) {}
  core::Result<size_t> read(std::span<uint8_t> buf) override {
    // Tested before the size is computed, so at the end even a read into an empty buffer reports
    // EOF rather than 0 bytes.
    if (pos_ >= b_.size()) return core::fail(core::ErrEOF);
    // At most 7 bytes a call, fewer than the 8-byte length field, so a reader that takes one short
    // read for the whole field fails here.
    size_t n = std::min({buf.size(), b_.size() - pos_, size_t{7}});
    std::copy_n(b_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  core::Status write(core::ByteSpan d) override {
    writes++;
    written.insert(written.end(), d.begin(), d.end());
    return core::ok();
  }
  void close() override {}
  void setReadDeadline(core::TimePoint) override {}
  void setWriteDeadline(core::TimePoint) override {}
  std::string localAddr() const override { return "a"; }
  std::string remoteAddr() const override { return "b"; }
  size_t consumed() const { return pos_; }
  core::Bytes written;
  int writes = 0;

 private:
  core::Bytes b_;
  size_t pos_ = 0;
};

core::Bytes frame(char code, std::string_view body) {
  return frame(code, static_cast<int64_t>(body.size()), body);
}

std::string body(const Message& m) { return encodeBody(m); }

TEST(MsgEncode, BodiesFollowCatalogueOrderAndOmitEmptyFields) {
  Login login;
  login.version = "0.64.0";
  login.os = "windows";
  login.arch = "amd64";
  login.user = "smith-family";
  login.privilege_key = "0123456789abcdef0123456789abcdef";
  login.timestamp = 1700000000;
  // Listed out of order on purpose. Byte order puts capitals first, so the expected text runs
  // Alpha, token, zeta.
  login.metas = {{"zeta", "2"}, {"token", "ct"}, {"Alpha", "1"}};
  login.pool_count = 1;
  NatHoleResp resp;
  resp.sid = "s1";
  // The second range starts at 0, which counts as empty, so it is expected as {"to":5} while the
  // first keeps both ends.
  resp.detect_behavior.candidate_ports = {{1000, 1010}, {0, 5}};
  NatHoleVisitor nv;
  nv.transaction_id = "t";
  nv.proxy_name = "abc.smb-p2p";
  nv.protocol = "quic";
  nv.mapped_addrs = {"1.2.3.4:5"};
  StartWorkConn sw;
  sw.src_port = 65535;
  sw.proxy_name = "<&>";

  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {login,
       R"({"version":"0.64.0","os":"windows","arch":"amd64","user":"smith-family",)"
       R"("privilege_key":"0123456789abcdef0123456789abcdef","timestamp":1700000000,)"
       R"("metas":{"Alpha":"1","token":"ct","zeta":"2"},"client_spec":{},"pool_count":1})"},
      {Login{}, R"({"client_spec":{}})"},
      {resp, R"({"sid":"s1","detect_behavior":{"candidate_ports":[{"from":1000,"to":1010},{"to":5}]}})"},
      {NatHoleResp{}, R"({"detect_behavior":{}})"},
      {nv, R"({"transaction_id":"t","proxy_name":"abc.smb-p2p","protocol":"quic","mapped_addrs":["1.2.3.4:5"]})"},
      {NewVisitorConn{"r", "abc.smb-relay", "k", 5, false, false},
       R"({"run_id":"r","proxy_name":"abc.smb-relay","sign_key":"k","timestamp":5})"},
      {NatHoleSid{"t", "s", true, "n"}, R"({"transaction_id":"t","sid":"s","response":true,"nonce":"n"})"},
      {sw, R"({"proxy_name":"\u003c\u0026\u003e","src_port":65535})"},
      {ReqWorkConn{}, "{}"},
      {NatHoleReport{"", false}, "{}"},
  };
  for (auto& c : cases) EXPECT_EQ(body(c.m), c.want) << kindName(kindOf(c.m));
}

TEST(MsgEncode, PackLaysOutCodeLengthAndBody) {
  // Reads as 72 for the code 'r', sixteen hex digits for the length 2, then 7b7d for the body {}.
  EXPECT_EQ(hex(Pack(ReqWorkConn{}).value()), "7200000000000000027b7d");
  // Every kind has its own code, in catalogue order.
  std::string codes;
  for (size_t i = 0; i < kindCount; i++) codes += static_cast<char>(Pack(newMessage(static_cast<Kind>(i))).value()[0]);
  // Position is the Kind value: index 0 is 'o' for Login and index 15 is 'm' for NatHoleResp.
  // Adding or reordering kinds means changing this string too.
  EXPECT_EQ(codes, "o1p2cwrsv3h4uinm56");

  MsgCtl partial;
  // A codec of its own with one kind registered, since the shared one knows the whole catalogue
  // and could not show the refusal of Pong.
  partial.registerMsg('o', Kind::Login);
  auto r = partial.Pack(Pong{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "message type error");
  EXPECT_TRUE(partial.Pack(Login{}));

  BytesConn c({});
  ASSERT_TRUE(WriteMsg(c, Login{}));
  // A header and body sent separately would give the same bytes but count 2.
  EXPECT_EQ(c.writes, 1);
  EXPECT_EQ(c.written, Pack(Login{}).value());
}

TEST(MsgDecode, EveryKindRoundTrips) {
  Login l;
  l.version = "v";
  l.hostname = "h";
  l.run_id = "r";
  l.metas = {{"token", "x"}};
  l.client_spec = {"t", true};
  l.timestamp = -3;
  NatHoleResp nr;
  nr.transaction_id = "t";
  nr.candidate_addrs = {"a:1", "b:2"};
  // Filled by position, so reordering the fields of NatHoleDetectBehavior would silently move
  // these numbers: mode 2, ttl 7, send_delay_ms 100, read_timeout 5000.
  nr.detect_behavior = {"sender", 2, 7, 100, 5000, {{1, 2}}, 10, 20};
  nr.error = "e";
  NewProxy np;
  np.body = core::Json::parse(R"({"proxy_name":"x","remote_port":6000})");
  std::vector<Message> all = {l,
                              LoginResp{"v", "r", "e"},
                              np,
                              NewProxyResp{"p", "ra", "e"},
                              CloseProxy{"p"},
                              NewWorkConn{"r", "k", 9},
                              ReqWorkConn{},
                              StartWorkConn{"p", "s", "d", 1, 2, "e"},
                              NewVisitorConn{"r", "p", "k", 1, true, true},
                              NewVisitorConnResp{"p", "e"},
                              Ping{"k", 4},
                              Pong{"e"},
                              UDPPacket{"c", "l", "r"},
                              NatHoleVisitor{"t", "p", true, "quic", "k", 3, {"m"}, {"a"}},
                              NatHoleClient{"t", "p", "s", {"m"}, {"a"}},
                              nr,
                              NatHoleSid{"t", "s", true, "n"},
                              NatHoleReport{"s", true}};
  // kindCount is the size of the variant, so a new kind without a sample above stops the test
  // here.
  ASSERT_EQ(all.size(), kindCount);
  core::Bytes stream;
  for (auto& m : all) {
    auto p = Pack(m).value();
    stream.insert(stream.end(), p.begin(), p.end());
  }
  // All frames lie back to back on one connection, so a read that takes a byte too many or too few
  // spoils the next message.
  BytesConn c(stream);
  for (auto& m : all) {
    auto got = ReadMsg(c);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->index(), m.index());
    // The records define no equality operator, so both sides are encoded and their texts compared.
    EXPECT_EQ(body(*got), body(m)) << kindName(kindOf(m));
  }
  // Running out between frames gives plain EOF, unlike the "unexpected EOF" of a stream that ends
  // inside the length field.
  auto end = ReadMsg(c);
  ASSERT_FALSE(end);
  EXPECT_TRUE(is(end.error(), core::ErrEOF));
}

TEST(MsgDecode, MalformedFramesFailWithTheirTextsAndStopReading) {
  // The wrapping {"user":" and "} take 9 + 2 = 11 bytes, so the filler brings the body to exactly
  // the 10240-byte limit.
  std::string big = R"({"user":")" + std::string(10240 - 11, 'x') + R"("})";
  ASSERT_EQ(big.size(), 10240u);
  struct Case {
    const char* name;
    core::Bytes in;
    std::string err;  // empty: success
    // How far the reader may go before giving up: 1 byte for an unknown code, 9 for a refused
    // length, 9 plus the body for a JSON error. A cut frame is drained, as in 9 + 5 = 14 for the
    // body cut short.
    size_t consumed;
  } cases[] = {
      {"limit exactly", frame('o', 10240, big), "", 9 + 10240},
      {"one past limit", frame('o', 10241, big + "x"), "message length exceed the limit", 9},
      {"negative", frame('o', -1, "{}"), "message length error", 9},
      {"unknown code", frame('z', 2, "{}"), "message type error", 1},
      {"body cut short", frame('o', 20, "{\"use"), "message format error", 14},
      {"empty body", frame('1', 0, ""), "unexpected end of JSON input", 9},
      {"not an object", frame('1', "[]"), "json: cannot unmarshal array into value of type LoginResp", 11},
      {"wrong field type", frame('1', R"({"run_id":12})"),
       "json: cannot unmarshal number into field LoginResp.run_id of type string", 22},
      {"nested wrong type", frame('m', R"({"detect_behavior":{"ttl":"x"}})"),
       "json: cannot unmarshal string into field NatHoleDetectBehavior.ttl of type int64", 40},
      {"port out of range", frame('s', R"({"src_port":70000})"),
       "json: cannot unmarshal number 70000 into field StartWorkConn.src_port of type uint16", 27},
      {"integer too large", frame('h', R"({"timestamp":9223372036854775808})"),
       "json: cannot unmarshal number 9223372036854775808 into field Ping.timestamp of type int64", 9 + 33},
      {"fraction", frame('h', R"({"timestamp":1.5})"),
       "json: cannot unmarshal number 1.5 into field Ping.timestamp of type int64", 9 + 17},
      {"trailing garbage", frame('4', 3, "{}x"), "?", 12},
      {"cut in length", core::Bytes{'o', 0, 0, 0}, "unexpected EOF", 4},
  };
  for (auto& c : cases) {
    BytesConn conn(c.in);
    auto r = ReadMsg(conn);
    if (c.err.empty()) {
      // The text after << is evaluated only if the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      // A "?" accepts any error text; the case still has to fail and to consume the stated number
      // of bytes.
      if (c.err != "?") {
        EXPECT_EQ(r.error().text(), c.err) << c.name;
      }
    }
    EXPECT_EQ(conn.consumed(), c.consumed) << c.name;

    // The pure decoder agrees on the outcome.
    auto u = MsgCtl::shared().Unpack(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(u && *u) << c.name;
      EXPECT_EQ((*u)->size, c.in.size());
    } else if (c.err == "unexpected EOF" || c.err == "message format error") {
      ASSERT_TRUE(u) << c.name;
      EXPECT_FALSE(*u) << c.name;  // needs more bytes
    } else {
      ASSERT_FALSE(u) << c.name;
      if (c.err != "?") {
        EXPECT_EQ(u.error().text(), c.err) << c.name;
      }
    }
  }
}

TEST(MsgDecode, MissingKeysStayEmptyAndUnknownKeysAreIgnored) {
  BytesConn c(frame('m', R"({"sid":"x"})"));
  auto m = ReadMsg(c).value();
  auto& r = std::get<NatHoleResp>(m);
  EXPECT_EQ(r.sid, "x");
  EXPECT_TRUE(r.transaction_id.empty() && r.candidate_addrs.empty() && r.error.empty());
  EXPECT_EQ(r.detect_behavior.mode + r.detect_behavior.ttl + r.detect_behavior.read_timeout, 0);
  EXPECT_TRUE(r.detect_behavior.role.empty() && r.detect_behavior.candidate_ports.empty());

  // Holds an unknown key with a nested value, which must be skipped whole, and a null for a text
  // field, which must not fail the decode.
  std::string b = R"({"version":"1","run_id":"abc","newer_field":{"x":[1,2]},"error":null})";
  BytesConn c2(frame('1', b));
  auto m2 = ReadMsg(c2).value();
  EXPECT_EQ(std::get<LoginResp>(m2).run_id, "abc");
  EXPECT_EQ(std::get<LoginResp>(m2).version, "1");
}

TEST(MsgDecode, ReadMsgIntoDecodesAnyCodeIntoTheCallersRecord) {
  // A Pong frame read into a LoginResp: the body's keys fill the caller's record.
  std::string b = R"({"error":"refused","run_id":"r9"})";
  BytesConn c(frame('4', b));
  LoginResp resp;
  ASSERT_TRUE(ReadMsgInto(c, resp));
  EXPECT_EQ(resp.error, "refused");
  EXPECT_EQ(resp.run_id, "r9");

  // No kind is registered under 'y'. ReadMsgInto ignores which kind a code stands for, but the
  // code must still be a known one.
  BytesConn bad(frame('y', 2, "{}"));
  NewVisitorConnResp v;
  auto st = ReadMsgInto(bad, v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "message type error");
}

TEST(MsgDecode, SurvivesMutatedFrames) {
  std::vector<core::Bytes> seeds;
  for (size_t i = 0; i < kindCount; i++) seeds.push_back(Pack(newMessage(static_cast<Kind>(i))).value());
  // The seeds above are empty records, so these two add lists, a map and nested objects for the
  // edits to damage.
  NatHoleResp nr;
  nr.candidate_addrs = {"1.1.1.1:1"};
  nr.detect_behavior.candidate_ports = {{1, 2}};
  seeds.push_back(Pack(nr).value());
  Login l;
  l.metas = {{"token", "t"}};
  seeds.push_back(Pack(l).value());
  // The fixed seed gives the same number sequence on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  int decoded = 0;
  for (int round = 0; round < 20000; round++) {
    core::Bytes b = seeds[rng() % seeds.size()];
    int edits = 1 + rng() % 4;
    for (int e = 0; e < edits; e++) {
      switch (rng() % 4) {
        // The empty check matters because a remainder by zero is undefined; the erase below needs
        // it too.
        case 0: if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng()); break;
        case 1: if (!b.empty()) b.erase(b.begin() + rng() % b.size()); break;
        // The + 1 allows insertion at the very end. The ten characters are mostly JSON syntax, so
        // edits reach the parser's branches more often than random bytes would.
        case 2: b.insert(b.begin() + rng() % (b.size() + 1), static_cast<uint8_t>("{}[]\":,0a\\"[rng() % 10])); break;
        case 3: {
          auto& s = seeds[rng() % seeds.size()];
          // Appends an intact frame, so fuzzUnpack can go on to a second one if the first still
          // decodes.
          b.insert(b.end(), s.begin(), s.end());
          break;
        }
      }
    }
    // A decoded message that does not pack again traps inside fuzzUnpack, so it ends the process
    // rather than failing an expectation.
    decoded += fuzzUnpack(b.data(), b.size());
  }
  // Shows that some mutated input still decoded; with none, the rounds would have exercised
  // refusals alone.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace tunnelclient::msg

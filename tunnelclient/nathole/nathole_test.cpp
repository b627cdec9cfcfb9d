/*
 * Exercises hole punching over real loopback UDP sockets, and checks its parts separately: NAT
 * classification, the encrypted sid datagram, the STUN codec, the request exchange through a
 * message transporter and the caps on numbers taken from a reply. In most punching tests MakeHole
 * blocks on one socket while the test acts as the peer, reading probes with readSid and answering
 * with sendSid under the same key and sid. Where both sides must move at once, one of them runs on
 * a thread that is joined before its result is read. Many checks compare complete error texts, so
 * rewording an error breaks them.
 */
#include "tunnelclient/nathole/nathole.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <thread>

namespace tunnelclient::nathole {
// Defined in nathole_fuzz.cpp. The declarations have to stay outside the unnamed namespace below,
// or they would name different functions with internal linkage and the test would not link.
int fuzzStun(const uint8_t* data, size_t size);
int fuzzSid(const uint8_t* data, size_t size);

namespace {

using namespace std::chrono_literals;
const std::string kKey = "shared-secret";

// Port 0 lets the kernel choose a free port, so tests do not collide with each other or with other
// processes.
UDPConnPtr listenLo() {
  auto c = UDPConn::listen("127.0.0.1:0");
  EXPECT_TRUE(c.has_value());
  return *c;
}

// The text has the same form as the source address that readFrom reports for a loopback socket, so
// the tests can compare the two as plain strings.
std::string addrOf(const UDPConnPtr& c) { return "127.0.0.1:" + std::to_string(c->port()); }

// Reads one sid datagram from c within d.
std::optional<std::pair<msg::NatHoleSid, std::string>> readSid(UDPConn& c, core::Duration d,
                                                               const std::string& key = kKey) {
  uint8_t buf[1024];
  std::string from;
  // The deadline is a point in time, not a duration, hence the sum with the current time.
  c.setReadDeadline(core::Clock::now() + d);
  auto n = c.readFrom(buf, from);
  // Reset before any return, so that this call's deadline does not carry over to the next read on
  // the socket.
  c.setReadDeadline({});
  // A timeout and a datagram that does not decode both end as nullopt, so a caller expecting
  // silence cannot tell the two apart.
  if (!n) return std::nullopt;
  // The record is chosen before decoding, because the decoder fills whatever kind the variant
  // already holds; std::get below relies on that.
  msg::Message m{msg::NatHoleSid{}};
  if (!DecodeMessageInto(core::ByteSpan(buf, *n), key, m)) return std::nullopt;
  return std::make_pair(std::get<msg::NatHoleSid>(m), from);
}

// A failed ASSERT here returns from this helper only; the calling test carries on with the failure
// recorded.
void sendSid(UDPConn& c, const std::string& to, msg::NatHoleSid m, const std::string& key = kKey) {
  auto d = EncodeMessage(m, key);
  ASSERT_TRUE(d);
  ASSERT_TRUE(c.writeTo(*d, to));
}

// An identifier is ten digits of Unix time followed by 16 hex digits, 26 characters in all. The
// clock is read before and after, so a second that ticks over in between does not fail the test.
TEST(NatHole, TransactionIDShape) {
  auto before = std::time(nullptr);
  std::string id = NewTransactionID();
  auto after = std::time(nullptr);
  ASSERT_EQ(id.size(), 26u);
  long long secs = std::stoll(id.substr(0, 10));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  for (char c : id.substr(10)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  // Only the tails are compared: two identifiers made within one second share their first ten
  // characters.
  EXPECT_NE(NewTransactionID().substr(10), id.substr(10));
}

TEST(NatHole, ClassifyNATFeature) {
  struct Case {
    std::vector<std::string> addrs;
    std::vector<std::string> locals;
    std::string natType, behavior, err;
    int diff = 0;
    bool regular = false, publicNet = false;
  };
  // Fields left out of a row keep their defaults, so a short row also claims a difference of 0 and
  // no regular change. The difference is the highest port minus the lowest: 40000, 40010 and 39990
  // give 40010 - 39990 = 20, although no port is more than 10 away from the first. A spread of 3
  // counts as regular, one of 20 does not.
  const Case cases[] = {
      {{"203.0.113.5:40000", "203.0.113.5:40003"}, {}, "HardNAT", "BehaviorPortChanged", "", 3, true},
      {{"203.0.113.5:40000", "203.0.113.5:40000"}, {}, "EasyNAT", "BehaviorNoChange"},
      {{"203.0.113.5:40000", "198.51.100.7:40000"}, {}, "HardNAT", "BehaviorIPChanged"},
      {{"203.0.113.5:40000", "198.51.100.7:40001"}, {}, "HardNAT", "BehaviorBothChanged"},
      {{"203.0.113.5:40000", "203.0.113.5:40010", "203.0.113.5:39990"}, {}, "HardNAT", "BehaviorPortChanged", "", 20, false},
      {{"203.0.113.5:40000", "203.0.113.5:40000"}, {"10.0.0.2", "203.0.113.5"}, "EasyNAT", "BehaviorNoChange", "", 0, false, true},
      {{"203.0.113.5:40000"}, {}, "", "", "not enough addresses"},
      {{}, {}, "", "", "not enough addresses"},
      {{"203.0.113.5", "203.0.113.5:1"}, {}, "", "", "address 203.0.113.5: missing port in address"},
      {{"203.0.113.5:x1", "203.0.113.5:1"}, {}, "", "", "strconv.Atoi: parsing \"x1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto f = ClassifyNATFeature(c.addrs, c.locals);
    if (!c.err.empty()) {
      // An error row ends here, since there is no feature to inspect.
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->NatType, c.natType);
    EXPECT_EQ(f->Behavior, c.behavior);
    EXPECT_EQ(f->PortsDifference, c.diff);
    EXPECT_EQ(f->RegularPortsChange, c.regular);
    EXPECT_EQ(f->PublicNetwork, c.publicNet);
  }
}

TEST(NatHole, ListLocalIPs) {
  for (int bad : {0, -1}) {
    auto r = ListLocalIPsForNatHole(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "maxItems must be greater than 0");
  }
  // The result depends on the host, so only its properties are checked: at most ten entries, no
  // loopback, no link-local address, and no colon, which rules out IPv6.
  auto all = ListLocalIPsForNatHole(10);
  ASSERT_TRUE(all);
  EXPECT_LE(all->size(), 10u);
  for (const auto& ip : *all) {
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    EXPECT_NE(ip.rfind("169.254.", 0), 0u) << ip;
    EXPECT_EQ(ip.find(':'), std::string::npos) << ip;
  }
  // With two or more addresses, asking for one must give the first of the longer list, so the
  // limit cuts the list without reordering it. Hosts with fewer addresses skip this.
  if (all->size() > 1) {
    auto one = ListLocalIPsForNatHole(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, std::vector<std::string>{all->front()});
  }
}

TEST(NatHole, SidDatagram) {
  msg::NatHoleSid in{"t1", "sid-9", true, "000"};
  auto d = EncodeMessage(in, kKey);
  ASSERT_TRUE(d);
  auto d2 = EncodeMessage(in, kKey);
  EXPECT_NE(*d, *d2);  // a fresh vector for every datagram
  msg::Message out{msg::NatHoleSid{}};
  ASSERT_TRUE(DecodeMessageInto(*d, kKey, out));
  auto& s = std::get<msg::NatHoleSid>(out);
  EXPECT_EQ(s.transaction_id, "t1");
  EXPECT_EQ(s.sid, "sid-9");
  EXPECT_TRUE(s.response);
  EXPECT_EQ(s.nonce, "000");

  // The same record is the target of two failing decodes and then of a successful one, so a
  // failure must leave it usable.
  msg::Message other{msg::NatHoleSid{}};
  EXPECT_FALSE(DecodeMessageInto(*d, "another-key", other));
  // A datagram cut this short gets its own error text, which tells it apart from one sealed under
  // another key.
  auto shortErr = DecodeMessageInto(core::ByteSpan(d->data(), 15), kKey, other);
  ASSERT_FALSE(shortErr);
  EXPECT_EQ(shortErr.error().text(), "ciphertext too short");
  // Any registered kind decodes into the given record, whatever its code.
  auto ping = EncodeMessage(msg::Ping{"k", 5}, kKey);
  ASSERT_TRUE(ping);
  EXPECT_TRUE(DecodeMessageInto(*ping, kKey, other));
}

TEST(Stun, CodecAndKnownVector) {
  // RFC 5769 2.2: XOR-MAPPED-ADDRESS 192.0.2.1:32853 under this transaction identifier.
  stun::TransactionID tid = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  // Worked out by hand: a zero byte, then family 1 for IPv4. The port 32853 is 0x8055, and XOR
  // with the cookie's upper half 0x2112 gives 0xa147. The address c0 00 02 01 XOR 21 12 a4 42
  // gives e1 12 a6 43.
  core::Bytes want = {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
  auto v = stun::xorAddressValue("192.0.2.1:32853", tid);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, want);
  EXPECT_EQ(*stun::parseXorAddress(want, tid), "192.0.2.1:32853");
  // IPv6 also takes in the transaction identifier, because its mask is 16 bytes long and the
  // cookie fills only four of them.
  auto v6 = stun::xorAddressValue("[2001:db8:1234:5678:11:2233:4455:6677]:32853", tid);
  ASSERT_TRUE(v6);
  EXPECT_EQ(*stun::parseXorAddress(*v6, tid), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");

  stun::Message m{stun::kBindingSuccess, tid, {}};
  m.attrs.push_back({stun::kAttrMappedAddress, *stun::addressValue("198.51.100.1:1000")});
  m.attrs.push_back({stun::kAttrChangedAddress, *stun::addressValue("198.51.100.2:3479")});
  m.attrs.push_back({0x8022, {'a', 'b', 'c'}});  // SOFTWARE, padded
  auto enc = stun::encode(m);
  EXPECT_EQ(enc.size() % 4, 0u);
  auto dec = stun::decode(enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->type, stun::kBindingSuccess);
  EXPECT_EQ(dec->tid, tid);
  ASSERT_EQ(dec->attrs.size(), 3u);
  // The length field says 3 and the fourth byte is padding, so the value must come back without
  // it.
  EXPECT_EQ(dec->attrs[2].value, (core::Bytes{'a', 'b', 'c'}));
  auto r = stun::readReply(*dec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->externalAddr, "198.51.100.1:1000");
  EXPECT_EQ(r->otherAddr, "198.51.100.2:3479");
  // The XOR and RFC 5780 forms replace the older ones, in whichever order they come.
  dec->attrs.insert(dec->attrs.begin(), {stun::kAttrOtherAddress, *stun::addressValue("198.51.100.3:3480")});
  // An IPv4 value is masked by the cookie alone, so want can be placed in any message whatever its
  // transaction identifier.
  dec->attrs.push_back({stun::kAttrXorMappedAddress, want});
  r = stun::readReply(*dec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->externalAddr, "192.0.2.1:32853");
  EXPECT_EQ(r->otherAddr, "198.51.100.3:3480");

  // Malformed messages.
  core::Bytes bad = enc;
  // Adding 4 keeps the length a multiple of four, so the comparison with the data size has to
  // reject it: the length goes from 32 to 36, while only 52 bytes are there and 56 would be
  // needed.
  bad[3] += 4;  // length beyond the data
  EXPECT_FALSE(stun::decode(bad));
  // One byte less than the fixed header of 20.
  EXPECT_FALSE(stun::decode(core::ByteSpan(enc.data(), 19)));
  bad = enc;
  // The top two bits of the first byte are zero in a STUN message; this sets one of them.
  bad[0] |= 0x80;
  EXPECT_FALSE(stun::decode(bad));
  // The value has the minimum four bytes, so it passes the size check and fails on the unknown
  // family 9.
  stun::Message badAttr{stun::kBindingSuccess, tid, {{stun::kAttrMappedAddress, {0, 9, 0, 1}}}};
  EXPECT_FALSE(stun::readReply(badAttr));
}

// The fuzz entries, over generated inputs: random bytes, and mutations of valid datagrams.
TEST(NatHole, FuzzEntriesBounded) {
  // The fixed seed repeats the sizes, choices and flips from run to run, while the seed datagrams
  // below carry a new identifier and vector each time.
  std::mt19937 g(7);
  stun::Message m{stun::kBindingSuccess, stun::newTransactionID(), {}};
  m.attrs.push_back({stun::kAttrXorMappedAddress, *stun::xorAddressValue("1.2.3.4:5", m.tid)});
  m.attrs.push_back({stun::kAttrOtherAddress, *stun::addressValue("[::1]:6")});
  const core::Bytes stunSeed = stun::encode(m);
  // The key must be the one fuzzSid decodes with, or neither the mutations nor the intact seed
  // would get past decryption.
  const core::Bytes sidSeed = *EncodeMessage(msg::NatHoleSid{"t", "s", false, "00"}, "fuzz-key");
  int decoded = 0;
  for (int i = 0; i < 4000; i++) {
    core::Bytes in;
    if (i % 2 == 0) {
      // Sizes run from 0 to 95, which includes empty input and input shorter than a STUN header.
      in.resize(g() % 96);
      for (auto& b : in) b = static_cast<uint8_t>(g());
    } else {
      in = (i % 4 == 1) ? stunSeed : sidSeed;
      int flips = 1 + g() % 3;
      // The XOR value lies between 1 and 255 and is not zero, so each flip changes its byte. Flips
      // come before the cut below, while the input still has bytes and the modulus is not zero.
      for (int k = 0; k < flips; k++) in[g() % in.size()] ^= static_cast<uint8_t>(1 + g() % 255);
      // About a quarter of the mutated inputs are cut to a random length, from nothing up to the
      // full size.
      if (g() % 4 == 0) in.resize(g() % (in.size() + 1));
    }
    // Both parsers get every input, including seeds meant for the other one.
    decoded += fuzzStun(in.data(), in.size());
    decoded += fuzzSid(in.data(), in.size());
  }
  EXPECT_EQ(fuzzStun(stunSeed.data(), stunSeed.size()), 1);
  EXPECT_EQ(fuzzSid(sidSeed.data(), sidSeed.size()), 1);
  // Shows that some generated inputs got past decoding and reached the encode step, as a STUN seed
  // does when only its transaction identifier was changed.
  EXPECT_GT(decoded, 0);
}

// A transporter that answers Do from a script and records the requests.
class FakeTransporter : public visitor::MessageTransporter {
 public:
  // Must be set before Do is called: calling an empty std::function throws.
  std::function<core::Result<msg::Message>(const core::Context&, const msg::Message&)> answer;
  std::vector<std::pair<msg::Message, std::string>> requests;  // (message, lane key)
  core::Status Send(msg::Message) override { return core::ok(); }
  core::Result<msg::Message> Do(const core::Context& ctx, msg::Message req, const std::string& lane,
                                const std::string& kind) override {
    EXPECT_EQ(kind, "NatHoleResp");
    // Recorded before the answer is computed, so that a request which then fails can still be
    // inspected.
    requests.emplace_back(req, lane);
    return answer(ctx, req);
  }
  bool Dispatch(msg::Message, const std::string&) override { return false; }
  bool DispatchWithType(msg::Message, const std::string&, const std::string&) override { return false; }
};

TEST(NatHole, PreCheckAndExchangeInfo) {
  struct Case {
    std::string name;
    std::function<core::Result<msg::Message>(const core::Context&, const msg::Message&)> answer;
    // The two calls judge the same reply differently. PreCheck passes a refusal on without a
    // prefix and accepts a reply with no candidates; ExchangeInfo adds a prefix and needs at least
    // one candidate.
    std::string preCheckErr, exchangeErr;
  };
  // Builds an answer that returns a copy of r with the request's own transaction identifier, as a
  // matching reply would carry. The request has to be a NatHoleVisitor, or std::get throws.
  auto resp = [](msg::NatHoleResp r) {
    return [r](const core::Context&, const msg::Message& req) -> core::Result<msg::Message> {
      auto out = r;
      out.transaction_id = std::get<msg::NatHoleVisitor>(req).transaction_id;
      return msg::Message{out};
    };
  };
  msg::NatHoleResp good;
  good.sid = "s1";
  good.candidate_addrs = {"203.0.113.9:5000"};
  msg::NatHoleResp refused;
  refused.error = "xtcp service [nas.smb-p2p] not found";
  const Case cases[] = {
      {"timeout",
       [](const core::Context& ctx, const msg::Message&) -> core::Result<msg::Message> {
         // Blocks until the 100 ms timeout given to the call ends the context, whose error then
         // becomes the cause in the expected text.
         ctx.wait();
         return core::fail(*ctx.err());
       },
       "get natHoleRespMsg error: context deadline exceeded",
       "get natHoleRespMsg error: context deadline exceeded"},
      {"wrong kind", [](const core::Context&, const msg::Message&) -> core::Result<msg::Message> {
         return msg::Message{msg::Pong{}};
       },
       "get natHoleRespMsg error: invalid message type", "get natHoleRespMsg error: invalid message type"},
      {"refused", resp(refused), "xtcp service [nas.smb-p2p] not found",
       "natHoleRespMsg get error info: xtcp service [nas.smb-p2p] not found"},
      {"no candidates", resp(msg::NatHoleResp{}), "", "natHoleRespMsg get empty candidate addresses"},
      {"ok", resp(good), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransporter t;
    t.answer = c.answer;
    auto st = PreCheck(core::Context::background(), t, "nas.smb-p2p", 100ms);
    if (c.preCheckErr.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.preCheckErr);
    }
    // Each case has its own transporter, so this count covers PreCheck alone and shows that it
    // does not retry after a failure.
    ASSERT_EQ(t.requests.size(), 1u);
    auto& pre = std::get<msg::NatHoleVisitor>(t.requests[0].first);
    EXPECT_TRUE(pre.pre_check);
    EXPECT_EQ(pre.proxy_name, "nas.smb-p2p");
    // The reply is awaited under the transaction identifier, so the lane key has to equal the one
    // inside the message.
    EXPECT_EQ(t.requests[0].second, pre.transaction_id);
    // Compares the exact body: the fields keep this order, and those left unset do not appear.
    EXPECT_EQ(msg::encodeBody(t.requests[0].first),
              "{\"transaction_id\":\"" + pre.transaction_id + "\",\"proxy_name\":\"nas.smb-p2p\",\"pre_check\":true}");

    msg::NatHoleVisitor req;
    req.transaction_id = NewTransactionID();
    req.proxy_name = "nas.smb-p2p";
    req.mapped_addrs = {"198.51.100.1:1", "198.51.100.1:2"};
    auto r = ExchangeInfo(core::Context::background(), t, req.transaction_id, req, 100ms);
    if (c.exchangeErr.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->sid, "s1");
      EXPECT_EQ(r->transaction_id, req.transaction_id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.exchangeErr);
    }
    // The last entry is looked at because the first one is PreCheck's request.
    EXPECT_EQ(t.requests.back().second, req.transaction_id);
  }
}

TEST(MakeHole, SenderAndReceiverMeetOnLoopback) {
  auto a = listenLo(), b = listenLo();
  msg::NatHoleResp ra, rb;
  ra.sid = rb.sid = "sid-1";
  ra.detect_behavior.role = "sender";
  ra.candidate_addrs = {addrOf(b)};
  rb.detect_behavior.role = "receiver";
  rb.candidate_addrs = {addrOf(a)};
  // A placeholder that fails the check below if the thread does not store a result.
  core::Result<MakeHoleResult> resB = core::fail("not run");
  // Each call waits for the other side's datagram, so one needs its own thread. Which starts first
  // does not matter: both sockets are already bound, and an early datagram waits in the socket's
  // buffer.
  std::thread recv([&] { resB = MakeHole(core::Context::background(), b, rb, kKey); });
  auto resA = MakeHole(core::Context::background(), a, ra, kKey);
  recv.join();
  ASSERT_TRUE(resA) << resA.error().text();
  ASSERT_TRUE(resB) << resB.error().text();
  // Without extra listening sockets, the result holds the caller's own connection.
  EXPECT_EQ(resA->conn, a);
  EXPECT_EQ(resA->peerAddr, addrOf(b));
  EXPECT_EQ(resB->conn, b);
  EXPECT_EQ(resB->peerAddr, addrOf(a));
}

TEST(MakeHole, SenderTargetsDelayAndWait) {
  auto a = listenLo(), b = listenLo(), c = listenLo(), punch = listenLo();
  msg::NatHoleResp r;
  r.sid = "s";
  r.detect_behavior.role = "sender";
  r.detect_behavior.send_delay_ms = 300;
  r.assisted_addrs = {addrOf(a)};
  // The second address is given twice and must still get a single probe, which the short second
  // read in the loop checks.
  r.candidate_addrs = {addrOf(b), addrOf(b), addrOf(c)};
  Timings t;
  // No read timeout is set in the reply, so this keeps the wait short. Nobody answers, and the
  // call ends with a timeout.
  t.defaultWait = 300ms;
  std::vector<core::Duration> slept;
  // Replaces the real pause, so the 300 ms send delay is recorded without being waited for.
  t.sleep = [&](core::Duration d) { slept.push_back(d); };
  auto res = MakeHole(core::Context::background(), punch, r, kKey, t);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "wait detect message error: i/o timeout");
  EXPECT_EQ(slept, std::vector<core::Duration>{300ms});
  std::string tid;
  // MakeHole has already returned; the probes have been waiting in the receive buffers of the
  // three sockets.
  for (auto* s : {&a, &b, &c}) {
    auto got = readSid(**s, 200ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first.sid, "s");
    EXPECT_FALSE(got->first.response);
    // The probe has to leave from the punching socket, because a NAT opens its mapping for the
    // socket that sent.
    EXPECT_EQ(got->second, addrOf(punch));
    if (tid.empty()) tid = got->first.transaction_id;
    EXPECT_EQ(got->first.transaction_id, tid);  // one identifier for the attempt
    EXPECT_FALSE(readSid(**s, 50ms)) << "one probe per target";
  }
}

TEST(MakeHole, SenderIgnoresProbesAndSkipsBadDatagrams) {
  auto punch = listenLo(), peer = listenLo();
  msg::NatHoleResp r;
  r.sid = "s2";
  r.detect_behavior.role = "sender";
  // Each read waits up to 3 s; the answer comes about 3.6 s after the first read began, so
  // only a deadline renewed per read lets it be taken. Each pause leaves 1.2 s of slack.
  r.detect_behavior.read_timeout = 3000;
  r.candidate_addrs = {addrOf(peer)};
  std::thread peerSide([&] {
    // Waiting for the probe first ties the pauses below to the moment MakeHole starts reading.
    auto probe = readSid(*peer, 30s);
    ASSERT_TRUE(probe);
    sendSid(*peer, addrOf(punch), {"x", "s2", false, ""});       // a probe: ignored by a sender
    sendSid(*peer, addrOf(punch), {"x", "s2", true, ""}, "bad");  // another key: not decodable
    std::this_thread::sleep_for(1800ms);
    // Sent under the right key and marked as a response, so the sid comparison alone can reject
    // it.
    sendSid(*peer, addrOf(punch), {"x", "other", true, ""});  // wrong sid
    std::this_thread::sleep_for(1800ms);
    sendSid(*peer, addrOf(punch), {"x", "s2", true, ""});
  });
  auto res = MakeHole(core::Context::background(), punch, r, kKey);
  peerSide.join();
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->peerAddr, addrOf(peer));
}

// Three consecutive free loopback ports, bound.
std::vector<UDPConnPtr> consecutivePorts() {
  // A neighbouring port may be taken or lie beyond the valid range; the attempt is then dropped
  // and a new first port picked.
  for (int attempt = 0; attempt < 50; attempt++) {
    auto first = listenLo();
    std::vector<UDPConnPtr> out{first};
    for (int i = 1; i < 3; i++) {
      auto c = UDPConn::listen("127.0.0.1:" + std::to_string(first->port() + i));
      if (!c) break;
      out.push_back(*c);
    }
    // Returned still bound, so no other process can take one of the ports before the test uses
    // them.
    if (out.size() == 3) return out;
  }
  return {};
}

TEST(MakeHole, ReceiverCandidatePortsAndAnswer) {
  auto ports = consecutivePorts();
  ASSERT_EQ(ports.size(), 3u);
  auto punch = listenLo();
  msg::NatHoleResp r;
  r.sid = "s3";
  r.detect_behavior.role = "receiver";
  // The range includes both ends: with a first port of 40000 it covers 40000, 40001 and 40002.
  r.detect_behavior.candidate_ports = {{ports[0]->port(), ports[2]->port()}};
  // Both candidates have the same host, so each port in the range must be probed once, not twice.
  r.candidate_addrs = {addrOf(ports[0]), addrOf(ports[1])};  // one host, collapsed
  core::Result<MakeHoleResult> res = core::fail("not run");
  std::thread hole([&] { res = MakeHole(core::Context::background(), punch, r, kKey); });
  for (auto& p : ports) {
    auto got = readSid(*p, 2s);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->first.response);
    EXPECT_FALSE(readSid(*p, 30ms)) << "candidate addresses are not probed when ports are given";
  }
  // A probe, not a response: a receiver has to answer it with the same transaction identifier, and
  // its wait ends with the sender of that probe as the peer.
  sendSid(*ports[1], addrOf(punch), {"t", "s3", false, "0"});
  auto answer = readSid(*ports[1], 2s);
  hole.join();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->first.response);
  EXPECT_EQ(answer->first.transaction_id, "t");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->peerAddr, addrOf(ports[1]));
}

TEST(MakeHole, ListenRandomPortsFirstWinsOthersClosed) {
  auto punch = listenLo(), peer = listenLo();
  msg::NatHoleResp r;
  r.sid = "s4";
  r.detect_behavior.role = "receiver";
  r.detect_behavior.listen_random_ports = 2;
  r.candidate_addrs = {addrOf(peer)};
  core::Result<MakeHoleResult> res = core::fail("not run");
  std::thread hole([&] { res = MakeHole(core::Context::background(), punch, r, kKey); });
  std::vector<std::string> sources;
  // Three probes are expected for one target: one from the caller's socket and one from each of
  // the two extra sockets.
  for (int i = 0; i < 3; i++) {
    auto got = readSid(*peer, 2s);
    ASSERT_TRUE(got);
    sources.push_back(got->second);
  }
  // Sorting first is needed because std::unique finds only equal neighbours. Three different
  // sources prove three different sockets.
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(std::unique(sources.begin(), sources.end()), sources.end());
  // Picks a source other than the caller's socket. The sources differ, so if the first is the
  // caller's, the second cannot be.
  std::string chosen = sources[0] == addrOf(punch) ? sources[1] : sources[0];
  sendSid(*peer, chosen, {"t", "s4", true, ""});
  hole.join();
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->peerAddr, addrOf(peer));
  EXPECT_EQ(res->conn->localAddr(), "0.0.0.0:" + chosen.substr(chosen.find(':') + 1));
  EXPECT_FALSE(res->conn->closed());
  // When an extra socket wins, the caller's own socket is closed as one of the losers, so the
  // caller must go on with the returned connection.
  EXPECT_TRUE(punch->closed());
}

TEST(MakeHole, SeveralSocketsTimeoutAndCancel) {
  msg::NatHoleResp r;
  r.sid = "s5";
  r.detect_behavior.role = "receiver";
  r.detect_behavior.listen_random_ports = 1;
  r.detect_behavior.read_timeout = 150;
  auto sink = listenLo();
  r.candidate_addrs = {addrOf(sink)};
  auto punch = listenLo();
  auto res = MakeHole(core::Context::background(), punch, r, kKey);
  ASSERT_FALSE(res);
  // With several sockets the text names no underlying cause, unlike the single-socket wait, which
  // ends in "error: i/o timeout".
  EXPECT_EQ(res.error().text(), "wait detect message timeout");
  EXPECT_FALSE(punch->closed());  // the caller's socket stays the caller's

  // Raised far above the 100 ms before the cancel, so that the cancel is what ends the wait.
  r.detect_behavior.read_timeout = 5000;
  auto ctx = core::Context::background().child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  // Uses the same socket again, which works because the timeout above left it open.
  res = MakeHole(ctx, punch, r, kKey);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "wait detect message canceled");
}

TEST(MakeHole, TheSingleSocketWaitEndsWithTheContext) {
  msg::NatHoleResp r;
  r.sid = "s6";
  r.detect_behavior.role = "receiver";
  r.detect_behavior.read_timeout = 20000;  // far longer than the test waits
  auto sink = listenLo();
  r.candidate_addrs = {addrOf(sink)};
  auto punch = listenLo();
  auto ctx = core::Context::background().child();
  // The jthread joins when it is destroyed, also when an ASSERT returns early. It is declared
  // after ctx because it refers to it and so has to be destroyed first.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto res = MakeHole(ctx, punch, r, kKey);
  ASSERT_FALSE(res);
  // The cause stays reachable through the wrapped error, so callers can test for cancellation
  // without reading the text.
  EXPECT_TRUE(res.error().is(core::ErrCanceled)) << res.error().text();
  EXPECT_EQ(res.error().text(), "wait detect message error: context canceled");
  EXPECT_FALSE(punch->closed());
}

TEST(MakeHole, NumbersFromTheRelayAreCapped) {
  using B = msg::NatHoleDetectBehavior;
  // The rows fix the limits: 64 sockets, 30000 ms, and 2000 candidate ports over all ranges
  // together. In the last row -5 to 999 is clipped to 0 to 999 and uses 1000 ports; 5000 to 6500
  // may use only the 1000 left and ends at 5999; 9000 to 9001 finds none left.
  struct Case {
    const char* name;
    B in;
    int64_t listen, readTimeout;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    // Counts one note for each field that was changed, not for each range: the last row alters
    // several ranges and still expects one.
    size_t notes;
  } cases[] = {
      {"within the bounds", B{.read_timeout = 30000, .candidate_ports = {{100, 1099}, {2000, 2999}},
                              .listen_random_ports = 64},
       64, 30000, {{100, 1099}, {2000, 2999}}, 0},
      {"every number too large",
       B{.read_timeout = 3600000, .candidate_ports = {{1, 65535}}, .listen_random_ports = 1000000},
       64, 30000, {{1, 2000}}, 3},
      {"ranges cut where the total is reached, clipped and empty ones dropped",
       B{.candidate_ports = {{-5, 999}, {70000, 80000}, {1500, 1400}, {5000, 6500}, {9000, 9001}}},
       0, 0, {{0, 999}, {5000, 5999}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    auto out = CapDetectBehavior(c.in, &notes);
    EXPECT_EQ(out.listen_random_ports, c.listen);
    EXPECT_EQ(out.read_timeout, c.readTimeout);
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (auto& r : out.candidate_ports) ranges.emplace_back(r.from, r.to);
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(notes.size(), c.notes);
  }
}

TEST(MakeHole, TTLRestoredAndRandomPorts) {
  auto punch = listenLo(), sink = listenLo();
  auto before = punch->ttl();
  ASSERT_TRUE(before);
  // The TTL of 3 holds for this datagram only and must be put back afterwards. Loopback crosses no
  // router, so the probe still arrives.
  ASSERT_TRUE(SendSidMessage(*punch, addrOf(sink), "", "s6", kKey, 3));
  auto got = readSid(*sink, 1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.transaction_id.size(), 26u);  // made afresh when none is given
  EXPECT_EQ(*punch->ttl(), *before);
  auto bad = SendSidMessage(*punch, "no-port", "t", "s6", kKey, 0);
  EXPECT_FALSE(bad);

  // Random ports: probes go to the candidate host only; the task ends with MakeHole.
  msg::NatHoleResp r;
  r.sid = "s6";
  r.detect_behavior.role = "sender";
  r.detect_behavior.send_random_ports = 5;
  r.detect_behavior.read_timeout = 200;
  r.candidate_addrs = {addrOf(sink)};
  Timings t;
  // Shortens the pause between random probes, so that they do go out within the 200 ms wait.
  t.randomPause = 1ms;
  auto res = MakeHole(core::Context::background(), punch, r, kKey, t);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "wait detect message error: i/o timeout");
}

TEST(UDPConn, CloseWakesReader) {
  auto c = listenLo();
  std::thread t([&] {
    // Gives the reader time to block, since waking a read already in progress is what is tested.
    std::this_thread::sleep_for(50ms);
    c->close();
  });
  uint8_t buf[16];
  std::string from;
  auto r = c->readFrom(buf, from);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::ErrClosed));
  // An address without a port is refused.
  auto bad = UDPConn::listen("127.0.0.1");
  EXPECT_FALSE(bad);
}

// The descriptor handed over keeps working both ways (close() would have shut the socket
// down for it too); the handle it came from reads no more.
TEST(UDPConn, DetachHandsOverAWorkingSocket) {
  auto c = listenLo();
  auto peer = listenLo();
  // Taken before the detach, while the handle still owns the socket.
  const std::string addr = c->localAddr();
  auto fd = c->detach();
  ASSERT_TRUE(fd) << fd.error().text();
  uint8_t buf[16];
  std::string from;
  auto r = c->readFrom(buf, from);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::ErrClosed));
  // Drops the old handle entirely, to show that the descriptor does not depend on it.
  c.reset();

  auto taken = UDPConn::fromFd(*fd);
  EXPECT_EQ(taken->localAddr(), addr);
  ASSERT_TRUE(taken->writeTo(core::asBytes("out"), peer->localAddr()));
  // The deadline turns a lost datagram into a failed check instead of a test that hangs.
  peer->setReadDeadline(core::Clock::now() + 5s);
  auto n = peer->readFrom(buf, from);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "out");
  EXPECT_EQ(from, addr);
  ASSERT_TRUE(peer->writeTo(core::asBytes("in"), addr));
  taken->setReadDeadline(core::Clock::now() + 5s);
  n = taken->readFrom(buf, from);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "in");
}

}  // namespace
}  // namespace tunnelclient::nathole

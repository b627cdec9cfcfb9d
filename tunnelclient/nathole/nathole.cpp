// Hole-punching operations: pre-check, discovery, classification, exchange and punching.
#include "tunnelclient/nathole/addr_text.h"
#include "tunnelclient/nathole/nathole.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <ctime>
#include <random>
#include <set>
#include <thread>

#include "tunnelclient/transport/crypto.h"

namespace tunnelclient::nathole {

namespace {

// A byte stream over one buffer, for reading the frame inside a datagram.
class BufferConn final : public core::Conn {
 public:
  // Keeps only a view of the bytes, so the buffer must outlive this object; DecodeMessageInto
  // holds the opened datagram in a local for that reason.
  explicit BufferConn(core::ByteSpan b) : b_(b) {}
  core::Result<size_t> read(std::span<uint8_t> buf) override {
    // Once every byte is consumed, and at once for an empty buffer, a read reports end of stream.
    // A truncated frame therefore ends in an error instead of a wait for more data.
    if (off_ >= b_.size()) return core::fail(core::ErrEOF);
    // Reads may be short: with 3 bytes left and room for 8, three are copied and the next read
    // gives ErrEOF.
    size_t n = std::min(buf.size(), b_.size() - off_);
    std::memcpy(buf.data(), b_.data() + off_, n);
    off_ += n;
    return n;
  }
  core::Status write(core::ByteSpan) override { return core::fail(core::ErrClosed); }
  void close() override {}
  void setReadDeadline(core::TimePoint) override {}
  void setWriteDeadline(core::TimePoint) override {}
  std::string localAddr() const override { return ""; }
  std::string remoteAddr() const override { return ""; }

 private:
  core::ByteSpan b_;
  size_t off_ = 0;
};

// One generator per thread, because SendSidMessage draws from it and MakeHole runs that function
// on several sender tasks at once; a shared mt19937 would be a data race.
std::mt19937& rng() {
  thread_local std::mt19937 g{std::random_device{}()};
  return g;
}


// The inverse of splitText: a host with a colon in it is taken as IPv6 and gets brackets, so "::1"
// with port 80 gives "[::1]:80".
std::string joinHost(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Only neighbours are compared, so order is kept and a later repeat survives: a, a, b, a becomes
// a, b, a.
template <typename T>
std::vector<T> collapseAdjacent(const std::vector<T>& in) {
  std::vector<T> out;
  for (const auto& v : in)
    if (out.empty() || out.back() != v) out.push_back(v);
  return out;
}

// The host part of every splittable address, adjacent repeats collapsed.
std::vector<std::string> hostsOf(const std::vector<std::string>& addrs) {
  std::vector<std::string> hosts;
  for (const auto& a : addrs) {
    std::string h, p;
    // An address that can't be split is left out without an error. Candidates "h1:4000", "h1:4001"
    // and "h2:4000" give h1 and h2.
    if (splitText(a, h, p)) hosts.push_back(h);
  }
  return collapseAdjacent(hosts);
}

// What Discover's reader task hands over to stunRequest through the queue.
struct Datagram {
  core::Bytes data;
  std::string from;
};

// One request and one wait. The reply is taken from the queue that Discover's reader task fills,
// not from the socket, so the function works only while that task runs. The queue wait is what
// carries the timeout and the cancellation.
core::Result<stun::Reply> stunRequest(UDPConn& conn, core::Chan<Datagram>& q, const std::string& addr,
                                      const Timings& t, const core::Context& ctx) {
  auto to = ResolveUDP4(addr);
  if (!to) return core::fail(to.error());
  stun::Message req;
  req.type = stun::kBindingRequest;
  req.tid = stun::newTransactionID();
  if (auto st = conn.writeTo(stun::encode(req), *to); !st) return core::fail(st.error());
  auto d = q.recvFor(t.stunReplyTimeout, ctx);
  // Both an ended context and an elapsed timeout leave d empty, so the context is asked first;
  // otherwise a cancellation would be reported as a server timeout.
  if (!d && ctx.done()) return core::fail(core::wrap("wait response from stun server", *ctx.err()));
  if (!d) return core::fail("wait response from stun server timeout");
  auto m = stun::decode(d->data);
  if (!m) return core::fail(m.error());
  return stun::readReply(*m);
}

bool isLinkLocalOrLoopback(in_addr a) {
  // Host byte order puts the first octet in the top bits, so the shifts below compare whole
  // prefixes: 0xA9FE0307 shifted right by 16 is 0xA9FE and matches the second test.
  uint32_t v = ntohl(a.s_addr);
  if ((v >> 24) == 127) return true;                 // loopback
  if ((v >> 16) == 0xA9FE) return true;              // 169.254.0.0/16
  if ((v >> 8) == 0xE00000) return true;             // 224.0.0.0/24
  return false;
}

}  // namespace

std::string NewTransactionID() {
  uint8_t b[9];
  RAND_bytes(b, sizeof b);
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (uint8_t x : b) {
    h.push_back(hex[x >> 4]);
    h.push_back(hex[x & 15]);
  }
  // Nine bytes make 18 hex digits, of which the first 16 are kept. With today's ten-digit Unix
  // time the identifier is 26 characters long.
  return std::to_string(static_cast<long long>(std::time(nullptr))) + h.substr(0, 16);
}

core::Result<core::Bytes> EncodeMessage(const msg::Message& m, std::string_view key) {
  auto frame = msg::Pack(m);
  if (!frame) return core::fail(frame.error());
  return transport::Encode(*frame, key);
}

core::Status DecodeMessageInto(core::ByteSpan data, std::string_view key, msg::Message& into) {
  auto plain = transport::Decode(data, key);
  if (!plain) return core::fail(plain.error());
  BufferConn c(*plain);
  return msg::MsgCtl::shared().ReadMsgInto(c, into);
}

core::Status PreCheck(const core::Context& ctx, visitor::MessageTransporter& transporter,
                      const std::string& proxyName, core::Duration timeout) {
  auto c = ctx.withTimeout(timeout);
  msg::NatHoleVisitor req;
  req.transaction_id = NewTransactionID();
  req.proxy_name = proxyName;
  req.pre_check = true;
  // Copied before the request is moved from: Do needs the identifier as a separate argument, and
  // reading it out of req in the same call could find it already emptied.
  std::string tid = req.transaction_id;
  auto r = transporter.Do(c, std::move(req), tid, "NatHoleResp");
  c.cancel();
  if (!r) return core::fail(core::wrap("get natHoleRespMsg error", r.error()));
  // The transporter returns a variant of message types, so the type is checked even though
  // "NatHoleResp" was asked for. For a pre-check an empty error text is enough; unlike
  // ExchangeInfo, no candidate addresses are demanded.
  auto* resp = std::get_if<msg::NatHoleResp>(&*r);
  if (!resp) return core::fail("get natHoleRespMsg error: invalid message type");
  if (!resp->error.empty()) return core::fail(resp->error);
  return core::ok();
}

core::Result<msg::NatHoleResp> ExchangeInfo(const core::Context& ctx, visitor::MessageTransporter& transporter,
                                            const std::string& transactionID, const msg::NatHoleVisitor& req,
                                            core::Duration timeout) {
  auto c = ctx.withTimeout(timeout);
  // req goes out as given, and transactionID is not written into it. The caller must have set the
  // same identifier in req.transaction_id for the reply to be matched to it.
  auto r = transporter.Do(c, req, transactionID, "NatHoleResp");
  c.cancel();
  if (!r) return core::fail(core::wrap("get natHoleRespMsg error", r.error()));
  auto* resp = std::get_if<msg::NatHoleResp>(&*r);
  if (!resp) return core::fail("get natHoleRespMsg error: invalid message type");
  if (!resp->error.empty()) return core::fail("natHoleRespMsg get error info: " + resp->error);
  // MakeHole takes its hosts and probe targets from this list, so a reply without candidates is
  // already treated as a failure here.
  if (resp->candidate_addrs.empty()) return core::fail("natHoleRespMsg get empty candidate addresses");
  return std::move(*resp);
}

// All requests leave from one socket. The mapped addresses can then be compared with each other: a
// difference comes from the NAT and not from a change of local port. A server that names an
// alternate address contributes up to two entries, so a single server can be enough for
// classification.
core::Result<DiscoverResult> Discover(const std::vector<std::string>& stunServers, const std::string& localAddr,
                                      const Timings& t, const core::Context& ctx) {
  auto conn = UDPConn::listen(localAddr.empty() ? "0.0.0.0:0" : localAddr);
  if (!conn) return core::fail(conn.error());
  UDPConnPtr sock = *conn;
  core::Chan<Datagram> q(10);
  core::Context stop = core::Context::background().child();
  // The task owns a handle to the socket but only a reference to q, so it must have ended before
  // this function returns.
  std::jthread reader([sock, &q, stop] {
    uint8_t buf[1024];
    for (;;) {
      std::string from;
      auto n = sock->readFrom(buf, from);
      if (!n) return;
      if (!q.send(Datagram{core::Bytes(buf, buf + *n), from}, stop)) return;
    }
  });
  // Needed before every return once the reader runs. Closing the socket wakes a blocked read and
  // cancelling stop wakes a send blocked on the full queue; only then can the join finish. Joining
  // first would hang.
  auto finish = [&] {
    sock->close();
    stop.cancel();
    reader.join();
  };

  DiscoverResult out;
  out.localAddr = sock->localAddr();
  for (const auto& server : stunServers) {
    auto r = stunRequest(*sock, q, server, t, ctx);
    if (!r) {
      finish();
      return core::fail(r.error());
    }
    if (r->externalAddr.empty()) {
      finish();
      return core::fail("no external address found");
    }
    out.addrs.push_back(r->externalAddr);
    if (!r->otherAddr.empty()) {
      auto r2 = stunRequest(*sock, q, r->otherAddr, t, ctx);
      if (!r2) {
        finish();
        return core::fail(r2.error());
      }
      // The alternate address is an extra: a reply from it without a mapped address is skipped,
      // whereas the same from the main server is an error. A failed request to it still fails the
      // whole discovery.
      if (!r2->externalAddr.empty()) out.addrs.push_back(r2->externalAddr);
    }
  }
  finish();
  return out;
}

core::Result<std::vector<std::string>> ListLocalIPsForNatHole(int maxItems) {
  if (maxItems <= 0) return core::fail("maxItems must be greater than 0");
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return core::fail(std::string("route ip+net: ") + std::strerror(errno));
  std::vector<std::string> out;
  // The limit counts accepted addresses, not interfaces looked at, so skipped entries don't use it
  // up.
  for (ifaddrs* i = list; i && static_cast<int>(out.size()) < maxItems; i = i->ifa_next) {
    // getifaddrs lists interfaces that have no address with a null pointer here.
    if (!i->ifa_addr) continue;
    in_addr a{};
    if (i->ifa_addr->sa_family == AF_INET) {
      a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto& a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      // An IPv4-mapped IPv6 address carries the IPv4 address in its last 4 of 16 bytes, already in
      // network order; every other IPv6 address is passed over.
      if (!IN6_IS_ADDR_V4MAPPED(&a6)) continue;
      std::memcpy(&a.s_addr, a6.s6_addr + 12, 4);
    } else {
      continue;
    }
    if (isLinkLocalOrLoopback(a)) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

// Compares how the same local socket appeared to different servers. Any change of host or port
// means "HardNAT", and Behavior tells which part changed; no change means "EasyNAT". At least two
// addresses are needed, since one alone can't show a change.
core::Result<NatFeature> ClassifyNATFeature(const std::vector<std::string>& addresses,
                                            const std::vector<std::string>& localIPs) {
  if (addresses.size() < 2) return core::fail("not enough addresses");
  NatFeature f;
  std::vector<std::pair<std::string, std::string>> parts;
  int64_t minPort = 0, maxPort = 0;
  for (const auto& a : addresses) {
    std::string h, p;
    if (!splitText(a, h, p)) return core::fail("address " + a + ": missing port in address");
    int64_t port = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || p.empty())
      return core::fail("strconv.Atoi: parsing \"" + p + "\": invalid syntax");
    // parts is empty only during the first pass, because the entry is appended at the end of the
    // loop. The first port thus sets both bounds; without this test minPort would stay at its
    // initial 0.
    if (parts.empty() || port < minPort) minPort = port;
    if (parts.empty() || port > maxPort) maxPort = port;
    for (const auto& l : localIPs)
      if (l == h) f.PublicNetwork = true;
    parts.emplace_back(h, p);
  }
  bool hostChanged = false, portChanged = false;
  // Comparing with the first entry is enough: if none differs from it, all are equal.
  for (size_t i = 1; i < parts.size(); i++) {
    if (parts[i].first != parts[0].first) hostChanged = true;
    if (parts[i].second != parts[0].second) portChanged = true;
  }
  if (hostChanged && portChanged) {
    f.NatType = "HardNAT";
    f.Behavior = "BehaviorBothChanged";
  } else if (hostChanged) {
    f.NatType = "HardNAT";
    f.Behavior = "BehaviorIPChanged";
  } else if (portChanged) {
    f.NatType = "HardNAT";
    f.Behavior = "BehaviorPortChanged";
    // Set only when the port alone changed. Ports 40000, 40003 and 40001 give 3, which counts as
    // regular; 40000 and 40006 give 6, which does not. When the host changed as well, both fields
    // keep their defaults.
    f.PortsDifference = static_cast<int>(maxPort - minPort);
    f.RegularPortsChange = f.PortsDifference >= 1 && f.PortsDifference <= 5;
  } else {
    f.NatType = "EasyNAT";
    f.Behavior = "BehaviorNoChange";
  }
  return f;
}

core::Result<PrepareResult> Prepare(const std::vector<std::string>& stunServers, const Timings& t,
                                    const core::Context& ctx) {
  auto d = Discover(stunServers, "", t, ctx);
  if (!d) return core::fail(core::wrap("discover error", d.error()));
  if (d->addrs.size() < 2) return core::fail("discover error: not enough addresses");
  std::vector<std::string> locals;
  // Local addresses are optional: if listing them fails, locals stays empty, AssistedAddrs too,
  // and preparation goes on.
  if (auto l = ListLocalIPsForNatHole(10)) locals = std::move(*l);
  auto feature = ClassifyNATFeature(d->addrs, locals);
  if (!feature) return core::fail(core::wrap("classify nat feature error", feature.error()));
  auto laddr = ResolveUDP4(d->localAddr);
  if (!laddr) return core::fail(core::wrap("resolve local udp addr error", laddr.error()));
  // Discover has closed its own socket by now, so the port is free to bind again. It must be the
  // same local port, because the public addresses in d->addrs were observed for that one.
  auto conn = UDPConn::listen(*laddr);
  if (!conn) return core::fail(core::wrap("listen local udp addr error", conn.error()));
  PrepareResult r;
  r.Addrs = d->addrs;
  for (const auto& ip : locals) r.AssistedAddrs.push_back(joinHost(ip, (*conn)->port()));
  r.ListenConn = *conn;
  r.NatType = feature->NatType;
  r.Behavior = feature->Behavior;
  return r;
}

core::Status SendSidMessage(UDPConn& conn, const std::string& addr, const std::string& transactionID,
                            const std::string& sid, std::string_view key, int ttl) {
  auto to = ResolveUDP4(addr);
  if (!to) return core::fail(to.error());
  msg::NatHoleSid m;
  m.transaction_id = transactionID.empty() ? NewTransactionID() : transactionID;
  m.sid = sid;
  m.response = false;
  // Between 0 and 19 characters, so the datagram's length varies from one probe to the next.
  m.nonce = std::string(std::uniform_int_distribution<int>(0, 19)(rng()), '0');
  auto data = EncodeMessage(m, key);
  if (!data) return core::fail(data.error());
  if (ttl > 0) {
    // The old value is read before anything is changed; if that fails, nothing is sent, as the TTL
    // could not be put back.
    auto old = conn.ttl();
    if (!old) return core::fail(old.error());
    if (auto st = conn.setTTL(ttl); !st) {
      // Not fatal: control falls through to the last line, and the probe goes out under the
      // socket's current TTL.
      spdlog::warn("set ttl error: {}", st.error().text());
    } else {
      // The result is held until the TTL is restored, so a failed send restores it too. Later
      // traffic on this socket must not inherit the probe's TTL.
      auto sent = conn.writeTo(*data, *to);
      (void)conn.setTTL(*old);
      return sent;
    }
  }
  return conn.writeTo(*data, *to);
}

namespace {

// Waits for the first valid sid datagram on conn. stop, when set, ends the wait before its
// next read (the caller also pulls the read deadline in to end a read under way).
core::Result<std::string> waitDetectMessage(UDPConn& conn, const std::string& sid, std::string_view key,
                                            core::Duration wait, const std::string& role,
                                            const std::atomic<bool>* stop) {
  uint8_t buf[1024];
  for (;;) {
    // The deadline is set before stop is read, while the stopping side sets stop first and then
    // moves the deadline into the past. In either interleaving this loop sees the flag or its read
    // times out at once. With the two lines swapped, a stop in between would be overwritten by a
    // full wait.
    conn.setReadDeadline(core::Clock::now() + wait);
    if (stop && stop->load()) return core::fail(core::ErrCanceled);
    std::string from;
    auto n = conn.readFrom(buf, from);
    // Cleared after each read, so the socket that is handed back as the winner has no leftover
    // deadline.
    conn.setReadDeadline(core::TimePoint{});
    if (!n) return core::fail(n.error());
    spdlog::debug("get udp message local {}, from {}", conn.localAddr(), from);
    // Preset to a NatHoleSid so that the decoder fills that type and the std::get below finds it.
    msg::Message m{msg::NatHoleSid{}};
    if (auto st = DecodeMessageInto(core::ByteSpan(buf, *n), key, m); !st) {
      spdlog::warn("decode sid message error: {}", st.error().text());
      continue;
    }
    auto& sm = std::get<msg::NatHoleSid>(m);
    // A wrong sid, like an undecodable datagram, is logged and skipped: stray traffic on the port
    // must not end the attempt.
    if (sm.sid != sid) {
      spdlog::warn("get sid message with wrong sid: {}, expect: {}", sm.sid, sid);
      continue;
    }
    if (!sm.response) {
      // The sender finishes only on an answer to its own probe. The other role answers a probe
      // with the same message marked as a response and is then done, so a sender that sees the
      // response knows that both directions work.
      if (role == "sender") continue;
      sm.response = true;
      auto data = EncodeMessage(m, key);
      if (!data) {
        spdlog::warn("encode sid message error: {}", data.error().text());
        continue;
      }
      (void)conn.writeTo(*data, from);
    }
    return from;
  }
}

}  // namespace

msg::NatHoleDetectBehavior CapDetectBehavior(const msg::NatHoleDetectBehavior& in, std::vector<std::string>* notes) {
  auto note = [&](const std::string& s) {
    if (notes) notes->push_back(s);
  };
  msg::NatHoleDetectBehavior out = in;
  if (out.listen_random_ports > kMaxListenRandomPorts) {
    note("listen_random_ports " + std::to_string(out.listen_random_ports) + " capped at " +
         std::to_string(kMaxListenRandomPorts));
    out.listen_random_ports = kMaxListenRandomPorts;
  }
  const int64_t maxWait = std::chrono::duration_cast<core::milliseconds>(kMaxReadTimeout).count();
  // With the 30 s bound, a read_timeout of 45000 becomes 30000.
  if (out.read_timeout > maxWait) {
    note("read_timeout " + std::to_string(out.read_timeout) + " ms capped at " + std::to_string(maxWait) + " ms");
    out.read_timeout = maxWait;
  }
  // The ranges are kept in order until kMaxCandidatePorts ports are listed in all.
  int64_t total = 0, asked = 0;
  std::vector<msg::PortsRange> kept;
  for (const auto& r : in.candidate_ports) {
    int64_t from = std::max<int64_t>(r.from, 0), to = std::min<int64_t>(r.to, 65535);
    if (to < from) continue;
    // Counted after clipping and even once the limit is reached, so the note can give the full
    // number asked for.
    asked += to - from + 1;
    if (total >= kMaxCandidatePorts) continue;
    // The range that crosses the limit is shortened. With 2000 allowed, 1-1500 is kept whole and
    // 2000-3000 is cut to its first 500 ports, 2000-2499; the note then says 2501 ports were asked
    // for.
    int64_t take = std::min<int64_t>(to - from + 1, kMaxCandidatePorts - total);
    kept.push_back({from, from + take - 1});
    total += take;
  }
  if (asked > total)
    note("candidate_ports " + std::to_string(asked) + " ports capped at " + std::to_string(kMaxCandidatePorts));
  out.candidate_ports = std::move(kept);
  return out;
}

core::Result<MakeHoleResult> MakeHole(const core::Context& ctx, UDPConnPtr conn, const msg::NatHoleResp& reply,
                                      std::string_view key, const Timings& t) {
  std::vector<std::string> capped;
  // Everything below must read the numbers from db; those in reply.detect_behavior are not
  // bounded.
  const auto db = CapDetectBehavior(reply.detect_behavior, &capped);
  for (const auto& c : capped) spdlog::warn("nathole detect behavior: {}", c);
  const std::string tid = NewTransactionID();
  std::vector<UDPConnPtr> socks{conn};
  std::vector<std::string> targets;
  if (db.role == "sender") {
    if (db.send_delay_ms > 0) {
      auto d = core::milliseconds(db.send_delay_ms);
      if (t.sleep)
        t.sleep(d);
      else
        ctx.sleepFor(d);
    }
    targets = reply.assisted_addrs;
    targets.insert(targets.end(), reply.candidate_addrs.begin(), reply.candidate_addrs.end());
  } else {
    // With candidate ports given, the plain candidates are not probed; their hosts are combined
    // with the port ranges further down instead. Only this role opens extra sockets, so the sender
    // always punches from conn alone.
    if (db.candidate_ports.empty()) targets = reply.candidate_addrs;
    for (int64_t i = 0; i < db.listen_random_ports; i++) {
      auto extra = UDPConn::listen("0.0.0.0:0");
      if (!extra) {
        spdlog::warn("listen random udp addr error: {}", extra.error().text());
        // A socket that can't be opened only reduces the number of tries.
        continue;
      }
      socks.push_back(*extra);
    }
  }
  targets = collapseAdjacent(targets);
  const int ttl = static_cast<int>(db.ttl);
  // A probe that can't be sent is traced and otherwise ignored, since any other target may still
  // get through.
  auto probe = [&](UDPConn& s, const std::string& to) {
    if (auto st = SendSidMessage(s, to, tid, reply.sid, key, ttl); !st)
      spdlog::trace("send sid message from {} to {} error: {}", s.localAddr(), to, st.error().text());
  };
  for (const auto& to : targets)
    for (auto& s : socks) probe(*s, to);

  const auto hosts = hostsOf(reply.candidate_addrs);
  auto probeRanges = [&] {
    for (auto& s : socks)
      for (const auto& h : hosts)
        for (const auto& r : db.candidate_ports)
          for (int64_t p = r.from; p <= r.to; p++) {
            probe(*s, joinHost(h, static_cast<uint16_t>(p)));
            // Paces the probes: 2000 ports at the default 2 ms take at least 4 s for each socket
            // and host. When the context ends, the return leaves all four loops.
            if (!ctx.sleepFor(t.rangePause)) return;
          }
  };
  probeRanges();
  if (ctx.done()) {
    // Only the sockets opened here are closed; conn remains the caller's on failure.
    for (auto& s : socks)
      if (s != conn) s->close();
    return core::fail(core::wrap("make hole", *ctx.err()));
  }

  core::Context senders = ctx.child();
  std::vector<std::jthread> randomTasks;
  if (db.send_random_ports > 0) {
    for (auto& s : socks) {
      // s is copied to keep the socket alive in the task, but hosts, probe, senders and t are
      // references to this call's data. StopSenders below makes sure the tasks end before these
      // go.
      randomTasks.emplace_back([&, s, count = db.send_random_ports] {
        std::set<int> picked;
        std::mt19937 g{std::random_device{}()};
        std::uniform_int_distribution<int> dist(1024, 65534);
        for (int64_t i = 0; i < count && !senders.done(); i++) {
          int port = 0;
          // Up to ten draws look for a port this task hasn't used yet. If all ten were used
          // before, port stays 0 and the round is skipped.
          for (int draw = 0; draw < 10; draw++) {
            int p = dist(g);
            if (picked.insert(p).second) {
              port = p;
              break;
            }
          }
          if (port == 0) continue;
          for (const auto& h : hosts) {
            probe(*s, joinHost(h, static_cast<uint16_t>(port)));
            if (!senders.sleepFor(t.randomPause)) return;
          }
        }
      });
    }
  }
  struct StopSenders {
    core::Context& c;
    std::vector<std::jthread>& tasks;
    // Runs on every return from here on, before randomTasks and senders are destroyed. Cancelling
    // first cuts the tasks' pauses short; a bare join would wait until all their ports were
    // probed.
    ~StopSenders() {
      c.cancel();
      for (auto& t : tasks) t.join();
    }
  } stopSenders{senders, randomTasks};

  const core::Duration wait = db.read_timeout > 0 ? core::Duration(core::milliseconds(db.read_timeout)) : t.defaultWait;
  if (socks.size() == 1) {
    // The wait ends when ctx does: the read deadline is moved into the past.
    std::atomic<bool> stopped{false};
    std::optional<core::Result<std::string>> peer;
    {
      core::CancelHook hook(ctx, [&] {
        // The flag goes up before the deadline moves, the order waitDetectMessage relies on.
        stopped = true;
        conn->setReadDeadline(core::Clock::now() - core::seconds(1));
      });
      peer = waitDetectMessage(*conn, reply.sid, key, wait, db.role, &stopped);
    }
    // A cancelled wait surfaces as a timeout or ErrCanceled, so the context's own error is
    // reported in its place. A peer that was found still counts even if the context has ended
    // meanwhile.
    if (!*peer && ctx.done()) return core::fail(core::wrap("wait detect message error", *ctx.err()));
    if (!*peer) return core::fail(core::wrap("wait detect message error", peer->error()));
    return MakeHoleResult{conn, **peer};
  }

  // One waiting task per socket; the first to succeed wins and every other socket is closed.
  struct Outcome {
    size_t index;
    core::Result<std::string> peer;
  };
  // Room for one outcome per socket: no waiter can block in send after the loop below has stopped
  // receiving, so the joins can finish.
  core::Chan<Outcome> done(socks.size());
  std::atomic<bool> stop{false};
  std::vector<std::jthread> waiters;
  for (size_t i = 0; i < socks.size(); i++) {
    waiters.emplace_back([&, i] {
      done.send(Outcome{i, waitDetectMessage(*socks[i], reply.sid, key, wait, db.role, &stop)});
    });
  }
  // One limit for all sockets together; each waiter, by contrast, starts its wait anew after a
  // datagram it ignored.
  auto end = core::Clock::now() + wait;
  std::optional<MakeHoleResult> winner;
  std::optional<core::Error> failure;
  size_t finished = 0;
  std::vector<bool> ended(socks.size(), false);
  while (!winner && finished < socks.size()) {
    auto now = core::Clock::now();
    if (now >= end) {
      failure = core::Error("wait detect message timeout");
      break;
    }
    auto o = done.recvFor(end - now, ctx);
    if (!o) {
      failure = core::Error(ctx.done() ? "wait detect message canceled" : "wait detect message timeout");
      break;
    }
    finished++;
    ended[o->index] = true;
    if (o->peer) {
      winner = MakeHoleResult{socks[o->index], *o->peer};
    } else if (socks[o->index] != conn) {
      socks[o->index]->close();  // the caller's own socket is closed only when another one wins
    }
  }
  if (!winner && !failure) failure = core::Error("wait detect message timeout");
  // End every other wait: the extra sockets are closed; the caller's socket, when it lost,
  // is closed as well, since only the winner is handed back.
  stop = true;
  for (auto& s : socks) {
    if (winner && s == winner->conn) continue;
    s->setReadDeadline(core::Clock::now() - core::seconds(1));
    if (s != conn || winner) s->close();
  }
  // The waiters refer to done, stop and socks on this stack, so none may outlive the call.
  for (auto& w : waiters) w.join();
  // A loser that succeeded after the winner still had its socket closed above.
  if (!winner) return core::fail(*failure);
  return *winner;
}

}  // namespace tunnelclient::nathole

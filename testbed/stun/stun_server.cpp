/*
 * Answers STUN binding requests on two UDP sockets, or on four when an alternate IP is set, with
 * one thread per socket. start() fills the socket list before it launches the threads, since each
 * may reply through a socket other than its own. stop() ends them by closing the sockets.
 */
#include "testbed/stun/stun_server.h"

namespace testbed::stun {

namespace ns = tunnelclient::nathole::stun;
using tunnelclient::nathole::UDPConn;

core::Result<std::unique_ptr<StunServer>> StunServer::start(StunOptions opt) {
  std::unique_ptr<StunServer> s(new StunServer());
  s->opt_ = opt;
  const bool twoIPs = !opt.alternateIP.empty();
  // Ports the system picks on IP1 must also be free on IP2; a few tries settle that.
  for (int attempt = 0; attempt < 20 && s->socks_.empty(); attempt++) {
    std::vector<tunnelclient::nathole::UDPConnPtr> got;
    auto p1 = UDPConn::listen(opt.ip + ":0");
    auto p2 = UDPConn::listen(opt.ip + ":0");
    if (!p1) return core::fail(p1.error());
    if (!p2) return core::fail(p2.error());
    // The order matters to serve(), which picks sockets by index bits: 0 and 1 are the two ports
    // on the main IP, 2 and 3 the same ports on the alternate one.
    got = {*p1, *p2};
    if (twoIPs) {
      auto a1 = UDPConn::listen(opt.alternateIP + ":" + std::to_string((*p1)->port()));
      auto a2 = UDPConn::listen(opt.alternateIP + ":" + std::to_string((*p2)->port()));
      // socks_ is still empty here, so the loop tries again with a new pair of ports.
      if (!a1 || !a2) continue;
      got.push_back(*a1);
      got.push_back(*a2);
    }
    s->socks_ = std::move(got);
  }
  if (s->socks_.empty()) return core::fail("stun server: no common free ports on " + opt.ip + " and " + opt.alternateIP);
  for (size_t i = 0; i < s->socks_.size(); i++) s->tasks_.emplace_back([p = s.get(), i] { p->serve(i); });
  return s;
}

StunServer::~StunServer() { stop(); }

void StunServer::stop() {
  // Closing comes before joining: a thread leaves its loop only when a read fails and its socket
  // is closed.
  for (auto& s : socks_) s->close();
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
}

std::string StunServer::addr() const { return socks_[0]->localAddr(); }

std::string StunServer::alternateAddr() const { return socks_.back()->localAddr(); }

void StunServer::serve(size_t index) {
  auto& sock = *socks_[index];
  uint8_t buf[1500];
  for (;;) {
    std::string from;
    auto n = sock.readFrom(buf, from);
    if (!n) {
      if (sock.closed()) return;
      continue;
    }
    auto req = ns::decode(core::ByteSpan(buf, *n));
    if (!req || req->type != ns::kBindingRequest) continue;
    requests_++;
    if (!opt_.answer) continue;
    bool changeIP = false, changePort = false;
    for (const auto& a : req->attrs)
      if (a.type == ns::kAttrChangeRequest && a.value.size() == 4) {
        changeIP = a.value[3] & 0x04;
        changePort = a.value[3] & 0x02;
      }
    // Index bits: 1 = other port, 2 = other IP.
    size_t out = index;
    // With four sockets, a request on index 0 with both flags set (0x06) goes 0 to 1 to 3: other
    // port, other IP. With two, the IP flag is ignored.
    if (changePort) out ^= 1;
    if (changeIP && socks_.size() == 4) out ^= 2;
    auto& replySock = *socks_[out];
    ns::Message m{ns::kBindingSuccess, req->tid, {}};
    if (!opt_.legacy) m.attrs.push_back({ns::kAttrXorMappedAddress, *ns::xorAddressValue(from, req->tid)});
    m.attrs.push_back({ns::kAttrMappedAddress, *ns::addressValue(from)});
    if (!opt_.legacy) m.attrs.push_back({ns::kAttrResponseOrigin, *ns::addressValue(replySock.localAddr())});
    if (opt_.nameAlternate)
      m.attrs.push_back({opt_.legacy ? ns::kAttrChangedAddress : ns::kAttrOtherAddress,
                         *ns::addressValue(alternateAddr())});
    (void)replySock.writeTo(ns::encode(m), from);
  }
}

}  // namespace testbed::stun

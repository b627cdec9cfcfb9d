#include "testbed/relay/relay.h"

#include <openssl/rand.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "testbed/relay/tls_server.h"
#include "tunnelclient/client/auth.h"
#include "tunnelclient/client/visitor/join.h"
#include "tunnelclient/client/visitor/visitor.h"
#include "tunnelclient/msg/msg.h"
#include "tunnelclient/transport/transport.h"
#include "tunnelclient/transport/websocket.h"
#include "tunnelclient/transport/mux/mux.h"

namespace testbed::relay {

namespace msg = tunnelclient::msg;
namespace mux = tunnelclient::transport::mux;
using tunnelclient::client::GetAuthKey;

namespace {

constexpr const char* kServerVersion = "0.64.0";
constexpr core::Duration kReplyLimit = std::chrono::seconds(10);
// The relay forwards in large pieces: fewer, fuller multiplexer frames.
constexpr size_t kJoinBuffer = 256 * 1024;

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(bytes));
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

// One logged-in control connection (of the agent or of a client).
struct Ctl {
  std::string runID, user;
  int64_t poolCount = 1;
  core::ConnPtr stream;  // the control stream below the encryption
  std::weak_ptr<mux::Session> session;  // the connection the login came on
  std::unique_ptr<msg::Dispatcher> disp;  // reset under dispMu once the session has ended
  std::mutex dispMu;
  std::shared_ptr<core::Chan<core::ConnPtr>> pool = std::make_shared<core::Chan<core::ConnPtr>>(64);
};

// Sends on a control session from a task other than its dispatcher's; false once the
// session has ended.
bool sendOn(Ctl& c, msg::Message m) {
  std::lock_guard lk(c.dispMu);
  return c.disp && c.disp->Send(std::move(m)).has_value();
}

struct Service {
  std::string name, type, secret;
  std::shared_ptr<Ctl> owner;
};

}  // namespace

struct RelayServer::Impl : std::enable_shared_from_this<RelayServer::Impl> {
  RelayOptions opt;
  std::shared_ptr<CertAuthority> ca;
  std::shared_ptr<SSL_CTX> ssl;
  core::ListenerPtr l;
  std::atomic<bool> answerVisitors{true};
  std::atomic<size_t> joined{0};

  mutable std::mutex mu;
  bool stopped = false;                                // guarded by mu
  std::map<std::string, std::shared_ptr<Ctl>> ctls;    // by run id; guarded by mu
  std::map<std::string, Service> services;             // by name; guarded by mu
  std::vector<LoginRecord> loginLog;                   // guarded by mu
  std::vector<VisitorRecord> visitorLog;               // guarded by mu
  std::vector<core::ConnPtr> conns;                    // connections to cut at stop; guarded by mu
  std::vector<std::weak_ptr<mux::Session>> sessions;   // guarded by mu
  std::map<std::string, std::shared_ptr<core::Chan<msg::NatHoleClient>>> holePending;  // by sid; guarded by mu
  std::vector<std::string> holeSids;                   // guarded by mu
  std::vector<NatHoleReportRecord> holeReports;        // guarded by mu
  std::map<std::string, core::TimePoint> refuseUntil;  // logins refused until, by run id; guarded by mu
  std::map<std::string, size_t> pingsByRunID;          // guarded by mu

  tunnelclient::visitor::TaskGroup tasks;

  void acceptLoop() {
    for (;;) {
      auto c = l->accept();
      if (!c) return;
      {
        std::lock_guard lk(mu);
        if (stopped) {
          (*c)->close();
          return;
        }
        std::erase_if(conns, [](const core::ConnPtr& p) { return p.use_count() == 1; });
        conns.push_back(*c);
      }
      auto self = shared_from_this();
      tasks.spawn([self, c = *c] { self->serveConn(c); });
    }
  }

  void serveConn(core::ConnPtr tcp) {
    core::ConnPtr conn = tcp;
    if (!opt.plain) {
      auto tls = tlsAccept(tcp, ssl);
      if (!tls) {
        tcp->close();
        return;
      }
      auto ws = tunnelclient::transport::ws::serverHandshake(core::Context::background().withTimeout(kReplyLimit),
                                                              *tls, opt.wsPath);
      if (!ws) {
        (*tls)->close();
        return;
      }
      conn = *ws;
    }
    mux::Config cfg;
    cfg.role = mux::Role::Server;
    auto session = std::make_shared<mux::Session>(conn, cfg);
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      sessions.push_back(session);
    }
    for (;;) {
      auto s = session->Accept();
      if (!s) break;
      auto self = shared_from_this();
      tasks.spawn([self, s = *s, weak = std::weak_ptr<mux::Session>(session)] { self->serveStream(s, weak); });
    }
    session->Close();
  }

  void serveStream(core::ConnPtr s, const std::weak_ptr<mux::Session>& session) {
    s->setReadDeadline(core::Clock::now() + kReplyLimit);
    auto m = msg::ReadMsg(*s);
    s->setReadDeadline(core::TimePoint{});
    if (!m) {
      s->close();
      return;
    }
    if (auto* login = std::get_if<msg::Login>(&*m)) return serveControl(s, *login, session);
    if (auto* w = std::get_if<msg::NewWorkConn>(&*m)) return addWorkConn(s, *w);
    if (auto* v = std::get_if<msg::NewVisitorConn>(&*m)) return serveVisitor(s, *v);
    s->close();
  }

  bool fresh(int64_t ts) const {
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    return std::llabs(now - ts) <= opt.maxSkew.count();
  }

  bool refused(const std::string& runID) {
    if (runID.empty()) return false;
    std::lock_guard lk(mu);
    auto it = refuseUntil.find(runID);
    return it != refuseUntil.end() && core::Clock::now() < it->second;
  }

  void serveControl(core::ConnPtr s, const msg::Login& login, const std::weak_ptr<mux::Session>& session) {
    LoginRecord rec{login.user, login.run_id, "", {login.metas.begin(), login.metas.end()}, ""};
    msg::LoginResp resp;
    resp.version = kServerVersion;
    if (login.privilege_key != GetAuthKey(opt.token, login.timestamp) || !fresh(login.timestamp)) {
      resp.error = "authorization failed";
    } else if (refused(login.run_id)) {
      resp.error = "login refused for now";
    } else {
      resp.run_id = login.run_id.empty() || opt.newRunIDEachLogin ? randomHex(8) : login.run_id;
    }
    rec.runIDGiven = resp.run_id;
    rec.error = resp.error;
    {
      std::lock_guard lk(mu);
      loginLog.push_back(rec);
    }
    if (!msg::WriteMsg(*s, resp) || !resp.error.empty()) {
      s->close();
      return;
    }

    auto enc = tunnelclient::transport::NewCryptoReadWriter(s, opt.token);
    auto ctl = std::make_shared<Ctl>();
    ctl->runID = resp.run_id;
    ctl->user = login.user;
    ctl->poolCount = login.pool_count > 0 ? login.pool_count : 1;
    ctl->stream = s;
    ctl->session = session;
    ctl->disp = std::make_unique<msg::Dispatcher>(enc, 100);
    std::weak_ptr<Ctl> weak = ctl;
    ctl->disp->RegisterHandler(msg::Kind::NewProxy, [this, weak](msg::Message& m) {
      if (auto c = weak.lock()) newProxy(c, std::get<msg::NewProxy>(m));
    });
    ctl->disp->RegisterHandler(msg::Kind::CloseProxy, [this, weak](msg::Message& m) {
      std::lock_guard lk(mu);
      auto it = services.find(std::get<msg::CloseProxy>(m).proxy_name);
      if (it != services.end() && it->second.owner == weak.lock()) services.erase(it);
    });
    ctl->disp->RegisterHandler(msg::Kind::Ping, [this, weak](msg::Message&) {
      auto c = weak.lock();
      if (!c) return;
      {
        std::lock_guard lk(mu);
        pingsByRunID[c->runID]++;
      }
      (void)c->disp->Send(msg::Pong{});
    });
    ctl->disp->RegisterHandler(msg::Kind::NatHoleVisitor, [this, weak](msg::Message& m) {
      auto c = weak.lock();
      if (!c) return;
      auto self = shared_from_this();
      tasks.spawn([self, c, v = std::get<msg::NatHoleVisitor>(m)] { self->natHoleVisitor(c, v); });
    });
    ctl->disp->RegisterHandler(msg::Kind::NatHoleClient, [this](msg::Message& m) {
      auto& nc = std::get<msg::NatHoleClient>(m);
      std::lock_guard lk(mu);
      if (auto it = holePending.find(nc.sid); it != holePending.end()) it->second->trySend(nc);
    });
    ctl->disp->RegisterHandler(msg::Kind::NatHoleReport, [this, weak](msg::Message& m) {
      auto& r = std::get<msg::NatHoleReport>(m);
      auto c = weak.lock();
      std::lock_guard lk(mu);
      holeReports.push_back({c ? c->user : "", r.sid, r.success});
    });

    std::shared_ptr<Ctl> previous;
    {
      std::lock_guard lk(mu);
      if (stopped) {
        s->close();
        return;
      }
      if (auto it = ctls.find(ctl->runID); it != ctls.end()) previous = it->second;
      ctls[ctl->runID] = ctl;
    }
    // A client that logs in again with its run identifier replaces its old session.
    if (previous) previous->stream->close();
    ctl->disp->Run();
    ctl->disp->Done().wait();
    s->close();
    {
      std::lock_guard lk(mu);
      if (auto it = ctls.find(ctl->runID); it != ctls.end() && it->second == ctl) ctls.erase(it);
      std::erase_if(services, [&](const auto& kv) { return kv.second.owner == ctl; });
    }
    ctl->pool->close();
    while (auto w = ctl->pool->tryRecv()) (*w)->close();
    std::lock_guard lk(ctl->dispMu);
    ctl->disp.reset();
  }

  void newProxy(const std::shared_ptr<Ctl>& c, const msg::NewProxy& p) {
    msg::NewProxyResp r;
    auto str = [&](const char* k) {
      auto it = p.body.find(k);
      return it != p.body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    r.proxy_name = str("proxy_name");
    std::string type = str("proxy_type");
    bool needConns = false;
    {
      std::lock_guard lk(mu);
      auto it = services.find(r.proxy_name);
      if (r.proxy_name.empty()) {
        r.error = "proxy name is empty";
      } else if (type != "stcp" && type != "xtcp") {
        r.error = "proxy type [" + type + "] is not supported";
      } else if (it != services.end() && it->second.owner != c) {
        r.error = "proxy [" + r.proxy_name + "] is already used";
      } else {
        services[r.proxy_name] = Service{r.proxy_name, type, str("sk"), c};
        needConns = c->pool->size() == 0;
      }
    }
    (void)c->disp->Send(r);
    if (needConns)
      for (int64_t i = 0; i < c->poolCount; i++) (void)c->disp->Send(msg::ReqWorkConn{});
  }

  void addWorkConn(core::ConnPtr s, const msg::NewWorkConn& w) {
    std::shared_ptr<Ctl> c;
    {
      std::lock_guard lk(mu);
      if (auto it = ctls.find(w.run_id); it != ctls.end()) c = it->second;
    }
    if (!c || !c->pool->trySend(s)) s->close();
  }

  void serveVisitor(core::ConnPtr s, const msg::NewVisitorConn& v) {
    {
      std::lock_guard lk(mu);
      visitorLog.push_back({v.run_id, v.proxy_name, v.sign_key, v.timestamp, v.use_encryption, v.use_compression});
    }
    if (!answerVisitors) {
      // A silent relay: keep the stream open without a reply until the visitor gives up.
      uint8_t b[512];
      while (s->read(b)) {
      }
      s->close();
      return;
    }
    msg::NewVisitorConnResp resp;
    resp.proxy_name = v.proxy_name;
    std::optional<Service> svc;
    {
      std::lock_guard lk(mu);
      if (auto it = services.find(v.proxy_name); it != services.end()) svc = it->second;
    }
    if (!svc) {
      resp.error = "service [" + v.proxy_name + "] not found";
    } else if (v.sign_key != GetAuthKey(svc->secret, v.timestamp) || !fresh(v.timestamp)) {
      resp.error = "authorization failed";
    }
    core::ConnPtr work;
    if (resp.error.empty()) {
      auto deadline = core::Clock::now() + kReplyLimit;
      while (!work && core::Clock::now() < deadline) {
        auto w = svc->owner->pool->recvFor(deadline - core::Clock::now());
        if (!w) break;
        (void)sendOn(*svc->owner, msg::ReqWorkConn{});  // keep the pool filled
        msg::StartWorkConn start;
        start.proxy_name = v.proxy_name;
        auto [srcHost, srcPort] = core::splitHostPort(s->remoteAddr()).value_or(std::pair<std::string, uint16_t>{"", 0});
        auto [dstHost, dstPort] = core::splitHostPort(s->localAddr()).value_or(std::pair<std::string, uint16_t>{"", 0});
        start.src_addr = srcHost;
        start.src_port = srcPort;
        start.dst_addr = dstHost;
        start.dst_port = dstPort;
        if (msg::WriteMsg(**w, start))
          work = *w;
        else
          (*w)->close();
      }
      if (!work) resp.error = "no work connection for service [" + v.proxy_name + "]";
    }
    if (!msg::WriteMsg(*s, resp) || !resp.error.empty()) {
      s->close();
      if (work) work->close();
      return;
    }
    joined++;
    core::join(s, work, kJoinBuffer);
  }

  // Pairs one hole-punching request of a visitor with the agent that publishes the service.
  void natHoleVisitor(const std::shared_ptr<Ctl>& visitorCtl, const msg::NatHoleVisitor& v) {
    msg::NatHoleResp resp;
    resp.transaction_id = v.transaction_id;
    std::optional<Service> svc;
    {
      std::lock_guard lk(mu);
      if (auto it = services.find(v.proxy_name); it != services.end() && it->second.type == "xtcp") svc = it->second;
    }
    if (!svc) {
      resp.error = "xtcp service [" + v.proxy_name + "] not found";
    } else if (!v.pre_check && (v.sign_key != GetAuthKey(svc->secret, v.timestamp) || !fresh(v.timestamp))) {
      resp.error = "authorization failed";
    }
    if (!resp.error.empty() || v.pre_check) {
      (void)sendOn(*visitorCtl, resp);
      return;
    }
    const std::string sid = randomHex(8);
    auto answer = std::make_shared<core::Chan<msg::NatHoleClient>>(1);
    {
      std::lock_guard lk(mu);
      holePending[sid] = answer;
      holeSids.push_back(sid);
    }
    msg::NatHoleClient ask;
    ask.transaction_id = v.transaction_id;
    ask.proxy_name = v.proxy_name;
    ask.sid = sid;
    ask.mapped_addrs = v.mapped_addrs;
    ask.assisted_addrs = v.assisted_addrs;
    core::Result<msg::NatHoleClient> agentSide = core::fail("not sent");
    if (sendOn(*svc->owner, ask)) agentSide = answer->recvFor(std::chrono::seconds(4));
    {
      std::lock_guard lk(mu);
      holePending.erase(sid);
    }
    if (!agentSide) {
      resp.error = "the NAS did not answer the hole-punching request";
      (void)sendOn(*visitorCtl, resp);
      return;
    }
    resp.sid = sid;
    resp.protocol = v.protocol;
    resp.candidate_addrs = agentSide->mapped_addrs;
    if (opt.passAssistedAddrs) resp.assisted_addrs = agentSide->assisted_addrs;
    resp.detect_behavior.role = "sender";
    // The receiver's probes go first and open its side's NAT mapping for the sender's.
    resp.detect_behavior.send_delay_ms = 300;
    resp.detect_behavior.read_timeout = 5000;
    msg::NatHoleResp toAgent;
    toAgent.transaction_id = agentSide->transaction_id;
    toAgent.sid = sid;
    toAgent.protocol = v.protocol;
    toAgent.candidate_addrs = v.mapped_addrs;
    if (opt.passAssistedAddrs) toAgent.assisted_addrs = v.assisted_addrs;
    toAgent.detect_behavior.role = "receiver";
    toAgent.detect_behavior.ttl = opt.receiverTTL;
    toAgent.detect_behavior.read_timeout = 5000;
    (void)sendOn(*svc->owner, toAgent);
    (void)sendOn(*visitorCtl, resp);
  }

  bool dropPublisher(const std::string& service, core::Duration refuseFor) {
    std::shared_ptr<mux::Session> sess;
    {
      std::lock_guard lk(mu);
      auto it = services.find(service);
      if (it == services.end()) return false;
      const auto& owner = it->second.owner;
      if (refuseFor > core::Duration::zero()) refuseUntil[owner->runID] = core::Clock::now() + refuseFor;
      sess = owner->session.lock();
    }
    if (sess) sess->Close();
    return sess != nullptr;
  }

  void stopAll() {
    std::vector<core::ConnPtr> cs;
    std::vector<std::shared_ptr<mux::Session>> ss;
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      stopped = true;
      cs.swap(conns);
      for (auto& w : sessions)
        if (auto s = w.lock()) ss.push_back(s);
      sessions.clear();
    }
    l->close();
    for (auto& s : ss) s->Close();
    for (auto& c : cs) c->close();
    tasks.joinAll();
    std::lock_guard lk(mu);
    ctls.clear();
    services.clear();
  }
};

core::Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayOptions opt) {
  auto impl = std::make_shared<Impl>();
  impl->answerVisitors = opt.answerVisitors;
  impl->ca = opt.ca;
  if (!impl->ca) {
    auto ca = CertAuthority::create("Testbed relay CA");
    if (!ca) return core::fail(ca.error());
    impl->ca = *ca;
  }
  auto kp = impl->ca->issue(opt.names);
  if (!kp) return core::fail(kp.error());
  auto ssl = newServerContext(kp->certPem, kp->keyPem);
  if (!ssl) return core::fail(ssl.error());
  impl->ssl = *ssl;
  auto l = core::listenTCP(opt.listen);
  if (!l) return core::fail(l.error());
  impl->l = *l;
  impl->opt = std::move(opt);
  impl->tasks.spawn([impl = impl.get()] { impl->acceptLoop(); });
  return std::unique_ptr<RelayServer>(new RelayServer(impl));
}

RelayServer::~RelayServer() { stop(); }
void RelayServer::stop() { impl_->stopAll(); }
uint16_t RelayServer::port() const { return impl_->l->port(); }
std::string RelayServer::addr() const { return "127.0.0.1:" + std::to_string(port()); }
const std::shared_ptr<CertAuthority>& RelayServer::ca() const { return impl_->ca; }
const std::string& RelayServer::caFile() const { return impl_->ca->file(); }
void RelayServer::setAnswerVisitors(bool on) { impl_->answerVisitors = on; }
bool RelayServer::dropPublisher(const std::string& service, core::Duration refuseFor) {
  return impl_->dropPublisher(service, refuseFor);
}

std::vector<LoginRecord> RelayServer::logins() const {
  std::lock_guard lk(impl_->mu);
  return impl_->loginLog;
}

std::vector<std::string> RelayServer::services() const {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [name, _] : impl_->services) out.push_back(name);
  return out;
}

std::vector<VisitorRecord> RelayServer::visitorRequests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->visitorLog;
}

size_t RelayServer::pings(const std::string& runID) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->pingsByRunID.find(runID);
  return it == impl_->pingsByRunID.end() ? 0 : it->second;
}

std::vector<std::string> RelayServer::natHoleSids() const {
  std::lock_guard lk(impl_->mu);
  return impl_->holeSids;
}

std::vector<NatHoleReportRecord> RelayServer::natHoleReports() const {
  std::lock_guard lk(impl_->mu);
  return impl_->holeReports;
}

size_t RelayServer::visitorsJoined() const { return impl_->joined.load(); }

}  // namespace testbed::relay

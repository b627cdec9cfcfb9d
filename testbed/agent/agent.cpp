/*
 * Keeps a login to the relay server alive and serves what the server asks for over it. A single
 * task repeats sessions; each session logs in, registers message handlers, requests two services
 * and then blocks until its dispatcher ends. The handlers give blocking work (work connections,
 * hole punching) to further tasks, and pass hole-punching replies to the waiting attempt through a
 * channel found by sid. One mutex guards the state that these tasks share with the accessors.
 * Stopping cancels the context first and then joins the tasks.
 */
#include "testbed/agent/agent.h"

#include "testbed/agent/direct.h"

#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>

#include "tunnelclient/client/auth.h"
#include "tunnelclient/client/service.h"
#include "tunnelclient/client/visitor/join.h"
#include "tunnelclient/client/visitor/visitor.h"
#include "tunnelclient/msg/msg.h"
#include "tunnelclient/transport/transport.h"

namespace testbed::agent {

namespace msg = tunnelclient::msg;
namespace client = tunnelclient::client;

struct Agent::Impl {
  AgentOptions opt;
  core::Context ctx = core::Context::background().child();

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string runID;      // guarded by mu
  int published = 0;      // services confirmed on the current login; guarded by mu
  int logins = 0;         // guarded by mu
  std::string lastError;  // guarded by mu
  int holeAttempts = 0, holeSuccesses = 0;  // guarded by mu
  std::map<std::string, std::shared_ptr<core::Chan<msg::NatHoleResp>>> holePending;  // by sid; guarded by mu

  tunnelclient::visitor::TaskGroup tasks;

  void setError(const std::string& e) {
    std::lock_guard lk(mu);
    lastError = e;
  }

  void loop() {
    while (!ctx.done()) {
      session();
      {
        // Confirmations belong to the login that ended. Without the reset, online() would stay
        // true between logins and the next two would bring the count to 4.
        std::lock_guard lk(mu);
        published = 0;
        cv.notify_all();
      }
      ctx.sleepFor(opt.retry);
    }
  }

  // One login and its control connection, until it breaks or the agent stops.
  void session() {
    client::ClientCommonConfig cfg;
    cfg.user = opt.nasID;
    cfg.serverAddr = opt.serverAddr;
    cfg.serverPort = opt.serverPort;
    cfg.auth.token = opt.token;
    cfg.transport.protocol = "wss";
    cfg.transport.tls.trustedCaFile = opt.caFile;
    if (auto st = client::Complete(cfg); !st) return setError(st.error().text());

    auto connector = opt.connectorCreator ? opt.connectorCreator(ctx, cfg) : client::NewConnector(ctx, cfg);
    core::CancelHook hook(ctx, [connector] { connector->Close(); });
    struct CloseAtEnd {
      client::ConnectorPtr c;
      ~CloseAtEnd() { c->Close(); }
    } closeAtEnd{connector};
    if (auto st = connector->Open(); !st) return setError(st.error().text());
    auto ctlConn = connector->Connect();
    if (!ctlConn) return setError(ctlConn.error().text());

    msg::Login login;
    login.version = "0.64.0";
    login.os = "linux";
    login.arch = "amd64";
    login.user = opt.nasID;
    login.timestamp = static_cast<int64_t>(std::time(nullptr));
    {
      // Empty on the first login, later the identifier from the last accepted one, because a
      // refused login returns before runID is stored.
      std::lock_guard lk(mu);
      login.run_id = runID;
      logins++;
    }
    login.privilege_key = client::GetAuthKey(opt.token, login.timestamp);
    login.pool_count = 1;
    if (auto st = msg::WriteMsg(**ctlConn, login); !st) return setError(st.error().text());
    msg::LoginResp resp;
    (*ctlConn)->setReadDeadline(core::Clock::now() + std::chrono::seconds(10));
    // The ten-second deadline is meant for this reply alone; it is reset afterwards because the
    // same connection then carries the whole session.
    if (auto st = msg::ReadMsgInto(**ctlConn, resp); !st) return setError(st.error().text());
    (*ctlConn)->setReadDeadline(core::TimePoint{});
    if (!resp.error.empty()) return setError(resp.error);
    std::string myRunID = resp.run_id;
    {
      std::lock_guard lk(mu);
      runID = myRunID;
    }

    // The login exchange above goes over the bare connection; from here on messages pass through
    // the crypto stream made with the token.
    auto dispPtr = std::make_shared<msg::Dispatcher>(tunnelclient::transport::NewCryptoReadWriter(*ctlConn, opt.token), 100);
    auto& disp = *dispPtr;
    // A refusal records its text and leaves the count alone: with one of the two services refused,
    // published stays at 1 and online() stays false.
    disp.RegisterHandler(msg::Kind::NewProxyResp, [this](msg::Message& m) {
      auto& r = std::get<msg::NewProxyResp>(m);
      std::lock_guard lk(mu);
      if (!r.error.empty()) {
        lastError = r.error;
        return;
      }
      published++;
      cv.notify_all();
    });
    // workConn lasts as long as the joined connection, so it gets its own task. Connector and run
    // identifier are copied because that task may outlast this session.
    disp.RegisterHandler(msg::Kind::ReqWorkConn, [this, connector, myRunID](msg::Message&) {
      tasks.spawn([this, connector, myRunID] { workConn(connector, myRunID); });
    });
    // The dispatcher holds this handler, so a strong pointer captured here would make it own
    // itself and never be freed.
    disp.RegisterHandler(msg::Kind::NatHoleClient, [this, weak = std::weak_ptr<msg::Dispatcher>(dispPtr)](msg::Message& m) {
      if (opt.stunServers.empty()) return;
      tasks.spawn([this, weak, nc = std::get<msg::NatHoleClient>(m)] { holePunch(weak, nc); });
    });
    disp.RegisterHandler(msg::Kind::NatHoleResp, [this](msg::Message& m) {
      auto& r = std::get<msg::NatHoleResp>(m);
      std::lock_guard lk(mu);
      if (auto it = holePending.find(r.sid); it != holePending.end()) it->second->trySend(r);
    });
    disp.Run();
    // For the NAS ID "nas1" this requests "nas1.smb-relay" as stcp and "nas1.smb-p2p" as xtcp,
    // both with the same secret key.
    for (const char* svc : {"smb-relay", "smb-p2p"}) {
      msg::NewProxy p;
      p.body = core::Json{{"proxy_name", opt.nasID + "." + svc},
                          {"proxy_type", std::string(svc) == "smb-relay" ? "stcp" : "xtcp"},
                          {"sk", opt.secretKey}};
      (void)disp.Send(std::move(p));
    }
    // The wait below takes no context, so cancellation has to close the control connection to end
    // it; otherwise stop() could block in joinAll.
    core::CancelHook closeCtl(ctx, [c = *ctlConn] { c->close(); });
    disp.Done().wait();
  }

  // One hole-punching attempt from the agent's side.
  void holePunch(const std::weak_ptr<msg::Dispatcher>& weak, const msg::NatHoleClient& nc) {
    auto send = [&](msg::Message m) {
      auto d = weak.lock();
      return d && d->Send(std::move(m)).has_value();
    };
    auto prep = tunnelclient::nathole::Prepare(opt.stunServers, opt.holeTimings);
    if (!prep) return setError("nathole prepare error: " + prep.error().text());
    auto answer = std::make_shared<core::Chan<msg::NatHoleResp>>(1);
    {
      // Registered before the answer is sent, since the reply may arrive at once and the handler
      // drops a sid it does not find.
      std::lock_guard lk(mu);
      holePending[nc.sid] = answer;
    }
    msg::NatHoleClient mine;
    mine.transaction_id = nc.transaction_id;
    mine.proxy_name = nc.proxy_name;
    mine.sid = nc.sid;
    mine.mapped_addrs = prep->Addrs;
    mine.assisted_addrs = prep->AssistedAddrs;
    // This failure stands when the send fails; otherwise the outcome of the wait, at most five
    // seconds, replaces it.
    core::Result<msg::NatHoleResp> resp = core::fail("control connection closed");
    if (send(mine)) resp = answer->recvFor(std::chrono::seconds(5), ctx);
    {
      std::lock_guard lk(mu);
      holePending.erase(nc.sid);
    }
    auto finish = [&](bool ok) {
      std::lock_guard lk(mu);
      holeAttempts++;
      if (ok) holeSuccesses++;
    };
    if (!resp || !resp->error.empty()) {
      prep->ListenConn->close();
      finish(false);
      return;
    }
    auto hole = tunnelclient::nathole::MakeHole(ctx, prep->ListenConn, *resp, opt.secretKey, opt.holeTimings);
    send(msg::NatHoleReport{nc.sid, hole.has_value()});
    if (!hole) {
      prep->ListenConn->close();
      setError("make hole error: " + hole.error().text());
      finish(false);
      return;
    }
    finish(true);
    if (opt.onPunched) return opt.onPunched(hole->conn, hole->peerAddr, nc.sid);
    auto fd = hole->conn->detach();
    // Punching may succeed on a different socket from the prepared one, which is then no longer
    // needed. When they are the same, its descriptor was just detached for serveDirect.
    if (hole->conn != prep->ListenConn) prep->ListenConn->close();
    if (!fd) return setError("direct route: " + fd.error().text());
    if (auto st = serveDirect(ctx, *fd, opt.smbAddr, {}, opt.directAcceptLimit); !st)
      setError("direct route: " + st.error().text());
  }

  // One work connection: announced to the relay, then joined to the SMB server once the
  // relay starts it.
  void workConn(const client::ConnectorPtr& connector, const std::string& runID) {
    auto s = connector->Connect();
    if (!s) return;
    msg::NewWorkConn w;
    w.run_id = runID;
    if (!msg::WriteMsg(**s, w)) return (*s)->close();
    msg::StartWorkConn start;
    // The connection idles in this read until the relay assigns it; the SMB server is dialled only
    // afterwards, so waiting connections take up none of its sessions.
    if (!msg::ReadMsgInto(**s, start) || !start.error.empty()) return (*s)->close();
    auto smb = core::dialTCP(ctx, opt.smbAddr);
    if (!smb) return (*s)->close();
    core::join(*s, *smb, 256 * 1024);
  }
};

core::Result<std::unique_ptr<Agent>> Agent::start(AgentOptions opt) {
  if (opt.nasID.empty() || opt.smbAddr.empty()) return core::fail("agent: NAS ID and SMB address are required");
  auto impl = std::make_shared<Impl>();
  impl->opt = std::move(opt);
  // The task gets a plain pointer because a shared one, kept in Impl's own task group, could keep
  // Impl alive. The destructor joins the task before releasing impl_.
  impl->tasks.spawn([p = impl.get()] { p->loop(); });
  return std::unique_ptr<Agent>(new Agent(impl));
}

Agent::~Agent() { stop(); }

void Agent::stop() {
  impl_->ctx.cancel();
  impl_->tasks.joinAll();
}

bool Agent::waitOnline(core::Duration limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->published >= 2; });
}

int Agent::holeAttempts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->holeAttempts;
}

int Agent::holeSuccesses() const {
  std::lock_guard lk(impl_->mu);
  return impl_->holeSuccesses;
}

bool Agent::online() const {
  std::lock_guard lk(impl_->mu);
  return impl_->published >= 2;
}

std::string Agent::runID() const {
  std::lock_guard lk(impl_->mu);
  return impl_->runID;
}

int Agent::logins() const {
  std::lock_guard lk(impl_->mu);
  return impl_->logins;
}

// A later successful login does not clear this text, so a non-empty result does not mean the agent
// is offline.
std::string Agent::lastError() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lastError;
}

}  // namespace testbed::agent

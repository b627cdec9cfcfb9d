/*
 * Holds two loopback listeners, one per route to the NAS, and feeds what they accept to the
 * matching visitor of a tunnel client running in the background. Listen must have bound both ports
 * before Choose can probe them; Start calls it itself, then launches two accept loops and the
 * client. Choose settles the route by probing through those ports and publishes mode and address
 * under mu_. Stop cancels and closes everything, which lets the destructor's joins finish.
 */
#include "internal/tunnel/tunnel.h"

#include "internal/config/settings.h"

#include <spdlog/spdlog.h>

namespace tunnel {

using tunnelclient::client::ServiceOptions;
using tunnelclient::visitor::VisitorConfig;

Tunnel::Tunnel(Config cfg, Timings timings) : cfg_(std::move(cfg)), timings_(std::move(timings)) {}

Tunnel::~Tunnel() {
  (void)Stop();
  // The joins rely on the Stop above: serve leaves its loop only when accept fails, which closing
  // the listeners brings about.
  if (run_.joinable()) run_.join();
  if (acceptDirect_.joinable()) acceptDirect_.join();
  if (acceptRelay_.joinable()) acceptRelay_.join();
}

std::string Tunnel::directAddr() const { return direct_ ? direct_->addr() : std::string(); }
std::string Tunnel::relayAddr() const { return relay_ ? relay_->addr() : std::string(); }

namespace {

// Hands each connection accepted on `l` to the visitor `name` until the listener closes.
void serve(core::ListenerPtr l, std::shared_ptr<tunnelclient::client::Service> svc, std::string name) {
  for (;;) {
    auto c = l->accept();
    if (!c) return;
    // A connection the visitor refuses is closed here so the local peer sees it end; the loop then
    // carries on with the next one.
    if (auto st = svc->TransferConn(name, *c); !st) {
      spdlog::debug("[{}] local connection dropped: {}", name, st.error().text());
      (*c)->close();
    }
  }
}

}  // namespace

ServiceOptions Tunnel::options() const {
  ServiceOptions o;
  auto& c = o.Common;
  c.serverAddr = cfg_.ServerAddr;
  c.serverPort = cfg_.ServerPort;
  c.user = cfg_.NasID;
  c.auth.method = "token";
  c.auth.token = cfg_.KvzToken;
  c.metadatas = {{"token", cfg_.ClientToken}};
  c.transport.protocol = "wss";
  // The relay's certificate is checked against this CA file when one is given (tests and
  // the demo); otherwise against the system's roots.
  c.transport.tls.trustedCaFile = config::caFile();

  // The STUN server of the direct route (the built-in one unless the environment names
  // another, for tests and the demo).
  c.natHoleStunServer = config::stunServer();

  // The direct visitor first; its completion adds protocol "quic", 8 retries an hour, the
  // 90-second check and no fall-back.
  VisitorConfig direct;
  direct.name = "smb-direct";
  direct.type = "xtcp";
  direct.serverName = "smb-p2p";
  direct.secretKey = cfg_.SecretKey;
  direct.bindAddr = "127.0.0.1";
  direct.bindPort = 0;  // the port is held by this controller, which hands connections over
  direct.keepTunnelOpen = true;

  VisitorConfig relay;
  relay.name = "smb-via-relay";
  relay.type = "stcp";
  relay.serverName = "smb-relay";
  relay.secretKey = cfg_.SecretKey;
  relay.bindAddr = "127.0.0.1";
  relay.bindPort = 0;
  // The order matters: Start pairs entry 0 with direct_ and entry 1 with relay_.
  o.VisitorCfgs = {direct, relay};
  o.connectorCreator = connectorCreator_;
  o.Timings.sleep = timings_.loginSleep;
  return o;
}

core::Status Tunnel::Listen() {
  // direct_ is set only once both ports are bound, so a non-null value means the pair is held and
  // a repeated call has nothing to do.
  if (direct_) return core::ok();
  auto portAt = [this](int offset) {
    // LocalPort 20000 gives 20000 and 20001; with 0 the offset is ignored and the system picks
    // each port separately.
    return "127.0.0.1:" + std::to_string(cfg_.LocalPort > 0 ? cfg_.LocalPort + offset : 0);
  };
  auto direct = core::listenTCP(portAt(0));
  if (!direct) return core::fail(core::wrap("cannot open a local port for the tunnel", direct.error()));
  auto relay = core::listenTCP(portAt(1));
  // Both ports or neither: the first is released so that a failed call leaves nothing bound.
  if (!relay) {
    (*direct)->close();
    return core::fail(core::wrap("cannot open a local port for the tunnel", relay.error()));
  }
  direct_ = *direct;
  relay_ = *relay;
  return core::ok();
}

core::Status Tunnel::Start(const core::Context& ctx) {
  // run_ stays joinable after Stop, so a stopped tunnel cannot be started again.
  if (run_.joinable()) return core::fail("the tunnel has already started");
  if (auto st = Listen(); !st) return st;
  configureLog();
  auto opts = options();
  auto svc = tunnelclient::client::Service::NewService(opts);
  if (!svc) return core::fail(core::wrap("setting up the tunnel", svc.error()));
  // The accept loops need the completed names: for user abc, smb-direct becomes abc.smb-direct.
  for (auto& v : opts.VisitorCfgs) tunnelclient::visitor::CompleteVisitor(v, opts.Common.user);
  acceptDirect_ = std::jthread(serve, direct_, *svc, opts.VisitorCfgs[0].name);
  acceptRelay_ = std::jthread(serve, relay_, *svc, opts.VisitorCfgs[1].name);
  core::Context runCtx = ctx.child();
  {
    // Stored before run_ begins, so a Stop from another task finds both the service and the
    // context to cancel.
    std::lock_guard lk(runMu_);
    svc_ = *svc;
    stop_ = runCtx;
  }
  // Run's result is dropped, so Start succeeds even when the login later fails.
  run_ = std::jthread([svc = *svc, runCtx] { (void)svc->Run(runCtx); });
  return core::ok();
}

void Tunnel::set(const tunnel::Mode& m, const std::string& addr) {
  std::unique_lock lk(mu_);
  mode_ = m;
  addr_ = addr;
}

core::Status Tunnel::Choose(const core::Context& ctx, const Probe& probe) {
  if (!direct_ || !relay_) return core::fail("the tunnel holds no local port to reach the NAS through");
  auto now = [this] { return timings_.now ? timings_.now() : core::Clock::now(); };
  auto deadline = now() + timings_.directWindow;
  // The clock is checked only between probes, so at least one direct probe is made and a slow one
  // is not cut short. With a 20 s window and 7 s probes, they start at about 0, 7 and 14 s, and
  // the relay follows at 21 s.
  do {
    if (ctx.done()) return core::fail(*ctx.err());
    if (probe(directAddr())) {
      set(ModeDirect, directAddr());
      return core::ok();
    }
    // A cancelled wait returns without calling set, leaving mode and address as they were.
    if (!ctx.sleepFor(timings_.pause)) return core::fail(*ctx.err());
  } while (now() < deadline);

  // Reported only when relayTries is zero or less.
  core::Error last("no probe was made");
  for (int i = 0; i < timings_.relayTries; i++) {
    if (ctx.done()) return core::fail(*ctx.err());
    auto st = probe(relayAddr());
    if (st) {
      set(ModeRelay, relayAddr());
      return core::ok();
    }
    last = st.error();
    if (!ctx.sleepFor(timings_.pause)) return core::fail(*ctx.err());
  }
  set(ModeFailed, "");
  return core::fail(core::wrap("could not reach the NAS", last));
}

tunnel::Mode Tunnel::Mode() const {
  std::shared_lock lk(mu_);
  return mode_;
}

std::string Tunnel::LocalAddr() const {
  std::shared_lock lk(mu_);
  return addr_;
}

core::Status Tunnel::Stop() {
  std::shared_ptr<tunnelclient::client::Service> svc;
  {
    std::lock_guard lk(runMu_);
    if (stop_) stop_->cancel();
    // The copy keeps the service alive while Close runs outside the lock; it is null if Start
    // never created one.
    svc = svc_;
  }
  if (svc) svc->Close();
  if (direct_) direct_->close();
  if (relay_) relay_->close();
  return core::ok();
}

}  // namespace tunnel

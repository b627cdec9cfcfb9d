/*
 * Logs in to the relay, runs a control session on the resulting stream, and replaces that session
 * when it ends. Run makes the first login; a second thread then waits on the current Control's
 * Done and logs in again, with back-off, until the run context is cancelled. A Control owns a
 * worker that drives the message dispatcher, optional heartbeat threads and the visitor manager.
 * Shutdown joins the login thread first and closes the last Control afterwards.
 */
#include "tunnelclient/client/service.h"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <ctime>

#include "tunnelclient/transport/transport.h"

namespace tunnelclient::client {

namespace {

constexpr const char* kVersion = "0.64.0";

// Blocks until a or b is cancelled.
void waitEither(const core::Context& a, const core::Context& b) {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  auto wake = [&] {
    std::lock_guard lk(mu);
    fired = true;
    cv.notify_all();
  };
  core::CancelHook ha(a, wake), hb(b, wake);
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return fired; });
}

}  // namespace

// ---------------- Control ----------------

core::Result<std::shared_ptr<Control>> Control::NewControl(const core::Context& ctx, SessionContext sc,
                                                           core::Duration visitorCheckInterval,
                                                           core::Duration visitorConnReplyLimit) {
  std::shared_ptr<Control> c(new Control());
  c->ctx_ = ctx;
  // A child of the background context rather than of ctx, so cancelling the run does not fire
  // Done; the worker does that once its cleanup is finished.
  c->done_ = core::Context::background().child();
  c->rawConn_ = sc.Conn;
  core::ConnPtr stream = sc.Conn;
  if (sc.ConnEncrypted) {
    stream = transport::NewCryptoReadWriter(sc.Conn, sc.Common.auth.token);
  }
  c->sc_ = std::move(sc);
  // Starts the heartbeat timeout from now; left at 0, the first check could see a very old pong
  // and close the connection.
  c->lastPongNs_ = core::Clock::now().time_since_epoch().count();

  c->dispatcher_ = std::make_unique<msg::Dispatcher>(stream, 100);
  Control* self = c.get();
  c->dispatcher_->RegisterHandler(msg::Kind::ReqWorkConn, [](msg::Message&) {
    // Only a publishing client serves work connections; this one publishes nothing.
    spdlog::debug("work connection requested, but no service is published");
  });
  c->dispatcher_->RegisterHandler(msg::Kind::NewProxyResp, [](msg::Message&) {});
  c->dispatcher_->RegisterHandler(msg::Kind::NatHoleResp, [self](msg::Message& m) {
    // Copied out before m is moved, because the transaction id is the lane key the dispatch needs.
    std::string lane = std::get<msg::NatHoleResp>(m).transaction_id;
    if (!self->transporter_->DispatchWithType(std::move(m), "NatHoleResp", lane))
      spdlog::trace("dispatch NatHoleResp message to related proxy error");
  });
  c->dispatcher_->RegisterHandler(msg::Kind::Pong,
                                  [self](msg::Message& m) { self->handlePong(std::get<msg::Pong>(m)); });

  // The transporter keeps a plain pointer to the dispatcher, so nothing may send through it once
  // the dispatcher is gone.
  msg::Dispatcher* d = c->dispatcher_.get();
  c->transporter_ = std::make_shared<Transporter>([d](msg::Message m) { return d->Send(std::move(m)); });

  visitor::Helper helper;
  ConnectorPtr connector = c->sc_.Connector;
  helper.ConnectServer = [connector]() { return connector->Connect(); };
  helper.MsgTransporter = c->transporter_;
  helper.RunID = c->sc_.RunID;
  helper.VisitorConnReplyLimit = visitorConnReplyLimit;
  c->vm_ = std::make_unique<Manager>(c->sc_.Common, helper, visitorCheckInterval);
  return c;
}

// Closing the connection lets the dispatcher finish, so that the join can return. The worker
// starts the heartbeat threads, so they are dealt with after it: assigning an empty jthread joins
// the old one. The visitor manager then goes before the dispatcher it sends through.
Control::~Control() {
  closeConnection();
  if (worker_.joinable()) worker_.join();
  heartbeat_ = {};
  heartbeatCheck_ = {};
  vm_.reset();
  dispatcher_.reset();
}

void Control::Run(const std::vector<visitor::VisitorConfig>& visitorCfgs) {
  worker_ = std::jthread([this] { worker(); });
  vm_->UpdateAll(visitorCfgs);
}

void Control::worker() {
  const auto& t = sc_.Common.transport;
  if (t.heartbeatInterval > 0) heartbeat_ = std::jthread([this] { heartbeat(); });
  // After creation only a Pong renews the timestamp, so the check needs pings to be running. With
  // the defaults under tcpMux both values are -1 and neither thread starts.
  if (t.heartbeatInterval > 0 && t.heartbeatTimeout > 0) {
    heartbeatCheck_ = std::jthread([this] {
      auto timeout = std::chrono::seconds(sc_.Common.transport.heartbeatTimeout);
      const core::Context& dd = dispatcher_->Done();
      // Looks once a second, so a 90-second timeout is noticed up to about a second late.
      while (dd.sleepFor(std::chrono::seconds(1))) {
        auto last = core::TimePoint(core::Duration(lastPongNs_.load()));
        if (core::Clock::now() - last > timeout) {
          spdlog::warn("heartbeat timeout");
          closeConnection();
          return;
        }
      }
    });
  }
  dispatcher_->Run();
  dispatcher_->Done().wait();
  // Streams and visitors are closed before done_ fires, so whoever waits on Done logs in again
  // with the old session already shut down.
  closeConnection();
  vm_->Close();
  done_.cancel(core::ErrEOF);
}

void Control::heartbeat() {
  FastBackoff b({.Duration = std::chrono::seconds(sc_.Common.transport.heartbeatInterval)});
  BackoffUntil(dispatcher_->Done(), b, [this]() -> CycleResult {
    spdlog::debug("send heartbeat to server");
    msg::Ping ping;
    if (auto st = sc_.AuthSetter->SetPing(ping); !st) {
      spdlog::warn("error during ping authentication: {}, skip sending ping message", st.error().text());
      return {false, st.error()};
    }
    (void)dispatcher_->Send(ping);
    return {};
  });
}

void Control::handlePong(const msg::Pong& m) {
  if (!m.error.empty()) {
    spdlog::error("pong message contains error: {}", m.error);
    closeConnection();
    return;
  }
  lastPongNs_ = core::Clock::now().time_since_epoch().count();
}

void Control::closeConnection() {
  if (rawConn_) rawConn_->close();
  if (sc_.Connector) sc_.Connector->Close();
}

void Control::GracefulClose(core::Duration d) {
  vm_->Close();
  if (d > core::Duration::zero()) std::this_thread::sleep_for(d);
  closeConnection();
}

// ---------------- Service ----------------

core::Result<std::shared_ptr<Service>> Service::NewService(ServiceOptions opt) {
  if (auto st = Complete(opt.Common); !st) return core::fail(st.error());
  for (auto& v : opt.VisitorCfgs) visitor::CompleteVisitor(v, opt.Common.user);
  std::shared_ptr<Service> s(new Service());
  s->common_ = opt.Common;
  s->authSetter_ = std::make_shared<TokenAuthSetter>(opt.Common.auth);
  s->connectorCreator_ = opt.connectorCreator ? opt.connectorCreator : ConnectorCreator(NewConnector);
  s->timings_ = opt.Timings;
  s->visitorCfgs_ = opt.VisitorCfgs;
  return s;
}

Service::~Service() {
  std::unique_lock lk(ctlMu_);
  if (ctl_) ctl_->Close();
  ctl_.reset();
}

// Copies the pointer under the shared lock and hands over without it, so a slow handover does not
// hold up a login that replaces the Control. The copy keeps the Control alive meanwhile.
core::Status Service::TransferConn(const std::string& name, core::ConnPtr c) {
  std::shared_ptr<Control> ctl;
  {
    std::shared_lock lk(ctlMu_);
    ctl = ctl_;
  }
  if (!ctl) return core::fail("visitor [" + name + "] not found: not connected to the server");
  return ctl->TransferConn(name, std::move(c));
}

std::string Service::runID() const {
  std::shared_lock lk(ctlMu_);
  return runID_;
}

void Service::GracefulClose(core::Duration d) {
  // Stored before the cancel, because the cancel wakes Run and stop() then reads the delay.
  gracefulShutdownNs_ = d.count();
  std::lock_guard lk(runMu_);
  closed_ = true;
  if (ctx_) ctx_->cancel();
}

// ctx_ has no value until Run sets it, so callers must belong to a started run. The code relies on
// copies of a Context sharing one cancellation.
core::Context Service::runContext() {
  std::lock_guard lk(runMu_);
  return *ctx_;
}

core::Status Service::Run(const core::Context& ctx) {
  core::Context runCtx = ctx.child();
  {
    std::lock_guard lk(runMu_);
    ctx_ = runCtx;
    // A close that came before Run found no context to cancel, so it takes effect here.
    if (closed_) runCtx.cancel();
  }
  loopLoginUntilSuccess(std::chrono::seconds(10), common_.loginFailExit.value_or(true));

  bool haveControl;
  {
    std::shared_lock lk(ctlMu_);
    haveControl = ctl_ != nullptr;
  }
  if (!haveControl) {
    core::Error cause = runCtx.err().value_or(core::ErrCanceled);
    return core::fail(core::Error::withCause("login to the server failed: " + cause.text() +
                                                 ". With loginFailExit enabled, no additional retries will be attempted",
                                             cause));
  }
  std::jthread keepWorking([this] { keepControllerWorking(); });
  runCtx.wait();
  keepWorking.join();  // no login may replace the Control after stop
  stop();
  return core::ok();
}

// Makes one attempt: dial, take the control stream, send Login, read LoginResp. A failure closes
// the connector, and the next attempt creates a new one. Success leaves it open and passes it to
// the caller along with the stream.
core::Result<Service::LoginResult> Service::login() {
  core::Context runCtx = runContext();
  ConnectorPtr connector = connectorCreator_(runCtx, common_);
  // A Close during the attempt must not wait for the dial or the reply.
  core::CancelHook hook(runCtx, [connector] { connector->Close(); });
  if (auto st = connector->Open(); !st) {
    connector->Close();
    return core::fail(st.error());
  }
  auto conn = connector->Connect();
  if (!conn) {
    connector->Close();
    return core::fail(conn.error());
  }
  msg::Login m;
  m.version = kVersion;
  // The running system's name, as the program tells the maker's services (the relay does
  // not depend on it).
#ifdef _WIN32
  m.os = "windows";
#else
  m.os = "linux";
#endif
  m.arch = "amd64";
  m.user = common_.user;
  m.timestamp = static_cast<int64_t>(std::time(nullptr));
  m.run_id = runID();
  m.metas = msg::StringMap(common_.metadatas.begin(), common_.metadatas.end());
  m.pool_count = common_.transport.poolCount;
  (void)authSetter_->SetLogin(m);

  auto failWith = [&](const core::Error& e) -> core::Result<LoginResult> {
    connector->Close();
    return core::fail(e);
  };
  if (auto st = msg::WriteMsg(**conn, m); !st) return failWith(st.error());
  msg::LoginResp resp;
  (*conn)->setReadDeadline(core::Clock::now() + timings_.loginReplyLimit);
  auto st = msg::ReadMsgInto(**conn, resp);
  (*conn)->setReadDeadline(core::TimePoint{});
  if (!st) return failWith(st.error());
  if (!resp.error.empty()) {
    spdlog::error("{}", resp.error);
    return failWith(core::Error(resp.error));
  }
  {
    std::unique_lock lk(ctlMu_);
    runID_ = resp.run_id;
  }
  spdlog::info("login to server success, get run id [{}]", resp.run_id);
  return LoginResult{*conn, connector};
}

// Retries until a login yields a running Control or the run context ends. The back-off starts from
// 1 second with factor 2 and is capped at maxInterval: 10 seconds for the first login, 20 for
// later ones.
void Service::loopLoginUntilSuccess(core::Duration maxInterval, bool firstLoginExit) {
  core::Context runCtx = runContext();
  FastBackoff b({.Duration = std::chrono::seconds(1), .Factor = 2, .Jitter = 0.1, .MaxDuration = maxInterval});
  BackoffUntil(
      runCtx, b,
      [&]() -> CycleResult {
        spdlog::info("try to connect to server...");
        auto r = login();
        if (!r) {
          spdlog::warn("connect to server error: {}", r.error().text());
          // Cancelling the whole run stops the retries and hands Run the login error as the cause.
          if (firstLoginExit) runCtx.cancel(r.error());
          return {false, r.error()};
        }
        std::vector<visitor::VisitorConfig> cfgs;
        {
          std::shared_lock lk(cfgMu_);
          cfgs = visitorCfgs_;
        }
        // Login and its reply went over the stream as it is; the true here makes NewControl
        // encrypt what follows, using the auth token.
        SessionContext sc{common_, runID(), r->conn, true, authSetter_, r->connector};
        auto ctl = Control::NewControl(runCtx, sc, timings_.visitorCheckInterval, timings_.visitorConnReplyLimit);
        if (!ctl) {
          r->conn->close();
          r->connector->Close();
          spdlog::error("new control error: {}", ctl.error().text());
          return {false, ctl.error()};
        }
        (*ctl)->Run(cfgs);
        std::shared_ptr<Control> old;
        {
          // Closing and swapping share one locked section, so a reader finds the old Control or
          // the new one, not the gap between them. On the first login old is null.
          std::unique_lock lk(ctlMu_);
          old = std::move(ctl_);
          if (old) old->Close();
          ctl_ = *ctl;
        }
        old.reset();  // joins its finished worker outside the lock
        return {true, std::nullopt};
      },
      timings_.sleep);
}

void Service::keepControllerWorking() {
  core::Context runCtx = runContext();
  {
    // Waits for the Control that Run's login produced; without this the loop below would log in
    // again at once and replace a working session. The block also drops its reference before that
    // login.
    std::shared_ptr<Control> ctl;
    {
      std::shared_lock lk(ctlMu_);
      ctl = ctl_;
    }
    if (ctl) waitEither(ctl->Done(), runCtx);
  }
  FastBackoff b({.Duration = std::chrono::seconds(1),
                 .Factor = 2,
                 .Jitter = 0.1,
                 .MaxDuration = std::chrono::seconds(20),
                 .FastRetryCount = 3,
                 .FastRetryDelay = std::chrono::milliseconds(200),
                 .FastRetryJitter = 0.5,
                 .FastRetryWindow = std::chrono::minutes(1)});
  BackoffUntil(
      runCtx, b,
      [&]() -> CycleResult {
        // Passes false so that a failed new login is retried instead of ending the run, whatever
        // loginFailExit says.
        loopLoginUntilSuccess(std::chrono::seconds(20), false);
        std::shared_ptr<Control> ctl;
        {
          std::shared_lock lk(ctlMu_);
          ctl = ctl_;
        }
        if (ctl) {
          waitEither(ctl->Done(), runCtx);
          // Reported as an error although the login succeeded, so that sessions which break soon
          // after login are spaced out by the back-off.
          return {false, core::Error("control is closed and try another loop")};
        }
        return {false, std::nullopt};
      },
      timings_.sleep);
}

// Takes ctl_ out under the lock, so TransferConn fails at once as not connected while the grace
// delay runs unlocked.
void Service::stop() {
  std::shared_ptr<Control> ctl;
  {
    std::unique_lock lk(ctlMu_);
    ctl = std::move(ctl_);
  }
  if (ctl) {
    ctl->GracefulClose(core::Duration(gracefulShutdownNs_.load()));
  }
}

}  // namespace tunnelclient::client

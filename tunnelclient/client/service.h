// The tunnel client's Service: logs in to the relay server, keeps one encrypted control
// connection (a Control) for as long as the run lasts, logs in again whenever it breaks,
// and runs the visitors on top of it.
//
// Thread safety: Run runs on one task; Close and GracefulClose may be called from any task
// at any time (also before Run). ctlMu_ guards the current Control, cfgMu_ the
// configuration lists.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "tunnelclient/client/auth.h"
#include "tunnelclient/client/backoff.h"
#include "tunnelclient/client/config.h"
#include "tunnelclient/client/transporter.h"
#include "tunnelclient/client/visitor_manager.h"
#include "tunnelclient/msg/msg.h"

namespace tunnelclient::client {

// One connection to the relay server per login attempt: Open dials, the first Connect
// gives the control stream, later ones work streams, Close ends them all (once).
class Connector {
 public:
  virtual ~Connector() = default;
  virtual core::Status Open() = 0;
  virtual core::Result<core::ConnPtr> Connect() = 0;
  virtual void Close() = 0;
};
using ConnectorPtr = std::shared_ptr<Connector>;
using ConnectorCreator = std::function<ConnectorPtr(const core::Context&, const ClientCommonConfig&)>;

// The transport's connector (TLS, WebSocket, multiplexer).
ConnectorPtr NewConnector(const core::Context& ctx, const ClientCommonConfig& cfg);

// The timings a test may shorten; the defaults are the documented values.
struct ServiceTimings {
  core::Duration loginReplyLimit = std::chrono::seconds(10);
  core::Duration visitorCheckInterval = kVisitorCheckInterval;
  core::Duration visitorConnReplyLimit = visitor::kVisitorConnReplyLimit;
  Sleeper sleep;  // the login back-off's waits; empty: the context's own sleep
};

struct ServiceOptions {
  ClientCommonConfig Common;
  std::vector<visitor::VisitorConfig> VisitorCfgs;  // completed by NewService
  std::string ConfigFilePath;                       // none in this program
  std::string ClientSpecType;                       // none: the control stream is encrypted
  ConnectorCreator connectorCreator;                // empty: NewConnector
  ServiceTimings Timings;
};

struct SessionContext {
  ClientCommonConfig Common;
  std::string RunID;
  core::ConnPtr Conn;  // the control stream
  bool ConnEncrypted = true;
  std::shared_ptr<TokenAuthSetter> AuthSetter;
  ConnectorPtr Connector;
};

// One logged-in control connection. Its worker ends when the control stream fails or is
// closed, then closes the Connector (every work stream) and the visitors, and fires Done().
class Control {
 public:
  static core::Result<std::shared_ptr<Control>> NewControl(
      const core::Context& ctx, SessionContext sc, core::Duration visitorCheckInterval = kVisitorCheckInterval,
      core::Duration visitorConnReplyLimit = visitor::kVisitorConnReplyLimit);
  // Joins the worker; call Close first (never from one of the Control's own tasks).
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  void Run(const std::vector<visitor::VisitorConfig>& visitorCfgs);
  // Hands a connection accepted elsewhere to the visitor `name` (its completed name).
  core::Status TransferConn(const std::string& name, core::ConnPtr c) { return vm_->TransferConn(name, std::move(c)); }
  // Closes the visitors, waits d, then closes the control stream and the Connector.
  void GracefulClose(core::Duration d);
  void Close() { GracefulClose(core::Duration::zero()); }
  // Cancelled when the worker has finished.
  const core::Context& Done() const { return done_; }

 private:
  Control() = default;
  void worker();
  void closeConnection();
  void handlePong(const msg::Pong& m);
  void heartbeat();

  core::Context ctx_ = core::Context::background();
  SessionContext sc_;
  core::ConnPtr rawConn_;  // the control stream below the encryption
  std::unique_ptr<msg::Dispatcher> dispatcher_;
  std::shared_ptr<Transporter> transporter_;
  std::unique_ptr<Manager> vm_;
  core::Context done_ = core::Context::background();
  std::atomic<int64_t> lastPongNs_{0};
  std::jthread worker_, heartbeat_, heartbeatCheck_;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static core::Result<std::shared_ptr<Service>> NewService(ServiceOptions opt);
  ~Service();

  // Runs until ctx ends; fails only when the first login fails:
  // "login to the server failed: %v. With loginFailExit enabled, no additional retries will be attempted".
  core::Status Run(const core::Context& ctx);
  void Close() { GracefulClose(core::Duration::zero()); }
  void GracefulClose(core::Duration d);

  // Hands a connection accepted on a port the caller holds to the visitor `name` (its
  // completed name) of the current control connection; fails while there is none.
  core::Status TransferConn(const std::string& name, core::ConnPtr c);

  // The run identifier of the last successful login (empty before).
  std::string runID() const;

 private:
  Service() = default;
  struct LoginResult {
    core::ConnPtr conn;
    ConnectorPtr connector;
  };
  core::Result<LoginResult> login();
  void loopLoginUntilSuccess(core::Duration maxInterval, bool firstLoginExit);
  void keepControllerWorking();
  void stop();
  core::Context runContext();

  ClientCommonConfig common_;
  std::shared_ptr<TokenAuthSetter> authSetter_;
  ConnectorCreator connectorCreator_;
  ServiceTimings timings_;

  mutable std::shared_mutex cfgMu_;
  std::vector<visitor::VisitorConfig> visitorCfgs_;  // guarded by cfgMu_

  mutable std::shared_mutex ctlMu_;
  std::shared_ptr<Control> ctl_;  // guarded by ctlMu_
  std::string runID_;             // guarded by ctlMu_

  std::mutex runMu_;
  std::optional<core::Context> ctx_;  // the run's context; guarded by runMu_
  bool closed_ = false;               // Close came before Run; guarded by runMu_
  std::atomic<int64_t> gracefulShutdownNs_{0};
};

}  // namespace tunnelclient::client

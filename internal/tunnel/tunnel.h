// The tunnel controller: turns the NAS's connection details into a running tunnel client
// with two local entry points to the NAS's SMB service, chooses the route (direct if it
// answers within its window, else relay), and stops the client on request.
//
// The two local ports are bound here, before the client starts, on 127.0.0.1 with numbers
// the system chooses (Config::LocalPort 0), and held until Stop; each connection accepted
// on them is handed to the client's visitor. Start fails when a port cannot be had, and
// Choose probes only the ports this tunnel holds, so the NAS account's credentials never
// go to a port another process listens on. Nothing outside the program depends on the
// numbers: the probe and the mount client are given the addresses this tunnel holds.
//
// Thread safety: Start, Choose and Stop run on the caller's task; Mode and LocalAddr may
// be called from any task (mu_ guards mode_ and addr_, written together). Stop is safe at
// any moment after Start, from any task, any number of times.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "internal/core/context.h"
#include "internal/tunnel/log.h"
#include "tunnelclient/client/service.h"

namespace tunnel {

struct Config {
  std::string NasID;
  std::string ServerAddr;
  int ServerPort = 0;
  std::string KvzToken;
  std::string ClientToken;
  std::string SecretKey;
  // The first of the two local ports; 0: both chosen by the system (the program's way).
  int LocalPort = 0;
};

using Mode = std::string;
inline const Mode ModeConnecting = "connecting";
inline const Mode ModeDirect = "direct";
inline const Mode ModeRelay = "relay";
inline const Mode ModeFailed = "failed";

// Timings of Choose; tests shorten them. Defaults are the documented values.
struct Timings {
  core::Duration directWindow = std::chrono::seconds(20);
  core::Duration pause = std::chrono::milliseconds(1500);
  int relayTries = 8;
  std::function<core::TimePoint()> now;  // empty: the steady clock
  // The tunnel client's waits between logins; empty: its documented back-off.
  tunnelclient::client::Sleeper loginSleep;
};

// Checks the NAS account over SMB at a local address; an error when it did not answer.
using Probe = std::function<core::Status(const std::string& addr)>;

class Tunnel {
 public:
  explicit Tunnel(Config cfg, Timings timings = {});
  // Stops the tunnel client and waits for its task.
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Binds the two local ports unless Listen did; fails with "cannot open a local port for
  // the tunnel: %w" when one cannot be had.
  core::Status Listen();
  // Listen, then configures the log, creates the tunnel client and runs it on
  // a background task. Fails with "cannot open a local port for the tunnel: %w" when a port
  // cannot be had, "setting up the tunnel: %w" when the client cannot be created.
  core::Status Start(const core::Context& ctx);
  // Probes (only the addresses this tunnel holds; it fails at once without them) the direct
  // address during the direct window, then the relay address up to
  // relayTries times; fixes mode and address on the first success. Fails with
  // "could not reach the NAS: %w" (the last relay probe's error) or the context's error.
  core::Status Choose(const core::Context& ctx, const Probe& probe);
  tunnel::Mode Mode() const;
  std::string LocalAddr() const;
  core::Status Stop();

  // The tunnel client's options as Start builds them.
  tunnelclient::client::ServiceOptions options() const;
  // The local addresses this tunnel holds ("127.0.0.1:<port>"); "" before Start bound them.
  std::string directAddr() const;
  std::string relayAddr() const;

  // For tests: replaces the transport connector the tunnel client uses.
  void setConnectorCreator(tunnelclient::client::ConnectorCreator c) { connectorCreator_ = std::move(c); }

 private:
  void set(const tunnel::Mode& m, const std::string& addr);

  const Config cfg_;
  const Timings timings_;
  tunnelclient::client::ConnectorCreator connectorCreator_;

  // The held local ports, set once by Start before any other task sees them.
  core::ListenerPtr direct_, relay_;
  std::jthread acceptDirect_, acceptRelay_;

  std::mutex runMu_;
  std::shared_ptr<tunnelclient::client::Service> svc_;  // guarded by runMu_
  std::optional<core::Context> stop_;                   // guarded by runMu_
  std::jthread run_;

  mutable std::shared_mutex mu_;
  tunnel::Mode mode_ = ModeConnecting;  // guarded by mu_
  std::string addr_;                    // guarded by mu_
};

}  // namespace tunnel

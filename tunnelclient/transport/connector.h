// The Connector: one connection to the relay server per login attempt. Open() dials TCP
// (through an optional proxy), runs TLS and the WebSocket opening hand-shake, and starts the
// stream multiplexer in the client role; Connect() opens one multiplexed stream; Close()
// ends it all, once. Close() and Connect() are safe from any task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/core/conn.h"
#include "tunnelclient/transport/tls.h"

namespace tunnelclient::transport {

inline constexpr const char* kDefaultWebSocketPath = "/~!kvz";

struct TLSConfig {
  bool enable = true;  // "wss" uses TLS in any case
  std::string certFile;
  std::string keyFile;
  std::string trustedCaFile;
  std::string serverName;  // empty: serverAddr
};

// The transport part of the tunnel client configuration (durations in seconds).
struct TransportConfig {
  std::string protocol = "wss";
  int64_t dialServerTimeout = 10;
  int64_t dialServerKeepalive = 7200;
  std::string connectServerLocalIP;
  std::string proxyURL;
  int64_t poolCount = 1;
  bool tcpMux = true;
  int64_t tcpMuxKeepaliveInterval = 30;
  TLSConfig tls;
};

struct ConnectorConfig {
  std::string serverAddr;
  int serverPort = 0;
  TransportConfig transport;
  std::string webSocketPath = kDefaultWebSocketPath;
};

// What the Connector needs of a multiplexer session over the WebSocket stream.
class MuxSession {
 public:
  virtual ~MuxSession() = default;
  // A new stream, returned before the peer acknowledges it.
  virtual core::Result<core::ConnPtr> openStream(const core::Context& ctx) = 0;
  // Ends the session and closes the connection below; idempotent.
  virtual void close() = 0;
};
using MuxFactory =
    std::function<core::Result<std::shared_ptr<MuxSession>>(core::ConnPtr ws, const TransportConfig& cfg)>;

// The program's multiplexer in the client role over ws, keep-alive every
// tcpMuxKeepaliveInterval seconds (off when that is 0 or less).
core::Result<std::shared_ptr<MuxSession>> startClientMux(core::ConnPtr ws, const TransportConfig& cfg);

struct ConnectorOptions {
  // Receives warning lines ("fail to build tls configuration, err: ...").
  std::function<void(const std::string&)> logWarn;
  // Starts the multiplexer in the client role; empty: the program's multiplexer.
  MuxFactory muxFactory;
};

// "serverAddr:serverPort", with an IPv6 literal in brackets.
std::string serverTarget(const ConnectorConfig& cfg);

// Everything up to the WebSocket stream: TCP (with time limit, keep-alive and local address),
// the proxy hand-shake, TLS and the WebSocket hand-shake. On failure the connection is closed.
core::Result<core::ConnPtr> dialWebSocket(const core::Context& ctx, const ConnectorConfig& cfg,
                                          const std::function<void(const std::string&)>& logWarn = {});

class Connector {
 public:
  Connector(const core::Context& ctx, ConnectorConfig cfg, ConnectorOptions opt = {});
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  core::Status Open();
  core::Result<core::ConnPtr> Connect();
  core::Status Close();

 private:
  core::Context ctx_;
  const ConnectorConfig cfg_;
  ConnectorOptions opt_;
  std::mutex mu_;
  std::shared_ptr<MuxSession> mux_;  // guarded by mu_
  std::atomic<bool> closed_{false};
};

std::unique_ptr<Connector> NewConnector(const core::Context& ctx, ConnectorConfig cfg,
                                        ConnectorOptions opt = {});

}  // namespace tunnelclient::transport

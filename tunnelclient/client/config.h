// The tunnel client's configuration. The tunnel controller fills the first settings;
// Complete fills every other empty setting with its default. Plain values, no locking.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace tunnelclient::client {

struct AuthConfig {
  std::string method;                      // default "token"
  std::string token;                       // the relay token
  std::vector<std::string> additionalScopes;  // "HeartBeats", "NewWorkConns"; empty here
  bool operator==(const AuthConfig&) const = default;
};

struct TLSClientConfig {
  std::optional<bool> enable;                     // default true
  std::optional<bool> disableCustomTLSFirstByte;  // default true
  std::string certFile, keyFile;                  // a client certificate, when both are set
  std::string trustedCaFile;                      // PEM roots to verify the relay against
  std::string serverName;                         // empty: serverAddr
  bool operator==(const TLSClientConfig&) const = default;
};

struct QUICOptions {
  int keepalivePeriod = 0;      // default 10 (seconds)
  int maxIdleTimeout = 0;       // default 30 (seconds)
  int maxIncomingStreams = 0;   // default 100000
  bool operator==(const QUICOptions&) const = default;
};

struct ClientTransportConfig {
  std::string protocol;              // default "tcp"; this program uses "wss"
  int dialServerTimeout = 0;         // default 10 (seconds)
  int dialServerKeepalive = 0;       // default 7200 (seconds)
  std::string connectServerLocalIP;  // empty: any
  std::string proxyURL;              // default: $http_proxy
  int poolCount = 0;                 // default 1
  std::optional<bool> tcpMux;        // default true
  int tcpMuxKeepaliveInterval = 0;   // default 30 (seconds)
  int heartbeatInterval = 0;         // default -1 with tcpMux, else 30; <= 0 after completion: no Ping
  int heartbeatTimeout = 0;          // default -1 with tcpMux, else 90
  QUICOptions quic;
  TLSClientConfig tls;
  bool operator==(const ClientTransportConfig&) const = default;
};

struct ClientCommonConfig {
  std::string user;
  std::string serverAddr;  // default "0.0.0.0"
  int serverPort = 0;      // default 7000
  AuthConfig auth;
  std::map<std::string, std::string> metadatas;
  ClientTransportConfig transport;
  std::optional<bool> loginFailExit;  // default true
  std::string natHoleStunServer;      // default: the built-in STUN server (port 3478)
  std::string dnsServer;              // empty: the system's resolver
  int webServerPort = 0;              // 0: no administration interface
  bool operator==(const ClientCommonConfig&) const = default;
};

// Fills defaults and checks the values; fails with a text naming the bad setting.
core::Status Complete(ClientCommonConfig& c);

}  // namespace tunnelclient::client

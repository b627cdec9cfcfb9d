/*
 * Fills unset client settings with defaults, then checks the auth method, port and protocol.
 * Defaults go straight into the caller's struct, so they remain there even when a check fails. The
 * checks come last and therefore judge the completed values. An empty string, a zero or an
 * optional without a value counts as unset.
 */
#include "tunnelclient/client/config.h"

#include <cstdlib>

#include "internal/config/settings.h"

namespace tunnelclient::client {

core::Status Complete(ClientCommonConfig& c) {
  if (c.serverAddr.empty()) c.serverAddr = "0.0.0.0";
  if (c.serverPort == 0) c.serverPort = 7000;
  if (c.auth.method.empty()) c.auth.method = "token";
  // Tests whether the optional holds a value, so an explicit false is kept.
  if (!c.loginFailExit) c.loginFailExit = true;
  if (c.natHoleStunServer.empty()) c.natHoleStunServer = config::stunServer();

  auto& t = c.transport;
  if (t.protocol.empty()) t.protocol = "tcp";
  if (t.dialServerTimeout == 0) t.dialServerTimeout = 10;
  if (t.dialServerKeepalive == 0) t.dialServerKeepalive = 7200;
  if (t.proxyURL.empty()) {
    if (const char* p = std::getenv("http_proxy")) t.proxyURL = p;
  }
  if (t.poolCount == 0) t.poolCount = 1;
  if (!t.tcpMux) t.tcpMux = true;
  if (t.tcpMuxKeepaliveInterval == 0) t.tcpMuxKeepaliveInterval = 30;
  // Reads tcpMux after it has been given a value above. An interval of 0 becomes -1 with the
  // multiplexer and 30 without it, while a given 15 stays 15.
  if (t.heartbeatInterval == 0) t.heartbeatInterval = *t.tcpMux ? -1 : 30;
  if (t.heartbeatTimeout == 0) t.heartbeatTimeout = *t.tcpMux ? -1 : 90;
  if (t.quic.keepalivePeriod == 0) t.quic.keepalivePeriod = 10;
  if (t.quic.maxIdleTimeout == 0) t.quic.maxIdleTimeout = 30;
  if (t.quic.maxIncomingStreams == 0) t.quic.maxIncomingStreams = 100000;
  if (!t.tls.enable) t.tls.enable = true;
  if (!t.tls.disableCustomTLSFirstByte) t.tls.disableCustomTLSFirstByte = true;

  if (c.auth.method != "token") return core::fail("invalid auth method, optional values are token");
  if (c.serverPort < 0 || c.serverPort > 65535) return core::fail("invalid serverPort");
  static const char* protocols[] = {"tcp", "kcp", "quic", "websocket", "wss"};
  bool known = false;
  for (const char* p : protocols) known = known || t.protocol == p;
  if (!known) return core::fail("invalid transport.protocol, optional values are tcp, kcp, quic, websocket, wss");
  return core::ok();
}

}  // namespace tunnelclient::client

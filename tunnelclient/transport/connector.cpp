/*
 * Brings up a tunnel connection in layers, each built on the one below: TCP to the server or a
 * proxy, the proxy's hand-shake, TLS, WebSocket and a multiplexer session. dialWebSocket does all
 * but the last and keeps no state. Connector::Open adds the session and publishes it in mux_ under
 * mu_, where Connect picks it up, so Open has to succeed first. closed_ is set once and never
 * reset, which makes a closed Connector unusable for good.
 */
#include "tunnelclient/transport/connector.h"

#include <utility>

#include "tunnelclient/transport/mux/mux.h"
#include "tunnelclient/transport/proxy.h"
#include "tunnelclient/transport/websocket.h"

namespace tunnelclient::transport {

namespace {

void warn(const std::function<void(const std::string&)>& log, const std::string& line) {
  if (log) log(line);
}

class MuxAdapter final : public MuxSession {
 public:
  MuxAdapter(core::ConnPtr ws, const mux::Config& cfg) : s_(std::move(ws), cfg) {}
  core::Result<core::ConnPtr> openStream(const core::Context& ctx) override {
    auto st = s_.Open(ctx);
    if (!st) return core::fail(st.error());
    return core::ConnPtr(*st);
  }
  void close() override { s_.Close(); }

 private:
  mux::Session s_;
};

}  // namespace

core::Result<std::shared_ptr<MuxSession>> startClientMux(core::ConnPtr ws, const TransportConfig& t) {
  mux::Config cfg;
  cfg.role = mux::Role::Client;
  cfg.keepAlive = t.tcpMuxKeepaliveInterval > 0;
  if (cfg.keepAlive) cfg.keepAliveInterval = core::seconds(t.tcpMuxKeepaliveInterval);
  return std::make_shared<MuxAdapter>(std::move(ws), cfg);
}

// A colon marks an IPv6 literal: "::1" with port 443 gives "[::1]:443". The address must come
// without brackets, or it would get a second pair.
std::string serverTarget(const ConnectorConfig& cfg) {
  std::string host = cfg.serverAddr;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(cfg.serverPort);
}

core::Result<core::ConnPtr> dialWebSocket(const core::Context& ctx, const ConnectorConfig& cfg,
                                          const std::function<void(const std::string&)>& logWarn) {
  const auto& t = cfg.transport;
  if (t.protocol != "wss") return core::fail("transport protocol " + t.protocol + " is not supported");

  TLSClientConfig tc;
  tc.serverName = t.tls.serverName.empty() ? cfg.serverAddr : t.tls.serverName;
  // A certificate is of use only with its key, so one path without the other is left out.
  if (!t.tls.certFile.empty() && !t.tls.keyFile.empty()) {
    tc.certFile = t.tls.certFile;
    tc.keyFile = t.tls.keyFile;
  }
  tc.trustedCaFile = t.tls.trustedCaFile;
  auto sslCtx = buildClientTLSContext(tc);
  if (!sslCtx) {
    warn(logWarn, "fail to build tls configuration, err: " + sslCtx.error().text());
    return core::fail(sslCtx.error());
  }

  std::optional<ProxyURL> proxy;
  if (!t.proxyURL.empty()) {
    auto p = parseProxyURL(t.proxyURL);
    if (!p) {
      // The log line omits the parse error, which the caller still receives in full.
      warn(logWarn, "fail to parse proxy url");
      return core::fail(p.error());
    }
    proxy = *p;
  }

  std::string target = serverTarget(cfg);
  if (proxy && proxy->scheme != "http" && proxy->scheme != "socks5" && proxy->scheme != "ntlm")
    return core::fail("ProxyType must be http or socks5 or ntlm, not [" + proxy->scheme + "]");

  core::DialOptions dopt;
  // Values of 0 or less leave the DialOptions defaults in place.
  if (t.dialServerTimeout > 0) dopt.timeout = core::seconds(t.dialServerTimeout);
  if (t.dialServerKeepalive > 0) dopt.keepAlive = core::seconds(t.dialServerKeepalive);
  dopt.localIP = t.connectServerLocalIP;
  // With a proxy the TCP connection goes to the proxy's host, and target is only named to it in
  // the hand-shake.
  auto tcp = core::dialTCP(ctx, proxy ? proxy->host : target, dopt);
  if (!tcp) return core::fail(tcp.error());
  core::ConnPtr conn = *tcp;

  // Each hand-shake gets the dial's time limit, so that a server that accepts the
  // connection and then says nothing is given up on; each also ends with ctx.
  auto limited = [&] {
    // The limit starts afresh at each call: with the default of 10 seconds, a proxied dial may
    // spend up to 30 on its three hand-shakes after TCP is up.
    return t.dialServerTimeout > 0 ? ctx.withTimeout(core::seconds(t.dialServerTimeout)) : ctx.child();
  };
  auto timedOut = [&](const core::Context& hs, const std::string& what, const core::Error& e) {
    // The time limit is blamed only while the caller's own context is still running; otherwise the
    // error passes through unchanged.
    if (!ctx.done() && hs.err() && hs.err()->is(core::ErrDeadlineExceeded))
      return core::wrap(what + " did not complete in time", *hs.err());
    return e;
  };
  auto step = [&]() -> core::Result<core::ConnPtr> {
    if (proxy) {
      auto hs = limited();
      core::Status st;
      {
        // The proxy functions take no context, so the hook closes the connection to break off a
        // blocked read or write. Its scope must end before hs.cancel() below, which would
        // otherwise fire it and close a connection that just succeeded.
        core::CancelHook hook(hs, [conn] { conn->close(); });
        st = proxy->scheme == "http"     ? httpProxyConnect(*conn, target, *proxy)
             : proxy->scheme == "socks5" ? socks5Connect(*conn, target, *proxy)
                                         : ntlmProxyConnect(*conn, target, *proxy);
      }
      hs.cancel();
      if (!st) {
        // Once the hook has closed the connection, st holds a mere I/O error, so the contexts are
        // asked for the real cause first.
        if (ctx.done()) return core::fail(*ctx.err());
        if (hs.err() && hs.err()->is(core::ErrDeadlineExceeded))
          return core::fail(timedOut(hs, "proxy hand-shake", *hs.err()));
        return core::fail(st.error());
      }
    }
    auto hs = limited();
    auto tls = tlsClient(hs, conn, *sslCtx, tc.serverName);
    hs.cancel();
    if (!tls) return core::fail(timedOut(hs, "tls hand-shake", tls.error()));
    auto wsHs = limited();
    auto upgraded = ws::clientHandshake(wsHs, *tls, tc.serverName, cfg.webSocketPath);
    wsHs.cancel();
    if (!upgraded) return core::fail(timedOut(wsHs, "websocket hand-shake", upgraded.error()));
    return upgraded;
  };
  auto ws = step();
  // step returns from several places; this one close covers them all.
  if (!ws) conn->close();
  return ws;
}

Connector::Connector(const core::Context& ctx, ConnectorConfig cfg, ConnectorOptions opt)
    : ctx_(ctx), cfg_(std::move(cfg)), opt_(std::move(opt)) {}

Connector::~Connector() { (void)Close(); }

// The dial runs without mu_, so neither Connect nor Close waits for the network.
core::Status Connector::Open() {
  auto ws = dialWebSocket(ctx_, cfg_, opt_.logWarn);
  if (!ws) return core::fail(ws.error());
  auto mux = opt_.muxFactory ? opt_.muxFactory(*ws, cfg_.transport) : startClientMux(*ws, cfg_.transport);
  if (!mux) {
    (*ws)->close();
    return core::fail(mux.error());
  }
  std::shared_ptr<MuxSession> previous;
  {
    std::lock_guard l(mu_);
    // Close sets closed_ before it takes mu_. So either this check sees the flag and ends the new
    // session, or Close finds the session in mux_ and ends it there.
    if (closed_) {
      (*mux)->close();
      return core::fail(core::ErrClosed);
    }
    previous = std::exchange(mux_, *mux);
  }
  if (previous) previous->close();  // a second Open replaces the first connection
  return core::ok();
}

core::Result<core::ConnPtr> Connector::Connect() {
  // The copied pointer keeps the session alive while the stream is opened outside the lock, even
  // if Close or a second Open drops it meanwhile.
  std::shared_ptr<MuxSession> mux;
  {
    std::lock_guard l(mu_);
    mux = mux_;
  }
  if (!mux || closed_) return core::fail(core::ErrClosed);
  return mux->openStream(ctx_);
}

core::Status Connector::Close() {
  if (closed_.exchange(true)) return core::ok();
  std::shared_ptr<MuxSession> mux;
  {
    std::lock_guard l(mu_);
    // Taken out under the lock but closed after it, so a slow close does not hold up Connect.
    mux.swap(mux_);
  }
  if (mux) mux->close();
  return core::ok();
}

std::unique_ptr<Connector> NewConnector(const core::Context& ctx, ConnectorConfig cfg, ConnectorOptions opt) {
  return std::make_unique<Connector>(ctx, std::move(cfg), std::move(opt));
}

}  // namespace tunnelclient::transport

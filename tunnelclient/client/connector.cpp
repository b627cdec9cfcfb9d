/*
 * Adapts the transport layer's connector to the interface that the login code uses. The client
 * settings are copied field by field into the transport's own configuration, and the resulting
 * object forwards its calls to the connector it owns.
 */
#include <spdlog/spdlog.h>

#include "tunnelclient/client/service.h"
#include "tunnelclient/transport/transport.h"

namespace tunnelclient::client {

namespace {

class TransportConnector final : public Connector {
 public:
  explicit TransportConnector(std::unique_ptr<transport::Connector> c) : c_(std::move(c)) {}
  core::Status Open() override { return c_->Open(); }
  core::Result<core::ConnPtr> Connect() override { return c_->Connect(); }
  // The interface has no way to report a failed close, so the status is dropped.
  void Close() override { (void)c_->Close(); }

 private:
  std::unique_ptr<transport::Connector> c_;
};

}  // namespace

ConnectorPtr NewConnector(const core::Context& ctx, const ClientCommonConfig& cfg) {
  transport::ConnectorConfig cc;
  cc.serverAddr = cfg.serverAddr;
  cc.serverPort = cfg.serverPort;
  const auto& t = cfg.transport;
  cc.transport.protocol = t.protocol;
  cc.transport.dialServerTimeout = t.dialServerTimeout;
  cc.transport.dialServerKeepalive = t.dialServerKeepalive;
  cc.transport.connectServerLocalIP = t.connectServerLocalIP;
  cc.transport.proxyURL = t.proxyURL;
  cc.transport.poolCount = t.poolCount;
  // Complete gives this optional a value; the fallback repeats its default of true for a
  // configuration that has not been through it.
  cc.transport.tcpMux = t.tcpMux.value_or(true);
  cc.transport.tcpMuxKeepaliveInterval = t.tcpMuxKeepaliveInterval;
  cc.transport.tls.enable = t.tls.enable.value_or(true);
  cc.transport.tls.certFile = t.tls.certFile;
  cc.transport.tls.keyFile = t.tls.keyFile;
  cc.transport.tls.trustedCaFile = t.tls.trustedCaFile;
  cc.transport.tls.serverName = t.tls.serverName;

  transport::ConnectorOptions opt;
  opt.logWarn = [](const std::string& line) { spdlog::warn("{}", line); };
  return std::make_shared<TransportConnector>(transport::NewConnector(ctx, std::move(cc), std::move(opt)));
}

}  // namespace tunnelclient::client

// TLS client over any core::Conn through OpenSSL (memory BIOs, so the stream below may be a
// proxy tunnel or anything else). One reader and one writer may run at the same time: the
// SSL object is guarded by a lock that is never held across I/O, and records reach the
// stream below in the order OpenSSL produced them.
#pragma once

#include <memory>
#include <string>

#include "internal/core/conn.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tunnelclient::transport {

struct TLSClientConfig {
  std::string serverName;     // SNI (not sent for IP addresses) and the name verified
  std::string certFile;       // client certificate chain (PEM), used when keyFile is set too
  std::string keyFile;        // its private key (PEM)
  std::string trustedCaFile;  // PEM roots to verify against; empty: the system's roots
};

using SSLCtxPtr = std::shared_ptr<SSL_CTX>;

// Builds the client settings: TLS 1.2 or later, peer verification, no ALPN. Fails when a
// certificate, key or CA file cannot be loaded.
core::Result<SSLCtxPtr> buildClientTLSContext(const TLSClientConfig& cfg);

// Runs the client hand-shake over rw (cancelled with ctx) and returns the protected stream.
// Certificate failures read "tls: failed to verify certificate: <reason>".
core::Result<core::ConnPtr> tlsClient(const core::Context& ctx, core::ConnPtr rw, SSLCtxPtr sslCtx,
                                      const std::string& serverName);

// Server side, for test peers and the testbed: a context with the given certificate chain
// and key, and the server hand-shake over rw.
core::Result<SSLCtxPtr> buildServerTLSContext(const std::string& certFile, const std::string& keyFile);
core::Result<core::ConnPtr> tlsServer(const core::Context& ctx, core::ConnPtr rw, SSLCtxPtr sslCtx);

}  // namespace tunnelclient::transport

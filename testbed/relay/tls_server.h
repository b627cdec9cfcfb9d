// The server half of TLS over any core::Conn (memory BIOs), for the testbed's relay
// server. One reader and one writer may run at once, as core::Conn requires.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "internal/core/conn.h"

namespace testbed::relay {

// A TLS server context with the given certificate chain and key (PEM texts).
core::Result<std::shared_ptr<SSL_CTX>> newServerContext(const std::string& certPem, const std::string& keyPem);

// Runs the server hand-shake on c (at most `limit`) and returns the encrypted stream;
// closing it closes c.
core::Result<core::ConnPtr> tlsAccept(core::ConnPtr c, const std::shared_ptr<SSL_CTX>& ctx,
                                      core::Duration limit = std::chrono::seconds(10));

}  // namespace testbed::relay

// The agent's side of the direct route: over the UDP socket that its hole punching got
// through, it accepts the client's one QUIC connection (ALPN "kvz", a self-made
// certificate) and joins every stream of it to a new TCP connection to the SMB address,
// with nothing in front of the bytes.
#pragma once

#include <memory>
#include <string>

#include "internal/core/context.h"
#include "tunnelclient/client/visitor/quic.h"

namespace testbed::agent {

// Serves the direct route on fd (a bound UDP socket, owned from the call on) until the QUIC
// connection ends or ctx ends; returns once the connection has ended and its streams are
// joined. Fails when no client connects before ctx ends (or within acceptLimit, when that is
// above zero) or the handshake fails.
core::Status serveDirect(const core::Context& ctx, int fd, const std::string& smbAddr,
                         const tunnelclient::visitor::QuicOptions& opt = {},
                         core::Duration acceptLimit = core::Duration::zero());

}  // namespace testbed::agent

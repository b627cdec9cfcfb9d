// The server half of a WebSocket connection (RFC 6455) used as one continuous byte stream,
// for the testbed's relay server: the opening hand-shake on one path, then unmasked binary
// frames out and masked frames of any data opcode in; pings are answered, a close frame
// ends the stream.
#pragma once

#include "internal/core/conn.h"

namespace testbed::relay {

// Reads the client's opening request from c (at most `limit`), answers 101 when it asks
// for `path` with a valid WebSocket upgrade, else 400/404 and fails.
core::Result<core::ConnPtr> wsAccept(core::ConnPtr c, const std::string& path,
                                     core::Duration limit = std::chrono::seconds(10));

// The Sec-WebSocket-Accept value for a key.
std::string wsAcceptKey(const std::string& key);

}  // namespace testbed::relay

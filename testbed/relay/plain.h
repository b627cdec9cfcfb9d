// A connector without TLS and WebSocket: the multiplexer runs right on TCP. For tests of
// the layers above the transport, against a relay server started with `plain`.
#pragma once

#include "tunnelclient/client/service.h"

namespace testbed::relay {

tunnelclient::client::ConnectorPtr plainConnector(const std::string& addr);

}  // namespace testbed::relay

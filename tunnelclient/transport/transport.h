// Public header of the tunnel transport: the Connector to the relay server and the stream
// encryption. Other modules include this file only.
#pragma once

#include "tunnelclient/transport/connector.h"
#include "tunnelclient/transport/crypto.h"

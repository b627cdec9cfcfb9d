// Address texts inside the hole-punching module (not part of its public header).
#pragma once

#include <string>

namespace tunnelclient::nathole {

// Splits "host:port" into texts; "[v6]:port" loses its brackets. The port is not checked.
bool splitText(const std::string& addr, std::string& host, std::string& port);

}  // namespace tunnelclient::nathole

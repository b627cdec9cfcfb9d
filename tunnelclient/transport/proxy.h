// Outbound proxy hand-shakes run on an already connected stream to the proxy: HTTP CONNECT,
// SOCKS5 CONNECT (RFC 1928, with RFC 1929 user/password) and CONNECT with NTLM ("Negotiate")
// authentication. After success the stream carries the tunnel to the target.
#pragma once

#include <string>

#include "internal/core/conn.h"

namespace tunnelclient::transport {

struct ProxyURL {
  std::string scheme;  // lower case
  std::string host;    // "host:port" as written
  std::string user;
  std::string password;
  bool hasUser = false;
};

// "scheme://[user[:password]@]host[:port][/...]"; user and password are percent-decoded.
core::Result<ProxyURL> parseProxyURL(const std::string& url);

// target is "host:port" ("[v6]:port" for IPv6).
core::Status httpProxyConnect(core::Conn& c, const std::string& target, const ProxyURL& proxy);
core::Status socks5Connect(core::Conn& c, const std::string& target, const ProxyURL& proxy);
core::Status ntlmProxyConnect(core::Conn& c, const std::string& target, const ProxyURL& proxy);

}  // namespace tunnelclient::transport

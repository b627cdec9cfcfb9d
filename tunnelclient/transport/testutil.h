// Test peers: certificates made with the openssl tool, a loopback server that hands every
// accepted connection to a handler on its own thread, a TLS + WebSocket echo handler, and
// HTTP CONNECT, SOCKS5 and NTLM proxies.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/conn.h"
#include "tunnelclient/transport/tls.h"

namespace tunnelclient::transport::testing {

struct Certs {
  std::string dir;
  std::string caPem;       // the CA that signed the server certificate
  std::string serverPem;   // for "localhost" and 127.0.0.1
  std::string serverKey;
  std::string otherCaPem;  // a CA that signed nothing here
};
// Made once per process in a fresh temporary folder.
const Certs& certs();

// Runs a shell command; its standard output, or an error with the exit status.
core::Result<std::string> run(const std::string& cmd);

class Server {
 public:
  using Handler = std::function<void(core::ConnPtr)>;
  explicit Server(Handler h);
  ~Server();
  uint16_t port() const { return ln_->port(); }
  std::string addr() const { return ln_->addr(); }
  int accepted() const;

 private:
  core::ListenerPtr ln_;
  Handler h_;
  mutable std::mutex mu_;
  std::vector<core::ConnPtr> conns_;  // guarded by mu_
  std::vector<std::jthread> workers_;  // guarded by mu_
  std::jthread acceptor_;
};

// TLS with the test server certificate, then the WebSocket hand-shake on path, then echo.
Server::Handler wssEcho(const std::string& path = "/~!kvz");
// TLS and WebSocket as above, then the multiplexer in the server role echoing every stream.
Server::Handler wssMuxEcho();
// TLS and WebSocket, then `fn` on the WebSocket stream.
Server::Handler wssThen(std::function<void(core::ConnPtr)> fn);

struct ProxyLog {
  std::mutex mu;
  std::vector<std::string> requests;  // request heads as received
  std::vector<std::string> targets;   // where the proxy connected
};
// wantAuth: the required Proxy-Authorization value; empty: none required.
Server::Handler httpConnectProxy(std::string wantAuth, ProxyLog* log, int refuseWith = 0);
Server::Handler socks5Proxy(std::string user, std::string pass, ProxyLog* log);
Server::Handler ntlmProxy(std::string user, std::string pass, std::string domain, ProxyLog* log);

}  // namespace tunnelclient::transport::testing

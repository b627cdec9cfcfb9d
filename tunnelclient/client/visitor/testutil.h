// Test-only helpers shared by the QUIC, direct-visitor and agent tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "internal/core/context.h"

namespace tunnelclient::visitor::testing {

// A UDP socket bound to 127.0.0.1 on a port the system picks: the socket and its "ip:port".
// fd is -1 when the socket cannot be made.
struct LoopbackUdp {
  int fd = -1;
  std::string addr;
};

inline LoopbackUdp loopbackUdp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
    ::close(fd);
    return {};
  }
  return {fd, "127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
}

// Waits, bounded, until ready() holds, looking every few milliseconds; whether it does.
template <class F>
bool eventually(F ready, core::Duration limit = std::chrono::seconds(10)) {
  auto until = core::Clock::now() + limit;
  while (!ready()) {
    if (core::Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tunnelclient::visitor::testing

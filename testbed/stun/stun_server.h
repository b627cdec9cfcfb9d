// The testbed's STUN server, in the manner of RFC 5780: it answers Binding requests on a
// primary address and on alternate ones, and names the alternate address in every reply, so
// that a client can learn whether its mapping depends on the destination.
//
// Sockets: IP1:P1 (primary), IP1:P2, and with a second IP also IP2:P1 and IP2:P2. Every
// reply carries XOR-MAPPED-ADDRESS, MAPPED-ADDRESS, RESPONSE-ORIGIN and the alternate
// address IP2:P2 (IP1:P2 without a second IP) as OTHER-ADDRESS, or as CHANGED-ADDRESS in the
// older form. A CHANGE-REQUEST is honoured when the asked-for socket exists.
//
// Thread-safe; destruction stops the server and joins its tasks.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tunnelclient/nathole/nathole.h"

namespace testbed::stun {

struct StunOptions {
  std::string ip = "127.0.0.1";
  std::string alternateIP = "127.0.0.2";  // empty: one IP, two ports
  bool nameAlternate = true;              // false: replies name no alternate address
  bool legacy = false;                    // CHANGED-ADDRESS and MAPPED-ADDRESS only
  bool answer = true;                     // false: read requests and stay silent
};

class StunServer {
 public:
  static core::Result<std::unique_ptr<StunServer>> start(StunOptions opt);
  ~StunServer();
  void stop();

  std::string addr() const;           // the primary "ip:port"
  std::string alternateAddr() const;  // the address named in replies
  // Binding requests answered so far.
  size_t requests() const { return requests_; }

 private:
  StunServer() = default;
  void serve(size_t index);

  StunOptions opt_;
  // [0] IP1:P1, [1] IP1:P2, then with a second IP [2] IP2:P1, [3] IP2:P2.
  std::vector<tunnelclient::nathole::UDPConnPtr> socks_;
  std::vector<std::jthread> tasks_;
  std::atomic<size_t> requests_{0};
};

}  // namespace testbed::stun

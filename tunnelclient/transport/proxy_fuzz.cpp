// Fuzz entry for what a proxy sends back: the SOCKS5 replies (method choice, the user and
// password answer, the connect reply with its bound address) and the NTLM challenge. Any
// bytes must give a result or an error, never a crash; the SOCKS5 exchange never takes more
// bytes than the peer sent, and a parsed challenge never holds more than the message.
#include <cstddef>
#include <cstdint>

#include "tunnelclient/transport/fuzz_conn.h"
#include "tunnelclient/transport/ntlm.h"
#include "tunnelclient/transport/proxy.h"

namespace tunnelclient::transport {

using fuzz::BufConn;

void fuzzProxyReplies(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // The first byte picks the proxy's settings and the target's form; the rest is the peer.
  const uint8_t pick = data[0];
  ProxyURL proxy;
  proxy.host = "proxy.example";
  proxy.hasUser = pick & 1;
  if (proxy.hasUser) {
    proxy.user = "user";
    proxy.password = "pass";
  }
  static const char* const kTargets[] = {"relay.example:443", "10.1.2.3:443", "[2001:db8::1]:443"};
  const char* target = kTargets[(pick >> 1) % 3];
  BufConn c(data + 1, size - 1);
  (void)socks5Connect(c, target, proxy);
  if (c.pos() > size - 1) __builtin_trap();

  auto ch = ntlm::parseChallenge(core::ByteSpan(data, size));
  if (ch) {
    if (ch->targetInfo.size() > size) __builtin_trap();
    std::array<uint8_t, 8> client{};
    auto msg = ntlm::authenticateMessage(*ch, "user", "pass", "DOMAIN", client, 0);
    if (msg.empty()) __builtin_trap();
  }
}

}  // namespace tunnelclient::transport

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tunnelclient::transport::fuzzProxyReplies(data, size);
  return 0;
}

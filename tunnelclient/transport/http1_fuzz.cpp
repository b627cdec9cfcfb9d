// Fuzz entry for the HTTP/1 reply reader of the proxy and WebSocket hand-shakes: any bytes
// from the peer must give a reply head (and a skipped body) or an error, never a crash, and
// the reader must never take more bytes than the head and body it reports.
#include <cstddef>
#include <cstdint>

#include "tunnelclient/transport/fuzz_conn.h"
#include "tunnelclient/transport/http1.h"

namespace tunnelclient::transport::http1 {

using fuzz::BufConn;

// Returns 1 when a head and its body were read whole.
int fuzzReply(const uint8_t* data, size_t size) {
  BufConn c(data, size);
  auto r = readResponseHead(c);
  if (!r) return 0;
  if (r->status < 100 || r->status > 999 || c.pos() > kMaxHead) __builtin_trap();
  size_t head = c.pos();
  for (auto& [k, v] : r->headers)
    if (k.empty()) __builtin_trap();
  if (!discardBody(c, *r)) return 0;
  // Chunk-size and trailer lines share one head-sized budget; the body has its own limit.
  if (c.pos() - head > kMaxBody + 2 * kMaxHead) __builtin_trap();
  return 1;
}

}  // namespace tunnelclient::transport::http1

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tunnelclient::transport::http1::fuzzReply(data, size);
  return 0;
}

// libFuzzer entry for the multiplexer's input side: arbitrary bytes, cut into arbitrary
// pieces, fed to a client core and a server core while streams are read, written,
// accepted and closed and time moves on. Checks the invariants the driver relies on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tunnelclient/transport/mux/mux_core.h"

using namespace tunnelclient::transport::mux;

namespace {

#define check(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "mux_fuzz: failed: %s (line %d)\n", #cond, __LINE__); \
      std::abort();                                                   \
    }                                                                 \
  } while (0)

void run(const uint8_t* data, size_t size, Role role) {
  Config cfg;
  cfg.role = role;
  cfg.initialWindow = 1024;  // small windows make every limit reachable
  cfg.maxWindow = 8192;
  cfg.maxPendingOpens = 4;
  cfg.acceptBacklog = 4;
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  Core c(cfg, now);
  std::vector<CoreStreamPtr> streams;
  if (auto s = c.open(now)) streams.push_back(*s);
  uint8_t buf[512];
  size_t i = 0;
  while (i < size) {
    uint8_t ctl = data[i++];
    size_t n = std::min<size_t>(ctl % 97, size - i);
    auto st = c.receive(core::ByteSpan(data + i, n), now);
    check(st.has_value() != c.ended());
    i += n;
    switch (ctl >> 5) {
      case 0:
        now += std::chrono::seconds(ctl & 31);
        c.tick(now);
        break;
      case 1:
        if (auto s = c.open(now)) streams.push_back(*s);
        break;
      case 2:
        if (auto s = c.accept(now)) streams.push_back(s);
        break;
      case 3:
        if (!streams.empty()) c.close(*streams[ctl % streams.size()], now);
        break;
      case 4:
        if (!streams.empty()) c.reset(*streams[ctl % streams.size()]);
        break;
      default:
        for (auto& s : streams) {
          (void)c.read(*s, buf);
          (void)c.write(*s, core::ByteSpan(buf, ctl & 63));
        }
        break;
    }
    // Every byte granted is either still grantable, buffered, or on its way.
    for (auto& s : streams) check(uint64_t{s->recvWindow()} + s->buffered() <= cfg.maxWindow);
    check(c.pendingOpens() <= cfg.maxPendingOpens);
    check(c.backlog() <= cfg.acceptBacklog);
    // Everything the core sends must parse.
    while (auto f = c.popOutput()) {
      auto h = decodeHeader(f->header);
      check(h.has_value());
      check(h->type != FrameType::Data || h->length == f->payload.size());
    }
    c.takeWoken();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run(data, size, Role::Client);
  run(data, size, Role::Server);
  return 0;
}

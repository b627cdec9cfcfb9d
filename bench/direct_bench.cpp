// The direct route (local port -> QUIC over a hole punched on loopback -> NAS agent -> sink)
// against plain loopback TCP to the same sink and against the relay route (TLS + WebSocket
// + multiplexer), in the same run, with 1 and with 8 parallel connections; and the time from
// the tunnel controller's Start to mode "direct", over several fresh tunnels. Prints one
// line per case and the ratios.
//
//   bench_direct [--mib N] [--rounds R] [--starts S]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/sink.h"
#include "internal/tunnel/log.h"
#include "internal/tunnel/tunnel.h"
#include "testbed/agent/agent.h"
#include "testbed/relay/relay.h"
#include "testbed/stun/stun_server.h"

namespace {

using namespace std::chrono_literals;

// The route check: a connection through addr that the sink answers (an empty transfer).
core::Status reachesSink(const std::string& addr) {
  auto c = core::dialTCP(core::Context::background(), addr, {.timeout = 2s});
  if (!c) return core::fail(c.error());
  uint8_t hdr[8] = {};
  if (auto st = (*c)->write(core::ByteSpan(hdr, 8)); !st) return st;
  (*c)->setReadDeadline(core::Clock::now() + 25s);
  uint8_t ack[1];
  auto n = (*c)->read(ack);
  (*c)->close();
  if (!n) return core::fail(n.error());
  return core::ok();
}

int freePortPair() {
  for (int i = 0; i < 50; i++) {
    auto a = core::listenTCP("127.0.0.1:0").value();
    if (core::listenTCP("127.0.0.1:" + std::to_string(a->port() + 1))) return a->port();
  }
  return 0;
}

double ms(core::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 64;
  int rounds = 3, starts = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--starts")) starts = std::atoi(argv[i + 1]);
  }
  char tmpl[] = "/tmp/bench-direct-XXXXXX";
  setenv("TMPDIR", mkdtemp(tmpl), 1);
  tunnel::configureLog({.rotationTask = false});

  Sink sink;
  auto stun = testbed::stun::StunServer::start({}).value();
  auto relay = testbed::relay::RelayServer::start({.token = "bench-token", .passAssistedAddrs = false}).value();
  setenv("BRACKENLOW_CA_FILE", relay->caFile().c_str(), 1);
  setenv("BRACKENLOW_STUN_SERVER", stun->addr().c_str(), 1);
  auto agent = testbed::agent::Agent::start({.serverPort = relay->port(), .token = "bench-token", .nasID = "bench",
                                             .secretKey = "bench-secret", .smbAddr = sink.addr(),
                                             .caFile = relay->caFile(), .stunServers = {stun->addr()}})
                   .value();
  if (!agent->waitOnline(15s)) {
    std::fprintf(stderr, "agent offline: %s\n", agent->lastError().c_str());
    return 1;
  }
  tunnel::Config cfg{.NasID = "bench", .ServerAddr = "127.0.0.1", .ServerPort = relay->port(),
                     .KvzToken = "bench-token", .ClientToken = "bench-client", .SecretKey = "bench-secret"};

  // Start to "direct", each time with a new tunnel (and a new hole).
  std::vector<double> took;
  for (int i = 0; i < starts; i++) {
    cfg.LocalPort = freePortPair();
    tunnel::Tunnel t(cfg);
    auto begin = core::Clock::now();
    if (!t.Start(core::Context::background())) return 1;
    auto st = t.Choose(core::Context::background(), reachesSink);
    if (!st || t.Mode() != tunnel::ModeDirect) {
      std::fprintf(stderr, "start %d: mode %s %s\n", i, t.Mode().c_str(), st ? "" : st.error().c_str());
      continue;
    }
    took.push_back(ms(core::Clock::now() - begin));
  }
  std::printf("Start to \"direct\":");
  for (double d : took) std::printf(" %.0f", d);
  std::printf(" ms (%zu of %d starts)\n", took.size(), starts);

  cfg.LocalPort = freePortPair();
  tunnel::Tunnel t(cfg);
  if (!t.Start(core::Context::background()) || !t.Choose(core::Context::background(), reachesSink) ||
      t.Mode() != tunnel::ModeDirect) {
    std::fprintf(stderr, "no direct route for the throughput cases\n");
    return 1;
  }
  const std::string direct = t.directAddr(), viaRelay = t.relayAddr();
  std::printf("%-28s %12s %12s %12s %8s %8s\n", "case", "plain MB/s", "direct MB/s", "relay MB/s", "d/plain",
              "r/plain");
  for (int conns : {1, 8}) {
    uint64_t per = (mib << 20) / conns;
    double bestPlain = 0, bestDirect = 0, bestRelay = 0;
    for (int r = 0; r < rounds; r++) {
      bestPlain = std::max(bestPlain, transfer(sink.addr(), conns, per));
      bestDirect = std::max(bestDirect, transfer(direct, conns, per));
      bestRelay = std::max(bestRelay, transfer(viaRelay, conns, per));
    }
    std::printf("%-28s %12.1f %12.1f %12.1f %8.3f %8.3f\n",
                (std::to_string(conns) + " connection(s), " + std::to_string(mib) + " MiB").c_str(), bestPlain / 1e6,
                bestDirect / 1e6, bestRelay / 1e6, bestPlain > 0 ? bestDirect / bestPlain : 0.0,
                bestPlain > 0 ? bestRelay / bestPlain : 0.0);
  }
  t.Stop();
  return 0;
}

// The direct route (local port -> QUIC over a punched hole -> NAS agent -> sink) against
// plain TCP to the same sink and against the relay route (TLS + WebSocket + multiplexer), in
// the same run, with 1 and with 8 parallel connections; and the time from the tunnel
// controller's Start to mode "direct", over several fresh tunnels. Measured on loopback, in
// the NAT topology of testbed/netns (needs root), or both. Prints one line per case and the
// ratios.
//
//   bench_direct [--mib N] [--rounds R] [--starts S] [--where loopback|netns|both]
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench/sink.h"
#include "internal/tunnel/log.h"
#include "internal/tunnel/tunnel.h"
#include "testbed/agent/agent.h"
#include "testbed/netns/nat_world.h"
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

struct Params {
  uint64_t mib = 64;
  int rounds = 3, starts = 5;
};

struct Figures {
  std::vector<double> startMs;  // Start to "direct" of each start that reached it
  int starts = 0;
  double plain[2] = {}, direct[2] = {}, relay[2] = {};  // best bytes/s; [0] 1 connection, [1] 8
};

// Runs fn as the client does: on this thread (loopback) or on a thread in the client's
// namespace (and every thread fn starts inherits that).
using AsClient = std::function<void(const std::function<void()>&)>;

// The figures for the tunnel of cfg (its LocalPort is picked here) and for plain TCP to
// plainAddr. The sink must answer on both.
std::optional<Figures> measure(const AsClient& asClient, tunnel::Config cfg, const std::string& plainAddr,
                               const Params& p) {
  Figures f;
  f.starts = p.starts;
  for (int i = 0; i < p.starts; i++) {
    asClient([&] {
      cfg.LocalPort = freePortPair();
      tunnel::Tunnel t(cfg);
      auto begin = core::Clock::now();
      if (auto st = t.Start(core::Context::background()); !st) {
        std::fprintf(stderr, "start %d: %s\n", i, st.error().c_str());
        return;
      }
      auto st = t.Choose(core::Context::background(), reachesSink);
      auto took = core::Clock::now() - begin;
      if (!st || t.Mode() != tunnel::ModeDirect)
        std::fprintf(stderr, "start %d: mode %s %s\n", i, t.Mode().c_str(), st ? "" : st.error().c_str());
      else
        f.startMs.push_back(ms(took));
      t.Stop();
    });
  }

  bool ok = true;
  asClient([&] {
    cfg.LocalPort = freePortPair();
    tunnel::Tunnel t(cfg);
    if (!t.Start(core::Context::background()) || !t.Choose(core::Context::background(), reachesSink) ||
        t.Mode() != tunnel::ModeDirect) {
      std::fprintf(stderr, "no direct route for the throughput cases\n");
      ok = false;
      return;
    }
    const std::string direct = t.directAddr(), viaRelay = t.relayAddr();
    for (int k = 0; k < 2; k++) {
      const int conns = k == 0 ? 1 : 8;
      const uint64_t per = (p.mib << 20) / conns;
      for (int r = 0; r < p.rounds; r++) {
        f.plain[k] = std::max(f.plain[k], transfer(plainAddr, conns, per));
        f.direct[k] = std::max(f.direct[k], transfer(direct, conns, per));
        f.relay[k] = std::max(f.relay[k], transfer(viaRelay, conns, per));
      }
    }
    t.Stop();
  });
  if (!ok) return std::nullopt;
  return f;
}

std::optional<Figures> onLoopback(const Params& p) {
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
    return std::nullopt;
  }
  tunnel::Config cfg{.NasID = "bench", .ServerAddr = "127.0.0.1", .ServerPort = relay->port(),
                     .KvzToken = "bench-token", .ClientToken = "bench-client", .SecretKey = "bench-secret"};
  return measure([](const std::function<void()>& fn) { fn(); }, cfg, sink.addr(), p);
}

// The command that removes the namespaces of a run in progress; run by the signal watcher.
std::mutex cleanupMu;
std::string cleanupCmd;  // guarded by cleanupMu

// In the topology: the client in <p>a behind router A, the agent and the sink in <p>b behind
// router B, relay and STUN on <p>pub.
std::optional<Figures> inTopology(const Params& p) {
  const std::string prefix = "bb" + std::to_string(getpid() % 100000);
  const std::string script = testbed::netns::topologyScript(BRACKENLOW_SOURCE_DIR_DEFAULT);
  {
    std::lock_guard lk(cleanupMu);
    cleanupCmd = "sh " + script + " down " + prefix + " >/dev/null 2>&1";
  }
  auto topo = testbed::netns::NatTopology::up(prefix, script);
  if (!topo) {
    std::fprintf(stderr, "%s\n", topo.error().c_str());
    return std::nullopt;
  }
  std::optional<Figures> f;
  {
    auto stun = testbed::netns::startStun(**topo);
    auto relay = testbed::netns::startRelay(**topo);
    if (!stun || !relay) {
      std::fprintf(stderr, "servers: %s\n", (!stun ? stun.error() : relay.error()).c_str());
      return std::nullopt;
    }
    setenv("BRACKENLOW_CA_FILE", (*relay)->caFile().c_str(), 1);
    setenv("BRACKENLOW_STUN_SERVER", (*stun)->addr().c_str(), 1);
    // On every address of <p>b: the agent reaches it on its loopback, plain TCP on kNasIP.
    auto sink = testbed::netns::inNetns((*topo)->nas(), [] { return std::make_unique<Sink>("0.0.0.0:0"); });
    const std::string port = std::to_string(sink->port());
    auto agent = testbed::netns::startAgent(**topo, **relay, **stun, "127.0.0.1:" + port);
    if (!agent || !(*agent)->waitOnline(15s)) {
      std::fprintf(stderr, "agent offline: %s\n", agent ? (*agent)->lastError().c_str() : agent.error().c_str());
      return std::nullopt;
    }
    // Plain TCP takes the same way as the direct route's datagrams: from <p>a through router A
    // (masquerade to its public address) across <p>pub to router B's public address, where a
    // port forward (DNAT to kNasIP, let through the forward filter) hands it to the sink in <p>b.
    const std::string rb = "ip netns exec " + (*topo)->routerB() + " nft ";
    if (testbed::netns::sh(rb + "'add chain ip nat prerouting { type nat hook prerouting priority dstnat; }'") ||
        testbed::netns::sh(rb + "add rule ip nat prerouting iifname wan0 tcp dport " + port + " dnat to " +
                           testbed::netns::kNasIP + ":" + port) ||
        testbed::netns::sh(rb + "add rule ip filter forward iifname wan0 oifname lan0 ip daddr " +
                           testbed::netns::kNasIP + " tcp dport " + port + " accept")) {
      std::fprintf(stderr, "could not forward router B's port %s\n", port.c_str());
      return std::nullopt;
    }
    AsClient asClient = [&](const std::function<void()>& fn) { testbed::netns::inNetns((*topo)->client(), fn); };
    f = measure(asClient, testbed::netns::clientConfig(**relay, 0),
                std::string(testbed::netns::kRouterBPublicIP) + ":" + port, p);
    agent->reset();
    sink.reset();
  }
  topo->reset();
  std::lock_guard lk(cleanupMu);
  cleanupCmd.clear();
  return f;
}

void print(const char* where, const Figures& f, const Figures* loopback) {
  std::vector<double> s = f.startMs;
  std::sort(s.begin(), s.end());
  std::printf("%s: Start to \"direct\":", where);
  for (double d : f.startMs) std::printf(" %.0f", d);
  std::printf(" ms (%zu of %d starts", s.size(), f.starts);
  if (!s.empty()) std::printf("; median %.0f, max %.0f", s[s.size() / 2], s.back());
  std::printf(")\n");
  for (int k = 0; k < 2; k++) {
    std::printf("%-9s %5d %12.1f %12.1f %12.1f %8.3f %8.3f", where, k == 0 ? 1 : 8, f.plain[k] / 1e6,
                f.direct[k] / 1e6, f.relay[k] / 1e6, f.plain[k] > 0 ? f.direct[k] / f.plain[k] : 0.0,
                f.plain[k] > 0 ? f.relay[k] / f.plain[k] : 0.0);
    if (loopback && loopback->plain[k] > 0) std::printf(" %10.3f", f.direct[k] / loopback->plain[k]);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Params p;
  std::string where = "loopback";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) p.mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--rounds")) p.rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--starts")) p.starts = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--where")) where = argv[i + 1];
  }
  const bool lo = where == "loopback" || where == "both", ns = where == "netns" || where == "both";
  if (!lo && !ns) {
    std::fprintf(stderr, "--where loopback|netns|both\n");
    return 2;
  }
  if (ns && geteuid() != 0) {
    std::fprintf(stderr, "the namespace topology needs root\n");
    return 2;
  }
  // Interrupted: remove the namespaces before leaving. The signals stay blocked in every
  // thread (all start after this) and are taken by the watcher alone.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sigs, sig);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::thread([sigs] {
    int sig = 0;
    sigwait(&sigs, &sig);
    std::string cmd;
    {
      std::lock_guard lk(cleanupMu);
      cmd = cleanupCmd;
    }
    if (!cmd.empty()) (void)std::system(cmd.c_str());
    _exit(128 + sig);
  }).detach();

  char tmpl[] = "/tmp/bench-direct-XXXXXX";
  setenv("TMPDIR", mkdtemp(tmpl), 1);
  tunnel::configureLog({.rotationTask = false});

  std::optional<Figures> loopback, topology;
  try {
    if (lo && !(loopback = onLoopback(p))) return 1;
    if (ns && !(topology = inTopology(p))) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("%-9s %5s %12s %12s %12s %8s %8s %10s   (%llu MiB per case, best of %d)\n", "where", "conns",
              "plain MB/s", "direct MB/s", "relay MB/s", "d/plain", "r/plain", "d/lo-plain",
              static_cast<unsigned long long>(p.mib), p.rounds);
  if (loopback) print("loopback", *loopback, nullptr);
  if (topology) print("netns", *topology, loopback ? &*loopback : nullptr);
  return 0;
}

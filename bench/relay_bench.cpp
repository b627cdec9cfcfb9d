// Throughput of the relay route (local port -> relay server -> NAS agent -> sink, all on
// loopback, TLS + WebSocket + multiplexer as in production) against plain loopback TCP to
// the same sink, in the same run, with 1 and with 8 parallel connections; then the CPU time
// an idle tunnel costs. Prints one line per case and the ratios.
//
//   bench_relay [--mib N] [--rounds R] [--plain]
// --plain leaves out TLS and WebSocket (the multiplexer right on TCP), to tell the layers'
// shares apart.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/sink.h"
#include "internal/tunnel/log.h"
#include "testbed/agent/agent.h"
#include "testbed/relay/plain.h"
#include "testbed/relay/relay.h"
#include "tunnelclient/client/service.h"
#include "tunnelclient/client/visitor/visitor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 64;
  int rounds = 3;
  bool plain = false;
  for (int i = 1; i < argc; i++)
    if (!std::strcmp(argv[i], "--plain")) plain = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  char tmpl[] = "/tmp/bench-relay-XXXXXX";
  setenv("TMPDIR", mkdtemp(tmpl), 1);
  tunnel::configureLog({.rotationTask = false});

  Sink sink;
  auto relay = testbed::relay::RelayServer::start({.token = "bench-token", .plain = plain}).value();
  tunnelclient::client::ConnectorCreator creator;
  if (plain) {
    std::string ra = relay->addr();
    creator = [ra](const core::Context&, const tunnelclient::client::ClientCommonConfig&) {
      return testbed::relay::plainConnector(ra);
    };
  }
  auto agent = testbed::agent::Agent::start({.serverPort = relay->port(), .token = "bench-token", .nasID = "bench",
                                             .secretKey = "bench-secret", .smbAddr = sink.addr(),
                                             .caFile = relay->caFile(), .connectorCreator = creator})
                   .value();
  if (!agent->waitOnline(15s)) {
    std::fprintf(stderr, "agent offline: %s\n", agent->lastError().c_str());
    return 1;
  }
  uint16_t localPort = core::listenTCP("127.0.0.1:0").value()->port();
  tunnelclient::client::ServiceOptions o;
  o.Common.user = "bench";
  o.Common.serverAddr = "127.0.0.1";
  o.Common.serverPort = relay->port();
  o.Common.auth.token = "bench-token";
  o.Common.transport.protocol = "wss";
  o.Common.transport.tls.trustedCaFile = relay->caFile();
  o.VisitorCfgs = {{.name = "smb-via-relay", .type = "stcp", .secretKey = "bench-secret", .serverName = "smb-relay",
                    .bindAddr = "127.0.0.1", .bindPort = localPort}};
  o.connectorCreator = creator;
  auto svc = tunnelclient::client::Service::NewService(o).value();
  std::jthread run([&] { (void)svc->Run(core::Context::background()); });
  std::string local = "127.0.0.1:" + std::to_string(localPort);
  for (int i = 0; i < 200 && !core::dialTCP(core::Context::background(), local); i++) std::this_thread::sleep_for(50ms);

  std::printf("%-28s %12s %12s %8s\n", "case", "plain MB/s", "relay MB/s", "ratio");
  for (int conns : {1, 8}) {
    uint64_t per = (mib << 20) / conns;
    double bestPlain = 0, bestRelay = 0;
    for (int r = 0; r < rounds; r++) {
      bestPlain = std::max(bestPlain, transfer(sink.addr(), conns, per));
      bestRelay = std::max(bestRelay, transfer(local, conns, per));
    }
    std::printf("%-28s %12.1f %12.1f %8.3f\n", (std::to_string(conns) + " connection(s), " + std::to_string(mib) + " MiB").c_str(),
                bestPlain / 1e6, bestRelay / 1e6, bestPlain > 0 ? bestRelay / bestPlain : 0.0);
  }

  // Idle: the tunnel logged in with its port open and nothing flowing.
  std::this_thread::sleep_for(1s);
  double c0 = cpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(10s);
  double idle = (cpuSeconds() - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("idle: %.3f ms CPU per second (relay server, agent and tunnel client in this process)\n", idle * 1000);

  svc->Close();
  run.join();
  return 0;
}

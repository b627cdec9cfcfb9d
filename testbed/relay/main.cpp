// The testbed relay server as a program, for the demo and for tests that want it in a
// process of its own. Prints "listening <addr>" and "ca <file>" and runs until SIGINT or
// SIGTERM.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>

#include "testbed/relay/relay.h"

int main(int argc, char** argv) {
  CLI::App app{"testbed relay server"};
  testbed::relay::RelayOptions opt;
  std::string caDir;
  app.add_option("--listen", opt.listen, "ip:port to listen on (port 0: any free port)");
  app.add_option("--token", opt.token, "relay token every login must prove")->required();
  app.add_option("--name", opt.names, "certificate names (default: 127.0.0.1, localhost, ::1)");
  app.add_flag("--plain", opt.plain, "no TLS and no WebSocket: the multiplexer right on TCP");
  CLI11_PARSE(app, argc, argv);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto relay = testbed::relay::RelayServer::start(opt);
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
    return 1;
  }
  std::printf("listening %s\nca %s\n", (*relay)->addr().c_str(), (*relay)->caFile().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*relay)->stop();
  return 0;
}

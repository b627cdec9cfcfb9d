// The demo's outside world as a program: starts everything on loopback, writes the
// environment for the client to the file given as its argument (shell "export" lines),
// prints what the user should type, and runs until SIGINT or SIGTERM. With --relay-only the
// NAS does not answer hole punching, so the client takes the relay route after its direct
// window.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "testbed/world/world.h"

int main(int argc, char** argv) {
  testbed::WorldOptions opt;
  if (argc == 3 && std::string(argv[2]) == "--relay-only") {
    opt.direct = false;
  } else if (argc != 2) {
    std::fprintf(stderr, "usage: %s <environment file> [--relay-only]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto w = testbed::World::start(opt);
  if (!w) {
    std::fprintf(stderr, "demo world: %s\n", w.error().c_str());
    return 1;
  }
  {
    std::ofstream env(argv[1]);
    for (const auto& [k, v] : (*w)->env()) env << "export " << k << "='" << v << "'\n";
  }
  const auto& o = (*w)->options();
  std::printf("Demo NAS ready.\n  NAS ID:    %s\n  Username:  %s\n  Password:  %s\n", o.nasID.c_str(),
              o.user.c_str(), o.password.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

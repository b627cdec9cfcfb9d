// The testbed NAS tunnel agent as a program. Runs until SIGINT or SIGTERM; prints "online"
// once both services are published.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>

#include "testbed/agent/agent.h"

int main(int argc, char** argv) {
  CLI::App app{"testbed NAS tunnel agent"};
  testbed::agent::AgentOptions opt;
  app.add_option("--server", opt.serverAddr, "relay server address");
  app.add_option("--port", opt.serverPort, "relay server port")->required();
  app.add_option("--token", opt.token, "relay token")->required();
  app.add_option("--id", opt.nasID, "NAS ID")->required();
  app.add_option("--secret", opt.secretKey, "secret key of the published services")->required();
  app.add_option("--smb", opt.smbAddr, "host:port of the SMB server")->required();
  app.add_option("--ca-file", opt.caFile, "CA certificate the relay's certificate is checked against");
  app.add_option("--stun", opt.stunServers,
                 "STUN server ip:port for the direct route (repeatable; none: hole punching is not answered)");
  // Returns from main on a bad or incomplete command line, and also after printing --help.
  CLI11_PARSE(app, argc, argv);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the agent starts, because new threads inherit the mask; a thread with the
  // signals unblocked could take one and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto agent = testbed::agent::Agent::start(opt);
  if (!agent) {
    std::fprintf(stderr, "agent: %s\n", agent.error().c_str());
    return 1;
  }
  // Being offline after 30 seconds is reported but not fatal: the process still waits for a signal
  // and then exits with 0.
  if ((*agent)->waitOnline(std::chrono::seconds(30)))
    std::printf("online %s\n", (*agent)->runID().c_str());
  else
    std::printf("offline: %s\n", (*agent)->lastError().c_str());
  // Output to a pipe is fully buffered, so without the flush a reader would see nothing while the
  // process waits.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*agent)->stop();
  return 0;
}

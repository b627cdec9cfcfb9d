// brackenlow-testbed-https: the HTTPS half of the outside world as a process, for the demo.
// Plays the maker's package service (configuration; no release: 404), the management
// service and one NAS's web endpoint, then prints one JSON line with what a client needs:
//   {"port":..,"serviceURL":..,"caFile":..,"connectTo":..,"nasID":..,"domain":..,"user":..,"password":..}
// and logs every request to standard error. Ends on SIGINT or SIGTERM.
#include <CLI/CLI.hpp>
#include <openssl/rand.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "internal/core/codec.h"
#include "internal/core/json.h"
#include "testbed/https_services.h"

int main(int argc, char** argv) {
  std::string domain = "demo.localhost", nasID = "smith-family", user = "admin", password;
  std::string relayAddr = "localhost", secretKey, kvzToken, clientToken;
  int relayPort = 7000;
  std::string support = "support@demo.localhost", minVersion, notice, noticeLevel;

  CLI::App app{"HTTPS services of the outside world: package service, management service, NAS endpoint"};
  app.add_option("--domain", domain, "domain under which NAS IDs are published");
  app.add_option("--nas-id", nasID, "the NAS ID served");
  app.add_option("--user", user, "NAS account name");
  app.add_option("--password", password, "NAS account password (default: a random one, printed)");
  app.add_option("--relay-addr", relayAddr, "relay server host in the connection details");
  app.add_option("--relay-port", relayPort, "relay server port in the connection details");
  app.add_option("--secret-key", secretKey, "visitors' shared secret (default: random)");
  app.add_option("--kvz-token", kvzToken, "relay login token (default: random)");
  app.add_option("--client-token", clientToken, "client token (default: random)");
  app.add_option("--support", support, "support contact in the service configuration");
  app.add_option("--min-version", minVersion, "lowest allowed program version");
  app.add_option("--notice", notice, "notice for the users");
  app.add_option("--notice-level", noticeLevel, "\"warn\" or anything else");
  CLI11_PARSE(app, argc, argv);

  // Twelve random bytes give 24 hex characters.
  auto randomText = [] {
    unsigned char b[12];
    RAND_bytes(b, sizeof b);
    return core::hexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  };
  // Runs after parsing, so values from the command line win; an option given as an empty string
  // counts as not given. The random password appears in the JSON line below, while the other three
  // reach a client only through the NAS endpoint's reply.
  if (password.empty()) password = randomText();
  if (secretKey.empty()) secretKey = randomText();
  if (kvzToken.empty()) kvzToken = randomText();
  if (clientToken.empty()) clientToken = randomText();

  // Block the signals before any thread starts so that only sigwait below sees them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // The wildcard stands for one label, so a NAS ID such as smith-family is covered as
  // smith-family.demo.localhost.
  auto started = testbed::HttpsServices::start({.names = {"*." + domain}});
  if (!started) {
    std::cerr << "testbed: " << started.error().text() << "\n";
    return 1;
  }
  auto& svc = **started;

  // All five keys are present in the reply, with empty strings for the options that were not
  // given.
  core::OJson cfg;
  cfg["domain"] = domain;
  cfg["support"] = support;
  cfg["minVersion"] = minVersion;
  cfg["notice"] = notice;
  cfg["noticeLevel"] = noticeLevel;
  svc.set(testbed::kConfigPath, testbed::Reply{.body = core::marshal(cfg)});

  core::OJson conn;
  conn["id"] = nasID;
  conn["serverAddr"] = relayAddr;
  conn["serverPort"] = relayPort;
  conn["protocol"] = "wss";
  conn["kvzToken"] = kvzToken;
  conn["clientToken"] = clientToken;
  conn["secretKey"] = secretKey;
  // Points back at this same server, which therefore also receives the requests meant for the
  // management service.
  conn["manager"] = svc.url();
  // No probe reply is passed, so a request without credentials gets the default 401.
  svc.nas(user, password, testbed::Reply{.body = core::marshal(conn)});
  svc.set(testbed::kStatPath, testbed::Reply{.status = 204});

  core::OJson out;
  out["port"] = svc.port();
  out["serviceURL"] = svc.url();
  out["caFile"] = svc.caFile();
  out["connectTo"] = svc.connectTo(nasID + "." + domain);
  out["nasID"] = nasID;
  out["domain"] = domain;
  out["user"] = user;
  out["password"] = password;
  // Printed only after the paths are set, so a client that waits for this line finds them
  // answering. std::endl flushes, which a reader on a pipe depends on while the process keeps
  // running.
  std::cout << core::marshal(out) << std::endl;

  // Polls a copy of the request log and prints what lies beyond the first seen entries. The index
  // stays valid because nothing in this program clears the log; calling clearReceived() here would
  // make it skip requests.
  std::jthread logger([&svc](std::stop_token stop) {
    size_t seen = 0;
    while (!stop.stop_requested()) {
      auto got = svc.received();
      for (; seen < got.size(); seen++) {
        const auto& r = got[seen];
        std::cerr << r.method << " " << r.host << " " << r.path << (r.query.empty() ? "" : "?" + r.query) << "\n";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  int sig = 0;
  sigwait(&sigs, &sig);
  // The logger uses svc, so it is joined before the server stops; it notices the request after its
  // current sleep, at most about 200 ms later.
  logger.request_stop();
  logger.join();
  svc.stop();
  return 0;
}

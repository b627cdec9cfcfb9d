// A whole outside world on one machine: the maker's services, a STUN server and a NAS (web
// endpoint, tunnel agent, Samba) behind the testbed relay server, all on loopback with one
// throwaway certificate authority. The demo runs it; application-level tests start one each.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "testbed/agent/agent.h"
#include "testbed/https_services.h"
#include "testbed/relay/relay.h"
#include "testbed/smb/smbd.h"
#include "testbed/stun/stun_server.h"

namespace testbed {

struct WorldOptions {
  std::string nasID = "smith-family";
  std::string domain = "demo.localhost";
  // The NAS account; the same account opens the NAS's SMB shares.
  std::string user = "demo";
  std::string password = "brackenlow";
  std::vector<std::string> shares = {"photos", "documents", "music"};
  // A share the account may not open (empty: none).
  std::string forbiddenShare = "admin";
  std::string relayToken = "demo-relay-token";
  std::string secretKey = "demo-service-secret";
  std::string clientToken = "demo-client-token";
  // The direct route: the agent answers hole punching (with the world's STUN server) and
  // serves QUIC on the punched socket. Off: the direct window passes and the relay route
  // is chosen. The STUN server runs either way, so the client never asks an outside one.
  bool direct = true;
};

class World {
 public:
  static core::Result<std::unique_ptr<World>> start(WorldOptions opt = {});
  ~World();

  // The environment under which the client finds this world instead of the real one.
  std::vector<std::pair<std::string, std::string>> env() const;
  // Applies env() to this process.
  void applyEnv() const;

  const WorldOptions& options() const { return opt_; }
  HttpsServices& https() { return *https_; }
  relay::RelayServer& relay() { return *relay_; }
  Smbd& smbd() { return *smbd_; }
  stun::StunServer& stun() { return *stun_; }
  agent::Agent* agent() { return agent_.get(); }
  // Stops the NAS's tunnel agent (the NAS goes away from the relay) and starts it again.
  void stopAgent();
  core::Status startAgent();
  // A relay outage: the relay server stops (every connection through it ends, its port is
  // closed) and later starts again on the same port, with a fresh record of logins.
  void relayDown();
  core::Status relayUp();
  // Switches the direct route on or off (the agent starts again with or without it).
  core::Status setDirect(bool on);
  // Makes the NAS's web endpoint answer (as usual) or fail with 503 (switched off).
  void nasOnline(bool on);
  // Makes the NAS's web endpoint answer probes (requests without the account) with `probe`;
  // the connection details stay as they are. nasOnline(true) restores the usual 401.
  void nasProbe(Reply probe);
  // The name under which the NAS's agent publishes the relay route at the relay server.
  std::string relayService() const { return opt_.nasID + ".smb-relay"; }

 private:
  World() = default;
  WorldOptions opt_;
  std::shared_ptr<CertAuthority> ca_;
  std::unique_ptr<Smbd> smbd_;
  std::unique_ptr<stun::StunServer> stun_;
  std::unique_ptr<relay::RelayServer> relay_;
  relay::RelayOptions relayOpt_;  // as started first, with its port fixed
  std::unique_ptr<agent::Agent> agent_;
  std::unique_ptr<HttpsServices> https_;
  std::string details_;  // the connection details the NAS endpoint gives
};

}  // namespace testbed

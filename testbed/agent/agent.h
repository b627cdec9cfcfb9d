// The testbed's NAS tunnel agent: logs in to the relay server under the NAS ID, publishes
// "<id>.smb-relay" (relay route) and "<id>.smb-p2p" (direct route) for an SMB address,
// keeps one work connection ready, and joins each work connection the relay server starts
// to a new TCP connection to the SMB address. When the connection to the relay server
// breaks it logs in again (with its previous run identifier) until stopped.
//
// Direct route: for each NatHoleClient that the relay server passes on, the agent discovers
// its public addresses with its STUN servers, answers with its own NatHoleClient, waits for
// its NatHoleResp and punches from its side (answering the visitor's sid datagrams), reports
// the outcome with a NatHoleReport, and serves the direct route on the punched socket
// (serveDirect: the client's QUIC connection, every stream joined to the SMB address) until
// that connection ends. With onPunched set, the socket goes to onPunched instead (which then
// owns it). Without STUN servers it does not answer.
//
// Thread-safe. Destruction stops the agent and joins its tasks.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/core/context.h"
#include "tunnelclient/client/service.h"
#include "tunnelclient/nathole/nathole.h"

namespace testbed::agent {

struct AgentOptions {
  std::string serverAddr = "127.0.0.1";
  int serverPort = 0;
  std::string token;      // the relay token
  std::string nasID;      // login user and service name prefix
  std::string secretKey;  // secret of both services
  std::string smbAddr;    // "host:port" of the SMB server
  std::string caFile;     // trusted CA of the relay's certificate
  core::Duration retry = std::chrono::milliseconds(500);  // pause between login attempts
  tunnelclient::client::ConnectorCreator connectorCreator;  // empty: the real transport
  std::vector<std::string> stunServers;  // "ip:port"; empty: hole punching is not answered
  std::function<void(tunnelclient::nathole::UDPConnPtr, const std::string& peer, const std::string& sid)> onPunched;
  tunnelclient::nathole::Timings holeTimings;
  // How long a punched socket waits for the client's QUIC connection.
  core::Duration directAcceptLimit = std::chrono::seconds(10);
};

class Agent {
 public:
  static core::Result<std::unique_ptr<Agent>> start(AgentOptions opt);
  ~Agent();
  void stop();

  // Waits until both services are published on the current login; false at the limit.
  bool waitOnline(core::Duration limit) const;
  bool online() const;
  std::string runID() const;
  // Logins made so far (successful or not).
  int logins() const;
  // The last login or publishing failure, "" when none.
  std::string lastError() const;
  // Hole-punching attempts that ended, and how many of them succeeded.
  int holeAttempts() const;
  int holeSuccesses() const;

  struct Impl;

 private:
  explicit Agent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace testbed::agent

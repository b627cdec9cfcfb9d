// The testbed's relay server: a real peer of the tunnel client and of the NAS's tunnel
// agent. It accepts TLS, the WebSocket hand-shake on "/~!kvz" and the stream multiplexer in
// the server role; checks each login's privilege key against its token and time and gives
// run identifiers; lets a logged-in agent publish services; answers NewVisitorConn after
// checking the service's secret and joins the visitor's stream to one of the agent's work
// connections.
//
// Refusals ("error" texts): a login with a wrong key or a stale timestamp gets
// "authorization failed"; a NewVisitorConn for an unknown service gets
// "service [<name>] not found", one with a wrong proof "authorization failed", and one
// that no work connection can serve within 10 seconds "no work connection for service
// [<name>]".
//
// Hole punching for "xtcp" services: a NatHoleVisitor with "pre_check" gets an empty
// NatHoleResp when the service is published (else "xtcp service [<name>] not found"); a full
// one, after the proof is checked ("authorization failed"), is passed to the publishing agent
// as a NatHoleClient with a new "sid"; once the agent answers with its own NatHoleClient
// (its addresses), both sides get a NatHoleResp with the other side's addresses: the visitor
// as "sender" (after a pause of 300 ms, so that the agent's probes open its NAT first), the
// agent as "receiver". An agent that does not answer within 4 seconds
// leaves the visitor with "the NAS did not answer the hole-punching request".
// NatHoleReport messages are recorded.
//
// All methods are thread-safe. Destruction stops the server and joins its tasks.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/conn.h"
#include "testbed/ca.h"

namespace testbed::relay {

struct RelayOptions {
  std::string listen = "127.0.0.1:0";  // "ip:port"; port 0 picks a free one
  std::string token;                   // the relay token every login must prove
  std::shared_ptr<CertAuthority> ca;   // issues the server certificate; null: a new CA
  std::vector<std::string> names = {"127.0.0.1", "localhost", "::1"};  // certificate names
  std::string wsPath = "/~!kvz";
  std::chrono::seconds maxSkew{900};  // accepted distance of a proof's timestamp from now
  bool answerVisitors = true;         // false: hold NewVisitorConn streams without a reply
  bool plain = false;                 // no TLS and no WebSocket: the multiplexer right on TCP
  bool passAssistedAddrs = true;      // false: hole punching hands out public addresses only
  int receiverTTL = 0;                // "ttl" of the agent's probes (0: unchanged), so that they
                                      // open its own NAT without reaching the visitor's
  bool newRunIDEachLogin = false;     // true: every login gets a fresh run id (a server that
                                      // kept no state), not the one it carried
};

struct LoginRecord {
  std::string user;
  std::string runIDSent;   // the "run_id" the login carried
  std::string runIDGiven;  // the one the reply gave ("" when refused)
  std::map<std::string, std::string> metas;
  std::string error;
};

struct VisitorRecord {
  std::string runID, proxyName, signKey;
  int64_t timestamp = 0;
  bool useEncryption = false, useCompression = false;
};

struct NatHoleReportRecord {
  std::string user;  // the reporting login's user
  std::string sid;
  bool success = false;
};

class RelayServer {
 public:
  static core::Result<std::unique_ptr<RelayServer>> start(RelayOptions opt);
  ~RelayServer();
  // Closes the listener and every connection; idempotent.
  void stop();

  uint16_t port() const;
  std::string addr() const;  // "127.0.0.1:<port>"
  const std::shared_ptr<CertAuthority>& ca() const;
  const std::string& caFile() const;

  void setAnswerVisitors(bool on);
  // Cuts the connection of the login that publishes `service` (the NAS's agent), and with it
  // its work connections and every visitor stream joined to them. For `refuseFor`
  // afterwards, logins that carry that login's run id are refused ("login refused for now").
  // False when no login publishes the service.
  bool dropPublisher(const std::string& service, core::Duration refuseFor = core::Duration::zero());
  std::vector<LoginRecord> logins() const;
  // Names of the published services.
  std::vector<std::string> services() const;
  std::vector<VisitorRecord> visitorRequests() const;
  // Pings received on the control connections of the logins given runID.
  size_t pings(const std::string& runID) const;
  // Visitor streams joined so far.
  size_t visitorsJoined() const;
  // Hole-punching attempts paired so far (their sids) and the reports received.
  std::vector<std::string> natHoleSids() const;
  std::vector<NatHoleReportRecord> natHoleReports() const;

  struct Impl;

 private:
  explicit RelayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace testbed::relay

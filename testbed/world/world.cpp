/*
 * Builds the loopback world in order of dependence: certificate authority, Samba, STUN and relay
 * first, then the agent that uses them, then the HTTPS services that tell a client where the relay
 * is. The other methods stop, restart or change the answers of single parts while the rest keeps
 * running.
 */
#include "testbed/world/world.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/core/json.h"

namespace testbed {

// The agent stops first because it uses the servers below. The null checks matter when start fails
// midway and destroys a half-built world. Samba goes later, with its member.
World::~World() {
  if (agent_) agent_->stop();
  if (relay_) relay_->stop();
  if (stun_) stun_->stop();
  if (https_) https_->stop();
}

core::Result<std::unique_ptr<World>> World::start(WorldOptions opt) {
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<World> w(new World());
  w->opt_ = opt;
  auto ca = CertAuthority::create("Brackenlow Demo CA");
  if (!ca) return core::fail(core::wrap("certificate authority", ca.error()));
  w->ca_ = *ca;

  SmbdOptions so;
  so.accounts = {{opt.user, opt.password}};
  // Drops whatever shares the options come with, so only those added below exist.
  so.shares.clear();
  for (const auto& s : opt.shares) so.shares.push_back(SmbShare{s, false, {opt.user}});
  // The share exists but admits only root, so the demo account is refused instead of finding
  // nothing.
  if (!opt.forbiddenShare.empty()) so.shares.push_back(SmbShare{opt.forbiddenShare, false, {"root"}});
  auto smbd = Smbd::start(so);
  if (!smbd) return core::fail(core::wrap("smbd", smbd.error()));
  w->smbd_ = std::move(*smbd);

  // Two loopback addresses, so that the server can name an alternate address.
  auto stun = stun::StunServer::start({.ip = "127.0.0.1", .alternateIP = "127.0.0.2"});
  if (!stun) return core::fail(core::wrap("stun server", stun.error()));
  w->stun_ = std::move(*stun);

  relay::RelayOptions ro;
  ro.token = opt.relayToken;
  ro.ca = w->ca_;
  ro.passAssistedAddrs = false;  // hole punching stays on loopback
  auto rel = relay::RelayServer::start(ro);
  if (!rel) return core::fail(core::wrap("relay server", rel.error()));
  w->relay_ = std::move(*rel);
  w->relayOpt_ = ro;
  // Keeps the address the relay really got, so relayUp returns to the port that the agent and the
  // connection details already hold.
  w->relayOpt_.listen = w->relay_->addr();

  if (auto st = w->startAgent(); !st) return core::fail(st.error());

  HttpsOptions ho;
  ho.ca = w->ca_;
  ho.names = {"localhost", "127.0.0.1", "*." + opt.domain, opt.nasID + "." + opt.domain};
  auto https = HttpsServices::start(ho);
  if (!https) return core::fail(core::wrap("https services", https.error()));
  w->https_ = std::move(*https);

  core::OJson cfg;
  cfg["domain"] = opt.domain;
  cfg["support"] = "support@brackenlow.example";
  cfg["minVersion"] = "";
  cfg["notice"] = "";
  cfg["noticeLevel"] = "";
  w->https_->set(kConfigPath, Reply{.status = 200, .body = core::marshal(cfg)});
  // Means that no release is offered; tests replace this reply to offer one.
  w->https_->set(kLatestPath, Reply{.status = 404, .body = "{}"});
  w->https_->set(kStatPath, Reply{.status = 204, .body = ""});

  core::OJson details;
  details["id"] = opt.nasID;
  details["serverAddr"] = "127.0.0.1";
  details["serverPort"] = w->relay_->port();
  details["protocol"] = "wss";
  details["kvzToken"] = opt.relayToken;
  details["clientToken"] = opt.clientToken;
  details["secretKey"] = opt.secretKey;
  details["manager"] = w->https_->url();
  w->details_ = core::marshal(details);
  // Must follow details_, which nasOnline puts in the reply.
  w->nasOnline(true);
  return w;
}

// Needs relay_, smbd_, stun_ and ca_ to be set. Returns success only after the login; if that
// takes over 20 seconds, agent_ stays set for stopAgent or the destructor to stop.
core::Status World::startAgent() {
  agent::AgentOptions ao;
  ao.serverAddr = "127.0.0.1";
  ao.serverPort = relay_->port();
  ao.token = opt_.relayToken;
  ao.nasID = opt_.nasID;
  ao.secretKey = opt_.secretKey;
  ao.smbAddr = smbd_->addr();
  ao.caFile = ca_->file();
  if (opt_.direct) ao.stunServers = {stun_->addr()};
  auto ag = agent::Agent::start(ao);
  if (!ag) return core::fail(core::wrap("tunnel agent", ag.error()));
  agent_ = std::move(*ag);
  if (!agent_->waitOnline(core::seconds(20)))
    return core::fail("tunnel agent did not log in: " + agent_->lastError());
  return core::ok();
}

// The option changes first because startAgent reads it to decide whether the agent gets a STUN
// server.
core::Status World::setDirect(bool on) {
  opt_.direct = on;
  stopAgent();
  return startAgent();
}

void World::nasOnline(bool on) {
  if (on) {
    https_->nas(opt_.user, opt_.password, Reply{.status = 200, .body = details_});
  } else {
    Reply off{.status = 503, .body = ""};
    // The first reply is for requests with the account, the second for probes, so both fail alike.
    https_->nas(opt_.user, opt_.password, off, off);
  }
}

void World::nasProbe(Reply probe) { https_->nas(opt_.user, opt_.password, Reply{.status = 200, .body = details_}, probe); }

// The stopped object stays in place, so relay() remains valid until relayUp replaces it;
// references taken earlier are stale after that.
void World::relayDown() { relay_->stop(); }

core::Status World::relayUp() {
  // The port was just closed; a client may try it meanwhile, so binding is tried a while.
  for (int i = 0;; i++) {
    auto rel = relay::RelayServer::start(relayOpt_);
    if (rel) {
      relay_ = std::move(*rel);
      return core::ok();
    }
    // Gives up at the 101st failure, after 100 pauses of 100 ms, about ten seconds.
    if (i == 100) return core::fail(core::wrap("relay server", rel.error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Afterwards agent() returns null, and a second call does nothing.
void World::stopAgent() {
  if (agent_) agent_->stop();
  agent_.reset();
}

std::vector<std::pair<std::string, std::string>> World::env() const {
  return {
      {"BRACKENLOW_SERVICE_URL", https_->url()},
      {"BRACKENLOW_HOMEPAGE_URL", https_->url() + "/"},
      {"BRACKENLOW_CA_FILE", ca_->file()},
      {"BRACKENLOW_CONNECT_TO", https_->connectTo(opt_.nasID + "." + opt_.domain)},
      {"BRACKENLOW_STUN_SERVER", stun_->addr()},
  };
}

void World::applyEnv() const {
  // The 1 overwrites variables already set; nothing here restores them when the World ends.
  for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace testbed

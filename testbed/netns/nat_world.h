// The NAT topology of nat_topology.sh for the namespace tests and the direct route benchmark:
// making and removing it, running code on a thread inside one of its namespaces, and the
// parties placed in it (relay and STUN server on the "internet" segment <p>pub, the NAS's
// agent in <p>b behind router B; the client runs in <p>a behind router A). Needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "internal/core/error.h"
#include "internal/tunnel/tunnel.h"
#include "testbed/agent/agent.h"
#include "testbed/relay/relay.h"
#include "testbed/stun/stun_server.h"

namespace testbed::netns {

inline constexpr const char* kRelayIP = "203.0.113.100";
inline constexpr const char* kStunAlternateIP = "203.0.113.101";
inline constexpr const char* kRouterBPublicIP = "198.51.100.1";
inline constexpr const char* kNasIP = "10.71.2.2";
inline constexpr const char* kRelayToken = "relay-token";
inline constexpr const char* kNasID = "abc";
inline constexpr const char* kNasSecret = "nas-secret";

// nat_topology.sh under BRACKENLOW_SOURCE_DIR (set by ctest), else under `fallbackSourceDir`.
inline std::string topologyScript(const std::string& fallbackSourceDir = ".") {
  const char* src = std::getenv("BRACKENLOW_SOURCE_DIR");
  return (src ? std::string(src) : fallbackSourceDir) + "/testbed/netns/nat_topology.sh";
}

// Runs cmd through the shell with its output discarded; the exit status.
inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs fn on a new thread inside network namespace ns. Threads and child processes started
// from fn inherit the namespace, so every socket they make lives there.
template <typename F>
auto inNetns(const std::string& ns, F fn) -> decltype(fn()) {
  return std::async(std::launch::async, [ns, &fn]() {
           int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
           if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();
           close(fd);
           return fn();
         })
      .get();
}

// The namespaces <prefix>{a,ra,pub,rb,b}; removed when this is destroyed (and by `up` itself
// when making them failed half way).
class NatTopology {
 public:
  static core::Result<std::unique_ptr<NatTopology>> up(const std::string& prefix, const std::string& script) {
    if (sh("sh " + script + " up " + prefix) != 0) {
      sh("sh " + script + " down " + prefix);
      return core::fail("could not make the namespace topology (ip netns / nftables)");
    }
    return std::unique_ptr<NatTopology>(new NatTopology(prefix, script));
  }
  ~NatTopology() { sh("sh " + script_ + " down " + prefix_); }
  NatTopology(const NatTopology&) = delete;
  NatTopology& operator=(const NatTopology&) = delete;

  const std::string& prefix() const { return prefix_; }
  std::string client() const { return prefix_ + "a"; }
  std::string routerA() const { return prefix_ + "ra"; }
  std::string pub() const { return prefix_ + "pub"; }
  std::string routerB() const { return prefix_ + "rb"; }
  std::string nas() const { return prefix_ + "b"; }

 private:
  NatTopology(std::string prefix, std::string script) : prefix_(std::move(prefix)), script_(std::move(script)) {}
  std::string prefix_, script_;
};

// The STUN server on the public segment, answering from kRelayIP and kStunAlternateIP.
inline core::Result<std::unique_ptr<testbed::stun::StunServer>> startStun(const NatTopology& topo) {
  return inNetns(topo.pub(), [] { return testbed::stun::StunServer::start({.ip = kRelayIP, .alternateIP = kStunAlternateIP}); });
}

// The relay server on kRelayIP. The agent's probes only open router B's mapping: with a
// time to live of 2 they die on the "internet" instead of taking router A's mapping for the
// client's socket.
inline core::Result<std::unique_ptr<testbed::relay::RelayServer>> startRelay(const NatTopology& topo) {
  return inNetns(topo.pub(), [] {
    return testbed::relay::RelayServer::start(
        {.listen = std::string(kRelayIP) + ":0", .token = kRelayToken, .names = {kRelayIP}, .receiverTTL = 2});
  });
}

// The NAS's agent in <p>b, logged in to the relay and serving smbAddr (an address inside <p>b).
inline core::Result<std::unique_ptr<testbed::agent::Agent>> startAgent(const NatTopology& topo,
                                                                       const testbed::relay::RelayServer& relay,
                                                                       const testbed::stun::StunServer& stun,
                                                                       const std::string& smbAddr) {
  return inNetns(topo.nas(), [&] {
    return testbed::agent::Agent::start({.serverAddr = kRelayIP,
                                         .serverPort = relay.port(),
                                         .token = kRelayToken,
                                         .nasID = kNasID,
                                         .secretKey = kNasSecret,
                                         .smbAddr = smbAddr,
                                         .caFile = relay.caFile(),
                                         .retry = std::chrono::milliseconds(200),
                                         .stunServers = {stun.addr()}});
  });
}

// The client's tunnel configuration for the agent of startAgent; LocalPort is inside <p>a.
inline tunnel::Config clientConfig(const testbed::relay::RelayServer& relay, int localPort) {
  return {.NasID = kNasID, .ServerAddr = kRelayIP, .ServerPort = relay.port(), .KvzToken = kRelayToken,
          .ClientToken = "client-token", .SecretKey = kNasSecret, .LocalPort = localPort};
}

}  // namespace testbed::netns

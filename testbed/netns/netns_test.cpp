// Hole punching through two NAT routers (nftables masquerade) in network namespaces that the
// test makes and removes: the client and the NAS discover their public addresses with the
// testbed's STUN server on the "internet" segment and punch towards each other. Each side
// runs on a thread of its own that has entered its namespace.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "testbed/stun/stun_server.h"
#include "tunnelclient/nathole/nathole.h"

namespace {

namespace nh = tunnelclient::nathole;

std::string script() {
  const char* src = std::getenv("BRACKENLOW_SOURCE_DIR");
  return std::string(src ? src : ".") + "/testbed/netns/nat_topology.sh";
}

// Runs fn on a new thread inside network namespace ns.
template <typename F>
auto inNetns(const std::string& ns, F fn) -> std::future<decltype(fn())> {
  return std::async(std::launch::async, [ns, fn]() mutable {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();
    close(fd);
    return fn();
  });
}

struct Topology {
  std::string prefix;
  bool up = false;
  Topology() : prefix("bl" + std::to_string(getpid() % 100000)) {
    up = std::system(("sh " + script() + " up " + prefix + " >/dev/null 2>&1").c_str()) == 0;
  }
  ~Topology() { std::system(("sh " + script() + " down " + prefix + " >/dev/null 2>&1").c_str()); }
};

TEST(NatTopology, DiscoverAndPunchThroughTwoMasqueradeRouters) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Topology topo;
  if (!topo.up) GTEST_SKIP() << "could not make the namespace topology (ip netns / nftables)";

  auto stun = inNetns(topo.prefix + "pub", [] {
                return testbed::stun::StunServer::start({.ip = "203.0.113.100", .alternateIP = "203.0.113.101"});
              }).get();
  ASSERT_TRUE(stun) << stun.error().text();
  const std::string server = (*stun)->addr();

  auto prepA = inNetns(topo.prefix + "a", [&] { return nh::Prepare({server}); }).get();
  auto prepB = inNetns(topo.prefix + "b", [&] { return nh::Prepare({server}); }).get();
  ASSERT_TRUE(prepA) << prepA.error().text();
  ASSERT_TRUE(prepB) << prepB.error().text();
  // Both sides see their router's public address, not their own.
  ASSERT_EQ(prepA->Addrs.size(), 2u);
  ASSERT_EQ(prepB->Addrs.size(), 2u);
  for (const auto& a : prepA->Addrs) EXPECT_EQ(a.rfind("203.0.113.1:", 0), 0u) << a;
  for (const auto& a : prepB->Addrs) EXPECT_EQ(a.rfind("198.51.100.1:", 0), 0u) << a;
  EXPECT_EQ(prepA->NatType, "EasyNAT");  // masquerade keeps one mapping per socket
  EXPECT_EQ(prepA->AssistedAddrs, std::vector<std::string>{"10.71.1.2:" + std::to_string(prepA->ListenConn->port())});


  tunnelclient::msg::NatHoleResp toA, toB;
  toA.sid = toB.sid = "netns-sid";
  toA.detect_behavior.role = "sender";
  // The receiver's first probes open its router's mapping before the sender's arrive.
  toA.detect_behavior.send_delay_ms = 300;
  toA.candidate_addrs = prepB->Addrs;
  toB.detect_behavior.role = "receiver";
  // The receiver's probes only need to open its own router's mapping: with a time to live of
  // 2 they die on the "internet" instead of reaching router A, where they would take the
  // sender's mapping (an unanswered entry that makes masquerade pick another port).
  toB.detect_behavior.ttl = 2;
  toB.candidate_addrs = prepA->Addrs;
  const std::string key = "nas-secret";
  auto holeB = inNetns(topo.prefix + "b", [&] {
    return nh::MakeHole(core::Context::background(), prepB->ListenConn, toB, key);
  });
  auto holeA = inNetns(topo.prefix + "a", [&] {
    return nh::MakeHole(core::Context::background(), prepA->ListenConn, toA, key);
  });
  auto a = holeA.get();
  auto b = holeB.get();
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->peerAddr, prepB->Addrs[0]);
  EXPECT_EQ(b->peerAddr, prepA->Addrs[0]);
  a->conn->close();
  b->conn->close();
  (*stun)->stop();
}

}  // namespace

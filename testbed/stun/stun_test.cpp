#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "testbed/stun/stun_server.h"

namespace testbed::stun {
namespace {

using namespace std::chrono_literals;
namespace nh = tunnelclient::nathole;

std::string portOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

TEST(StunDiscover, AgainstTestbedServer) {
  struct Case {
    std::string name;
    StunOptions opt;
    // Serves as both the expected number of external addresses and of requests: discovery asks the
    // primary address, then the alternate one if the reply names it.
    size_t addrs;
  };
  const Case cases[] = {
      {"rfc5780 two addresses", {}, 2},
      {"one address two ports", {.alternateIP = ""}, 2},
      {"rfc3489 changed-address", {.legacy = true}, 2},
      {"no alternate", {.nameAlternate = false}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = StunServer::start(c.opt);
    ASSERT_TRUE(srv) << srv.error().text();
    auto d = nh::Discover({(*srv)->addr()}, "");
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_EQ(d->addrs.size(), c.addrs);
    // rfind from position 0 can match only at the start, so this is a prefix test for the wildcard
    // address.
    EXPECT_EQ(d->localAddr.rfind("0.0.0.0:", 0), 0u);
    for (const auto& a : d->addrs) EXPECT_EQ(a, "127.0.0.1:" + portOf(d->localAddr));
    EXPECT_EQ((*srv)->requests(), c.addrs);
  }
}

TEST(StunDiscover, PrepareOutcomes) {
  auto srv = StunServer::start({});
  ASSERT_TRUE(srv) << srv.error().text();
  auto p = nh::Prepare({(*srv)->addr()});
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->Addrs.size(), 2u);
  EXPECT_EQ(p->NatType, "EasyNAT");
  EXPECT_EQ(p->Behavior, "BehaviorNoChange");
  ASSERT_TRUE(p->ListenConn);
  // The punching socket sits on the port that discovery used.
  EXPECT_EQ(std::to_string(p->ListenConn->port()), portOf(p->Addrs[0]));
  auto locals = nh::ListLocalIPsForNatHole(10);
  ASSERT_TRUE(locals);
  // The sizes must agree before the loop indexes both lists.
  ASSERT_EQ(p->AssistedAddrs.size(), locals->size());
  for (size_t i = 0; i < locals->size(); i++)
    EXPECT_EQ(p->AssistedAddrs[i], (*locals)[i] + ":" + std::to_string(p->ListenConn->port()));

  // With no alternate named, one server yields one address, and Prepare needs two to compare
  // mappings.
  auto single = StunServer::start({.nameAlternate = false});
  ASSERT_TRUE(single);
  auto e = nh::Prepare({(*single)->addr()});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "discover error: not enough addresses");

  auto silent = StunServer::start({.answer = false});
  ASSERT_TRUE(silent);
  nh::Timings t;
  t.stunReplyTimeout = 200ms;
  e = nh::Prepare({(*silent)->addr()}, t);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "discover error: wait response from stun server timeout");

  auto d = nh::Discover({"no-port-here"}, "");
  ASSERT_FALSE(d);
  // A second server that fails ends discovery, whatever the first gave.
  d = nh::Discover({(*srv)->addr(), (*silent)->addr()}, "", t);
  ASSERT_FALSE(d);
  // Discover gives the bare text; the "discover error: " prefix seen above is added by Prepare.
  EXPECT_EQ(d.error().text(), "wait response from stun server timeout");
}

// A STUN server that answers with no mapped address.
TEST(StunDiscover, NoExternalAddress) {
  auto sock = nh::UDPConn::listen("127.0.0.1:0");
  ASSERT_TRUE(sock);
  std::jthread srv([s = *sock] {
    uint8_t buf[1500];
    std::string from;
    // The jthread joins at scope end, so the deadline keeps a request that never comes from
    // hanging the test.
    s->setReadDeadline(core::Clock::now() + 5s);
    auto n = s->readFrom(buf, from);
    if (!n) return;
    // The reply must repeat the request's transaction ID to be matched with it; its attribute list
    // is left empty.
    auto req = nh::stun::decode(core::ByteSpan(buf, *n));
    if (!req) return;
    (void)s->writeTo(nh::stun::encode({nh::stun::kBindingSuccess, req->tid, {}}), from);
  });
  auto d = nh::Discover({(*sock)->localAddr()}, "");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "no external address found");
  (*sock)->close();
}

// --- coturn ---

bool portsFree(int p) {
  // coturn gets two ports on two addresses, so four endpoints are tried over UDP and TCP, and one
  // refusal rules out the pair.
  for (const char* ip : {"127.0.0.1", "127.0.0.2"})
    for (int q : {p, p + 1}) {
      auto u = nh::UDPConn::listen(std::string(ip) + ":" + std::to_string(q));
      auto t = core::listenTCP(std::string(ip) + ":" + std::to_string(q));
      if (!u || !t) return false;
      (*t)->close();
    }
  return true;
}

TEST(StunDiscover, InteropWithCoturn) {
  if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn's turnserver is not installed";
  std::mt19937 g(std::random_device{}());
  int port = 0;
  for (int i = 0; i < 50 && port == 0; i++) {
    int p = 20000 + static_cast<int>(g() % 30000) * 2;
    if (portsFree(p)) port = p;
  }
  ASSERT_NE(port, 0);
  // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
  // literal.
  char tmpl[] = "/tmp/bl-coturn-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child reads it.
  std::ofstream(dir / "turnserver.conf") << "listening-port=" << port << "\nalt-listening-port=" << port + 1
                                         << "\nlistening-ip=127.0.0.1\nlistening-ip=127.0.0.2\n"
                                            "no-auth\nno-tls\nno-dtls\nstun-only\nno-cli\n"
                                         << "pidfile=" << (dir / "pid").string() << "\nuserdb="
                                         << (dir / "db").string() << "\nlog-file=" << (dir / "log").string()
                                         << "\nsimple-log\n";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/turnserver", "turnserver", "-c", (dir / "turnserver.conf").c_str(), "--no-stdout-log",
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  // ASSERT and GTEST_SKIP return from the test, so a destructor is what ends the child on those
  // paths too.
  struct Cleanup {
    pid_t pid;
    std::filesystem::path dir;
    ~Cleanup() {
      kill(pid, SIGTERM);
      int st;
      // Allows 50 waits of 50 ms, 2.5 seconds, for a normal exit. Once the child is reaped,
      // waitpid gives -1 instead of 0, so the SIGKILL below is left out.
      for (int i = 0; i < 50 && waitpid(pid, &st, WNOHANG) == 0; i++) std::this_thread::sleep_for(50ms);
      if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
      }
      // The error_code overload reports failure without throwing out of the destructor.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{pid, dir};

  const std::string server = "127.0.0.1:" + std::to_string(port);
  nh::Timings t;
  t.stunReplyTimeout = 500ms;
  core::Result<nh::DiscoverResult> d = core::fail("not started");
  for (int i = 0; i < 20; i++) {  // coturn takes a moment to listen
    d = nh::Discover({server}, "", t);
    if (d) break;
    int st;
    // WNOHANG returns the pid only when the child has already exited, for instance with 127, so
    // further tries are pointless.
    if (waitpid(pid, &st, WNOHANG) == pid) GTEST_SKIP() << "turnserver could not start";
  }
  if (!d) GTEST_SKIP() << "turnserver did not answer: " << d.error().text();
  ASSERT_EQ(d->addrs.size(), 2u) << "coturn names its other address, which answers too";
  for (const auto& a : d->addrs) EXPECT_EQ(a, "127.0.0.1:" + portOf(d->localAddr));
  auto p = nh::Prepare({server});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->NatType, "EasyNAT");
}

}  // namespace
}  // namespace testbed::stun

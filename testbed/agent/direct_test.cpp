/*
 * Runs serveDirect over loopback UDP sockets against an echo server standing in for SMB, once with
 * a real client session and once with no client at all.
 */
#include "testbed/agent/direct.h"

#include <gtest/gtest.h>

#include <thread>

#include "testbed/relay/echo.h"
#include "tunnelclient/client/visitor/testutil.h"
#include "tunnelclient/client/visitor/tunnel_session.h"

namespace testbed::agent {
namespace {

using namespace std::chrono_literals;
using tunnelclient::visitor::testing::loopbackUdp;

TEST(ServeDirect, EveryStreamReachesTheSmbAddressAndTheSessionEndsWithTheClient) {
  relay::EchoServer smb;
  auto [afd, aaddr] = loopbackUdp();
  auto [cfd, caddr] = loopbackUdp();
  auto ctx = core::Context::background().withTimeout(30s);
  std::atomic<bool> served{false};
  std::jthread agent([&, afd = afd] {
    EXPECT_TRUE(serveDirect(ctx, afd, smb.addr()).has_value());
    served = true;
  });
  tunnelclient::visitor::QUICTunnelSession sess;
  ASSERT_TRUE(sess.Init(cfd, aaddr, core::Context::background()).has_value());
  for (int i = 0; i < 3; ++i) {
    auto s = sess.OpenConn(core::Context::background());
    ASSERT_TRUE(s.has_value());
    std::string m = "smb bytes " + std::to_string(i);
    ASSERT_TRUE((*s)->write(core::asBytes(m)).has_value());
    std::string r(m.size(), '\0');
    ASSERT_TRUE(core::readFull(**s, std::span(reinterpret_cast<uint8_t*>(r.data()), r.size())).has_value());
    EXPECT_EQ(r, m);
    (*s)->close();
  }
  // Three streams have been opened and closed by now, so this shows that a closed stream does not
  // end the serving; closing the session does.
  EXPECT_FALSE(served.load());
  sess.Close();
  // The join makes the agent thread's last store visible before served is read again.
  agent.join();
  EXPECT_TRUE(served.load());
}

TEST(ServeDirect, NoClientBeforeTheContextEnds) {
  auto [afd, aaddr] = loopbackUdp();
  // Nothing is sent to the socket, so the accept runs into the 300 ms deadline; the SMB address is
  // never dialled, as that happens per stream.
  auto st = serveDirect(core::Context::background().withTimeout(300ms), afd, "127.0.0.1:9");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(core::ErrDeadlineExceeded)) << st.error().text();
}

}  // namespace
}  // namespace testbed::agent

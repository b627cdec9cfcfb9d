// The relay visitor against a scripted relay server on an in-memory stream.
#include "tunnelclient/client/visitor/stcp.h"

#include <gtest/gtest.h>

#include <thread>

#include "tunnelclient/client/auth.h"
#include "tunnelclient/client/visitor/join.h"
#include "tunnelclient/transport/transport.h"

namespace tunnelclient::visitor {
namespace {

using namespace std::chrono_literals;

// Stands in for the relay server: each ConnectServer call makes an in-memory pipe, returns one end
// to the visitor and queues the other in serverSides for the test to play the server on. The
// helper's callback captures this object, so it must outlive the visitor using it; the tests
// declare it first for that reason.
struct Scripted {
  core::Chan<core::ConnPtr> serverSides{16};
  Helper helper() {
    Helper h;
    h.RunID = "run-1";
    h.ConnectServer = [this]() -> core::Result<core::ConnPtr> {
      auto [client, server] = core::pipe("work", "relay");
      (void)serverSides.send(server);
      return client;
    };
    return h;
  }
};

VisitorConfig relayConfig(bool enc, bool comp) {
  VisitorConfig c;
  c.name = "smb-via-relay";
  c.type = "stcp";
  c.serverName = "smb-relay";
  c.secretKey = "s3cret";
  c.transport = {enc, comp};
  // Completion with "abc" turns the server name "smb-relay" into "abc.smb-relay", the name the
  // handshake test expects.
  CompleteVisitor(c, "abc");
  return c;
}

// Plays the server's half of the handshake for all four mixes of encryption and compression, then
// sends data both ways through the matching layers.
TEST(STCPVisitor, HandshakeCarriesTheProofThenBytesPassWithEveryProtectionOption) {
  for (auto [enc, comp] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(testing::Message() << "encryption " << enc << " compression " << comp);
    Scripted relay;
    auto cfg = relayConfig(enc, comp);
    STCPVisitor v({}, cfg, relay.helper());
    ASSERT_TRUE(v.Run());  // bindPort 0: no local port, hand-over only

    auto [local, app] = core::pipe("local", "app");
    ASSERT_TRUE(v.AcceptConn(local));
    auto server = relay.serverSides.recvFor(5s).value();

    msg::NewVisitorConn req;
    ASSERT_TRUE(msg::ReadMsgInto(*server, req));
    EXPECT_EQ(req.proxy_name, "abc.smb-relay");
    EXPECT_EQ(req.run_id, "run-1");
    // Recomputes the key from the timestamp in the message, as a server holding the same secret
    // would, so the test does not depend on the clock.
    EXPECT_EQ(req.sign_key, client::GetAuthKey("s3cret", req.timestamp));
    EXPECT_EQ(req.use_encryption, enc);
    EXPECT_EQ(req.use_compression, comp);
    ASSERT_TRUE(msg::WriteMsg(*server, msg::NewVisitorConnResp{.proxy_name = req.proxy_name}));

    core::ConnPtr nas = server;
    std::function<void()> release;
    // Same order as in handleConn, encryption inside and compression outside; swapped, the two
    // ends could not read each other when both are on.
    if (enc) nas = transport::WithEncryption(nas, "s3cret");
    if (comp) std::tie(nas, release) = WithCompressionFromPool(nas);

    std::string up(100000, 'u'), down = "SMB reply";
    // Written from a second thread so that the 100000 bytes can drain through the read below even
    // if the pipe holds less than that.
    std::jthread w([&, app = app] { ASSERT_TRUE(app->write(core::asBytes(up))); });
    std::string got(up.size(), 0);
    ASSERT_TRUE(core::readFull(*nas, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, up);
    w.join();
    std::jthread w2([&] { ASSERT_TRUE(nas->write(core::asBytes(down))); });
    std::string back(down.size(), 0);
    ASSERT_TRUE(core::readFull(*app, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size())));
    EXPECT_EQ(back, down);
    w2.join();

    app->close();  // the local side ends: the work stream ends too
    uint8_t b[1];
    EXPECT_FALSE(nas->read(b));
    if (release) release();
  }
}

// A reply with a non-empty error makes handleConn close both sides before joining them, so the
// application sees a plain end of data and none of the error text.
TEST(STCPVisitor, RefusalClosesTheLocalConnectionWithoutAByte) {
  Scripted relay;
  STCPVisitor v({}, relayConfig(false, false), relay.helper());
  ASSERT_TRUE(v.Run());
  auto [local, app] = core::pipe();
  ASSERT_TRUE(v.AcceptConn(local));
  auto server = relay.serverSides.recvFor(5s).value();
  msg::NewVisitorConn req;
  ASSERT_TRUE(msg::ReadMsgInto(*server, req));
  ASSERT_TRUE(msg::WriteMsg(*server, msg::NewVisitorConnResp{.proxy_name = req.proxy_name, .error = "authorization failed"}));
  uint8_t b[1];
  auto r = app->read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrEOF));
}

TEST(STCPVisitor, LocalPortServesConnectionsOnSeparateWorkStreamsAndClosesWithTheVisitor) {
  Scripted relay;
  auto cfg = relayConfig(false, false);
  // Listening on port 0 lets the system choose a free port. The probe is dropped before the
  // visitor starts, since both cannot listen on it at once.
  auto probe = core::listenTCP("127.0.0.1:0").value();
  cfg.bindPort = probe->port();
  probe.reset();
  auto v = std::make_unique<STCPVisitor>(client::ClientCommonConfig{}, cfg, relay.helper());
  ASSERT_TRUE(v->Run());
  auto addr = "127.0.0.1:" + std::to_string(cfg.bindPort);
  auto c1 = core::dialTCP(core::Context::background(), addr).value();
  auto c2 = core::dialTCP(core::Context::background(), addr).value();
  auto s1 = relay.serverSides.recvFor(5s);
  auto s2 = relay.serverSides.recvFor(5s);
  ASSERT_TRUE(s1 && s2);
  // Compares the pipe ends themselves: two local connections must not share one work stream.
  EXPECT_NE(s1->get(), s2->get());
  // A second visitor on the same port cannot start.
  STCPVisitor twin({}, cfg, relay.helper());
  EXPECT_FALSE(twin.Run());
  // The scripted server never replies on s1 or s2. Closing them below makes a handler still
  // waiting for its reply fail at once, so the final reset need not wait out the reply limit.
  v->Close();
  EXPECT_FALSE(core::dialTCP(core::Context::background(), addr).has_value());
  (*s1)->close();
  (*s2)->close();
  v.reset();  // joins its tasks
}

// Run succeeds first, so the refusal comes from Close and not from a visitor that was never
// started.
TEST(STCPVisitor, HandOverQueueRefusesAfterClose) {
  Scripted relay;
  STCPVisitor v({}, relayConfig(false, false), relay.helper());
  ASSERT_TRUE(v.Run());
  v.Close();
  auto [a, b] = core::pipe();
  auto st = v.AcceptConn(a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "put conn error: listener is closed");
}

}  // namespace
}  // namespace tunnelclient::visitor

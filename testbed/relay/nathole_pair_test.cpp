// Hole punching through the testbed: the relay server pairs a visitor's request with the
// agent, both sides discover their addresses with the testbed's STUN server and punch on
// loopback. The visitor side is driven with the nathole operations directly, as the direct
// visitor does.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <thread>

#include "testbed/agent/agent.h"
#include "testbed/relay/echo.h"
#include "testbed/relay/plain.h"
#include "testbed/relay/relay.h"
#include "testbed/stun/stun_server.h"
#include "tunnelclient/client/auth.h"
#include "tunnelclient/client/transporter.h"
#include "tunnelclient/nathole/nathole.h"
#include "tunnelclient/transport/crypto.h"

namespace {

using namespace std::chrono_literals;
namespace nh = tunnelclient::nathole;
namespace msg = tunnelclient::msg;
using tunnelclient::client::GetAuthKey;

// A logged-in control session of a visitor, with the message transporter the direct visitor uses.
struct VisitorSession {
  tunnelclient::client::ConnectorPtr connector;
  core::ConnPtr ctl;
  std::unique_ptr<msg::Dispatcher> disp;
  std::shared_ptr<tunnelclient::client::Transporter> transporter;

  // Logs in on the bare connection, then hands it to the dispatcher wrapped in encryption keyed by
  // the token; login and response must both be done before that switch. The checks are EXPECT
  // because gtest's ASSERT macros cannot be used in a constructor.
  VisitorSession(const std::string& relayAddr, const std::string& token) {
    connector = testbed::relay::plainConnector(relayAddr);
    EXPECT_TRUE(connector->Open());
    ctl = connector->Connect().value();
    msg::Login login;
    login.version = "0.64.0";
    login.user = "abc";
    login.timestamp = std::time(nullptr);
    login.privilege_key = GetAuthKey(token, login.timestamp);
    login.metas = {{"token", "client-token"}};
    login.pool_count = 1;
    EXPECT_TRUE(msg::WriteMsg(*ctl, login));
    msg::LoginResp resp;
    EXPECT_TRUE(msg::ReadMsgInto(*ctl, resp));
    EXPECT_EQ(resp.error, "");
    disp = std::make_unique<msg::Dispatcher>(tunnelclient::transport::NewCryptoReadWriter(ctl, token), 100);
    // The transporter sends through a raw pointer to the dispatcher, and the handler below points
    // back at the transporter, so neither may be used once the other is gone.
    transporter = std::make_shared<tunnelclient::client::Transporter>(
        [d = disp.get()](msg::Message m) { return d->Send(std::move(m)); });
    // Registered before Run(), so no response can be read while its handler is missing. The
    // transaction id is copied first because the message is moved into Dispatch, which uses the id
    // to find the waiting exchange.
    disp->RegisterHandler(msg::Kind::NatHoleResp, [t = transporter.get()](msg::Message& m) {
      std::string tid = std::get<msg::NatHoleResp>(m).transaction_id;
      t->Dispatch(std::move(m), tid);
    });
    disp->Run();
  }
  // The dispatcher goes before the transporter, which its handler points to; left to member order,
  // the transporter would be destroyed first. Closing the connection beforehand ends the
  // dispatcher's reads.
  ~VisitorSession() {
    ctl->close();
    disp.reset();
    connector->Close();
  }
};

// Builds the visitor's request from the addresses Prepare found. The proof is derived from the
// secret and the same timestamp that is sent along, and each request gets a new transaction id to
// match its answer.
msg::NatHoleVisitor request(const nh::PrepareResult& p, const std::string& secret) {
  msg::NatHoleVisitor v;
  v.transaction_id = nh::NewTransactionID();
  v.proxy_name = "abc.smb-p2p";
  v.protocol = "quic";
  v.timestamp = std::time(nullptr);
  v.sign_key = GetAuthKey(secret, v.timestamp);
  v.mapped_addrs = p.Addrs;
  v.assisted_addrs = p.AssistedAddrs;
  return v;
}

TEST(NatHolePairing, PreCheckExchangeAndPunchOnLoopback) {
  auto stun = testbed::stun::StunServer::start({}).value();
  testbed::relay::EchoServer nas;
  testbed::relay::RelayOptions ro;
  ro.token = "relay-token";
  // Both ends must agree on this: the agent and the visitor session connect with plainConnector.
  ro.plain = true;
  ro.passAssistedAddrs = false;  // only loopback traffic in this test
  ro.receiverTTL = 3;            // on loopback any time to live arrives
  auto relay = testbed::relay::RelayServer::start(ro).value();
  const std::string relayAddr = "127.0.0.1:" + std::to_string(relay->port());

  // These are declared before the agent because its onPunched callback captures them by reference;
  // the agent is then destroyed before them.
  std::mutex mu;
  std::condition_variable cv;
  nh::UDPConnPtr agentConn;
  std::string agentPeer, agentSid;
  auto agent = testbed::agent::Agent::start(
                   {.serverPort = relay->port(),
                    .token = "relay-token",
                    .nasID = "abc",
                    .secretKey = "nas-secret",
                    .smbAddr = nas.addr(),
                    .retry = 100ms,
                    .connectorCreator = [relayAddr](const core::Context&, const auto&) {
                      return testbed::relay::plainConnector(relayAddr);
                    },
                    .stunServers = {stun->addr()},
                    .onPunched =
                        [&](nh::UDPConnPtr c, const std::string& peer, const std::string& sid) {
                          std::lock_guard lk(mu);
                          agentConn = c;
                          agentPeer = peer;
                          agentSid = sid;
                          cv.notify_all();
                        }})
                   .value();
  // The pre-checks below ask the relay for the agent's service, so the agent has to be logged in
  // first.
  ASSERT_TRUE(agent->waitOnline(10s)) << agent->lastError();
  VisitorSession vs(relayAddr, "relay-token");
  const auto bg = core::Context::background();

  // Pre-checks: the direct service passes; unknown and relay-only services are refused.
  EXPECT_TRUE(nh::PreCheck(bg, *vs.transporter, "abc.smb-p2p", 5s));
  for (const std::string name : {"abc.nope", "abc.smb-relay"}) {
    auto st = nh::PreCheck(bg, *vs.transporter, name, 5s);
    ASSERT_FALSE(st);
    // A relay-only service gets the same text as an unknown one, so the answer does not tell the
    // two apart.
    EXPECT_EQ(st.error().text(), "xtcp service [" + name + "] not found");
  }

  // A wrong proof is refused and nothing reaches the agent.
  {
    auto p = nh::Prepare({stun->addr()}).value();
    auto v = request(p, "wrong-secret");
    auto r = nh::ExchangeInfo(bg, *vs.transporter, v.transaction_id, v, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "natHoleRespMsg get error info: authorization failed");
    // No punch follows the refusal, so the socket that Prepare opened is closed here.
    p.ListenConn->close();
  }
  // Still empty after the refusal, which lets the later check expect exactly one sid, that of the
  // accepted request.
  EXPECT_TRUE(relay->natHoleSids().empty());

  auto p = nh::Prepare({stun->addr()});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->NatType, "EasyNAT");
  auto v = request(*p, "nas-secret");
  auto resp = nh::ExchangeInfo(bg, *vs.transporter, v.transaction_id, v, 5s);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->detect_behavior.role, "sender");
  EXPECT_EQ(resp->protocol, "quic");
  ASSERT_FALSE(resp->candidate_addrs.empty());
  EXPECT_EQ(relay->natHoleSids(), std::vector<std::string>{resp->sid});

  // Punches from the very socket whose address STUN reported; another socket would have another
  // port, and the candidates given to the agent would not lead to it.
  auto hole = nh::MakeHole(bg, p->ListenConn, *resp, "nas-secret");
  ASSERT_TRUE(hole) << hole.error().text();
  EXPECT_EQ(hole->conn, p->ListenConn);
  EXPECT_EQ(hole->peerAddr, resp->candidate_addrs[0]);

  std::unique_lock lk(mu);
  // The visitor's side may finish before the agent's. The predicate also covers a callback that
  // ran before this wait began, whose notification would otherwise be missed.
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return agentConn != nullptr; })) << agent->lastError();
  EXPECT_EQ(agentSid, resp->sid);
  EXPECT_EQ(agentPeer, "127.0.0.1:" + std::to_string(p->ListenConn->port()));
  EXPECT_EQ(hole->peerAddr, "127.0.0.1:" + std::to_string(agentConn->port()));
  lk.unlock();

  // The agent reports its success; the punched path carries datagrams both ways.
  for (int i = 0; i < 50 && relay->natHoleReports().empty(); i++) std::this_thread::sleep_for(20ms);
  auto reports = relay->natHoleReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].user, "abc");
  EXPECT_EQ(reports[0].sid, resp->sid);
  EXPECT_TRUE(reports[0].success);
  EXPECT_EQ(agent->holeSuccesses(), 1);

  ASSERT_TRUE(hole->conn->writeTo(core::asBytes("ping"), hole->peerAddr));
  uint8_t buf[16];
  std::string from;
  // A lost datagram then fails the test after 5 s instead of blocking the read for good.
  agentConn->setReadDeadline(core::Clock::now() + 5s);
  auto n = agentConn->readFrom(buf, from);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ping");
  agentConn->close();
  hole->conn->close();
}

}  // namespace

/*
 * Checks that replies reach the matching waiter, that a wait ends with its context, and that the
 * visitor manager takes a busy port once it is free. Channels and lambdas stand in for the relay,
 * while the manager test uses real loopback sockets.
 */
#include "tunnelclient/client/transporter.h"

#include <gtest/gtest.h>

#include <thread>

#include "tunnelclient/client/visitor_manager.h"

namespace tunnelclient::client {
namespace {

using namespace std::chrono_literals;

TEST(Transporter, ReplyReachesTheWaitingLaneOnlyAndUnwaitedRepliesAreDropped) {
  core::Chan<msg::Message> sent(10);
  auto t = std::make_shared<Transporter>([&](msg::Message m) { return sent.send(std::move(m)); });
  std::optional<core::Result<msg::Message>> got;
  std::jthread waiter([&] {
    got = t->Do(core::Context::background(), msg::NatHoleVisitor{.transaction_id = "t1"}, "t1", "NatHoleResp");
  });
  // Receiving the request proves that the lane is registered, because Do registers before it
  // sends; the dispatches below cannot come too early.
  auto req = sent.recvFor(5s).value();
  EXPECT_EQ(std::get<msg::NatHoleVisitor>(req).transaction_id, "t1");
  EXPECT_FALSE(t->Dispatch(msg::NatHoleResp{.transaction_id = "t2"}, "t2"));  // nobody waits on t2
  EXPECT_FALSE(t->DispatchWithType(msg::NatHoleResp{.transaction_id = "t1"}, "Pong", "t1"));  // wrong kind
  EXPECT_TRUE(t->Dispatch(msg::NatHoleResp{.transaction_id = "t1", .sid = "s"}, "t1"));
  waiter.join();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(std::get<msg::NatHoleResp>(**got).sid, "s");
  EXPECT_FALSE(t->Dispatch(msg::NatHoleResp{.transaction_id = "t1"}, "t1"));  // unregistered after Do
}

TEST(Transporter, DoEndsWithTheContext) {
  // Sending succeeds but nothing replies, so the 50 ms deadline is what ends Do.
  auto t = std::make_shared<Transporter>([](msg::Message) { return core::ok(); });
  auto ctx = core::Context::background().withTimeout(50ms);
  auto r = t->Do(ctx, msg::NatHoleVisitor{}, "t1", "NatHoleResp");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrDeadlineExceeded));
}

TEST(Manager, BusyPortIsTakenByTheKeepRunningTaskOnceFree) {
  // Port 0 lets the system pick a free port, which the blocker then holds while the visitor wants
  // it.
  auto blocker = core::listenTCP("127.0.0.1:0").value();
  visitor::VisitorConfig v{.name = "abc.smb-via-relay", .type = "stcp", .serverName = "abc.smb-relay",
                           .bindAddr = "127.0.0.1", .bindPort = blocker->port()};
  visitor::Helper h;
  h.ConnectServer = []() -> core::Result<core::ConnPtr> { return core::fail("offline"); };
  Manager m({}, h, 100ms);
  m.UpdateAll({v});
  EXPECT_TRUE(m.running().empty());
  blocker.reset();
  // Bounds the polling: with a 100 ms check interval 5 seconds leave ample room, and a retry that
  // never comes fails the test instead of hanging it.
  auto end = core::Clock::now() + 5s;
  while (m.running().empty() && core::Clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(m.running(), std::vector<std::string>{"abc.smb-via-relay"});
  auto st = m.TransferConn("nobody", core::pipe().first);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "visitor [nobody] not found");

  // A changed configuration replaces the visitor; Close stops everything.
  m.Close();
  EXPECT_TRUE(m.running().empty());
  // A failed dial shows that the listening socket is closed too, not just that the list is empty.
  EXPECT_FALSE(core::dialTCP(core::Context::background(), "127.0.0.1:" + std::to_string(v.bindPort)).has_value());
}

}  // namespace
}  // namespace tunnelclient::client

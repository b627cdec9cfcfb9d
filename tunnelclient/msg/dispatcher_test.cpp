#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tunnelclient/msg/msg.h"

namespace tunnelclient::msg {
namespace {

TEST(Dispatcher, RunsHandlersInOrderAndSendsMessagesWhole) {
  auto [local, remote] = core::pipe();
  Dispatcher d(local, 100);
  std::vector<std::string> seen;  // touched only by the read task until Done
  d.RegisterHandler(Kind::Pong, [&](Message& m) { seen.push_back("pong:" + std::get<Pong>(m).error); });
  d.RegisterHandler(Kind::NatHoleResp,
                    [&](Message& m) { seen.push_back("resp:" + std::get<NatHoleResp>(m).sid); });
  d.RegisterDefaultHandler([&](Message& m) { seen.push_back(std::string("default:") + kindName(kindOf(m))); });
  d.Run();

  // Many senders at once: every message arrives whole, each sender's in its own order.
  std::vector<std::jthread> senders;
  for (int s = 0; s < 4; s++) {
    senders.emplace_back([&d, s] {
      for (int i = 0; i < 50; i++) {
        NatHoleVisitor v;
        v.transaction_id = std::to_string(s) + "-" + std::to_string(i);
        ASSERT_TRUE(d.Send(v));
      }
    });
  }
  int next[4] = {};
  for (int i = 0; i < 200; i++) {
    auto m = ReadMsg(*remote);
    ASSERT_TRUE(m) << m.error().text();
    auto& id = std::get<NatHoleVisitor>(*m).transaction_id;
    int s = id[0] - '0';
    EXPECT_EQ(id, std::to_string(s) + "-" + std::to_string(next[s]));
    next[s]++;
  }
  senders.clear();

  ASSERT_TRUE(WriteMsg(*remote, Pong{"a"}));
  ASSERT_TRUE(WriteMsg(*remote, NatHoleResp{"t", "s1"}));
  ASSERT_TRUE(WriteMsg(*remote, LoginResp{}));
  ASSERT_TRUE(WriteMsg(*remote, Pong{"b"}));
  remote->close();
  ASSERT_TRUE(d.Done().sleepFor(core::seconds(10)) == false) << "Done did not fire";
  EXPECT_EQ(seen, (std::vector<std::string>{"pong:a", "resp:s1", "default:LoginResp", "pong:b"}));

  auto st = d.Send(Ping{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), core::ErrEOF));
}

TEST(Dispatcher, BadFrameEndsTheReadTaskAndUnhandledKindsAreDropped) {
  auto [local, remote] = core::pipe();
  Dispatcher d(local, 1);
  std::atomic<int> pongs{0};
  d.RegisterHandler(Kind::Pong, [&](Message&) { pongs++; });
  d.Run();
  ASSERT_TRUE(WriteMsg(*remote, LoginResp{}));  // no handler, no default: dropped
  ASSERT_TRUE(WriteMsg(*remote, Pong{}));
  uint8_t junk[] = {'z'};  // not a type code
  ASSERT_TRUE(remote->write(junk));
  EXPECT_FALSE(d.Done().sleepFor(core::seconds(10)));
  EXPECT_EQ(pongs.load(), 1);
}

TEST(Dispatcher, SendBlockedOnAFullQueueFailsWhenDone) {
  auto [local, remote] = core::pipe();
  Dispatcher d(local, 1);
  d.Run();
  // Nobody reads `remote`: the send task blocks in its write, the queue fills, and a
  // further Send waits until the stream ends. Once it has ended, Send fails. (Between the
  // break and the read task's end the send task may still take a few messages whose writes
  // fail; they are accepted, so the loop goes on until Send refuses, within a bound.)
  std::atomic<int> accepted{0};
  core::Status last = core::ok();
  std::jthread t([&] {
    for (int i = 0; i < 100000; i++) {
      last = d.Send(Ping{});
      if (!last) return;
      accepted++;
    }
  });
  while (accepted.load() < 2) std::this_thread::sleep_for(core::milliseconds(5));
  std::this_thread::sleep_for(core::milliseconds(50));
  EXPECT_LE(accepted.load(), 3) << "Send did not wait for room in the queue";
  remote->close();
  t.join();
  ASSERT_FALSE(last);
  EXPECT_TRUE(is(last.error(), core::ErrEOF));
}

}  // namespace
}  // namespace tunnelclient::msg

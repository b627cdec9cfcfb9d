/*
 * Checks how cancellation travels through Context handles and how Chan behaves when full,
 * cancelled or closed. The Context tests cancel by hand or by deadline, then read done(), err()
 * and callback counts. The Chan tests fill a small channel, wake a blocked send through a context,
 * and pass numbers between threads until close() ends the receiving loop.
 */
#include "internal/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/core/chan.h"

namespace core {
namespace {

TEST(Context, CancelPropagatesToChildrenWithCause) {
  Context root = Context::background().child();
  Context c1 = root.child();
  Context c2 = c1.child();
  std::atomic<int> fired{0};
  c2.onCancel([&] { fired++; });
  EXPECT_FALSE(c2.done());
  root.cancel(Error::named("stopped"));
  EXPECT_TRUE(c2.done());
  EXPECT_EQ(c2.err()->text(), "stopped");
  // Callbacks run on the cancelling thread, so the count is already final when cancel() returns.
  EXPECT_EQ(fired.load(), 1);
  // A second cancel keeps the first cause.
  root.cancel();
  EXPECT_EQ(root.err()->text(), "stopped");
  // Registering on a cancelled context runs at once.
  c1.onCancel([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
  // Cancelling a child leaves the parent alone.
  Context p = Context::background().child();
  p.child().cancel();
  EXPECT_FALSE(p.done());
}

TEST(Context, DeadlineCancelsAndSleepWakes) {
  Context ctx = Context::background().withTimeout(milliseconds(50));
  auto start = Clock::now();
  // The 50 ms deadline must cut the 5 s sleep short; the 2 s bound below leaves room for a slow
  // machine.
  EXPECT_FALSE(ctx.sleepFor(seconds(5)));
  EXPECT_LT(Clock::now() - start, seconds(2));
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(is(*ctx.err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
  // A child inherits the nearer deadline.
  Context outer = Context::background().withTimeout(seconds(30));
  // 60 s lies beyond the parent's 30 s, so the parent's deadline stands.
  Context inner = outer.withTimeout(seconds(60));
  EXPECT_EQ(inner.deadline(), outer.deadline());
  EXPECT_TRUE(Context::background().sleepFor(milliseconds(1)));
}

TEST(Context, RemovedCallbackDoesNotRun) {
  Context ctx = Context::background().child();
  bool ran = false;
  auto id = ctx.onCancel([&] { ran = true; });
  ctx.removeCallback(id);
  ctx.cancel();
  EXPECT_FALSE(ran);
}

TEST(Chan, BoundedCloseAndCancel) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));  // full
  // A blocked send wakes on cancel with the context's cause.
  Context ctx = Context::background().child();
  std::jthread t([&] { ctx.sleepFor(milliseconds(20)), ctx.cancel(); });
  // Both slots are taken, so this send ends through the cancel about 20 ms later; 3 is not queued
  // and the receives below get 1, then 2.
  auto st = ch.send(3, ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrCanceled));
  t.join();
  EXPECT_EQ(ch.recv().value(), 1);
  EXPECT_EQ(ch.recvFor(milliseconds(1)).value(), 2);
  EXPECT_TRUE(is(ch.recvFor(milliseconds(10)).error(), ErrTimeout));
  ch.trySend(9);
  ch.close();
  EXPECT_FALSE(ch.send(4));
  EXPECT_EQ(ch.recv().value(), 9);  // drains after close
  EXPECT_TRUE(is(ch.recv().error(), ErrClosedChan));
}

TEST(Chan, CrossThreadHandOver) {
  Chan<int> ch(1);
  long sum = 0;
  std::jthread prod([&] {
    for (int i = 1; i <= 1000; i++) ASSERT_TRUE(ch.send(i));
    ch.close();
  });
  for (;;) {
    auto v = ch.recv();
    if (!v) break;
    sum += *v;
  }
  // 1000 * 1001 / 2 = 500500; a single lost or repeated value would change the sum.
  EXPECT_EQ(sum, 500500);
}

}  // namespace
}  // namespace core

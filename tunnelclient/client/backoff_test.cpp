#include "tunnelclient/client/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace tunnelclient::client {
namespace {

using namespace std::chrono_literals;
using core::Duration;

// A fake clock that the recording sleeper advances; failsFirst cycles fail, then one
// succeeds and ends the loop.
std::vector<Duration> waitsOf(FastBackoffOptions opt, double r, int failsFirst) {
  core::TimePoint now{};
  now += 1h;
  std::vector<Duration> waits;
  FastBackoff b(opt, [&] { return now; }, [&] { return r; });
  int calls = 0;
  BackoffUntil(
      core::Context::background(), b,
      [&]() -> CycleResult {
        if (calls++ < failsFirst) return {false, core::Error("connect to server error: refused")};
        return {true, std::nullopt};
      },
      [&](const core::Context&, Duration d) {
        waits.push_back(d);
        now += d;
        return true;
      });
  return waits;
}

FastBackoffOptions loginLoop(Duration max) { return {.Duration = 1s, .Factor = 2, .Jitter = 0.1, .MaxDuration = max}; }

TEST(FastBackoff, LoginWaitsDoubleFromTwoSecondsUpToTheCap) {
  struct Case {
    Duration max;
    std::vector<Duration> want;
  };
  for (const auto& c : {Case{20s, {2s, 4s, 8s, 16s, 20s, 20s, 20s}}, Case{10s, {2s, 4s, 8s, 10s, 10s, 10s, 10s}}}) {
    EXPECT_EQ(waitsOf(loginLoop(c.max), 0.0, 7), c.want);
  }
}

TEST(FastBackoff, JitterAddsUpToTenPercentOfTwiceThePreviousWait) {
  auto waits = waitsOf(loginLoop(20s), 0.999, 8);
  ASSERT_EQ(waits.size(), 8u);
  EXPECT_GE(waits[0], 2s);
  EXPECT_LE(waits[0], 2200ms);
  for (size_t i = 1; i < waits.size(); i++) {
    auto lo = std::min<Duration>(2 * waits[i - 1], 20s);
    auto hi = std::min<Duration>(2 * waits[i - 1] + waits[i - 1] / 5, 20s);
    EXPECT_GE(waits[i], lo) << i;
    EXPECT_LE(waits[i], hi) << i;
  }
  EXPECT_EQ(waits.back(), 20s);
}

TEST(FastBackoff, KeepWorkingRetriesFastThenBacksOffAndAgainAfterTheWindow) {
  FastBackoffOptions kw{.Duration = 1s,
                        .Factor = 2,
                        .Jitter = 0.1,
                        .MaxDuration = 20s,
                        .FastRetryCount = 3,
                        .FastRetryDelay = 200ms,
                        .FastRetryJitter = 0.5,
                        .FastRetryWindow = 1min};
  // The clock moves by the waits. The third failure opens a one-minute window (its count
  // restarts at 0); within it three fast retries, then doubling; the failure after the
  // window's end (at 66.6 s) opens a new window, and the next one is fast again.
  std::vector<Duration> want = {200ms, 200ms, 400ms,  200ms,   200ms,  200ms, 400ms, 800ms,
                                1600ms, 3200ms, 6400ms, 12800ms, 20s, 20s, 20s, 200ms};
  EXPECT_EQ(waitsOf(kw, 0.0, 16), want);
}

TEST(FastBackoff, SuccessReturnsTheBaseDurationAndResetsTheFailureRun) {
  core::TimePoint now{};
  FastBackoff b(loginLoop(20s), [&] { return now; }, [] { return 0.0; });
  EXPECT_EQ(b.Backoff(0s, false), 1s);
  EXPECT_EQ(b.Backoff(0s, true), 2s);
  EXPECT_EQ(b.Backoff(2s, false), 1s);
  EXPECT_EQ(b.Backoff(0s, true), 2s);
}

TEST(BackoffUntil, StopsWhenTheContextEndsDuringAWait) {
  auto ctx = core::Context::background().child();
  FastBackoff b(loginLoop(20s));
  int calls = 0;
  BackoffUntil(
      ctx, b,
      [&]() -> CycleResult {
        calls++;
        return {false, core::Error("x")};
      },
      [&](const core::Context& c, Duration) {
        ctx.cancel();
        return !c.done();
      });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tunnelclient::client

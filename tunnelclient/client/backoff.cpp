/*
 * Computes the pauses between repeated attempts and runs the loop that waits them out.
 * BackoffUntil passes each returned delay back in as the previous wait, which is how pauses grow,
 * while FastBackoff keeps the failure run and the fast-retry window between calls. Its first call
 * only primes that state and ignores both arguments.
 */
#include "tunnelclient/client/backoff.h"

#include <random>

namespace tunnelclient::client {

using core::Duration;

core::Duration Jitter(Duration d, double f, double r) {
  if (f <= 0) f = 1;
  return d + std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(
                 static_cast<double>(d.count()) * f * r));
}

namespace {
double defaultRand() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}
}  // namespace

FastBackoff::FastBackoff(FastBackoffOptions opt, NowFn now, RandFn rand)
    : opt_(opt), now_(now ? std::move(now) : NowFn(core::Clock::now)), rand_(rand ? std::move(rand) : RandFn(defaultRand)) {}

Duration FastBackoff::Backoff(Duration previous, bool previousFailed) {
  if (!lastCalled_) {
    lastCalled_ = now_();
    return opt_.Duration;
  }
  auto now = now_();
  lastCalled_ = now;
  if (previousFailed)
    consecutiveErrCount_++;
  else
    consecutiveErrCount_ = 0;

  if (opt_.FastRetryCount > 0 && previousFailed) {
    // The count starts at 1, so with FastRetryCount 3 two failures retry fast; the third makes it
    // 4, opens the window and resets it to 0, which allows three more.
    countsInFastRetryWindow_++;
    if (countsInFastRetryWindow_ <= opt_.FastRetryCount) return Jitter(opt_.FastRetryDelay, opt_.FastRetryJitter, rand_());
    if (!fastRetryCutoff_ || now > *fastRetryCutoff_) {
      fastRetryCutoff_ = now + opt_.FastRetryWindow;
      countsInFastRetryWindow_ = 0;
    }
  }

  if (previousFailed) {
    Duration d = (consecutiveErrCount_ == 1 && opt_.InitDurationIfFail != Duration::zero()) ? opt_.InitDurationIfFail
                                                                                               : previous;
    // Zero would stay zero when multiplied; from 1 s, Factor 2 makes the first wait 2 s.
    if (d == Duration::zero()) d = std::chrono::seconds(1);
    if (opt_.Factor != 0)
      d = std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(
          static_cast<double>(d.count()) * opt_.Factor));
    if (opt_.Jitter > 0) d = Jitter(d, opt_.Jitter, rand_());
    // Capped after the jitter, so jitter can't exceed the maximum; a zero MaxDuration means no
    // cap.
    if (opt_.MaxDuration > Duration::zero() && d > opt_.MaxDuration) d = opt_.MaxDuration;
    return d;
  }
  return opt_.Duration;
}

void BackoffUntil(const core::Context& ctx, BackoffManager& backoff, const std::function<CycleResult()>& fn,
                  const Sleeper& sleep) {
  Duration delay = Duration::zero();
  bool failed = false;
  // Priming call: without it, the first real failure would get the base duration and go uncounted.
  backoff.Backoff(delay, failed);
  for (;;) {
    if (ctx.done()) return;
    CycleResult r = fn();
    if (r.finished) return;
    failed = r.err.has_value();
    delay = backoff.Backoff(delay, failed);
    bool waited = sleep ? sleep(ctx, delay) : ctx.sleepFor(delay);
    if (!waited) return;
  }
}

}  // namespace tunnelclient::client

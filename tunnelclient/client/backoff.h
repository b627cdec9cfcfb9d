// Back-off between repeated attempts (logins, control-connection cycles). The clock, the
// random source and the sleep are injectable so that tests can check the waits without
// waiting. Not thread-safe: one loop owns one back-off.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "internal/core/context.h"

namespace tunnelclient::client {

struct FastBackoffOptions {
  core::Duration Duration{};
  double Factor = 0;
  double Jitter = 0;
  core::Duration MaxDuration{};
  core::Duration InitDurationIfFail{};
  int FastRetryCount = 0;
  core::Duration FastRetryDelay{};
  double FastRetryJitter = 0;
  core::Duration FastRetryWindow{};
};

class BackoffManager {
 public:
  virtual ~BackoffManager() = default;
  // The next wait, given the previous wait and whether the previous cycle failed.
  virtual core::Duration Backoff(core::Duration previous, bool previousFailed) = 0;
};

// d + d*f*r with r uniform in [0, 1); f <= 0 counts as 1.
core::Duration Jitter(core::Duration d, double f, double r);

class FastBackoff final : public BackoffManager {
 public:
  using NowFn = std::function<core::TimePoint()>;
  using RandFn = std::function<double()>;  // uniform in [0, 1)

  explicit FastBackoff(FastBackoffOptions opt, NowFn now = {}, RandFn rand = {});
  core::Duration Backoff(core::Duration previous, bool previousFailed) override;

 private:
  FastBackoffOptions opt_;
  NowFn now_;
  RandFn rand_;
  std::optional<core::TimePoint> lastCalled_;
  int consecutiveErrCount_ = 0;
  std::optional<core::TimePoint> fastRetryCutoff_;
  int countsInFastRetryWindow_ = 1;
};

// Waits d or until ctx ends; false when ctx ended.
using Sleeper = std::function<bool(const core::Context&, core::Duration)>;

// One cycle's answer: finished (stop looping) and the cycle's failure, if any.
struct CycleResult {
  bool finished = false;
  std::optional<core::Error> err;
};

// Runs fn until it answers finished or ctx ends, waiting the back-off's delay between
// cycles (the first cycle runs at once).
void BackoffUntil(const core::Context& ctx, BackoffManager& backoff, const std::function<CycleResult()>& fn,
                  const Sleeper& sleep = {});

}  // namespace tunnelclient::client

// Cancellation. A Context is a cheap, copyable handle to shared cancellation state; every
// long-running task takes one and ends when it is cancelled. Children are cancelled with
// their parent (with the parent's cause); a deadline cancels with ErrDeadlineExceeded.
// All operations are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/core/error.h"

namespace core {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Context {
 public:
  // A context that is never cancelled on its own (its children may be).
  static Context background();

  // A child, cancelled with this context or by its own cancel().
  Context child() const;
  // A child that is also cancelled with ErrDeadlineExceeded at `deadline`.
  Context withDeadline(TimePoint deadline) const;
  Context withTimeout(Duration d) const { return withDeadline(Clock::now() + d); }

  // Cancels this context and its children. The first cause wins; later calls do nothing.
  void cancel(const Error& cause = ErrCanceled) const;

  bool done() const;
  // The cause once cancelled (ErrCanceled, ErrDeadlineExceeded or the given cause).
  std::optional<Error> err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<TimePoint> deadline() const;

  // Runs fn once when the context is cancelled (at once, on this thread, when it already
  // is). fn runs on the cancelling thread and must not block. Returns an id for
  // removeCallback; removing waits for a callback that is running at that moment.
  uint64_t onCancel(std::function<void()> fn) const;
  void removeCallback(uint64_t id) const;

  // Sleeps for d. Returns false (early) when the context is cancelled.
  bool sleepFor(Duration d) const;
  bool sleepUntil(TimePoint t) const;
  // Blocks until cancelled.
  void wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Keeps a callback registered for the lifetime of a scope.
class CancelHook {
 public:
  CancelHook(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.onCancel(std::move(fn))) {}
  ~CancelHook() { ctx_.removeCallback(id_); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

}  // namespace core

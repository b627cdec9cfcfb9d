/*
 * Keeps a tree of cancellation states. Cancelling one stores the first cause, wakes its waiters
 * and runs its callbacks; a child is hooked to its parent by such a callback, so cancellation
 * spreads down but not up. One background thread cancels states whose deadline arrives. Callbacks
 * run without the state's lock, so they may use the same context.
 */
#include "internal/core/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;                              // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t nextId = 1;                                   // guarded by mu
  uint64_t runningId = 0;                                // guarded by mu
  std::thread::id runningOn;                             // guarded by mu
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;
  uint64_t parentHook = 0;

  void cancel(const Error& cause);
  // Unhooks from the parent, so a long-lived one does not gather callbacks of dead children. A
  // hook of 0 means nothing was registered.
  ~State() {
    if (parent && parentHook) {
      std::lock_guard lk(parent->mu);
      parent->callbacks.erase(parentHook);
    }
  }
};

namespace {

// One thread fires every deadline; it holds only weak references.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: lives past static teardown
    return *t;
  }
  void add(TimePoint when, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    q_.emplace(when, std::move(s));
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      // The earliest entry is looked up again after each wait, since add() may have put a nearer
      // one in front.
      if (Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto w = std::move(it->second);
      q_.erase(it);
      // Released because cancel() runs callbacks, and those may add deadlines.
      lk.unlock();
      if (auto s = w.lock()) s->cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::weak_ptr<Context::State>> q_;
};

}  // namespace

void Context::State::cancel(const Error& cause) {
  std::vector<std::pair<uint64_t, std::function<void()>>> fns;
  {
    std::lock_guard lk(mu);
    if (err) return;
    err = cause;
    fns.assign(callbacks.begin(), callbacks.end());
    cv.notify_all();
  }
  // Each id is looked up again because an earlier callback or another thread may have removed it.
  // runningId marks the one in progress for removeCallback().
  for (auto& [id, fn] : fns) {
    {
      std::lock_guard lk(mu);
      if (!callbacks.contains(id)) continue;  // removed meanwhile
      callbacks.erase(id);
      runningId = id;
      runningOn = std::this_thread::get_id();
    }
    fn();
    {
      std::lock_guard lk(mu);
      runningId = 0;
      cv.notify_all();
    }
  }
}

Context Context::background() {
  static auto s = std::make_shared<State>();
  return Context(s);
}

Context Context::child() const {
  auto c = std::make_shared<State>();
  c->parent = s_;
  c->deadline = s_->deadline;
  std::weak_ptr<State> w = c;
  // The weak pointer keeps the parent from holding the child alive, and p stays valid because a
  // locked child owns its parent. If the parent is already cancelled, the callback runs at once
  // and the id is 0.
  c->parentHook = onCancel([w, p = s_.get()] {
    if (auto cs = w.lock()) {
      std::optional<Error> e;
      {
        std::lock_guard lk(p->mu);
        e = p->err;
      }
      cs->cancel(e.value_or(ErrCanceled));
    }
  });
  return Context(c);
}

Context Context::withDeadline(TimePoint d) const {
  Context c = child();
  // A deadline can only be brought forward: with 5 s inherited and 10 s asked for, 5 s stays and
  // fires through the parent.
  if (!c.s_->deadline || d < *c.s_->deadline) {
    c.s_->deadline = d;
    if (d <= Clock::now()) {
      c.s_->cancel(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::get().add(d, c.s_);
    }
  }
  return c;
}

void Context::cancel(const Error& cause) const { s_->cancel(cause); }

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->err.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<TimePoint> Context::deadline() const { return s_->deadline; }

uint64_t Context::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->err) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

// Once this returns, the callback is not running on another thread and will not start, so what it
// refers to may be destroyed. A callback that removes itself must not wait, as it would wait for
// its own end.
void Context::removeCallback(uint64_t id) const {
  if (id == 0) return;
  std::unique_lock lk(s_->mu);
  s_->callbacks.erase(id);
  // Wait for a callback that is running right now, unless it is this very thread.
  s_->cv.wait(lk, [&] { return s_->runningId != id || s_->runningOn == std::this_thread::get_id(); });
}

bool Context::sleepUntil(TimePoint t) const {
  std::unique_lock lk(s_->mu);
  // True when the full time went by, false when cancellation came first.
  return !s_->cv.wait_until(lk, t, [&] { return s_->err.has_value(); });
}

bool Context::sleepFor(Duration d) const { return sleepUntil(Clock::now() + d); }

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->err.has_value(); });
}

}  // namespace core

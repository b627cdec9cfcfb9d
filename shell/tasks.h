// Runs each page call on a thread of its own and joins them all on wait(). Internal to
// the shell backends. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace shell {

class Tasks {
 public:
  ~Tasks() { wait(); }

  // Starts fn on a new thread; finished threads are joined on the way.
  void spawn(std::function<void()> fn) {
    std::list<std::thread> finished;
    {
      std::lock_guard lk(mu_);
      finished.splice(finished.end(), done_);
      auto it = running_.emplace(running_.end());
      // The new thread moves itself to done_ under mu_, which is held until it is stored.
      *it = std::thread([this, it, fn = std::move(fn)] {
        fn();
        std::lock_guard lk2(mu_);
        done_.splice(done_.end(), running_, it);
        cv_.notify_all();
      });
    }
    for (auto& t : finished) t.join();
  }

  // Waits for every task started so far.
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_.empty(); });
    std::list<std::thread> finished;
    finished.splice(finished.end(), done_);
    lk.unlock();
    for (auto& t : finished) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> running_;  // guarded by mu_
  std::list<std::thread> done_;     // guarded by mu_; ended, not yet joined
};

}  // namespace shell

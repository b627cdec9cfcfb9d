// Locks whose rules the compiler checks. core::Mutex, MutexLock and CondVar wrap the standard
// ones with Clang's thread-safety attributes: a field marked GUARDED_BY(mu) may be touched
// only with mu held, a function marked REQUIRES(mu) only called with it held, EXCLUDES(mu)
// only without it, and ACQUIRED_AFTER/ACQUIRED_BEFORE state an order between two locks.
// Under Clang with -Wthread-safety a breach is a compile warning (scripts/thread-safety.sh
// makes it an error); under other compilers the macros are empty and the wrappers cost
// nothing over the standard types.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define BL_TSA(x) __attribute__((x))
#else
#define BL_TSA(x)
#endif

#define CAPABILITY(x) BL_TSA(capability(x))
#define SCOPED_CAPABILITY BL_TSA(scoped_lockable)
#define GUARDED_BY(x) BL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) BL_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BL_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) BL_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) BL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BL_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BL_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BL_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) BL_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BL_TSA(no_thread_safety_analysis)

namespace core {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For the analysis: states that the caller holds this lock where it cannot see so.
  void assertHeld() const BL_TSA(assert_capability(this)) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; may be released and taken again (for waits and calls that
// must run without it).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable used with a Mutex held through a MutexLock.
class CondVar {
 public:
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }
  void wait(MutexLock& l) { cv_.wait(l.mu_.mu_); }
  template <typename Clock, typename Dur>
  std::cv_status wait_until(MutexLock& l, const std::chrono::time_point<Clock, Dur>& t) {
    return cv_.wait_until(l.mu_.mu_, t);
  }
  template <typename Rep, typename Period>
  std::cv_status wait_for(MutexLock& l, const std::chrono::duration<Rep, Period>& d) {
    return cv_.wait_for(l.mu_.mu_, d);
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace core

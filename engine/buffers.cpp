#include "engine/buffers.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kUnit = 64 << 10;
constexpr size_t kHuge = 2 << 20;

char* allocate(size_t cap) {
#ifdef _WIN32
  void* p = ::VirtualAlloc(nullptr, cap, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
#else
  void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Large pages where the system offers them on request: a 32 MiB piece then costs 16 faults
  // instead of 8192.
  if (cap >= kHuge) (void)::madvise(p, cap, MADV_HUGEPAGE);
#endif
  return static_cast<char*>(p);
}

void release(char* p, size_t cap) {
  if (p == nullptr) return;
#ifdef _WIN32
  (void)cap;
  ::VirtualFree(p, 0, MEM_RELEASE);
#else
  ::munmap(p, cap);
#endif
}

// The kept buffers. A janitor thread, started with the first kept buffer, returns those
// unused for keptFor to the system.
struct Pool {
  struct Kept {
    Buffer b;
    Clock::time_point at;
  };
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<Kept> kept;  // guarded by mu
  size_t bytes = 0;        // guarded by mu
  std::jthread janitor;    // guarded by mu (started once)
  std::chrono::milliseconds keptFor{10000};  // guarded by mu
  uint64_t changes = 0;                      // guarded by mu: wakes the janitor to look again

  void sweep(std::stop_token st) {
    std::unique_lock l(mu);
    while (!st.stop_requested()) {
      if (kept.empty()) {
        cv.wait(l, st, [&] { return !kept.empty(); });
        continue;
      }
      auto oldest = std::min_element(kept.begin(), kept.end(),
                                     [](const Kept& a, const Kept& b) { return a.at < b.at; });
      auto due = oldest->at + keptFor;
      if (Clock::now() < due) {
        uint64_t seen = changes;
        cv.wait_until(l, st, due, [&] { return changes != seen; });
        continue;
      }
      std::vector<Buffer> gone;
      auto now = Clock::now();
      for (auto it = kept.begin(); it != kept.end();) {
        if (now - it->at >= keptFor) {
          bytes -= it->b.capacity();
          gone.push_back(std::move(it->b));
          it = kept.erase(it);
        } else {
          ++it;
        }
      }
      l.unlock();
      gone.clear();
      l.lock();
    }
  }
};

// Never destroyed: buffers may be handed back by threads still running at exit.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    release(mem_, cap_);
    mem_ = std::exchange(o.mem_, nullptr);
    cap_ = std::exchange(o.cap_, 0);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

Buffer::~Buffer() { release(mem_, cap_); }

void Buffer::resize(size_t n) { len_ = std::min(n, cap_); }

Buffer Buffer::take(size_t n) {
  auto& p = pool();
  {
    std::lock_guard l(p.mu);
    auto best = p.kept.end();
    for (auto it = p.kept.begin(); it != p.kept.end(); ++it)
      if (it->b.cap_ >= n && (best == p.kept.end() || it->b.cap_ < best->b.cap_)) best = it;
    if (best != p.kept.end()) {
      Buffer b = std::move(best->b);
      p.kept.erase(best);
      p.bytes -= b.cap_;
      b.len_ = n;
      return b;
    }
  }
  Buffer b;
  size_t unit = n >= kHuge ? kHuge : kUnit;
  b.cap_ = std::max<size_t>(unit, (n + unit - 1) / unit * unit);
  b.mem_ = allocate(b.cap_);
  b.len_ = n;
  return b;
}

void Buffer::give(Buffer b) {
  if (!b.mem_ || b.cap_ > kKeptBytes) return;
  auto& p = pool();
  std::vector<Buffer> gone;
  {
    std::lock_guard l(p.mu);
    // Room for it by dropping smaller kept buffers, the oldest first; a buffer smaller than
    // all those kept is dropped itself when there is no room.
    std::sort(p.kept.begin(), p.kept.end(), [](const Pool::Kept& a, const Pool::Kept& b) { return a.at < b.at; });
    for (auto it = p.kept.begin(); p.bytes + b.cap_ > kKeptBytes && it != p.kept.end();) {
      if (it->b.cap_ < b.cap_) {
        p.bytes -= it->b.cap_;
        gone.push_back(std::move(it->b));
        it = p.kept.erase(it);
      } else {
        ++it;
      }
    }
    if (p.bytes + b.cap_ > kKeptBytes) {
      gone.push_back(std::move(b));
    } else {
      p.bytes += b.cap_;
      p.kept.push_back(Pool::Kept{std::move(b), Clock::now()});
      if (!p.janitor.joinable()) p.janitor = std::jthread([&p](std::stop_token st) { p.sweep(st); });
      p.cv.notify_all();
    }
  }
}

void Buffer::setKeptFor(std::chrono::milliseconds t) {
  auto& p = pool();
  std::lock_guard l(p.mu);
  p.keptFor = t;
  ++p.changes;
  p.cv.notify_all();
}

size_t Buffer::keptBytes() {
  auto& p = pool();
  std::lock_guard l(p.mu);
  return p.bytes;
}

}  // namespace engine

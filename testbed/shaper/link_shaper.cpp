// The delaying half of the link shaper: reads every packet the kernel routes into a TUN
// device, holds it for a fixed time and writes it back into the same device, where the
// kernel routes it on by its destination (shape_link.sh sends the traffic of one side of the
// namespace topology through the device, and tbf limits the rate on the wires either side).
// A round trip of R ms is R/2 ms here in each direction.
//
//   testbed_link_shaper TUN-DEVICE ONE-WAY-DELAY-MS
//
// Runs inside the namespace holding the device (ip netns exec ...) until it is sent SIGTERM
// or SIGINT, its parent ends or the device goes away; prints "ready" on stdout once
// attached, and the packets it dropped on exit.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/thread_annotations.h"
#include "testbed/shaper/delay_line.h"

namespace {

using testbed::shaper::DelayLine;
using Clock = DelayLine::Clock;

std::atomic<bool> stopping{false};

// The packets held back, shared by the reading and the writing thread.
struct Held {
  explicit Held(DelayLine::Clock::duration delay) : line(delay, kCapacity) {}
  // Up to 64 MiB in flight: far more than any shaped link's delay holds.
  static constexpr size_t kCapacity = 64 << 20;
  core::Mutex mu;
  core::CondVar cv;          // signalled when a packet arrives on an empty line
  DelayLine line GUARDED_BY(mu);
};

void onSignal(int) { stopping = true; }

// Packets read or written per wake-up at most.
constexpr size_t kBatch = 64;

// The device, non-blocking: the reader drains it after each poll.
int openTun(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TUN-DEVICE ONE-WAY-DELAY-MS\n", argv[0]);
    return 2;
  }
  int fd = openTun(argv[1]);
  if (fd < 0) {
    std::fprintf(stderr, "cannot attach to %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  ::sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
  // Stopped with the program that started it, however that one ends.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  Held held(std::chrono::milliseconds(std::atoi(argv[2])));

  // Writes each packet back once it is due; the reader below wakes it for a new packet.
  std::thread writer([&held, fd] {
    core::MutexLock l(held.mu);
    auto& line = held.line;
    auto& cv = held.cv;
    while (!stopping) {
      auto due = line.nextDue();
      if (!due) {
        cv.wait_for(l, std::chrono::milliseconds(100));
        continue;
      }
      if (*due > Clock::now()) {
        cv.wait_until(l, *due);
        continue;
      }
      // Everything due goes out in one go, written without the lock.
      std::vector<std::string> out;
      const auto now = Clock::now();
      while (out.size() < kBatch)
        if (auto p = line.pop(now)) out.push_back(std::move(*p));
        else break;
      l.unlock();
      // A packet the device refuses (its queue is full) is lost, as on a real link.
      for (const auto& p : out) (void)::write(fd, p.data(), p.size());
      l.lock();
    }
  });

  std::printf("ready\n");
  std::fflush(stdout);
  // Reads whatever the device has (up to kBatch packets) after each wake-up, and queues it
  // under one taking of the lock.
  std::string buf(65536, '\0');
  std::vector<std::string> in;
  while (!stopping) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) break;  // the device (its namespace) is gone
    in.clear();
    bool gone = false;
    while (in.size() < kBatch) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) {
        gone = n == 0 || (errno != EAGAIN && errno != EINTR);
        break;
      }
      in.emplace_back(buf.data(), size_t(n));
    }
    if (gone) break;
    if (in.empty()) continue;
    const auto now = Clock::now();
    core::MutexLock l(held.mu);
    bool wasEmpty = !held.line.nextDue();
    for (auto& p : in) held.line.push(std::move(p), now);
    if (wasEmpty) held.cv.notify_one();
  }
  {
    core::MutexLock l(held.mu);
    stopping = true;
    held.cv.notify_all();
  }
  writer.join();
  core::MutexLock l(held.mu);
  std::printf("dropped %zu packets\n", held.line.dropped());
  return 0;
}

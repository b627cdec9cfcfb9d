// The IPv4 UDP socket of the hole-punching operations.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnelclient/nathole/addr_text.h"
#include "tunnelclient/nathole/nathole.h"

namespace tunnelclient::nathole {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

std::string sockaddrText(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}


core::Result<sockaddr_in> resolve4(const std::string& addr, bool allowEmptyHost) {
  std::string host, port;
  if (!splitText(addr, host, port)) return core::fail("address " + addr + ": missing port in address");
  char* end = nullptr;
  // An empty port skips strtol and leaves end null, so the test below must look at port.empty()
  // before it dereferences end. Text after the digits is refused: "80x" stops at the x.
  long p = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) return core::fail("address " + addr + ": invalid port");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(p));
  if (host.empty() && allowEmptyHost) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    return sa;
  }
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1) return sa;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) return core::fail("lookup " + host + ": " + (rc ? gai_strerror(rc) : "no such host"));
  // The AF_INET hint makes the results sockaddr_in, so the cast holds. Only the first address is
  // used, and it has to be copied out before the list is freed.
  sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return sa;
}

}  // namespace

// "[::1]:80" gives "::1" and "80", while "::1:80" without brackets is refused because its host
// part still has a colon. The port may come back empty, which resolve4 rejects. On a false return
// host may already be overwritten.
bool splitText(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.find(':') != std::string::npos) return false;
  port = addr.substr(colon + 1);
  return true;
}

core::Result<std::string> ResolveUDP4(const std::string& addr) {
  auto sa = resolve4(addr, true);
  if (!sa) return core::fail(sa.error());
  return sockaddrText(*sa);
}

UDPConn::UDPConn(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

// The descriptors are released here and not in close(), so a readFrom still running on another
// thread keeps working on its own descriptor number and not on a reused one.
UDPConn::~UDPConn() {
  ::close(fd_);
  ::close(wakeFd_);
}

// Takes ownership of fd, which must be non-blocking: readFrom polls only after recvfrom reports
// EAGAIN, so a blocking socket would sit out its deadline.
std::shared_ptr<UDPConn> UDPConn::fromFd(int fd) {
  return std::shared_ptr<UDPConn>(new UDPConn(fd, eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
}

core::Result<UDPConnPtr> UDPConn::listen(const std::string& addr) {
  auto sa = resolve4(addr, true);
  if (!sa) return core::fail(sa.error());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::fail("listen udp " + addr + ": socket: " + errnoText(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    // Saved first, since closing the socket may overwrite errno.
    int e = errno;
    ::close(fd);
    return core::fail("listen udp " + sockaddrText(*sa) + ": bind: " + errnoText(e));
  }
  return fromFd(fd);
}

// Each round checks for close and deadline, tries the socket, then polls it together with wakeFd_.
// A deadline already passed fails even when a datagram is waiting, and from is set only on
// success.
core::Result<size_t> UDPConn::readFrom(std::span<uint8_t> buf, std::string& from) {
  for (;;) {
    if (closed_) return core::fail(core::ErrClosed);
    core::TimePoint dl = readDeadline_.get();
    int waitMs = 100;  // re-checks the deadline, which may change while this read waits
    if (dl != core::TimePoint{}) {
      auto now = core::Clock::now();
      if (now >= dl) return core::fail(core::ErrTimeout);
      // Rounding up keeps 0.4 ms from becoming a zero wait that would spin. With 250 ms left the
      // poll lasts 100 ms, with 30 ms left it lasts 30.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(dl - now).count();
      if (left < waitMs) waitMs = static_cast<int>(left);
    }
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &sl);
    // Zero is a valid result here: a datagram without payload, not an end of stream.
    if (n >= 0) {
      from = sockaddrText(sa);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    // ECONNREFUSED may only report the fate of an earlier datagram, so it leads to another wait
    // and does not end the read.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED) {
      if (closed_) return core::fail(core::ErrClosed);
      return core::fail("read udp " + localAddr() + ": " + errnoText(errno));
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    ::poll(p, 2, waitMs);
    // Without draining the counter, every later poll would return at once. Another reader that
    // misses this wake still looks again within 100 ms.
    if (p[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
  }
}

core::Status UDPConn::writeTo(core::ByteSpan data, const std::string& addr) {
  if (closed_) return core::fail(core::ErrClosed);
  auto sa = resolve4(addr, false);
  if (!sa) return core::fail(sa.error());
  ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa);
  if (n < 0) return core::fail("write udp " + localAddr() + "->" + sockaddrText(*sa) + ": " + errnoText(errno));
  return core::ok();
}

// The zero TimePoint means no deadline. The value is stored before the wake, so the woken reader
// finds the new one.
void UDPConn::setReadDeadline(core::TimePoint t) {
  readDeadline_.set(t);
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);  // a waiting read re-checks the deadline
}

core::Result<int> UDPConn::ttl() const {
  int v = 0;
  socklen_t l = sizeof v;
  if (::getsockopt(fd_, IPPROTO_IP, IP_TTL, &v, &l) != 0) return core::fail("getsockopt IP_TTL: " + errnoText(errno));
  return v;
}

core::Status UDPConn::setTTL(int v) {
  if (::setsockopt(fd_, IPPROTO_IP, IP_TTL, &v, sizeof v) != 0)
    return core::fail("setsockopt IP_TTL: " + errnoText(errno));
  return core::ok();
}

std::string UDPConn::localAddr() const {
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) return "";
  return sockaddrText(sa);
}

// In host byte order, or 0 on failure. After binding to port 0 this is the port the system picked.
uint16_t UDPConn::port() const {
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) return 0;
  return ntohs(sa.sin_port);
}

// The flag is set before the wake, so a reader that wakes up sees it and returns ErrClosed. Later
// calls do nothing.
void UDPConn::close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  ::shutdown(fd_, SHUT_RDWR);
}

bool UDPConn::closed() const { return closed_; }

// Hands the caller a duplicate that it must close, and leaves this object closed. Duplicating
// comes first, so a failure changes nothing. There is no shutdown as in close(), because both
// descriptors share one socket and the caller's would be shut down too.
core::Result<int> UDPConn::detach() {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return core::fail("take over udp socket: " + errnoText(errno));
  if (!closed_.exchange(true)) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  return fd;
}

}  // namespace tunnelclient::nathole

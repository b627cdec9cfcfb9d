/*
 * Carries datagrams between one UDP socket and one fixed peer, using the kernel's segmentation
 * offloads to move several per system call. prepare comes first: it makes the socket non-blocking,
 * which receive relies on to stop when nothing is left. receive splits what it reads back into
 * single datagrams for a callback, while sendBatch passes a whole run to the kernel or falls back
 * to sendOne. Send failures are not reported, so a datagram that could not be sent looks to the
 * caller like one lost on the way.
 */
#include "tunnelclient/client/visitor/udp_path.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/core/conn.h"

namespace tunnelclient::visitor {

namespace {

// One read: the largest datagram, or a receive-offload train of them, with room to spare.
constexpr size_t kRecvBuf = 65536 + 1024;
constexpr int kSocketBuffer = 8 << 20;
// Bounds one receive call under steady traffic so that the caller gets control back; what remains
// waits in the socket for the next call.
constexpr int kMaxReadsPerCall = 64;

// Compares field by field because the storage also holds bytes that are not part of the address.
// An IPv4 address and its IPv6-mapped form count as different, as their families differ.
bool sameAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
  auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
  // Flow label and scope id are left out of the comparison.
  return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
}

}  // namespace

std::string udpAddrText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return core::joinHostPort(host, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return core::joinHostPort(host, ntohs(a->sin6_port));
}

socklen_t udpAddrLen(const sockaddr_storage& sa) {
  return sa.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Accepts address literals only, since inet_pton resolves no names: a host name ends in the error.
// a4 and a6 view the same zeroed storage, and the family is set only once a form has matched.
core::Result<sockaddr_storage> parseUdpAddr(const std::string& text) {
  auto hp = core::splitHostPort(text);
  if (!hp) return core::fail(hp.error());
  sockaddr_storage sa{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (inet_pton(AF_INET, hp->first.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(hp->second);
  } else if (inet_pton(AF_INET6, hp->first.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(hp->second);
  } else {
    return core::fail("invalid UDP address " + text);
  }
  return sa;
}

// For a socket bound to the wildcard address this gives that wildcard, not the address of an
// interface, together with the actual port.
core::Result<sockaddr_storage> udpLocalAddr(int fd) {
  sockaddr_storage sa{};
  socklen_t l = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l) != 0)
    return core::fail(std::string("getsockname: ") + strerror(errno));
  return sa;
}

UdpPath::UdpPath(int fd, const sockaddr_storage& local, const sockaddr_storage& peer)
    : fd_(fd), local_(local), peer_(peer), recvBuf_(kRecvBuf) {}

void UdpPath::prepare() {
  int flags = fcntl(fd_, F_GETFL);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  // A drop in the socket buffer counts as congestion. The FORCE forms pass the system's
  // limit when the process may.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    int size = kSocketBuffer;
    if (setsockopt(fd_, SOL_SOCKET, force, &size, sizeof size) != 0) setsockopt(fd_, SOL_SOCKET, plain, &size, sizeof size);
  }
  int on = 1;
  // Where the kernel refuses this, each read simply yields one datagram, which receive handles as
  // a train of one.
  setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on);
}

// Returns false only when the callback asked to stop, dropping the rest of that train. True covers
// both a drained socket and a used-up read limit. The spans point into recvBuf_, which the next
// read overwrites, so the callback must copy what it keeps.
bool UdpPath::receive(const std::function<bool(std::span<const uint8_t>)>& onDatagram) {
  for (int i = 0; i < kMaxReadsPerCall; ++i) {
    sockaddr_storage from{};
    iovec iov{recvBuf_.data(), recvBuf_.size()};
    alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t n = recvmsg(fd_, &mh, 0);
    if (n < 0) return true;  // EAGAIN or a transient error (such as an ICMP report)
    // Only the peer's datagrams count (left-over punching traffic does not).
    if (!sameAddr(from, peer_)) continue;
    // With receive offload, one read may hold several datagrams of `segment` bytes each.
    size_t len = static_cast<size_t>(n);
    // Without a UDP_GRO message the whole read is one datagram. The check on g keeps the step
    // above zero, so the loop below always advances.
    size_t segment = len;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm != nullptr; cm = CMSG_NXTHDR(&mh, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int g = 0;
        std::memcpy(&g, CMSG_DATA(cm), sizeof g);
        if (g > 0) segment = static_cast<size_t>(g);
      }
    }
    // A read of 3000 bytes with segment 1200 gives datagrams of 1200, 1200 and 600 bytes; only the
    // last may be short.
    for (size_t off = 0; off < len; off += segment)
      if (!onDatagram(std::span<const uint8_t>(recvBuf_.data() + off, std::min(segment, len - off)))) return false;
  }
  return true;
}

// Sends data as datagrams of segment bytes, the last possibly shorter, and returns the number of
// send calls made. segment must be above zero and fit in 16 bits, the width of the kernel's
// option.
size_t UdpPath::sendBatch(const uint8_t* data, size_t len, size_t segment) {
  if (len == 0) return 0;
  if (len > segment && gso_) {
    iovec iov{const_cast<uint8_t*>(data), len};
    alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr_storage*>(&peer_);
    mh.msg_namelen = udpAddrLen(peer_);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    if (sendmsg(fd_, &mh, 0) >= 0) return 1;
    // Only a socket or route without segmentation offload refuses it: one by one from now on.
    if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP) return 1;
    gso_ = false;
  }
  size_t calls = 0;
  // Also the path for a single datagram. 3000 bytes at segment 1200 take three calls here, against
  // one with offload.
  for (size_t off = 0; off < len; off += segment, ++calls) sendOne(data + off, std::min(segment, len - off));
  return calls;
}

void UdpPath::sendOne(const uint8_t* data, size_t len) {
  sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&peer_), udpAddrLen(peer_));
}

}  // namespace tunnelclient::visitor

// Datagram I/O between one bound UDP socket and one peer: the addresses in the forms the
// QUIC layer needs, the socket's setup for bulk traffic (non-blocking, large buffers,
// receive offload), reading what is waiting (dropping datagrams from anyone but the peer)
// and sending batches of equal-sized packets with send offload where the kernel has it.
//
// Threading: a UdpPath is not synchronised; its one owner calls it from one thread at a
// time (the QUIC connection does so under its own lock). It never closes the socket.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace tunnelclient::visitor {

// "ip:port" ("[ip]:port" for IPv6).
std::string udpAddrText(const sockaddr_storage& sa);
// The length of the address structure sa's family uses.
socklen_t udpAddrLen(const sockaddr_storage& sa);
// Parses a numeric "ip:port"; host names are refused.
core::Result<sockaddr_storage> parseUdpAddr(const std::string& text);
// The address fd is bound to.
core::Result<sockaddr_storage> udpLocalAddr(int fd);

class UdpPath {
 public:
  UdpPath(int fd, const sockaddr_storage& local, const sockaddr_storage& peer);
  UdpPath(const UdpPath&) = delete;
  UdpPath& operator=(const UdpPath&) = delete;

  int fd() const { return fd_; }
  const sockaddr_storage& local() const { return local_; }
  const sockaddr_storage& peer() const { return peer_; }

  // Makes the socket non-blocking, gives it large buffers (so that a burst of a whole
  // congestion window is not dropped there) and turns on receive offload where there is one.
  void prepare();

  // Reads what is waiting without blocking, at most 64 reads, and hands each of the peer's
  // datagrams to onDatagram (one read with receive offload may hold several). Stops and
  // returns false as soon as onDatagram does; true otherwise.
  bool receive(const std::function<bool(std::span<const uint8_t>)>& onDatagram);

  // Sends len bytes of packets of `segment` bytes each (the last may be shorter) to the peer:
  // in one call where the socket takes send offload, one by one once it has refused it.
  // Returns the number of send calls made.
  size_t sendBatch(const uint8_t* data, size_t len, size_t segment);
  // Sends one datagram to the peer.
  void sendOne(const uint8_t* data, size_t len);

 private:
  const int fd_;
  const sockaddr_storage local_, peer_;
  bool gso_ = true;  // the kernel takes UDP_SEGMENT on this socket
  std::vector<uint8_t> recvBuf_;
};

}  // namespace tunnelclient::visitor

// QUIC (ngtcp2 + GnuTLS) over an already bound UDP socket: dialling or accepting one
// connection, and its bidirectional streams. One QUIC connection carries any number of
// streams; each stream is a core::Conn whose close() stops reading (application error
// code 0) and ends the sending direction after the bytes already written. The socket's
// datagram I/O is udp_path.h's; the accepting side's certificate is self_signed.h's.
//
// Threading: a connection runs one task of its own that drives the socket and the timers;
// every member of a connection and of its streams may be called from any thread (one lock
// per connection guards the protocol state).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/core/conn.h"
#include "internal/core/context.h"

namespace tunnelclient::visitor {

struct QuicOptions {
  std::string alpn = "kvz";
  // Zero: no keep-alive. Otherwise at most half the idle time-out in force, which is the
  // shorter of this side's and the peer's.
  core::Duration keepAlive = std::chrono::seconds(10);
  core::Duration maxIdleTimeout = std::chrono::seconds(30);
  core::Duration handshakeTimeout = std::chrono::seconds(5);
  uint64_t maxIncomingStreams = 100000;
};

// What a connection has done so far, for diagnostics and for checks of its I/O pattern.
struct QuicStats {
  uint64_t loopTurns = 0;          // times the connection's task woke up and ran a pass
  uint64_t datagramsReceived = 0;  // the peer's datagrams handed to the protocol
  uint64_t datagramsSent = 0;
  uint64_t sendCalls = 0;          // system calls that sent them
  uint64_t readerWakes = 0;        // times a stream's reader woke the task to send credit
  uint64_t notifies = 0;           // passes after which the task woke waiting readers and writers
};

// One QUIC connection. Thread-safe: streams may be opened, read, written and closed from
// any thread; a task of its own drives the socket and the timers.
class QuicConnection {
 public:
  virtual ~QuicConnection() = default;
  // Opens a bidirectional stream, waiting while the peer's stream limit is reached.
  virtual core::Result<core::ConnPtr> OpenStream(const core::Context& ctx) = 0;
  // Waits for the next stream the peer opened.
  virtual core::Result<core::ConnPtr> AcceptStream(const core::Context& ctx) = 0;
  // Closes with the application error code and empty reason; the socket is closed too.
  // Safe to call more than once.
  virtual void Close(uint64_t appErrorCode = 0) = 0;
  virtual QuicStats Stats() const = 0;
  // Why the connection is no longer usable, once it is not.
  virtual std::optional<core::Error> Err() const = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};
using QuicConnectionPtr = std::shared_ptr<QuicConnection>;

// Dials peer ("ip:port") over fd, an IPv4/IPv6 UDP socket that is already bound; the
// connection owns fd from then on (on failure the caller still owns it). The peer's certificate
// is not verified (no server name is sent: an "ip:port" text is no host name). The
// handshake ends with a failure after opt.handshakeTimeout or as soon as ctx ends.
core::Result<QuicConnectionPtr> DialQuic(int fd, const std::string& peer, const QuicOptions& opt = {},
                                         const core::Context& ctx = core::Context::background());

// Waits on the bound UDP socket fd for a client's first packet and accepts that one
// connection, presenting a freshly made self-signed certificate. Owns fd once it
// succeeds. Gives up when ctx ends.
core::Result<QuicConnectionPtr> AcceptQuic(const core::Context& ctx, int fd, const QuicOptions& opt = {});

}  // namespace tunnelclient::visitor

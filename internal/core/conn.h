// Conn: the one byte-stream interface. TCP, TLS, WebSocket, multiplexer streams, encrypted
// streams and QUIC streams all implement it, so layers stack and Join works on any pair.
//
// Contract for implementations:
// - read() returns at least 1 byte, or fails: ErrEOF when the peer ended the stream,
//   ErrTimeout when the read deadline passed, ErrClosed after close().
// - write() writes the whole buffer or fails (ErrTimeout at the write deadline).
// - One reader and one writer may run at the same time; close() may be called from any
//   thread at any time and wakes blocked calls. Deadlines may change while a call blocks.
// - A zero TimePoint (TimePoint{}) clears a deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/core/context.h"

namespace core {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

inline ByteSpan asBytes(std::string_view s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  virtual Status write(ByteSpan data) = 0;
  virtual void close() = 0;
  virtual void setReadDeadline(TimePoint t) = 0;
  virtual void setWriteDeadline(TimePoint t) = 0;
  void setDeadline(TimePoint t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// Reads exactly buf.size() bytes. A stream that ends part-way fails with
// "unexpected EOF" (ErrUnexpectedEOF); one that ends before any byte with ErrEOF.
Status readFull(Conn& c, std::span<uint8_t> buf);
extern const Error ErrUnexpectedEOF;

// Deadline bookkeeping shared by implementations: a deadline plus a way to wake waiters
// when it changes. Thread-safe.
class Deadline {
 public:
  void set(TimePoint t);
  TimePoint get() const;
  bool passed() const;

 private:
  std::atomic<int64_t> ns_{0};
};

// An in-memory, synchronous, full-duplex pair of Conns (a write blocks until the other
// side has read it all), for tests and for in-process plumbing.
std::pair<ConnPtr, ConnPtr> pipe(std::string nameA = "pipe-a", std::string nameB = "pipe-b");

// Copies both ways until either side ends, then closes both. Returns the bytes copied
// a->b and b->a. Buffers of bufSize bytes.
std::pair<uint64_t, uint64_t> join(ConnPtr a, ConnPtr b, size_t bufSize = 16 * 1024);

// --- TCP ---

struct DialOptions {
  Duration timeout = seconds(10);
  Duration keepAlive = Duration::zero();  // zero: no keep-alive
  std::string localIP;                    // empty: any
};

// host may be a name, IPv4 or IPv6 address (without brackets). Fails with the system's
// words, such as "dial tcp 127.0.0.1:9: connect: connection refused".
Result<ConnPtr> dialTCP(const Context& ctx, const std::string& host, uint16_t port,
                        const DialOptions& opt = {});
// "host:port" (IPv6 in brackets).
Result<ConnPtr> dialTCP(const Context& ctx, const std::string& addr, const DialOptions& opt = {});

// Splits "host:port" / "[v6]:port". Fails on a malformed address.
Result<std::pair<std::string, uint16_t>> splitHostPort(const std::string& addr);
std::string joinHostPort(const std::string& host, uint16_t port);

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; ErrClosed after close(), the context's error on cancel.
  virtual Result<ConnPtr> accept(const Context& ctx = Context::background()) = 0;
  virtual void close() = 0;
  virtual std::string addr() const = 0;  // "127.0.0.1:port"
  virtual uint16_t port() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Listens on "ip:port"; port 0 picks a free one.
Result<ListenerPtr> listenTCP(const std::string& addr);

// Wraps a connected socket (takes ownership of fd).
ConnPtr tcpConnFromFd(int fd);

}  // namespace core

// The stream multiplexer over one byte stream (in this program: the WebSocket connection
// to the relay server). Public header of the tunnelclient_mux module.
//
// A Session runs three tasks of its own: the receiving task (reads through a 64 KiB buffer
// and feeds the protocol core), the sending task (serves the one send queue, packing the
// queued frames into writes of up to 256 KiB; a larger frame goes as two writes, header then
// payload) and the timer task (keep-alive pings, open and close limits). It ends on Close(), on a keep-alive failure, an open
// time-out, a protocol violation, a go-away with an error reason, or when the connection
// below fails; then the connection is closed, every stream operation fails with
// ErrSessionShutdown, and Err() holds the cause.
//
// Thread safety: every member of Session and Stream may be called from any thread. One
// lock per session guards the protocol state; each stream serialises its own writes,
// and one task at a time should read it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/core/conn.h"
#include "tunnelclient/transport/mux/mux_core.h"

namespace tunnelclient::transport::mux {

struct SessionShared;

// One stream of a session. close() half-closes (sends FIN); after it this side neither
// reads nor writes. The addresses are those of the connection below. Dropping the last
// handle of an open stream closes it.
class Stream final : public core::Conn {
 public:
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Fails with core::ErrEOF after the peer's FIN once the buffer is empty, ErrStreamReset,
  // core::ErrTimeout at the read deadline, core::ErrClosed after close(),
  // ErrSessionShutdown once the session has ended (after the buffered bytes).
  core::Result<size_t> read(std::span<uint8_t> buf) override;
  // Sends the whole buffer in frames no larger than the send window, waiting for window
  // updates. Fails with core::ErrTimeout at the write deadline, ErrWriteTimeout when a
  // frame waited longer than the write limit, ErrStreamReset, core::ErrClosed,
  // ErrSessionShutdown.
  core::Status write(core::ByteSpan data) override;
  void close() override;
  void setReadDeadline(core::TimePoint t) override;
  void setWriteDeadline(core::TimePoint t) override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;

  uint32_t ID() const { return id_; }
  // Resets the stream (sends RST): both sides' reads and writes fail.
  void Reset();

 private:
  friend class Session;
  friend struct SessionShared;
  Stream(std::shared_ptr<SessionShared> s, CoreStreamPtr cs);

  std::shared_ptr<SessionShared> s_;
  CoreStreamPtr cs_;  // guarded by s_->mu
  const uint32_t id_;
  std::mutex writeMu_;  // serialises write()
  bool closed_ = false;  // guarded by s_->mu
  core::TimePoint readDeadline_{};   // guarded by s_->mu
  core::TimePoint writeDeadline_{};  // guarded by s_->mu
  struct Waiter;
  std::unique_ptr<Waiter> waiter_;
};
using StreamPtr = std::shared_ptr<Stream>;

class Session {
 public:
  // Starts the multiplexer over conn in the role of cfg.role. Nothing is sent until the
  // first Open (or, with keep-alive on, the first ping).
  Session(core::ConnPtr conn, Config cfg = {});
  // Close() and waits for the session's tasks.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream and returns it once its opening frame is written, before the peer's
  // ACK; data may be written right away. Waits while cfg.maxPendingOpens opens are pending
  // or the send queue is full. Fails with ErrSessionShutdown, ErrRemoteGoAway,
  // ErrStreamsExhausted, ErrWriteTimeout, or the context's error.
  core::Result<StreamPtr> Open(const core::Context& ctx = core::Context::background());
  // Server role: waits for a stream the peer opened and acknowledges it. A client
  // session resets the peer's streams, so Accept only ends with an error there.
  core::Result<StreamPtr> Accept(const core::Context& ctx = core::Context::background());
  // Tells the peer to open no more streams; existing streams go on.
  core::Status GoAway();
  // Ends the session: closes the connection below without a go-away. Idempotent.
  void Close();

  bool IsClosed() const;
  // The cause the session ended with, once it has.
  std::optional<core::Error> Err() const;
  // Cancelled, with the cause, when the session ends.
  core::Context Done() const;
  size_t NumStreams() const;

 private:
  std::shared_ptr<SessionShared> s_;
  std::jthread recv_, send_, timer_;
};

}  // namespace tunnelclient::transport::mux

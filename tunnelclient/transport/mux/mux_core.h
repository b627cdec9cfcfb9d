// The multiplexer's protocol core, free of I/O and threads: bytes and calls in, frames,
// woken streams and deadlines out. The driver (mux.h) owns one Core per connection and
// serialises every call under its own lock; the Core itself is not thread-safe.
//
// Time never advances by itself: every call that can start a timer takes `now`, and
// tick(now) fires whatever is due. nextDeadline() says when tick must run next.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/core/conn.h"
#include "tunnelclient/transport/mux/mux_frame.h"

namespace tunnelclient::transport::mux {

using core::Duration;
using core::TimePoint;

// Failures that callers tell apart with core::is().
extern const core::Error ErrSessionShutdown;   // "session shutdown": the multiplexer has ended
extern const core::Error ErrRemoteGoAway;      // "remote end is not accepting connections"
extern const core::Error ErrStreamsExhausted;  // "streams exhausted"
extern const core::Error ErrStreamReset;       // "stream reset"
extern const core::Error ErrStreamClosed;      // "stream closed": written after this side's FIN
extern const core::Error ErrWriteTimeout;      // "connection write timeout": a frame waited too long
extern const core::Error ErrKeepAliveTimeout;  // "keepalive timeout": a ping went unanswered
extern const core::Error ErrOpenTimeout;       // "stream open timeout": a new stream was never acknowledged
extern const core::Error ErrProtocol;          // "protocol error" (the cause of every violation)
extern const core::Error ErrRemoteGoAwayError; // "remote end sent go-away with an error"

enum class Role { Client, Server };

struct Config {
  Role role = Role::Client;  // client: odd stream IDs 1, 3, ...; server: even IDs 2, 4, ...
  uint32_t initialWindow = 256 * 1024;    // send and receive window of every new stream
  uint32_t maxWindow = 6 * 1024 * 1024;   // receive window granted per stream
  size_t maxPendingOpens = 256;           // streams awaiting the peer's ACK at once
  size_t acceptBacklog = 256;             // server role: accepted-but-not-taken streams
  size_t sendQueue = 64;                  // frames queued for the sending task
  bool keepAlive = true;
  Duration keepAliveInterval = std::chrono::seconds(30);
  Duration writeTimeout = std::chrono::seconds(10);  // per queued frame; also the ping answer limit
  Duration openTimeout = std::chrono::seconds(75);   // for the peer's ACK of a new stream
  Duration closeTimeout = std::chrono::minutes(5);   // for the peer's FIN after ours
};

enum class StreamState { Init, SynSent, SynReceived, Established, LocalClose, RemoteClose, Closed, Reset };

class Core;

// One stream's protocol state. Owned jointly by the Core's table (until the stream is
// forgotten) and by whoever holds the handle; read it only under the driver's lock.
class CoreStream {
 public:
  uint32_t id() const { return id_; }
  StreamState state() const { return state_; }
  uint64_t sendWindow() const { return sendWindow_; }
  uint32_t recvWindow() const { return recvWindow_; }
  size_t buffered() const { return buf_.size() - off_; }
  bool finReceived() const { return finRecv_; }

  // Free for the driver: the Core never touches it.
  void* user = nullptr;

 private:
  friend class Core;
  uint32_t id_ = 0;
  StreamState state_ = StreamState::Init;
  uint64_t sendWindow_ = 0;
  uint32_t recvWindow_ = 0;
  core::Bytes buf_;
  size_t off_ = 0;
  bool finRecv_ = false;
  bool pendingOpen_ = false;
  std::optional<TimePoint> openDeadline_;
  std::optional<TimePoint> closeDeadline_;
};
using CoreStreamPtr = std::shared_ptr<CoreStream>;

// One frame ready for the wire: header, then payload (data frames only). seq numbers
// frames in queueing order, starting at 1.
struct OutFrame {
  uint64_t seq = 0;
  HeaderBytes header{};
  core::Bytes payload;
};

class Core {
 public:
  Core(Config cfg, TimePoint now);

  const Config& config() const { return cfg_; }

  // --- input from the peer ---
  // Feeds received bytes (any split). Fails once the session has ended, with the cause.
  core::Status receive(core::ByteSpan data, TimePoint now);
  // Fires due timers: keep-alive pings and their answer limit, open and close limits.
  void tick(TimePoint now);
  std::optional<TimePoint> nextDeadline() const;
  // True when a timer was started since the last call (nextDeadline may be earlier).
  bool takeTimersChanged();

  // --- opening and accepting ---
  // True when open() would not have to wait for a free pending-open place.
  bool canOpen() const;
  // Opens a stream and queues its SYN window update. Fails with ErrSessionShutdown,
  // ErrRemoteGoAway, ErrStreamsExhausted, or ErrOpenWouldBlock while every pending-open
  // place is taken.
  core::Result<CoreStreamPtr> open(TimePoint now);
  // Server role: the next stream the peer opened, with its ACK queued; nullptr if none.
  CoreStreamPtr accept(TimePoint now);
  size_t backlog() const { return backlog_.size(); }

  // --- stream operations ---
  // Copies buffered bytes out; 0 when nothing is there yet (wait for a wake-up). Fails
  // with ErrEOF after the peer's FIN, ErrStreamReset, ErrStreamClosed after close(),
  // or ErrSessionShutdown. May queue a window update.
  core::Result<size_t> read(CoreStream& s, std::span<uint8_t> out);
  // Queues one data frame of as many bytes as the send window allows; 0 when the window
  // is shut (wait for a wake-up).
  core::Result<size_t> write(CoreStream& s, core::ByteSpan data);
  // Half-closes: queues a FIN and stops taking data for the application.
  void close(CoreStream& s, TimePoint now);
  // Resets the stream and queues an RST.
  void reset(CoreStream& s);

  // --- the session ---
  // Queues a go-away with reason 0: the peer may open no more streams.
  void goAway();
  // Ends the session without a go-away; later calls keep the first cause.
  void shutdown(const core::Error& cause);
  bool ended() const { return err_.has_value(); }
  const std::optional<core::Error>& err() const { return err_; }
  bool remoteGoAway() const { return remoteGoAway_; }
  size_t numStreams() const { return streams_.size(); }
  size_t pendingOpens() const { return pendingOpens_; }

  // --- output ---
  size_t outputSize() const { return out_.size(); }
  std::optional<OutFrame> popOutput();
  uint64_t lastSeq() const { return seq_; }
  // Streams whose readers or writers may proceed (data, window, state change) since the
  // last call.
  std::vector<CoreStreamPtr> takeWoken();

 private:
  void queue(Header h, core::Bytes payload = {});
  uint16_t dueFlags(CoreStream& s);
  void sendWindowUpdate(CoreStream& s, uint16_t extraFlags, bool force);
  void handleHeader(const Header& h, TimePoint now);
  void handleStreamFlags(const Header& h, CoreStream* s);
  CoreStream* incoming(const Header& h);
  void finishPayload();
  void forget(CoreStream& s);
  void wake(CoreStream& s);
  void end(const core::Error& cause, std::optional<GoAwayReason> goAway);
  CoreStream* find(uint32_t id);

  Config cfg_;
  std::unordered_map<uint32_t, CoreStreamPtr> streams_;
  std::deque<CoreStreamPtr> backlog_;
  uint32_t nextID_;
  size_t pendingOpens_ = 0;
  bool localGoAway_ = false;
  bool remoteGoAway_ = false;
  std::optional<core::Error> err_;

  // input parser
  HeaderBytes hdr_{};
  size_t hdrLen_ = 0;
  bool inPayload_ = false;
  Header cur_;
  uint32_t payloadLeft_ = 0;
  CoreStreamPtr payloadTarget_;  // null: the payload is discarded

  // keep-alive
  uint32_t pingCounter_ = 0;
  std::optional<uint32_t> pingOutstanding_;
  TimePoint nextPing_;
  TimePoint pingDeadline_;

  std::deque<OutFrame> out_;
  uint64_t seq_ = 0;
  std::vector<CoreStreamPtr> woken_;
  bool timersChanged_ = false;
};

// Returned by Core::open while every pending-open place is taken.
extern const core::Error ErrOpenWouldBlock;

}  // namespace tunnelclient::transport::mux

/*
 * Turns received bytes and local calls into stream state changes, and queues the frames that
 * follow from them. receive() rebuilds headers and payloads from chunks of any size,
 * handleHeader() acts on each header, and payload bytes land in the stream's buffer, where read()
 * picks them up. Local operations and tick() work on the same stream table and append to the same
 * output queue. Streams whose callers may proceed collect in a wake-up list, so a caller has to
 * drain the output, the woken streams and the timer flag after its calls. Once end() has set err_,
 * the table is empty and only bytes already buffered can still be read.
 */
#include "tunnelclient/transport/mux/mux_core.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tunnelclient::transport::mux {

using core::Error;
using core::fail;

const Error ErrSessionShutdown = Error::named("session shutdown");
const Error ErrRemoteGoAway = Error::named("remote end is not accepting connections");
const Error ErrStreamsExhausted = Error::named("streams exhausted");
const Error ErrStreamReset = Error::named("stream reset");
const Error ErrStreamClosed = Error::named("stream closed");
const Error ErrWriteTimeout = Error::named("connection write timeout");
const Error ErrKeepAliveTimeout = Error::named("keepalive timeout");
const Error ErrOpenTimeout = Error::named("stream open timeout");
const Error ErrProtocol = Error::named("protocol error");
const Error ErrRemoteGoAwayError = Error::named("remote end sent go-away with an error");
const Error ErrOpenWouldBlock = Error::named("too many pending stream opens");

namespace {
// Client IDs are odd, so 0xFFFFFFFD is the last one used; server IDs end at 0xFFFFFFFC. Stopping
// here keeps nextID_ += 2 from wrapping round to IDs already used.
constexpr uint32_t kLastID = 0xFFFFFFFE;  // an ID at or above this is never handed out

// The text varies, but ErrProtocol is always the cause, so callers can match every violation
// alike.
Error protocolError(const std::string& what) { return Error::withCause("protocol error: " + what, ErrProtocol); }
}  // namespace

// The first ping falls due one full interval after construction, not at once.
Core::Core(Config cfg, TimePoint now)
    : cfg_(cfg), nextID_(cfg.role == Role::Client ? 1 : 2), nextPing_(now + cfg.keepAliveInterval) {
  // A new stream starts with initialWindow, so a smaller maximum would be exceeded before any byte
  // arrived.
  if (cfg_.maxWindow < cfg_.initialWindow) cfg_.maxWindow = cfg_.initialWindow;
}

// --- output helpers ---

void Core::queue(Header h, core::Bytes payload) {
  // Frames leave in the order they are queued, and seq follows that order. Callers rely on it: a
  // stream's SYN must go out before its data, and its data before its FIN.
  OutFrame f;
  f.seq = ++seq_;
  f.header = encodeHeader(h);
  f.payload = std::move(payload);
  out_.push_back(std::move(f));
}

std::optional<OutFrame> Core::popOutput() {
  if (out_.empty()) return std::nullopt;
  OutFrame f = std::move(out_.front());
  out_.pop_front();
  return f;
}

std::vector<CoreStreamPtr> Core::takeWoken() { return std::exchange(woken_, {}); }

bool Core::takeTimersChanged() { return std::exchange(timersChanged_, false); }

// Looks the stream up in the table to get an owning pointer, so it does nothing for a forgotten
// stream. Only back-to-back repeats are filtered; a stream may still appear twice in the list when
// another was woken in between.
void Core::wake(CoreStream& s) {
  if (!woken_.empty() && woken_.back().get() == &s) return;
  auto it = streams_.find(s.id_);
  if (it != streams_.end() && it->second.get() == &s) woken_.push_back(it->second);
}

CoreStream* Core::find(uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// The flags a stream's next frame must carry: SYN before it was sent, ACK before the
// peer's open was answered. Taking them moves the state on.
uint16_t Core::dueFlags(CoreStream& s) {
  switch (s.state_) {
    case StreamState::Init:
      s.state_ = StreamState::SynSent;
      return kFlagSYN;
    case StreamState::SynReceived:
      s.state_ = StreamState::Established;
      return kFlagACK;
    default:
      return 0;
  }
}

// Grants the peer what the receive buffer can take up to the maximum window, but only in
// batches of at least half the maximum unless flags must go out anyway.
void Core::sendWindowUpdate(CoreStream& s, uint16_t extraFlags, bool force) {
  // dueFlags() changes the state, so its result must go out in a frame; the early return below
  // therefore requires flags to be 0.
  uint16_t flags = dueFlags(s) | extraFlags;
  // Bytes of a data frame still on their way count as buffered already: the window for
  // them was taken when its header came.
  uint64_t inFlight = payloadTarget_.get() == &s ? payloadLeft_ : 0;
  // Window, unread bytes and bytes still arriving together are what the peer has been allowed to
  // send and the application has not consumed. With the 6 MiB default, a window of 2 MiB and 1 MiB
  // unread give used = 3 MiB and delta = 3 MiB, just enough for a grant. The sum is 64 bits wide
  // so that it cannot wrap.
  uint64_t used = uint64_t{s.recvWindow_} + s.buffered() + inFlight;
  uint32_t delta = used >= cfg_.maxWindow ? 0 : static_cast<uint32_t>(cfg_.maxWindow - used);
  if (delta < cfg_.maxWindow / 2 && flags == 0 && !force) return;
  // The local window grows by exactly the amount announced; if the two differed, the check in
  // handleHeader() would reject data the peer may rightly send. On open with the defaults, the SYN
  // frame grants 6 MiB - 256 KiB.
  s.recvWindow_ += delta;
  queue({kProtoVersion, FrameType::WindowUpdate, flags, s.id_, delta});
}

// Gives back the pending-open place if the stream still holds one, stops its timers and removes it
// from the table. Safe to repeat, since each step checks or is harmless the second time.
void Core::forget(CoreStream& s) {
  if (s.pendingOpen_) {
    s.pendingOpen_ = false;
    --pendingOpens_;
  }
  s.openDeadline_.reset();
  s.closeDeadline_.reset();
  auto it = streams_.find(s.id_);
  if (it != streams_.end() && it->second.get() == &s) {
    CoreStreamPtr keep = it->second;  // the wake-up list keeps it alive for the driver
    // Must come before the erase, because wake() finds the stream through the table.
    wake(s);
    streams_.erase(it);
  }
}

void Core::end(const Error& cause, std::optional<GoAwayReason> reason) {
  // The first cause wins; later failures are ignored.
  if (err_) return;
  err_ = cause;
  // Unsent frames are dropped, so a go-away queued next is the only frame left to send.
  out_.clear();
  if (reason) queue({kProtoVersion, FrameType::GoAway, 0, 0, static_cast<uint32_t>(*reason)});
  for (auto& [id, s] : streams_) {
    s->openDeadline_.reset();
    s->closeDeadline_.reset();
    s->pendingOpen_ = false;
    // Every stream is woken so that blocked callers notice the end. States and buffers stay as
    // they are, which lets read() hand out the remaining bytes first.
    woken_.push_back(s);
  }
  streams_.clear();
  backlog_.clear();
  pendingOpens_ = 0;
  payloadTarget_.reset();
}

void Core::shutdown(const Error& cause) { end(cause, std::nullopt); }

void Core::goAway() {
  if (err_ || localGoAway_) return;
  localGoAway_ = true;
  queue({kProtoVersion, FrameType::GoAway, 0, 0, static_cast<uint32_t>(GoAwayReason::Normal)});
}

// --- opening ---

bool Core::canOpen() const { return pendingOpens_ < cfg_.maxPendingOpens; }

// Never waits: a full set of pending opens is reported as ErrOpenWouldBlock, and the caller may
// retry once an ACK, or the end of a pending stream, frees a place. With the default of 256, the
// 257th unanswered open is refused.
core::Result<CoreStreamPtr> Core::open(TimePoint now) {
  if (err_) return fail(ErrSessionShutdown);
  if (remoteGoAway_) return fail(ErrRemoteGoAway);
  if (!canOpen()) return fail(ErrOpenWouldBlock);
  if (nextID_ >= kLastID) return fail(ErrStreamsExhausted);
  auto s = std::make_shared<CoreStream>();
  s->id_ = nextID_;
  nextID_ += 2;
  s->sendWindow_ = cfg_.initialWindow;
  s->recvWindow_ = cfg_.initialWindow;
  s->pendingOpen_ = true;
  s->openDeadline_ = now + cfg_.openTimeout;
  timersChanged_ = true;
  ++pendingOpens_;
  streams_[s->id_] = s;
  // Forced, so the SYN goes out even when maxWindow equals initialWindow and there is nothing to
  // grant.
  sendWindowUpdate(*s, 0, true);
  return s;
}

// The ACK is sent here and not when the SYN arrives, so the peer's open stays pending until the
// application takes the stream. A stream that the peer reset while it waited in the backlog is
// still returned, and its reads then fail with ErrStreamReset.
CoreStreamPtr Core::accept(TimePoint now) {
  while (!backlog_.empty()) {
    CoreStreamPtr s = std::move(backlog_.front());
    backlog_.pop_front();
    if (s->state_ == StreamState::SynReceived) sendWindowUpdate(*s, 0, true);
    return s;
  }
  return nullptr;
}

// --- stream operations ---

core::Result<size_t> Core::read(CoreStream& s, std::span<uint8_t> out) {
  // A reset discards unread data, so it is tested before the buffer. End of stream and session
  // shutdown are tested after it, so bytes that arrived earlier are delivered first.
  if (s.state_ == StreamState::Reset) return fail(ErrStreamReset);
  if (s.buffered() > 0 && !out.empty()) {
    size_t n = std::min(out.size(), s.buffered());
    std::memcpy(out.data(), s.buf_.data() + s.off_, n);
    s.off_ += n;
    if (s.off_ == s.buf_.size()) {
      s.buf_.clear();
      s.off_ = 0;
    } else if (s.off_ >= 64 * 1024 && s.off_ * 2 >= s.buf_.size()) {
      // The consumed front is cut off only when it is at least 64 KiB and at least half of the
      // buffer, so no more bytes are moved than were read. With 100 KiB read of 200 KiB the rest
      // is moved; with 64 KiB read of 200 KiB it is not.
      s.buf_.erase(s.buf_.begin(), s.buf_.begin() + static_cast<std::ptrdiff_t>(s.off_));
      s.off_ = 0;
    }
    // After the peer's FIN no more data is due, and after a local close none is wanted, so those
    // states get no further window.
    if (!err_ && find(s.id_) == &s &&
        (s.state_ == StreamState::Established || s.state_ == StreamState::SynSent ||
         s.state_ == StreamState::SynReceived))
      sendWindowUpdate(s, 0, false);
    return n;
  }
  if (s.finRecv_) return fail(core::ErrEOF);
  if (err_ || find(s.id_) != &s) {
    if (s.state_ == StreamState::LocalClose || s.state_ == StreamState::Closed) return fail(ErrStreamClosed);
    return fail(ErrSessionShutdown);
  }
  if (s.state_ == StreamState::LocalClose) return fail(ErrStreamClosed);
  return size_t{0};
}

// May take only part of the data; the caller comes back with the rest. RemoteClose is not refused,
// because the peer's FIN ends only its own sending direction.
core::Result<size_t> Core::write(CoreStream& s, core::ByteSpan data) {
  if (s.state_ == StreamState::Reset) return fail(ErrStreamReset);
  if (s.state_ == StreamState::LocalClose || s.state_ == StreamState::Closed) return fail(ErrStreamClosed);
  if (err_ || find(s.id_) != &s) return fail(ErrSessionShutdown);
  if (data.empty()) return size_t{0};
  if (s.sendWindow_ == 0) return size_t{0};
  size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), s.sendWindow_));
  // The send window is 64 bits wide and can grow past what the 32-bit length field of one frame
  // can hold.
  n = std::min<size_t>(n, UINT32_MAX);
  uint16_t flags = dueFlags(s);
  s.sendWindow_ -= n;
  queue({kProtoVersion, FrameType::Data, flags, s.id_, static_cast<uint32_t>(n)},
        core::Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)));
  return n;
}

// Sends the FIN on an empty window update. If the peer has already finished, the stream is
// forgotten at once; otherwise it stays in the table to await the peer's FIN, at most
// closeTimeout. A second call finds LocalClose and does nothing.
void Core::close(CoreStream& s, TimePoint now) {
  if (err_ || find(s.id_) != &s) return;
  switch (s.state_) {
    case StreamState::Init:
    case StreamState::SynSent:
    case StreamState::SynReceived:
    case StreamState::Established: {
      // Must run before the state is overwritten, since dueFlags() reads it: closing a stream not
      // yet accepted sends ACK and FIN together.
      uint16_t flags = dueFlags(s) | kFlagFIN;
      s.state_ = StreamState::LocalClose;
      queue({kProtoVersion, FrameType::WindowUpdate, flags, s.id_, 0});
      s.closeDeadline_ = now + cfg_.closeTimeout;
      timersChanged_ = true;
      break;
    }
    case StreamState::RemoteClose:
      s.state_ = StreamState::Closed;
      queue({kProtoVersion, FrameType::WindowUpdate, kFlagFIN, s.id_, 0});
      forget(s);
      break;
    default:
      return;
  }
  // This side reads no more: what is buffered is dropped.
  s.buf_.clear();
  s.off_ = 0;
  wake(s);
}

// The stream leaves the table at once, so later frames for its ID find no stream, and their
// payload is read and discarded.
void Core::reset(CoreStream& s) {
  if (err_ || find(s.id_) != &s) return;
  if (s.state_ == StreamState::Reset || s.state_ == StreamState::Closed) return;
  s.state_ = StreamState::Reset;
  queue({kProtoVersion, FrameType::WindowUpdate, kFlagRST, s.id_, 0});
  forget(s);
}

// --- input ---

core::Status Core::receive(core::ByteSpan data, TimePoint now) {
  // Parser state lives in members, so a header or payload may be split anywhere between calls. The
  // loop alternates between filling hdr_ and consuming payloadLeft_ bytes, and stops as soon as a
  // frame ends the session.
  while (!data.empty() && !err_) {
    if (!inPayload_) {
      size_t n = std::min(kHeaderSize - hdrLen_, data.size());
      std::memcpy(hdr_.data() + hdrLen_, data.data(), n);
      hdrLen_ += n;
      data = data.subspan(n);
      if (hdrLen_ < kHeaderSize) break;
      hdrLen_ = 0;
      auto h = decodeHeader(hdr_);
      if (!h) {
        end(Error::withCause("protocol error: " + h.error().text(), ErrProtocol), std::nullopt);
        break;
      }
      handleHeader(*h, now);
      continue;
    }
    size_t n = std::min<size_t>(payloadLeft_, data.size());
    // Without a target the bytes are still counted off, otherwise the next header would be read
    // from the middle of a payload. The target is an owning pointer, so the stream may be
    // forgotten halfway through a frame.
    if (payloadTarget_) {
      auto& b = payloadTarget_->buf_;
      b.insert(b.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      wake(*payloadTarget_);
    }
    payloadLeft_ -= static_cast<uint32_t>(n);
    data = data.subspan(n);
    if (payloadLeft_ == 0) finishPayload();
  }
  if (err_) return fail(*err_);
  return core::ok();
}

// A SYN for a new stream: accepted into the backlog in the server role, reset
// otherwise. Returns the new stream, or nullptr when the frame is done with.
CoreStream* Core::incoming(const Header& h) {
  if (h.streamID == 0) {
    end(protocolError("stream open with ID 0"), GoAwayReason::ProtocolError);
    return nullptr;
  }
  if (find(h.streamID)) {
    end(protocolError("duplicate stream " + std::to_string(h.streamID)), GoAwayReason::ProtocolError);
    return nullptr;
  }
  // True when the ID belongs to the peer's half of the number space: in the server role 3 passes
  // and 4 does not.
  bool peerParity = (h.streamID % 2 == 1) == (cfg_.role == Role::Server);
  if (cfg_.role != Role::Server || !peerParity || localGoAway_ || backlog_.size() >= cfg_.acceptBacklog) {
    // A refusal costs only this stream, not the session. The caller gets nullptr with err_ unset
    // and goes on to skip any payload of the frame.
    queue({kProtoVersion, FrameType::WindowUpdate, kFlagRST, h.streamID, 0});
    return nullptr;
  }
  auto s = std::make_shared<CoreStream>();
  s->id_ = h.streamID;
  s->state_ = StreamState::SynReceived;
  s->sendWindow_ = cfg_.initialWindow;
  s->recvWindow_ = cfg_.initialWindow;
  streams_[s->id_] = s;
  backlog_.push_back(s);
  return s.get();
}

// Handles ACK before RST and FIN, so one frame can both answer an open and end the stream. Frames
// for unknown streams are ignored, as they may still be on their way when a stream is forgotten.
void Core::handleStreamFlags(const Header& h, CoreStream* s) {
  if (!s) return;
  if (h.flags & kFlagACK) {
    if (s->state_ == StreamState::SynSent) s->state_ = StreamState::Established;
    // Kept apart from the state test: a stream closed before its ACK came is in LocalClose but
    // still holds a pending-open place and an open deadline.
    if (s->pendingOpen_) {
      s->pendingOpen_ = false;
      --pendingOpens_;
    }
    s->openDeadline_.reset();
    wake(*s);
  }
  if (h.flags & kFlagRST) {
    s->state_ = StreamState::Reset;
    s->buf_.clear();
    s->off_ = 0;
    forget(*s);
    return;
  }
  if (h.flags & kFlagFIN) {
    switch (s->state_) {
      case StreamState::SynSent:
      case StreamState::SynReceived:
      case StreamState::Established:
        s->finRecv_ = true;
        // The stream stays in the table because this side may still write; its own close()
        // completes the shutdown.
        s->state_ = StreamState::RemoteClose;
        wake(*s);
        break;
      case StreamState::LocalClose:
        s->finRecv_ = true;
        s->state_ = StreamState::Closed;
        forget(*s);
        break;
      default:
        break;
    }
  }
}

void Core::handleHeader(const Header& h, TimePoint now) {
  switch (h.type) {
    case FrameType::Data:
    case FrameType::WindowUpdate: {
      CoreStream* s = find(h.streamID);
      if (h.flags & kFlagSYN) {
        if (s) {
          end(protocolError("duplicate stream " + std::to_string(h.streamID)), GoAwayReason::ProtocolError);
          return;
        }
        s = incoming(h);
        if (err_) return;
      }
      if (h.type == FrameType::WindowUpdate) {
        if (!s) return;
        if (h.length > 0) {
          // On a SYN frame this adds to initialWindow, so the peer's opening grant counts as well.
          s->sendWindow_ += h.length;
          wake(*s);
        }
        handleStreamFlags(h, s);
        return;
      }
      // Data: SYN/ACK now, then the payload, then FIN/RST.
      if (s && (h.flags & kFlagACK)) handleStreamFlags({h.version, h.type, kFlagACK, h.streamID, 0}, s);
      cur_ = h;
      payloadLeft_ = h.length;
      payloadTarget_.reset();
      if (s) {
        // Checked against the announced length, before a single payload byte is stored, so a
        // stream's buffer cannot outgrow what was granted.
        if (h.length > s->recvWindow_) {
          end(protocolError("receive window exceeded on stream " + std::to_string(h.streamID)),
              GoAwayReason::ProtocolError);
          return;
        }
        // The whole frame is charged now, which is why sendWindowUpdate() adds the part still to
        // arrive.
        s->recvWindow_ -= h.length;
        bool keeps = s->state_ != StreamState::LocalClose && s->state_ != StreamState::Closed &&
                     s->state_ != StreamState::Reset;
        if (keeps && h.length > 0) payloadTarget_ = streams_[h.streamID];
      }
      inPayload_ = h.length > 0;
      // receive() enters its payload branch only with bytes left to read, so an empty frame has to
      // be finished here for its FIN or RST to count.
      if (!inPayload_) finishPayload();
      return;
    }
    case FrameType::Ping:
      if (h.flags & kFlagSYN) {
        queue({kProtoVersion, FrameType::Ping, kFlagACK, 0, h.length});
      } else if ((h.flags & kFlagACK) && pingOutstanding_ && *pingOutstanding_ == h.length) {
        pingOutstanding_.reset();
        nextPing_ = now + cfg_.keepAliveInterval;
        timersChanged_ = true;
      }
      return;
    case FrameType::GoAway:
      if (h.length == static_cast<uint32_t>(GoAwayReason::Normal)) {
        // Blocks only new opens; streams already open go on.
        remoteGoAway_ = true;
      } else {
        std::string why = h.length == static_cast<uint32_t>(GoAwayReason::ProtocolError)   ? "protocol error"
                          : h.length == static_cast<uint32_t>(GoAwayReason::InternalError) ? "internal error"
                                                                                            : "reason " + std::to_string(h.length);
        end(Error::withCause("remote end sent go-away: " + why, ErrRemoteGoAwayError), std::nullopt);
      }
      return;
  }
}

void Core::finishPayload() {
  inPayload_ = false;
  const Header h = cur_;
  payloadTarget_.reset();
  // Looked up afresh, because the stream may have been reset locally while its payload was
  // arriving over several receive() calls.
  CoreStream* s = find(h.streamID);
  if (s && (h.flags & (kFlagFIN | kFlagRST)))
    handleStreamFlags({h.version, h.type, static_cast<uint16_t>(h.flags & (kFlagFIN | kFlagRST)), h.streamID, 0}, s);
}

// --- timers ---

void Core::tick(TimePoint now) {
  if (err_) return;
  if (cfg_.keepAlive) {
    if (pingOutstanding_) {
      // At most one ping is outstanding. With the defaults, one sent at 30 s must be answered
      // before 40 s, or the whole session ends.
      if (now >= pingDeadline_) {
        end(ErrKeepAliveTimeout, std::nullopt);
        return;
      }
    } else if (now >= nextPing_) {
      pingOutstanding_ = pingCounter_++;
      pingDeadline_ = now + cfg_.writeTimeout;
      queue({kProtoVersion, FrameType::Ping, kFlagSYN, 0, *pingOutstanding_});
    }
  }
  // Collected first and handled after the loop, because forget() erases from the table being
  // walked.
  std::vector<CoreStream*> expired;
  for (auto& [id, s] : streams_) {
    if (s->openDeadline_ && now >= *s->openDeadline_) {
      // One unanswered open ends the session, not just its stream. The return is needed because
      // end() has cleared the table under the loop.
      end(ErrOpenTimeout, std::nullopt);
      return;
    }
    if (s->closeDeadline_ && now >= *s->closeDeadline_) expired.push_back(s.get());
  }
  for (CoreStream* s : expired) {
    s->state_ = StreamState::Closed;
    queue({kProtoVersion, FrameType::WindowUpdate, kFlagRST, s->id_, 0});
    forget(*s);
  }
}

// The earliest of the keep-alive time and all stream limits, found by walking the whole table.
// Empty once the session has ended, or when no timer is running.
std::optional<TimePoint> Core::nextDeadline() const {
  if (err_) return std::nullopt;
  std::optional<TimePoint> t;
  auto take = [&t](TimePoint c) {
    if (!t || c < *t) t = c;
  };
  if (cfg_.keepAlive) take(pingOutstanding_ ? pingDeadline_ : nextPing_);
  for (auto& [id, s] : streams_) {
    if (s->openDeadline_) take(*s->openDeadline_);
    if (s->closeDeadline_) take(*s->closeDeadline_);
  }
  return t;
}

}  // namespace tunnelclient::transport::mux

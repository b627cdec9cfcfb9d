#include "tunnelclient/transport/mux/mux.h"

#include <condition_variable>
#include <map>
#include <type_traits>

namespace tunnelclient::transport::mux {

using core::Clock;
using core::Error;
using core::fail;
using core::TimePoint;

struct Stream::Waiter {
  std::condition_variable cv;
};

// State shared by a Session, its tasks and its streams.
struct SessionShared : std::enable_shared_from_this<SessionShared> {
  SessionShared(core::ConnPtr c, Config cfg)
      : conn(std::move(c)), core(cfg, Clock::now()), done(core::Context::background().child()) {}

  const core::ConnPtr conn;
  std::mutex mu;
  Core core;                          // guarded by mu
  uint64_t written = 0;               // guarded by mu: seq of the last frame written
  bool endSeen = false;               // guarded by mu
  std::condition_variable sessCv;     // opens and queue room
  std::condition_variable acceptCv;   // accepts
  std::condition_variable sendCv;     // the sending task: output or end
  std::condition_variable timerCv;    // the timer task: deadlines changed
  int sessWaiters = 0;                // guarded by mu: callers waiting on sessCv
  int acceptWaiters = 0;              // guarded by mu: callers waiting on acceptCv
  bool sending = false;               // guarded by mu: the sending task is busy writing
  // Callers waiting for a frame to be written, by the frame's seq; each is woken alone
  // when its frame is out, so one written frame wakes one caller, not every writer.
  std::multimap<uint64_t, std::condition_variable*> writtenWaiters;  // guarded by mu
  core::Context done;

  // Wakes whoever the last Core call concerns. Call with mu held after every Core call.
  // Only callers whose condition may have changed are woken: a received chunk of data
  // must not wake an idle Accept, or every frame costs extra thread switches.
  void afterCore() {
    for (auto& cs : core.takeWoken())
      if (cs->user) static_cast<Stream::Waiter*>(cs->user)->cv.notify_all();
    if (sessWaiters > 0) sessCv.notify_all();
    if (acceptWaiters > 0 && (core.backlog() > 0 || core.ended())) acceptCv.notify_all();
    if (core.outputSize() > 0 && !sending) sendCv.notify_one();
    if (core.takeTimersChanged()) timerCv.notify_one();
    if (core.ended() && !endSeen) {
      endSeen = true;
      sessCv.notify_all();
      acceptCv.notify_all();
      sendCv.notify_one();
      timerCv.notify_one();
      wakeWritten(UINT64_MAX);
      done.cancel(*core.err());
    }
  }

  // Wakes the callers waiting for frames up to seq. Call with mu held.
  void wakeWritten(uint64_t seq) {
    for (auto it = writtenWaiters.begin(); it != writtenWaiters.end() && it->first <= seq; ++it)
      it->second->notify_one();
  }

  // Waits on cv with mu held through lk, counted in `waiters` so that afterCore knows
  // whether anyone is there to wake.
  template <class Until>
  void waitCounted(std::condition_variable& cv, int& waiters, std::unique_lock<std::mutex>& lk, Until until) {
    ++waiters;
    if constexpr (std::is_same_v<Until, std::nullptr_t>)
      cv.wait(lk);
    else
      cv.wait_until(lk, until);
    --waiters;
  }

  // Waits, with mu held through lk, until frame seq has been written. `limit` is the
  // write limit's end; `deadline` a caller's deadline (zero: none) failing with ErrTimeout.
  // The deadline is read through `deadlineOf` at every wake-up, so that a changed
  // deadline takes effect (setWriteDeadline wakes every waiter).
  core::Status waitWritten(std::unique_lock<std::mutex>& lk, uint64_t seq, TimePoint limit,
                           const TimePoint* deadlineOf = nullptr) {
    if (written >= seq) return core::ok();
    std::condition_variable cv;
    auto me = writtenWaiters.emplace(seq, &cv);
    core::Status st = core::ok();
    for (;;) {
      if (written >= seq) break;
      if (core.ended()) {
        st = fail(ErrSessionShutdown);
        break;
      }
      TimePoint deadline = deadlineOf ? *deadlineOf : TimePoint{};
      auto now = Clock::now();
      if (deadline != TimePoint{} && now >= deadline) {
        st = fail(core::ErrTimeout);
        break;
      }
      if (now >= limit) {
        st = fail(ErrWriteTimeout);
        break;
      }
      cv.wait_until(lk, deadline != TimePoint{} && deadline < limit ? deadline : limit);
    }
    writtenWaiters.erase(me);
    return st;
  }

  void shutdown(const Error& cause) {
    {
      std::lock_guard lk(mu);
      core.shutdown(cause);
      afterCore();
    }
    conn->close();
  }

  // As much as one read below may give (a TLS record is at most 16 KiB): every read takes
  // the lock and wakes readers, so small reads cost hand-offs, not just system calls.
  static constexpr size_t kReadBuffer = 64 * 1024;

  void recvLoop() {
    std::vector<uint8_t> buf(kReadBuffer);
    for (;;) {
      auto n = conn->read(buf);
      std::lock_guard lk(mu);
      if (!n) {
        core.shutdown(n.error());
        afterCore();
        return;
      }
      (void)core.receive(core::ByteSpan(buf.data(), *n), Clock::now());
      afterCore();
      if (core.ended()) return;
    }
  }

  void sendLoop() {
    std::unique_lock lk(mu);
    for (;;) {
      sendCv.wait(lk, [&] { return core.outputSize() > 0 || core.ended(); });
      if (core.ended()) {
        // What is left after the end is a final go-away; give it one write limit.
        std::vector<OutFrame> last;
        while (auto f = core.popOutput()) last.push_back(std::move(*f));
        lk.unlock();
        if (!last.empty()) {
          conn->setWriteDeadline(Clock::now() + core.config().writeTimeout);
          for (auto& f : last)
            if (!writeFrame(f)) break;
        }
        conn->close();
        return;
      }
      // Take every queued frame at once: one wake-up serves a whole burst. Frames are
      // packed into writes of up to kPackLimit bytes (the stream below sees a byte stream,
      // so packing changes nothing on the wire but saves a WebSocket frame, a TLS record
      // and a system call per piece); the callers of a write are released once it is out.
      batch.clear();
      while (auto f = core.popOutput()) batch.push_back(std::move(*f));
      if (sessWaiters > 0) sessCv.notify_all();  // places in the queue are free
      sending = true;
      core::Status st = core::ok();
      for (size_t i = 0; i < batch.size();) {
        size_t j = i + 1, size = frameSize(batch[i]);
        while (j < batch.size() && size + frameSize(batch[j]) <= kPackLimit) size += frameSize(batch[j++]);
        lk.unlock();
        st = j == i + 1 ? writeFrame(batch[i]) : writePacked(i, j);
        lk.lock();
        if (!st || core.ended()) break;  // an ended core has dropped what was queued
        written = batch[j - 1].seq;
        wakeWritten(written);
        i = j;
      }
      sending = false;
      if (!st) {
        core.shutdown(st.error());
        afterCore();
      }
    }
  }
  static constexpr size_t kPackLimit = 256 * 1024;
  std::vector<OutFrame> batch;  // the sending task's alone
  core::Bytes packed;           // the sending task's alone

  static size_t frameSize(const OutFrame& f) { return f.header.size() + f.payload.size(); }

  // Writes batch[from, to) with one write.
  core::Status writePacked(size_t from, size_t to) {
    packed.clear();
    for (size_t k = from; k < to; k++) {
      packed.insert(packed.end(), batch[k].header.begin(), batch[k].header.end());
      packed.insert(packed.end(), batch[k].payload.begin(), batch[k].payload.end());
    }
    return conn->write(packed);
  }

  // One frame: header and payload in one write, except a payload too big to be worth
  // copying, which follows its header as a second write.
  core::Status writeFrame(const OutFrame& f) {
    if (f.payload.empty()) return conn->write(f.header);
    if (frameSize(f) > kPackLimit) {
      if (auto st = conn->write(f.header); !st) return st;
      return conn->write(f.payload);
    }
    packed.assign(f.header.begin(), f.header.end());
    packed.insert(packed.end(), f.payload.begin(), f.payload.end());
    return conn->write(packed);
  }

  void timerLoop() {
    std::unique_lock lk(mu);
    while (!core.ended()) {
      auto next = core.nextDeadline();
      auto now = Clock::now();
      if (next && now >= *next) {
        core.tick(now);
        afterCore();
        continue;
      }
      if (next)
        timerCv.wait_until(lk, *next);
      else
        timerCv.wait(lk);
    }
  }

  StreamPtr makeStream(CoreStreamPtr cs) {
    return StreamPtr(new Stream(shared_from_this(), std::move(cs)));
  }
};

// --- Stream ---

Stream::Stream(std::shared_ptr<SessionShared> s, CoreStreamPtr cs)
    : s_(std::move(s)), cs_(std::move(cs)), id_(cs_->id()), waiter_(std::make_unique<Waiter>()) {
  cs_->user = waiter_.get();
}

Stream::~Stream() {
  std::lock_guard lk(s_->mu);
  if (!closed_) {
    closed_ = true;
    s_->core.close(*cs_, Clock::now());
  }
  cs_->user = nullptr;
  s_->afterCore();
}

core::Result<size_t> Stream::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock lk(s_->mu);
  for (;;) {
    if (closed_) return fail(core::ErrClosed);
    uint64_t before = s_->core.lastSeq();
    auto n = s_->core.read(*cs_, buf);
    if (!n) {
      if (n.error().is(ErrStreamClosed)) return fail(core::ErrClosed);
      return fail(n.error());
    }
    if (*n > 0) {
      uint64_t seq = s_->core.lastSeq();
      s_->afterCore();
      // A window update went out with this read: give it the write limit, but the bytes
      // are the caller's whatever happens to it.
      if (seq != before) (void)s_->waitWritten(lk, seq, Clock::now() + s_->core.config().writeTimeout);
      return *n;
    }
    if (readDeadline_ != TimePoint{} && Clock::now() >= readDeadline_) return fail(core::ErrTimeout);
    if (readDeadline_ == TimePoint{})
      waiter_->cv.wait(lk);
    else
      waiter_->cv.wait_until(lk, readDeadline_);
  }
}

core::Status Stream::write(core::ByteSpan data) {
  std::lock_guard wl(writeMu_);
  std::unique_lock lk(s_->mu);
  const auto limitSpan = s_->core.config().writeTimeout;
  while (!data.empty()) {
    size_t n = 0;
    // The write limit runs from the first wait for a place in the queue until the frame
    // is written; waiting for window is bounded by the write deadline only.
    TimePoint limit{};  // zero: not running
    for (;;) {
      if (closed_) return fail(core::ErrClosed);
      if (writeDeadline_ != TimePoint{} && Clock::now() >= writeDeadline_) return fail(core::ErrTimeout);
      if (s_->core.ended()) return fail(ErrSessionShutdown);
      if (s_->core.outputSize() >= s_->core.config().sendQueue) {
        if (limit == TimePoint{}) limit = Clock::now() + limitSpan;
        TimePoint until = limit;
        if (writeDeadline_ != TimePoint{} && writeDeadline_ < until) until = writeDeadline_;
        if (Clock::now() >= limit) return fail(ErrWriteTimeout);
        s_->waitCounted(s_->sessCv, s_->sessWaiters, lk, until);
        continue;
      }
      auto r = s_->core.write(*cs_, data);
      if (!r) {
        if (r.error().is(ErrStreamClosed)) return fail(core::ErrClosed);
        return fail(r.error());
      }
      if (*r > 0) {
        n = *r;
        break;
      }
      limit = TimePoint{};
      if (writeDeadline_ == TimePoint{})
        waiter_->cv.wait(lk);
      else
        waiter_->cv.wait_until(lk, writeDeadline_);
    }
    uint64_t seq = s_->core.lastSeq();
    s_->afterCore();
    if (auto st = s_->waitWritten(lk, seq, limit != TimePoint{} ? limit : Clock::now() + limitSpan, &writeDeadline_); !st)
      return st;
    data = data.subspan(n);
  }
  return core::ok();
}

void Stream::close() {
  std::unique_lock lk(s_->mu);
  if (closed_) return;
  closed_ = true;
  uint64_t before = s_->core.lastSeq();
  s_->core.close(*cs_, Clock::now());
  uint64_t seq = s_->core.lastSeq();
  waiter_->cv.notify_all();
  s_->afterCore();
  if (seq != before) (void)s_->waitWritten(lk, seq, Clock::now() + s_->core.config().writeTimeout);
}

void Stream::Reset() {
  std::lock_guard lk(s_->mu);
  s_->core.reset(*cs_);
  waiter_->cv.notify_all();
  s_->afterCore();
}

void Stream::setReadDeadline(TimePoint t) {
  std::lock_guard lk(s_->mu);
  readDeadline_ = t;
  waiter_->cv.notify_all();
}

void Stream::setWriteDeadline(TimePoint t) {
  std::lock_guard lk(s_->mu);
  writeDeadline_ = t;
  waiter_->cv.notify_all();
  s_->sessCv.notify_all();
  s_->wakeWritten(UINT64_MAX);
}

std::string Stream::localAddr() const { return s_->conn->localAddr(); }
std::string Stream::remoteAddr() const { return s_->conn->remoteAddr(); }

// --- Session ---

Session::Session(core::ConnPtr conn, Config cfg) : s_(std::make_shared<SessionShared>(std::move(conn), cfg)) {
  recv_ = std::jthread([s = s_] { s->recvLoop(); });
  send_ = std::jthread([s = s_] { s->sendLoop(); });
  timer_ = std::jthread([s = s_] { s->timerLoop(); });
}

Session::~Session() {
  Close();
  // The tasks end on their own once the connection is closed and the core has ended.
}

core::Result<StreamPtr> Session::Open(const core::Context& ctx) {
  core::CancelHook hook(ctx, [s = s_.get()] {
    std::lock_guard l(s->mu);
    s->sessCv.notify_all();
  });
  std::unique_lock lk(s_->mu);
  CoreStreamPtr cs;
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    if (s_->core.ended()) return fail(ErrSessionShutdown);
    if (s_->core.outputSize() < s_->core.config().sendQueue) {
      auto r = s_->core.open(Clock::now());
      if (r) {
        cs = std::move(*r);
        break;
      }
      if (!r.error().is(ErrOpenWouldBlock)) return fail(r.error());
    }
    s_->waitCounted(s_->sessCv, s_->sessWaiters, lk, nullptr);
  }
  uint64_t seq = s_->core.lastSeq();
  StreamPtr st = s_->makeStream(std::move(cs));
  s_->afterCore();
  if (auto w = s_->waitWritten(lk, seq, Clock::now() + s_->core.config().writeTimeout); !w) {
    s_->core.reset(*st->cs_);
    st->closed_ = true;
    s_->afterCore();
    lk.unlock();
    return fail(w.error());
  }
  return st;
}

core::Result<StreamPtr> Session::Accept(const core::Context& ctx) {
  core::CancelHook hook(ctx, [s = s_.get()] {
    std::lock_guard l(s->mu);
    s->acceptCv.notify_all();
  });
  std::unique_lock lk(s_->mu);
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    if (s_->core.ended()) return fail(ErrSessionShutdown);
    uint64_t before = s_->core.lastSeq();
    if (auto cs = s_->core.accept(Clock::now())) {
      uint64_t seq = s_->core.lastSeq();
      StreamPtr st = s_->makeStream(std::move(cs));
      s_->afterCore();
      if (seq != before) (void)s_->waitWritten(lk, seq, Clock::now() + s_->core.config().writeTimeout);
      return st;
    }
    s_->waitCounted(s_->acceptCv, s_->acceptWaiters, lk, nullptr);
  }
}

core::Status Session::GoAway() {
  std::unique_lock lk(s_->mu);
  if (s_->core.ended()) return fail(ErrSessionShutdown);
  uint64_t before = s_->core.lastSeq();
  s_->core.goAway();
  uint64_t seq = s_->core.lastSeq();
  s_->afterCore();
  if (seq == before) return core::ok();
  return s_->waitWritten(lk, seq, Clock::now() + s_->core.config().writeTimeout);
}

void Session::Close() { s_->shutdown(ErrSessionShutdown); }

bool Session::IsClosed() const {
  std::lock_guard lk(s_->mu);
  return s_->core.ended();
}

std::optional<core::Error> Session::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->core.err();
}

core::Context Session::Done() const { return s_->done; }

size_t Session::NumStreams() const {
  std::lock_guard lk(s_->mu);
  return s_->core.numStreams();
}

}  // namespace tunnelclient::transport::mux

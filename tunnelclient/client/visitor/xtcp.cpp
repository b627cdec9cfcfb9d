/*
 * Serves local connections as streams of one shared tunnel session and runs the attempts that
 * build that tunnel. handleConn and the keep-open worker ask getTunnelConn for a stream; when it
 * fails, it offers a start signal, which the start task takes to run makeNatHole. The signal
 * passes through flags under startMu_, and offers made during an attempt or its spacing are
 * dropped, so callers have to try again. Close cancels ctx_, which ends the waits in these loops.
 */
#include "tunnelclient/client/visitor/xtcp.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include "tunnelclient/client/visitor/join.h"

namespace tunnelclient::visitor {

const core::Error ErrOpenTunnelTimeout = core::Error::named("open tunnel timeout");

// last_ is read through now_, so now_ must stay declared before last_ in the class.
TokenBucket::TokenBucket(int capacity, core::Duration refill, std::function<core::TimePoint()> now)
    : capacity_(capacity), refill_(refill), now_(std::move(now)), tokens_(capacity), last_(now_()) {}

void TokenBucket::refillLocked(core::TimePoint now) {
  // A clock that stands still or goes back adds nothing, and a refill of zero is kept out of the
  // division below.
  if (now <= last_ || refill_ <= core::Duration::zero()) return;
  // Fractions are kept: with a refill of 450 s, 225 s add 0.5 token. The cap stops a long idle
  // time from saving up more than capacity_.
  tokens_ = std::min<double>(capacity_, tokens_ + static_cast<double>((now - last_).count()) / refill_.count());
  last_ = now;
}

bool TokenBucket::tryTake() {
  std::lock_guard l(mu_);
  refillLocked(now_());
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool TokenBucket::take(const core::Context& ctx) {
  for (;;) {
    core::Duration wait;
    {
      std::lock_guard l(mu_);
      refillLocked(now_());
      if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
      }
      wait = std::chrono::duration_cast<core::Duration>(refill_ * (1 - tokens_));
    }
    // Short slices, so that an injected clock that jumps is noticed too.
    if (!ctx.sleepFor(std::min<core::Duration>(wait, std::chrono::milliseconds(50)))) return false;
  }
}

XTCPVisitor::XTCPVisitor(const client::ClientCommonConfig& common, const VisitorConfig& cfg, Helper helper,
                         HolePuncher punch, TunnelSessionPtr session, XTCPTimings timings, core::Context parent)
    : BaseVisitor(common, std::move(helper), cfg.name),
      cfg_(cfg),
      punch_(std::move(punch)),
      session_(session ? std::move(session) : std::make_shared<QUICTunnelSession>()),
      t_(std::move(timings)),
      ctx_(parent.child()) {}

XTCPVisitor::~XTCPVisitor() {
  Close();
  // The connection tasks use session_, t_ and ctx_, which are destroyed before the base destructor
  // runs, so they are joined here.
  closeAndJoin();
  if (startTask_.joinable()) startTask_.join();
  if (keepOpenTask_.joinable()) keepOpenTask_.join();
}

core::Status XTCPVisitor::Run() {
  if (auto st = startServing(cfg_.bindAddr, cfg_.bindPort, "xtcp", [this](core::ConnPtr c) { handleConn(c); });
      !st)
    return st;
  startTask_ = std::jthread([this] { processTunnelStartEvents(); });
  if (cfg_.keepTunnelOpen) {
    int per = cfg_.maxRetriesAnHour > 0 ? cfg_.maxRetriesAnHour : 8;
    // With 8 retries an hour this gives one token every 450 s.
    core::Duration refill = t_.tokenRefill > core::Duration::zero()
                                ? t_.tokenRefill
                                : std::chrono::duration_cast<core::Duration>(std::chrono::hours(1)) / per;
    // Set before the worker starts, since the worker reads it without a lock.
    retryLimiter_ = std::make_unique<TokenBucket>(per, refill, t_.now);
    keepOpenTask_ = std::jthread([this] { keepTunnelOpenWorker(); });
  }
  return core::ok();
}

void XTCPVisitor::Close() {
  BaseVisitor::Close();
  ctx_.cancel();
  {
    // ctx_ is cancelled before this lock is taken, so a waiter either sees the cancellation in its
    // test or is already asleep and gets the notification.
    std::lock_guard l(startMu_);
    startCv_.notify_all();
  }
  session_->Close();
}

bool XTCPVisitor::offerStart() {
  std::lock_guard l(startMu_);
  // startIdle_ stays true until the start task has woken, so startPending_ is tested too;
  // otherwise a second offer in that gap would also report success.
  if (!startIdle_ || startPending_) return false;
  startPending_ = true;
  startCv_.notify_all();
  return true;
}

bool XTCPVisitor::sendFirstStart(const core::Context& ctx) {
  core::CancelHook hook(ctx, [this] {
    std::lock_guard l(startMu_);
    startCv_.notify_all();
  });
  std::unique_lock l(startMu_);
  startCv_.wait(l, [&] { return startIdle_ || startPending_ || startsTaken_ > 0 || ctx.done(); });
  if (ctx.done()) return false;
  // A local connection's offer got there first and asked for the first attempt already: a
  // second signal would run another attempt after the spacing, whose tunnel would replace
  // (and cut off the streams of) the one the first attempt made.
  if (startPending_ || startsTaken_ > 0) return true;
  startPending_ = true;
  startCv_.notify_all();
  return true;
}

void XTCPVisitor::processTunnelStartEvents() {
  core::CancelHook hook(ctx_, [this] {
    std::lock_guard l(startMu_);
    startCv_.notify_all();
  });
  for (;;) {
    {
      std::unique_lock l(startMu_);
      startIdle_ = true;
      startCv_.notify_all();
      startCv_.wait(l, [&] { return startPending_ || ctx_.done(); });
      startIdle_ = false;
      // Counted so that sendFirstStart can tell that an attempt was already asked for, even after
      // startPending_ is cleared.
      if (startPending_) ++startsTaken_;
      startPending_ = false;
      if (ctx_.done()) return;
    }
    // Spacing runs from the start of the attempt: at 10 s, an attempt that took 4 s is followed by
    // a 6 s wait, one that took 12 s by none.
    core::TimePoint began = t_.now();
    makeNatHole();
    if (!waitOutSpacing(began)) return;
  }
}

bool XTCPVisitor::waitOutSpacing(core::TimePoint began) {
  for (;;) {
    core::Duration left = began + t_.attemptSpacing - t_.now();
    if (left <= core::Duration::zero()) return true;
    // Short slices, so that an injected clock that jumps is noticed too; closing the visitor
    // ends the wait.
    if (!ctx_.sleepFor(std::min<core::Duration>(left, std::chrono::milliseconds(50)))) return false;
  }
}

void XTCPVisitor::keepTunnelOpenWorker() {
  core::Duration period = t_.checkPeriod > core::Duration::zero()
                              ? t_.checkPeriod
                              : std::chrono::seconds(cfg_.minRetryInterval > 0 ? cfg_.minRetryInterval : 90);
  core::TimePoint next = core::Clock::now() + period;
  if (!sendFirstStart(ctx_)) return;
  for (;;) {
    if (!ctx_.sleepUntil(next)) return;
    // At most one due tick waits while the worker was busy.
    next += period;
    // With a 90 s period, a worker reaching the 180 s check only at 400 s moves next to 270, then
    // to 400: one more check follows at once, and the 270 s and 360 s ones are not both made up.
    if (next < core::Clock::now()) next = core::Clock::now();
    spdlog::debug("[{}] keepTunnelOpenWorker try to check tunnel...", name_);
    auto c = getTunnelConn();
    if (!c) {
      spdlog::warn("[{}] keepTunnelOpenWorker get tunnel connection error: {}", name_, c.error().text());
      // getTunnelConn has already offered a start, so an empty bucket holds back the next check,
      // not the attempt for this failure.
      if (!retryLimiter_->take(ctx_)) return;
      continue;
    }
    spdlog::debug("[{}] keepTunnelOpenWorker check success", name_);
    (*c)->close();
  }
}

void XTCPVisitor::makeNatHole() {
  auto hole = punch_(ctx_);
  if (!hole) {
    spdlog::warn("[{}] {}", name_, hole.error().text());
    return;
  }
  if (ctx_.done()) {
    // The visitor closed while the hole was punched: no tunnel is started.
    ::close(hole->fd);
    return;
  }
  // The descriptor belongs to this method until Init succeeds, so each earlier exit closes it.
  if (auto st = session_->Init(hole->fd, hole->peerAddr, ctx_); !st) {
    ::close(hole->fd);
    spdlog::warn("[{}] init tunnel session error: {}", name_, st.error().text());
    return;
  }
  // Close may have closed the session before Init stored the new tunnel, which would then outlive
  // the visitor's closing.
  if (ctx_.done()) session_->Close();
}

core::Result<core::ConnPtr> XTCPVisitor::getTunnelConn() {
  auto c = session_->OpenConn(ctx_);
  if (c) return c;
  // With no connection stored there is nothing to close, and closing anyway would end a
  // tunnel that an attempt may have stored since this try failed.
  if (!c.error().is(ErrNoTunnelSession)) session_->Close();
  // The result is ignored: a dropped offer means the start task is busy, and the caller's next try
  // offers again.
  offerStart();
  return core::fail(c.error());
}

core::Result<core::ConnPtr> XTCPVisitor::openTunnel(const core::Context& ctx) {
  core::TimePoint deadline = core::Clock::now() + t_.openTunnelLimit;
  core::TimePoint next = core::Clock::now();
  for (;;) {
    if (ctx.done()) return core::fail(*ctx.err());
    if (ctx_.done()) return core::fail(*ctx_.err());
    core::TimePoint now = core::Clock::now();
    if (now >= deadline) return core::fail(ErrOpenTunnelTimeout);
    if (now >= next) {
      // Advances from the planned time, not from now, so ticks missed during a slow try are made
      // up at once. By default, tries that fail instantly run at 0, 0.5 and so on to 19.5 s; at 20
      // s the deadline test comes first.
      next += t_.openTunnelTick;
      auto c = getTunnelConn();
      if (c) return c;
      if (!c.error().is(ErrNoTunnelSession))
        spdlog::warn("[{}] get tunnel connection error: {}", name_, c.error().text());
      continue;
    }
    core::TimePoint wake = std::min(next, deadline);
    // Either context ends the wait.
    auto both = ctx_.child();
    core::CancelHook hook(ctx, [both] { both.cancel(); });
    both.sleepUntil(wake);
  }
}

void XTCPVisitor::handleConn(core::ConnPtr local) {
  spdlog::debug("[{}] get a new xtcp user connection", name_);
  // With a background context, only the open limit or the visitor's closing ends the wait for a
  // stream.
  auto stream = openTunnel(core::Context::background());
  if (!stream) {
    spdlog::error("[{}] open tunnel error: {}", name_, stream.error().text());
    local->close();
    return;
  }
  auto r = Join(local, *stream);
  spdlog::debug("[{}] join connections closed", name_);
  if (!r.errs.empty()) {
    std::string all;
    for (auto& e : r.errs) all += (all.empty() ? "" : "; ") + e.text();
    spdlog::trace("[{}] join connections errors: {}", name_, all);
  }
  local->close();
  (*stream)->close();
}

}  // namespace tunnelclient::visitor

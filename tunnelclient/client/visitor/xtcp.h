// The direct visitor ("xtcp"): a local TCP port whose every connection becomes one stream of
// a QUIC tunnel that runs over a UDP path punched to the NAS's tunnel agent. The visitor
// runs the hole-punching attempts (one at a time, at least attemptSpacing apart), checks
// the tunnel every minRetryInterval and replaces it when it breaks.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tunnelclient/client/visitor/tunnel_session.h"
#include "tunnelclient/client/visitor/visitor.h"

namespace tunnelclient::visitor {

// "open tunnel timeout": no stream within openTunnelLimit.
extern const core::Error ErrOpenTunnelTimeout;

// A token bucket: capacity tokens, initially full, one added every refill. Thread-safe.
class TokenBucket {
 public:
  TokenBucket(int capacity, core::Duration refill, std::function<core::TimePoint()> now = core::Clock::now);
  // Takes a token when one is there.
  bool tryTake();
  // Takes a token, waiting for one; false when ctx ended first.
  bool take(const core::Context& ctx);

 private:
  void refillLocked(core::TimePoint now);
  const int capacity_;
  const core::Duration refill_;
  const std::function<core::TimePoint()> now_;
  std::mutex mu_;
  double tokens_;            // guarded by mu_
  core::TimePoint last_;     // guarded by mu_
};

// What one successful hole-punching attempt hands over: a bound UDP descriptor (owned by
// the receiver) and the peer's "ip:port".
struct PunchedHole {
  int fd = -1;
  std::string peerAddr;
};

struct XTCPTimings {
  core::Duration attemptSpacing = std::chrono::seconds(10);
  core::Duration openTunnelTick = std::chrono::milliseconds(500);
  core::Duration openTunnelLimit = std::chrono::seconds(20);
  core::Duration checkPeriod = core::Duration::zero();   // zero: minRetryInterval seconds
  core::Duration tokenRefill = core::Duration::zero();   // zero: one hour / maxRetriesAnHour
  // The clock of the attempt spacing and of the retry allowance.
  std::function<core::TimePoint()> now = core::Clock::now;
};

class XTCPVisitor final : public BaseVisitor {
 public:
  // One hole-punching attempt: the pre-check, discovery, exchange and punching. Fails with
  // the text to log; on success the hole's descriptor belongs to the caller.
  using HolePuncher = std::function<core::Result<PunchedHole>(const core::Context& ctx)>;

  XTCPVisitor(const client::ClientCommonConfig& common, const VisitorConfig& cfg, Helper helper,
              HolePuncher punch, TunnelSessionPtr session = nullptr, XTCPTimings timings = {},
              core::Context parent = core::Context::background());
  ~XTCPVisitor() override;

  core::Status Run() override;
  void Close() override;

  // Exposed for the route's own checks and tests.
  core::Result<core::ConnPtr> getTunnelConn();
  core::Result<core::ConnPtr> openTunnel(const core::Context& ctx);
  // Offers a start signal without waiting; false when the start task was busy (dropped).
  bool offerStart();

 private:
  void handleConn(core::ConnPtr local);
  void processTunnelStartEvents();
  void keepTunnelOpenWorker();
  void makeNatHole();
  // Waits until attemptSpacing has passed since began; false when the visitor closed first.
  bool waitOutSpacing(core::TimePoint began);
  // The keep-open worker's first signal: waits until the start task takes it, unless an
  // offer already asked for the first attempt; false when ctx ended first.
  bool sendFirstStart(const core::Context& ctx);

  const VisitorConfig cfg_;
  const HolePuncher punch_;
  const TunnelSessionPtr session_;
  const XTCPTimings t_;
  const core::Context ctx_;

  std::mutex startMu_;
  std::condition_variable startCv_;
  bool startIdle_ = false;     // guarded by startMu_: the start task waits for a signal
  bool startPending_ = false;  // guarded by startMu_: a signal was handed over
  int startsTaken_ = 0;        // guarded by startMu_: signals the start task has taken

  std::unique_ptr<TokenBucket> retryLimiter_;
  std::jthread startTask_, keepOpenTask_;
};

// The attempt on the nathole operations (pre-check, discovery with the client-wide STUN
// server, exchange through the relay server, punching), logging each step.
XTCPVisitor::HolePuncher NatHolePuncher(const client::ClientCommonConfig& common, const VisitorConfig& cfg,
                                        std::shared_ptr<MessageTransporter> transporter);

}  // namespace tunnelclient::visitor

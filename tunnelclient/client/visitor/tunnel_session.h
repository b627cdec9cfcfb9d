// The direct visitor's tunnel session: the one QUIC connection over the punched UDP path
// that carries every local connection as a stream of its own. The visitor replaces it after
// each successful punching attempt and closes it when a check finds it broken.
//
// Threading: every member may be called from any thread. Init and Close replace the stored
// connection under the session's lock; OpenConn takes a reference to it under that lock and
// opens the stream outside it, so a slow open never holds up a replacement.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "tunnelclient/client/visitor/quic.h"

namespace tunnelclient::visitor {

// "no tunnel session": no QUIC connection is live.
extern const core::Error ErrNoTunnelSession;

class TunnelSession {
 public:
  virtual ~TunnelSession() = default;
  // Dials over the punched socket fd, giving up when ctx ends; on failure the caller still
  // owns fd.
  virtual core::Status Init(int fd, const std::string& peer, const core::Context& ctx) = 0;
  // A new stream, or ErrNoTunnelSession when no connection is live.
  virtual core::Result<core::ConnPtr> OpenConn(const core::Context& ctx) = 0;
  virtual void Close() = 0;
};
using TunnelSessionPtr = std::shared_ptr<TunnelSession>;

class QUICTunnelSession final : public TunnelSession {
 public:
  explicit QUICTunnelSession(QuicOptions opt = {}) : opt_(std::move(opt)) {}
  ~QUICTunnelSession() override { Close(); }
  core::Status Init(int fd, const std::string& peer, const core::Context& ctx) override;
  core::Result<core::ConnPtr> OpenConn(const core::Context& ctx) override;
  void Close() override;
  // Why the stored connection can carry no more streams: a connection that died by itself
  // stays stored until an OpenConn fails on it. None while it is usable, or when none is stored.
  std::optional<core::Error> Err();

 private:
  const QuicOptions opt_;
  std::shared_mutex mu_;
  QuicConnectionPtr session_;  // guarded by mu_; owns the punched socket
};

}  // namespace tunnelclient::visitor

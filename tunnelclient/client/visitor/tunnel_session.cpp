/*
 * Keeps at most one QUIC connection, shared by pointer: a stream being opened holds its own
 * reference while Init or Close swaps the stored one.
 */
#include "tunnelclient/client/visitor/tunnel_session.h"

#include <mutex>

namespace tunnelclient::visitor {

const core::Error ErrNoTunnelSession = core::Error::named("no tunnel session");

core::Status QUICTunnelSession::Init(int fd, const std::string& peer, const core::Context& ctx) {
  auto c = DialQuic(fd, peer, opt_, ctx);
  if (!c) return core::fail(c.error());
  std::unique_lock l(mu_);
  // Reached only after the new dial succeeded; a failed one leaves the old connection stored and
  // open.
  if (session_) session_->Close(0);
  session_ = *c;
  return core::ok();
}

core::Result<core::ConnPtr> QUICTunnelSession::OpenConn(const core::Context& ctx) {
  QuicConnectionPtr s;
  {
    std::shared_lock l(mu_);
    s = session_;
  }
  if (!s) return core::fail(ErrNoTunnelSession);
  return s->OpenStream(ctx);
}

std::optional<core::Error> QUICTunnelSession::Err() {
  std::shared_lock l(mu_);
  return session_ ? session_->Err() : std::nullopt;
}

void QUICTunnelSession::Close() {
  QuicConnectionPtr s;
  {
    std::unique_lock l(mu_);
    // Taken out under the lock, so a repeated Close finds null and does nothing.
    s = std::move(session_);
    session_.reset();
  }
  if (s) s->Close(0);
}

}  // namespace tunnelclient::visitor

/*
 * Turns one accepted QUIC connection into many TCP connections, with a task per stream that dials
 * and copies while the loop goes on accepting.
 */
#include "testbed/agent/direct.h"

#include <unistd.h>

#include "tunnelclient/client/visitor/visitor.h"

namespace testbed::agent {

namespace {
// Large copies keep the QUIC connection's lock and wake-ups few per mebibyte.
constexpr size_t kJoinBuffer = 256 * 1024;
}  // namespace

core::Status serveDirect(const core::Context& ctx, int fd, const std::string& smbAddr,
                         const tunnelclient::visitor::QuicOptions& opt, core::Duration acceptLimit) {
  // The limit covers the accept alone; streams and dials later run under ctx itself.
  auto qc = tunnelclient::visitor::AcceptQuic(acceptLimit > core::Duration::zero() ? ctx.withTimeout(acceptLimit) : ctx,
                                              fd, opt);
  if (!qc) {
    ::close(fd);
    return core::fail(qc.error());
  }
  auto conn = *qc;
  core::CancelHook hook(ctx, [conn] { conn->Close(0); });
  tunnelclient::visitor::TaskGroup streams;
  for (;;) {
    auto s = conn->AcceptStream(ctx);
    if (!s) break;
    streams.spawn([stream = *s, smbAddr, ctx] {
      auto smb = core::dialTCP(ctx, smbAddr);
      if (!smb) {
        stream->close();
        return;
      }
      core::join(stream, *smb, kJoinBuffer);
    });
  }
  // Closing comes before joinAll so that tasks still copying see their streams end instead of
  // waiting for the client.
  conn->Close(0);
  streams.joinAll();
  return core::ok();
}

}  // namespace testbed::agent

/*
 * Serves local connections by pairing each with a fresh connection to the relay server. Run hands
 * BaseVisitor a callback, and handleConn then does all the work for one connection: send the
 * request, wait a bounded time for the reply, add the configured layers, and join the two sides
 * until they end. A failure at any step closes whatever has been opened by then.
 */
#include "tunnelclient/client/visitor/stcp.h"

#include <spdlog/spdlog.h>

#include <ctime>

#include "tunnelclient/client/auth.h"
#include "tunnelclient/client/visitor/join.h"
#include "tunnelclient/transport/transport.h"

namespace tunnelclient::visitor {

STCPVisitor::STCPVisitor(const client::ClientCommonConfig& common, const VisitorConfig& cfg, Helper helper,
                         core::Duration replyLimit)
    : BaseVisitor(common, std::move(helper), cfg.name), cfg_(cfg), replyLimit_(replyLimit) {}

STCPVisitor::~STCPVisitor() { closeAndJoin(); }

core::Status STCPVisitor::Run() {
  return startServing(cfg_.bindAddr, cfg_.bindPort, "stcp",
                      [cfg = cfg_, helper = helper_, limit = replyLimit_](core::ConnPtr c) {
                        handleConn(cfg, helper, limit, std::move(c));
                      });
}

void STCPVisitor::handleConn(const VisitorConfig& cfg, const Helper& helper, core::Duration replyLimit,
                             core::ConnPtr local) {
  spdlog::debug("[{}] get a new stcp user connection", cfg.name);
  auto server = helper.ConnectServer();
  if (!server) {
    local->close();
    return;
  }
  core::ConnPtr remote = *server;

  int64_t now = static_cast<int64_t>(std::time(nullptr));
  msg::NewVisitorConn m;
  m.run_id = helper.RunID;
  m.proxy_name = cfg.serverName;
  // The key is derived from this same timestamp, which travels in the message so that the server
  // can compute the key again.
  m.sign_key = client::GetAuthKey(cfg.secretKey, now);
  m.timestamp = now;
  m.use_encryption = cfg.transport.useEncryption;
  m.use_compression = cfg.transport.useCompression;
  // Captures remote by reference, so after the wrapping below it closes the outermost layer rather
  // than the bare connection.
  auto closeBoth = [&] {
    local->close();
    remote->close();
  };
  if (auto st = msg::WriteMsg(*remote, m); !st) {
    spdlog::warn("[{}] send newVisitorConnMsg to server error: {}", cfg.name, st.error().text());
    closeBoth();
    return;
  }

  msg::NewVisitorConnResp resp;
  remote->setReadDeadline(core::Clock::now() + replyLimit);
  auto st = msg::ReadMsgInto(*remote, resp);
  // Lifts the limit again; left in place, it would cut off the joined traffic once replyLimit had
  // passed.
  remote->setReadDeadline(core::TimePoint{});
  if (!st) {
    spdlog::warn("[{}] get newVisitorConnRespMsg error: {}", cfg.name, st.error().text());
    closeBoth();
    return;
  }
  if (!resp.error.empty()) {
    spdlog::warn("[{}] start new visitor connection error: {}", cfg.name, resp.error);
    closeBoth();
    return;
  }

  std::function<void()> release;
  if (cfg.transport.useEncryption) {
    // Compression is wrapped around encryption, so outgoing bytes are compressed first and
    // encrypted second. The far end must stack its layers in the same order.
    remote = transport::WithEncryption(remote, cfg.secretKey);
  }
  if (cfg.transport.useCompression) {
    auto [c, rel] = WithCompressionFromPool(remote);
    remote = c;
    release = rel;
  }
  Join(local, remote);
  if (release) release();
  closeBoth();
}

VisitorMaker stcpMaker() {
  return [](const client::ClientCommonConfig& common, const VisitorConfig& cfg,
            Helper helper) -> core::Result<VisitorPtr> {
    // Copied out first, because helper is moved from in the next statement.
    core::Duration limit = helper.VisitorConnReplyLimit;
    return std::make_shared<STCPVisitor>(common, cfg, std::move(helper), limit);
  };
}

}  // namespace tunnelclient::visitor

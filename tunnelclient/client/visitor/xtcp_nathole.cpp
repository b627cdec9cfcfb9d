// The direct visitor's hole-punching attempt on the nathole operations, and the "xtcp"
// visitor kind that uses it. Built when the nathole module is part of the build.
#include <spdlog/spdlog.h>

#include <ctime>

#include "tunnelclient/client/auth.h"
#include "tunnelclient/client/visitor/xtcp.h"
#include "tunnelclient/nathole/nathole.h"

namespace tunnelclient::visitor {
namespace {

// Gives "[a b]" for two entries and "[]" for none.
std::string joinList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

// Applies to the pre-check and to the exchange separately, so the two together may wait up to
// twice this.
constexpr core::Duration kNatHoleReplyLimit = std::chrono::seconds(5);

}  // namespace

XTCPVisitor::HolePuncher NatHolePuncher(const client::ClientCommonConfig& common, const VisitorConfig& cfg,
                                        std::shared_ptr<MessageTransporter> transporter) {
  // Captures copies and a shared pointer, so the puncher can be called again and again after the
  // arguments are gone. Once Prepare has succeeded, each failing step has to close ListenConn
  // before it returns.
  return [common, cfg, transporter](const core::Context& ctx) -> core::Result<PunchedHole> {
    const std::string& name = cfg.name;
    spdlog::trace("[{}] makeNatHole start", name);
    if (!transporter) return core::fail("nathole precheck error: no control connection");
    // Comes before Prepare, so a refusal returns with no socket to release.
    if (auto st = nathole::PreCheck(ctx, *transporter, cfg.serverName, kNatHoleReplyLimit); !st)
      return core::fail("nathole precheck error: " + st.error().text());

    auto prep = nathole::Prepare({common.natHoleStunServer}, {}, ctx);
    if (!prep) return core::fail("nathole prepare error: " + prep.error().text());
    spdlog::info("[{}] nathole prepare success, nat type: {}, behavior: {}, addresses: {}, assistedAddresses: {}",
                 name, prep->NatType, prep->Behavior, joinList(prep->Addrs), joinList(prep->AssistedAddrs));

    msg::NatHoleVisitor m;
    m.transaction_id = nathole::NewTransactionID();
    m.timestamp = static_cast<int64_t>(std::time(nullptr));
    m.proxy_name = cfg.serverName;
    m.protocol = cfg.protocol;
    // Derived from the timestamp sent in the same message; a second clock reading here could give
    // a key that does not match it.
    m.sign_key = client::GetAuthKey(cfg.secretKey, m.timestamp);
    m.mapped_addrs = prep->Addrs;
    m.assisted_addrs = prep->AssistedAddrs;

    spdlog::trace("[{}] nathole exchange info start", name);
    auto resp = nathole::ExchangeInfo(ctx, *transporter, m.transaction_id, m, kNatHoleReplyLimit);
    if (!resp) {
      prep->ListenConn->close();
      return core::fail("nathole exchange info error: " + resp.error().text());
    }
    const auto& b = resp->detect_behavior;
    spdlog::info(
        "[{}] get natHoleRespMsg, sid [{}], protocol [{}], candidate address {}, assisted address {}, "
        "detectBehavior: {{Role:{} Mode:{} TTL:{} SendDelayMs:{} ReadTimeout:{} SendRandomPorts:{} "
        "ListenRandomPorts:{}}}",
        name, resp->sid, resp->protocol, joinList(resp->candidate_addrs), joinList(resp->assisted_addrs), b.role,
        b.mode, b.ttl, b.send_delay_ms, b.read_timeout, b.send_random_ports, b.listen_random_ports);

    auto hole = nathole::MakeHole(ctx, prep->ListenConn, *resp, cfg.secretKey);
    if (!hole) {
      prep->ListenConn->close();
      return core::fail("make hole error: " + hole.error().text());
    }
    spdlog::info("[{}] establishing nat hole connection successful, sid [{}], remoteAddr [{}]", name, resp->sid,
                 hole->peerAddr);
    // The QUIC connection takes the socket over (detach, not close: a shutdown would end it
    // for the new descriptor too); the other punching sockets are released.
    auto fd = hole->conn->detach();
    // The hole may be on ListenConn itself, which has then just been detached and is left alone.
    // If another socket won, ListenConn is no longer needed. This precedes the check of fd, so a
    // failed detach does not skip it.
    if (hole->conn != prep->ListenConn) prep->ListenConn->close();
    if (!fd) return core::fail("init tunnel session error: " + fd.error().text());
    // Ownership of the descriptor passes to the caller: makeNatHole closes it if the visitor has
    // ended or Init fails.
    return PunchedHole{*fd, hole->peerAddr};
  };
}

VisitorMaker xtcpMaker() {
  return [](const client::ClientCommonConfig& common, const VisitorConfig& cfg,
            Helper helper) -> core::Result<VisitorPtr> {
    // Built in a statement of its own because it reads helper.MsgTransporter, which has to happen
    // before helper is moved from; as arguments of one call, the two would have no fixed order.
    auto punch = NatHolePuncher(common, cfg, helper.MsgTransporter);
    // No session is passed, so the constructor makes a QUICTunnelSession, and the default timings
    // apply.
    return std::make_shared<XTCPVisitor>(common, cfg, std::move(helper), std::move(punch));
  };
}

}  // namespace tunnelclient::visitor

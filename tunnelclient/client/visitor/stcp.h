// The relay visitor ("stcp"): a local TCP port whose every connection becomes one work
// stream to the relay server, introduced by a NewVisitorConn that proves the shared secret,
// then joined byte for byte with the NAS's published relay service.
#pragma once

#include "tunnelclient/client/visitor/visitor.h"

namespace tunnelclient::visitor {

class STCPVisitor final : public BaseVisitor {
 public:
  STCPVisitor(const client::ClientCommonConfig& common, const VisitorConfig& cfg, Helper helper,
              core::Duration replyLimit = kVisitorConnReplyLimit);
  ~STCPVisitor() override;

  core::Status Run() override;

 private:
  static void handleConn(const VisitorConfig& cfg, const Helper& helper, core::Duration replyLimit,
                         core::ConnPtr local);

  const VisitorConfig cfg_;
  const core::Duration replyLimit_;
};

}  // namespace tunnelclient::visitor

// The message transporter of one control connection: visitors send requests through it
// and wait for replies by (reply kind, lane key). Thread-safe; the registry is guarded by
// its own lock.
#pragma once

#include <map>
#include <shared_mutex>

#include "tunnelclient/client/visitor/visitor.h"

namespace tunnelclient::client {

class Transporter final : public visitor::MessageTransporter {
 public:
  // send queues one message on the control connection (the Dispatcher's Send).
  explicit Transporter(std::function<core::Status(msg::Message)> send) : send_(std::move(send)) {}

  core::Status Send(msg::Message m) override { return send_(std::move(m)); }
  core::Result<msg::Message> Do(const core::Context& ctx, msg::Message req, const std::string& laneKey,
                                const std::string& recvMsgType) override;
  bool Dispatch(msg::Message m, const std::string& laneKey) override;
  bool DispatchWithType(msg::Message m, const std::string& msgType, const std::string& laneKey) override;

 private:
  using Key = std::pair<std::string, std::string>;  // (kind name, lane key)
  std::function<core::Status(msg::Message)> send_;
  std::shared_mutex mu_;
  std::map<Key, std::shared_ptr<core::Chan<msg::Message>>> registry_;  // guarded by mu_
};

}  // namespace tunnelclient::client

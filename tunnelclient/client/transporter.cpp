/*
 * Pairs requests with replies on one control connection. Do files a one-slot channel under the
 * reply kind and lane key, sends the request and waits; the dispatch methods look up that channel
 * for an incoming message and put the message in.
 */
#include "tunnelclient/client/transporter.h"

namespace tunnelclient::client {

core::Result<msg::Message> Transporter::Do(const core::Context& ctx, msg::Message req, const std::string& laneKey,
                                           const std::string& recvMsgType) {
  Key key{recvMsgType, laneKey};
  auto ch = std::make_shared<core::Chan<msg::Message>>(1);
  {
    std::unique_lock lk(mu_);
    // Registered before sending, so a quick reply finds its channel and the slot holds it until
    // recv. An existing entry under the same key is replaced.
    registry_[key] = ch;
  }
  struct Unregister {
    Transporter* t;
    Key key;
    std::shared_ptr<core::Chan<msg::Message>> ch;
    ~Unregister() {
      std::unique_lock lk(t->mu_);
      auto it = t->registry_.find(key);
      // The comparison spares an entry that a later Do has put under the same key.
      if (it != t->registry_.end() && it->second == ch) t->registry_.erase(it);
    }
  } unregister{this, key, ch};

  if (auto st = send_(std::move(req)); !st) return core::fail(st.error());
  auto r = ch->recv(ctx);
  if (!r) return core::fail(r.error());
  return std::move(*r);
}

bool Transporter::Dispatch(msg::Message m, const std::string& laneKey) {
  std::string type = msg::kindName(msg::kindOf(m));
  return DispatchWithType(std::move(m), type, laneKey);
}

bool Transporter::DispatchWithType(msg::Message m, const std::string& msgType, const std::string& laneKey) {
  std::shared_ptr<core::Chan<msg::Message>> ch;
  {
    std::shared_lock lk(mu_);
    auto it = registry_.find(Key{msgType, laneKey});
    if (it == registry_.end()) return false;
    ch = it->second;
  }
  return ch->trySend(std::move(m));
}

}  // namespace tunnelclient::client

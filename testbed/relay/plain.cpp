#include "testbed/relay/plain.h"

#include <mutex>

#include "tunnelclient/transport/mux/mux.h"

namespace testbed::relay {

namespace {

namespace mux = tunnelclient::transport::mux;

class PlainConnector final : public tunnelclient::client::Connector {
 public:
  explicit PlainConnector(std::string addr) : addr_(std::move(addr)) {}
  core::Status Open() override {
    auto c = core::dialTCP(core::Context::background(), addr_);
    if (!c) return core::fail(c.error());
    std::lock_guard lk(mu_);
    if (closed_) {
      (*c)->close();
      return core::fail(core::ErrClosed);
    }
    session_ = std::make_shared<mux::Session>(*c);
    return core::ok();
  }
  core::Result<core::ConnPtr> Connect() override {
    std::shared_ptr<mux::Session> s;
    {
      std::lock_guard lk(mu_);
      s = session_;
    }
    if (!s) return core::fail(core::ErrClosed);
    auto st = s->Open();
    if (!st) return core::fail(st.error());
    return core::ConnPtr(*st);
  }
  void Close() override {
    std::shared_ptr<mux::Session> s;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      s = session_;
    }
    if (s) s->Close();
  }

 private:
  const std::string addr_;
  std::mutex mu_;
  bool closed_ = false;                    // guarded by mu_
  std::shared_ptr<mux::Session> session_;  // guarded by mu_
};

}  // namespace

tunnelclient::client::ConnectorPtr plainConnector(const std::string& addr) {
  return std::make_shared<PlainConnector>(addr);
}

}  // namespace testbed::relay

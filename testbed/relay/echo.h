// A TCP echo server on 127.0.0.1 (port chosen by the OS), standing in for a NAS service in
// tests of the tunnel. Destruction closes the listener and every connection.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "internal/core/conn.h"
#include "tunnelclient/client/visitor/visitor.h"

namespace testbed::relay {

class EchoServer {
 public:
  EchoServer() {
    l_ = core::listenTCP("127.0.0.1:0").value();
    tasks_.spawn([this] {
      for (;;) {
        auto c = l_->accept();
        if (!c) return;
        {
          std::lock_guard lk(mu_);
          conns_.push_back(*c);
        }
        tasks_.spawn([c = *c] {
          uint8_t buf[16384];
          for (;;) {
            auto n = c->read(buf);
            if (!n || !c->write(core::ByteSpan(buf, *n))) break;
          }
          c->close();
        });
      }
    });
  }
  ~EchoServer() {
    l_->close();
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c->close();
    }
    tasks_.joinAll();
  }
  std::string addr() const { return l_->addr(); }

 private:
  core::ListenerPtr l_;
  std::mutex mu_;
  std::vector<core::ConnPtr> conns_;  // guarded by mu_
  tunnelclient::visitor::TaskGroup tasks_;
};

}  // namespace testbed::relay

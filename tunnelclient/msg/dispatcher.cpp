/*
 * Carries messages both ways over one connection: Send queues what the send task writes, and the
 * read task hands what arrives to the handler of its kind, or else to the default one. done_ ties
 * the two together: when reading fails it is cancelled, which frees waiting senders and ends the
 * send task.
 */
#include "tunnelclient/msg/msg.h"

namespace tunnelclient::msg {

Dispatcher::Dispatcher(core::ConnPtr rw, size_t sendQueueSize, const MsgCtl& ctl)
    : rw_(std::move(rw)),
      ctl_(ctl),
      sendCh_(std::make_shared<core::Chan<Message>>(sendQueueSize)),
      done_(core::Context::background().child()) {}

Dispatcher::~Dispatcher() {
  // The jthread members join after this body, so both tasks must be told to end here.
  rw_->close();
  done_.cancel(core::ErrEOF);
}

void Dispatcher::Run() {
  sendTask_ = std::jthread([this] { sendLoop(); });
  readTask_ = std::jthread([this] { readLoop(); });
}

core::Status Dispatcher::Send(Message m) {
  if (done_.done()) return core::fail(core::ErrEOF);
  if (auto st = sendCh_->send(std::move(m), done_); !st) return core::fail(core::ErrEOF);
  return core::ok();
}

// Takes no lock, so handlers must be set before Run starts the task that reads them.
void Dispatcher::RegisterHandler(Kind k, Handler h) { handlers_[static_cast<size_t>(k)] = std::move(h); }

void Dispatcher::RegisterDefaultHandler(Handler h) { defaultHandler_ = std::move(h); }

void Dispatcher::sendLoop() {
  for (;;) {
    auto m = sendCh_->recv(done_);
    if (!m) return;
    // A write failure breaks the stream, which ends the read task and so everything.
    (void)ctl_.WriteMsg(*rw_, *m);
  }
}

void Dispatcher::readLoop() {
  for (;;) {
    auto m = ctl_.ReadMsg(*rw_);
    if (!m) break;
    auto& h = handlers_[m->index()];
    if (h) {
      h(*m);
    } else if (defaultHandler_) {
      defaultHandler_(*m);
    }
  }
  done_.cancel(core::ErrEOF);
}

}  // namespace tunnelclient::msg

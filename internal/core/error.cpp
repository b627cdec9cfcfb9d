/*
 * Builds errors as shared immutable nodes, each linking to the cause it wraps, and walks that
 * chain to tell whether a failure is of a given kind.
 */
#include "internal/core/error.h"

namespace core {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, false})) {}

Error Error::named(std::string text) {
  return Error(std::make_shared<Node>(Node{std::move(text), nullptr, true}));
}

Error Error::wrap(std::string_view context, const Error& cause) {
  std::string t;
  // The 2 is for the ": " separator.
  t.reserve(context.size() + 2 + cause.text().size());
  t.append(context).append(": ").append(cause.text());
  return withCause(std::move(t), cause);
}

Error Error::withCause(std::string text, const Error& cause) {
  return Error(std::make_shared<Node>(Node{std::move(text), std::make_shared<Error>(cause), false}));
}

bool Error::is(const Error& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Named kinds match only by node, which copies share; a plain kind matches by text but skips
    // named nodes, so Error("i/o timeout") and ErrTimeout never match each other.
    if (kind.node_->named) {
      if (e->node_ == kind.node_) return true;
    } else if (!e->node_->named && e->node_->text == kind.node_->text) {
      return true;
    }
  }
  return false;
}

const Error ErrCanceled = Error::named("context canceled");
const Error ErrDeadlineExceeded = Error::named("context deadline exceeded");
const Error ErrTimeout = Error::named("i/o timeout");
const Error ErrEOF = Error::named("EOF");
const Error ErrClosed = Error::named("use of closed network connection");
const Error ErrClosedChan = Error::named("channel closed");

}  // namespace core

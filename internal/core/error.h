// Errors are values: an Error carries the user-facing text and, when it wraps another
// failure, that cause. Named failures that callers compare by identity are constants
// made with Error::named; is(e, kind) looks through every level of wrapping.
// Error is an immutable, cheaply copyable handle and safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace core {

class Error {
 public:
  // A plain failure with the given text.
  explicit Error(std::string text);

  // A named failure: copies of it keep its identity, so is(e, kind) finds it.
  static Error named(std::string text);

  // "<context>: <cause text>", keeping cause for is().
  static Error wrap(std::string_view context, const Error& cause);
  // A failure with a text of the caller's own making that still counts as cause for is().
  static Error withCause(std::string text, const Error& cause);

  const std::string& text() const { return node_->text; }
  const char* c_str() const { return node_->text.c_str(); }
  // The wrapped failure one level down, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // True when this failure, or any failure it wraps, is `kind` (identity for named
  // failures, equal text for plain ones).
  bool is(const Error& kind) const;

  friend bool operator==(const Error& a, const Error& b) { return a.text() == b.text(); }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    bool named = false;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline Error wrap(std::string_view context, const Error& cause) {
  return Error::wrap(context, cause);
}
inline bool is(const Error& e, const Error& kind) { return e.is(kind); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected<Error>(e); }
inline Status ok() { return {}; }

// Failures shared by every module. The texts are the ones users and logs see.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrTimeout;           // "i/o timeout": a read or write deadline passed
extern const Error ErrEOF;               // "EOF": the peer ended the stream
extern const Error ErrClosed;            // "use of closed network connection"
extern const Error ErrClosedChan;        // "channel closed"

}  // namespace core

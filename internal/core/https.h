// HTTPS requests over libcurl. Every request uses a fresh easy handle (never shared), an
// overall time limit, no proxy (the environment's proxy variables are ignored), and is
// cancelled when its Context is. Safe to call from any number of threads at once.
//
// BRACKENLOW_CONNECT_TO ("host:port:addr:port[,...]", like curl's --connect-to) redirects
// connections for the demo and tests; TLS still checks the certificate against the
// original host name.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/conn.h"

namespace core::https {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                          // sent when not empty or method is POST
  bool basicAuth = false;
  std::string user, password;
  Duration timeout = seconds(30);  // overall limit: connect, send and the whole reply
  // PEM text of the certificate authorities to trust (only these). Empty: the system
  // store. Each distinct text is parsed once and kept for the process (a few are expected).
  std::string caPem;
  // When set, the reply body is handed over piece by piece instead of kept in
  // Response::body; a failure returned from it ends the request with that failure.
  std::function<Status(ByteSpan)> onBody;
  // The request ends once the final reply's status and headers are in: its body is
  // neither read nor kept (redirects are still followed).
  bool skipBody = false;
};

struct Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string header(std::string_view name) const;           // case-insensitive, "" when absent
};

// Performs the request. Redirects are followed to https addresses only; one to any other
// scheme (plain http included) fails the request. Fails on anything that prevents a complete HTTP reply (name lookup,
// connect, TLS, time limit, cancellation); any HTTP status is a success at this level.
// Failure texts carry the method and address first:
//   `Get "https://x/y": <reason>`, with reasons holding the words callers classify
//   ("timeout", "refused", "certificate", "no such host", "context canceled").
// A time-limit failure is ErrTimeout underneath; a cancellation the context's error.
Result<Response> send(const Context& ctx, const Request& req);

// Checks that url is an absolute http or https address that send() accepts, the way a
// request is formed before it is sent. Fails with `parse "<url>": <reason>`.
Status parseURL(const std::string& url);

// Parses BRACKENLOW_CONNECT_TO into curl's "host:port:addr:port" entries.
std::vector<std::string> connectToEntries();

}  // namespace core::https

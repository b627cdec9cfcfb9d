// A minimal HTTP/1.1 reply reader for hand-shakes on a raw stream (proxy CONNECT, WebSocket
// upgrade). It reads the head byte by byte so that nothing after it is taken from the stream.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/core/conn.h"

namespace tunnelclient::transport::http1 {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  // The first value of the header (case-insensitive name); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

inline constexpr size_t kMaxHead = 64 * 1024;
inline constexpr size_t kMaxBody = 1024 * 1024;

// Reads a status line and headers up to the empty line. Fails on a malformed head, on a head
// longer than kMaxHead, or with the stream's error.
core::Result<Response> readResponseHead(core::Conn& c);
// Reads and drops the reply's body as its headers describe it (Content-Length or chunked;
// nothing otherwise), at most kMaxBody bytes.
core::Status discardBody(core::Conn& c, const Response& r);

bool equalFold(std::string_view a, std::string_view b);
std::string base64(core::ByteSpan b);
core::Result<core::Bytes> unbase64(std::string_view s);

}  // namespace tunnelclient::transport::http1

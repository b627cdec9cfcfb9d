/*
 * Reads the reply to an HTTP/1 hand-shake from a raw connection, and converts base64 through
 * OpenSSL. Call readResponseHead first, then discardBody on the same connection with the Response
 * it gave; the next byte read is then the first one after the reply. Lines go through readLine,
 * which charges each byte to a budget the caller owns, so a peer cannot send lines without end. A
 * number is accepted only when from_chars has used up its whole field.
 */
#include "tunnelclient/transport/http1.h"

#include <openssl/evp.h>

#include <charconv>

namespace tunnelclient::transport::http1 {

namespace {

// The result is a view into the argument, so the string behind it must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads up to '\n' and drops one '\r' before it, so bare LF works too. The budget is by reference
// because several lines share it; line ends count as well.
core::Result<std::string> readLine(core::Conn& c, size_t& budget) {
  std::string line;
  for (;;) {
    uint8_t b;
    if (budget == 0) return core::fail("http: response header too large");
    budget--;
    if (auto st = core::readFull(c, std::span<uint8_t>(&b, 1)); !st) {
      // An end between lines stays ErrEOF, while one inside a line becomes ErrUnexpectedEOF: "A:
      // b" and then the end is a cut line.
      if (st.error().is(core::ErrEOF) && !line.empty()) return core::fail(core::ErrUnexpectedEOF);
      return core::fail(st.error());
    }
    if (b == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.push_back(static_cast<char>(b));
  }
}

core::Status skip(core::Conn& c, uint64_t n) {
  uint8_t buf[4096];
  while (n > 0) {
    // Compared in 64 bits before the cast, so nothing is lost where size_t is narrower. For n =
    // 5000 the reads are 4096 and 904.
    size_t want = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
    if (auto st = core::readFull(c, std::span<uint8_t>(buf, want)); !st) return st;
    n -= want;
  }
  return core::ok();
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // std::tolower is undefined for negative values, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

core::Result<Response> readResponseHead(core::Conn& c) {
  size_t budget = kMaxHead;
  auto first = readLine(c, budget);
  if (!first) return core::fail(first.error());
  // "HTTP/1.x NNN reason"
  std::string_view l = *first;
  Response r;
  auto sp = l.find(' ');
  // In "HTTP/1.1 200" the space is at 8 and the size is 12, the least that holds three digits
  // after it.
  if (!l.starts_with("HTTP/") || sp == std::string_view::npos || l.size() < sp + 4)
    return core::fail("malformed HTTP response \"" + *first + "\"");
  auto code = l.substr(sp + 1, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + 3, r.status);
  // "2x0" stops after one digit and "099" is below 100. The reason may be missing, but a fourth
  // character must be a space, so "2000" fails.
  if (ec != std::errc() || p != code.data() + 3 || r.status < 100 ||
      (l.size() > sp + 4 && l[sp + 4] != ' '))
    return core::fail("malformed HTTP status code \"" + std::string(code) + "\"");
  for (;;) {
    auto line = readLine(c, budget);
    if (!line) return core::fail(line.error());
    if (line->empty()) break;
    auto colon = line->find(':');
    // A line without a colon gets an empty name and fails below, so colon + 1 is only used with a
    // real position.
    std::string_view name = colon == std::string::npos ? std::string_view() : trim(std::string_view(*line).substr(0, colon));
    if (name.empty()) return core::fail("malformed MIME header line: " + *line);
    r.headers.emplace_back(std::string(name), std::string(trim(std::string_view(*line).substr(colon + 1))));
  }
  return r;
}

core::Status discardBody(core::Conn& c, const Response& r) {
  // Checked before Content-Length, so chunked wins when a reply has both.
  if (auto te = r.header("Transfer-Encoding"); te && equalFold(trim(*te), "chunked")) {
    size_t total = 0;
    size_t budget = kMaxHead;  // shared by every size and trailer line
    for (;;) {
      auto line = readLine(c, budget);
      if (!line) return core::fail(line.error());
      // Cuts off a chunk extension: "3;x=y" gives "3". Without a ';' the whole line is kept.
      std::string_view sz = trim(std::string_view(*line).substr(0, line->find(';')));
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), n, 16);
      if (ec != std::errc() || p != sz.data() + sz.size() || sz.empty()) return core::fail("http: bad chunk size");
      // Compared before adding: a chunk size near 2^64 must not wrap the total.
      if (n > kMaxBody - total) return core::fail("http: response body too large");
      // The check above keeps total at or below kMaxBody, so the next subtraction cannot wrap.
      total += n;
      if (n == 0) {
        // Trailer lines up to the empty one.
        for (;;) {
          auto t = readLine(c, budget);
          if (!t) return core::fail(t.error());
          if (t->empty()) return core::ok();
        }
      }
      // The 2 is for the line end after the data: "abc" takes 5 bytes. Those two bytes are not
      // checked.
      if (auto st = skip(c, n + 2); !st) return st;
    }
  }
  if (auto cl = r.header("Content-Length")) {
    std::string_view v = trim(*cl);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The target is unsigned, so from_chars refuses a minus sign and "-1" fails here.
    if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return core::fail("http: bad Content-Length");
    if (n > kMaxBody) return core::fail("http: response body too large");
    return skip(c, n);
  }
  return core::ok();
}

std::string base64(core::ByteSpan b) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes but does not count: 9 bytes need 13
  // and leave 12 characters.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

core::Result<core::Bytes> unbase64(std::string_view s) {
  if (s.size() % 4 != 0) return core::fail("illegal base64 data");
  core::Bytes out(s.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return core::fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as zero bytes. "YQ==" gives 3, and two '=' bring that down to
  // the one real byte.
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad++;
  if (s.size() > 1 && s[s.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace tunnelclient::transport::http1

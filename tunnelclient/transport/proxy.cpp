/*
 * Splits a proxy URL into its parts and runs the client side of three proxy hand-shakes on a
 * connection the caller has already opened. Each hand-shake writes a request, waits for the reply
 * and goes on only if it fits, returning an error at the first step that fails. None of them
 * closes the connection, and a failure can leave it in the middle of an exchange, so the caller
 * has to drop it.
 */
#include "tunnelclient/transport/proxy.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <cstring>

#include "tunnelclient/transport/http1.h"
#include "tunnelclient/transport/ntlm.h"

namespace tunnelclient::transport {

namespace {

// Decodes %XX and leaves the rest alone, '+' included: "bl%75ser" gives "bluser". Both digits are
// checked before std::stoi sees them, so it cannot throw; "%4" and "%zz" are errors.
core::Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return core::fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::string connectRequest(const std::string& target, const std::string& auth) {
  std::string r = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: Mozilla/5.0\r\n";
  if (!auth.empty()) r += "Proxy-Authorization: " + auth + "\r\n";
  return r + "\r\n";
}

// Reads the response head only. A body must be discarded before another request is sent on the
// connection.
core::Result<http1::Response> roundTrip(core::Conn& c, const std::string& req) {
  if (auto st = c.write(core::asBytes(req)); !st) return core::fail(st.error());
  return http1::readResponseHead(c);
}

}  // namespace

core::Result<ProxyURL> parseProxyURL(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos || p == 0) return core::fail("parse \"" + url + "\": missing protocol scheme");
  ProxyURL u;
  for (char ch : url.substr(0, p)) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.')
      return core::fail("parse \"" + url + "\": invalid scheme");
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  std::string rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto at = rest.rfind('@');
  if (at != std::string::npos) {
    std::string info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = info.find(':');
    auto user = unescape(info.substr(0, colon));
    if (!user) return core::fail("parse \"" + url + "\": " + user.error().text());
    u.user = *user;
    u.hasUser = true;
    if (colon != std::string::npos) {
      auto pw = unescape(info.substr(colon + 1));
      if (!pw) return core::fail("parse \"" + url + "\": " + pw.error().text());
      u.password = *pw;
    }
  }
  u.host = rest;
  return u;
}

// Sends the credentials with the first request instead of waiting for a 407. A status other than
// 200 fails, even another 2xx.
core::Status httpProxyConnect(core::Conn& c, const std::string& target, const ProxyURL& proxy) {
  std::string auth;
  if (proxy.hasUser) auth = "Basic " + http1::base64(core::asBytes(proxy.user + ":" + proxy.password));
  auto r = roundTrip(c, connectRequest(target, auth));
  if (!r) return core::fail(r.error());
  if (r->status != 200) return core::fail("DialTcpByHttpProxy error, StatusCode [" + std::to_string(r->status) + "]");
  return core::ok();
}

// Sends up to two requests on the same connection: the negotiate message, then the answer to the
// challenge in the 407. A proxy that answers 200 at once is accepted as it is. A 407 without a
// Negotiate header, or a second 407, ends at the status check, so there is no retry loop.
core::Status ntlmProxyConnect(core::Conn& c, const std::string& target, const ProxyURL& proxy) {
  auto [domain, user] = ntlm::splitDomain(proxy.user);
  auto neg = ntlm::negotiateMessage(domain, "");
  auto r = roundTrip(c, connectRequest(target, "Negotiate " + http1::base64(neg)));
  if (!r) return core::fail(r.error());
  if (r->status == 407) {
    auto hdr = r->header("Proxy-Authenticate");
    if (hdr && hdr->starts_with("Negotiate ")) {
      auto challengeBytes = http1::unbase64(std::string_view(*hdr).substr(10));
      if (!challengeBytes) return core::fail(challengeBytes.error());
      auto ch = ntlm::parseChallenge(*challengeBytes);
      if (!ch) return core::fail(ch.error());
      // Left unread, the 407's body would be taken for the start of the next response.
      if (auto st = http1::discardBody(c, *r); !st) return st;
      std::array<uint8_t, 8> cc;
      if (RAND_bytes(cc.data(), 8) != 1) return core::fail("ntlm: random source failed");
      auto auth = ntlm::authenticateMessage(*ch, user, proxy.password, domain, cc, ntlm::fileTimeNow());
      r = roundTrip(c, connectRequest(target, "Negotiate " + http1::base64(auth)));
      if (!r) return core::fail(r.error());
    }
  }
  if (r->status != 200)
    return core::fail("DialTcpByNTLMHttpProxy error, StatusCode [" + std::to_string(r->status) + "]");
  return core::ok();
}

// Runs the method choice, the login if the proxy asks for it, and the connect request in turn. The
// target is split before anything is written, so a malformed one leaves the connection untouched.
core::Status socks5Connect(core::Conn& c, const std::string& target, const ProxyURL& proxy) {
  auto hp = core::splitHostPort(target);
  if (!hp) return core::fail(hp.error());
  auto failed = [&](std::string why) {
    return core::fail("socks connect tcp " + proxy.host + "->" + target + ": " + why);
  };
  bool auth = proxy.hasUser;
  // Without credentials this sends 5 1 0, offering no authentication; with them 5 2 0 2, offering
  // user/password as well.
  core::Bytes hello = {5, static_cast<uint8_t>(auth ? 2 : 1), 0};
  if (auth) hello.push_back(2);
  if (auto st = c.write(hello); !st) return st;
  uint8_t rep[2];
  if (auto st = core::readFull(c, rep); !st) return st;
  if (rep[0] != 5) return failed("unexpected protocol version " + std::to_string(rep[0]));
  if (rep[1] == 0xFF) return failed("no acceptable authentication methods");
  if (rep[1] == 2 && auth) {
    // Each length travels in one byte. The check waits until here because a proxy that picks
    // method 0 never gets the credentials.
    if (proxy.user.empty() || proxy.user.size() > 255 || proxy.password.size() > 255)
      return failed("invalid username/password");
    core::Bytes up = {1, static_cast<uint8_t>(proxy.user.size())};
    up.insert(up.end(), proxy.user.begin(), proxy.user.end());
    up.push_back(static_cast<uint8_t>(proxy.password.size()));
    up.insert(up.end(), proxy.password.begin(), proxy.password.end());
    if (auto st = c.write(up); !st) return st;
    uint8_t ar[2];
    if (auto st = core::readFull(c, ar); !st) return st;
    if (ar[0] != 1 || ar[1] != 0) return failed("username/password authentication failed");
  } else if (rep[1] != 0) {
    return failed("unsupported authentication method " + std::to_string(rep[1]));
  }

  const auto& [host, port] = *hp;
  core::Bytes req = {5, 1, 0};
  in_addr a4;
  in6_addr a6;
  // Literal addresses go out in binary, already in network order; anything else goes as a name,
  // with no lookup on this side.
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req.push_back(1);
    auto* p = reinterpret_cast<uint8_t*>(&a4);
    req.insert(req.end(), p, p + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    req.push_back(4);
    auto* p = reinterpret_cast<uint8_t*>(&a6);
    req.insert(req.end(), p, p + 16);
  } else {
    if (host.size() > 255) return failed("FQDN too long");
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // High byte first: 443 goes out as 1, 187.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port));
  if (auto st = c.write(req); !st) return st;

  uint8_t head[4];
  if (auto st = core::readFull(c, head); !st) return st;
  if (head[0] != 5) return failed("unexpected protocol version " + std::to_string(head[0]));
  if (head[1] != 0) {
    static const char* const kReplies[] = {"succeeded",
                                           "general SOCKS server failure",
                                           "connection not allowed by ruleset",
                                           "network unreachable",
                                           "host unreachable",
                                           "connection refused",
                                           "TTL expired",
                                           "command not supported",
                                           "address type not supported"};
    // The table covers codes 0 to 8: 5 gives "connection refused", 9 gives "unknown code 9".
    std::string why = head[1] < 9 ? kReplies[head[1]] : "unknown code " + std::to_string(head[1]);
    return failed("unknown error " + why);
  }
  // The bound address is not used but must be read to its end, or its bytes would show up as the
  // first tunnel data. A nine-character name takes 9 + 2 bytes, port included.
  size_t addrLen;
  switch (head[3]) {
    case 1: addrLen = 4; break;
    case 4: addrLen = 16; break;
    case 3: {
      uint8_t l;
      if (auto st = core::readFull(c, std::span<uint8_t>(&l, 1)); !st) return st;
      addrLen = l;
      break;
    }
    default: return failed("unknown address type " + std::to_string(head[3]));
  }
  core::Bytes rest(addrLen + 2);
  return core::readFull(c, rest);
}

}  // namespace tunnelclient::transport

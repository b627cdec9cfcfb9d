/*
 * Turns a typed NAS ID into an HTTPS request and the reply into either a record or a message for
 * the user. Probe and Fetch share the same path: clean the ID, build the endpoint, check the URL,
 * send, then map the status; Fetch goes on to decode the body. Service does the same from a base
 * address in place of an ID. Their requests take their roots from one trust pool, which is built
 * on first use and shared by all threads.
 */
#include "internal/config/config.h"


#include <climits>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/core/codec.h"
#include "internal/core/https.h"
#include "internal/core/json.h"

namespace config {

extern const std::string_view kBuiltinRootsPem;  // roots.cpp

namespace {

// --- replies ---

core::Error statusError(const char* format, long status) {
  char buf[160];
  // The formats use %d, so the long status has to be narrowed to int to match. Text beyond 159
  // characters would be cut.
  std::snprintf(buf, sizeof buf, format, static_cast<int>(status));
  return core::Error(buf);
}

core::https::Request newRequest(const std::string& url, core::Duration timeout) {
  core::https::Request req;
  req.url = url;
  req.timeout = timeout;
  // The first request of the process builds the pool here; later ones reuse it.
  req.caPem = trustPool();
  return req;
}

// A missing file and an empty one both give "", which systemStore takes as "try the next one".
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The operating system's store as one PEM bundle; "" when none can be read.
std::string systemStore() {
  // A variable naming an unreadable or empty file does not end the search; the usual locations are
  // tried next.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != 0) {
    if (std::string pem = readFile(f); !pem.empty()) return pem;
  }
  // The first file with content wins; the bundles are not merged.
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                           "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem"}) {
    if (std::string pem = readFile(path); !pem.empty()) return pem;
  }
  return "";
}

}  // namespace

const std::string& trustPool() {
  static std::once_flag once;
  static std::string pool;
  // Concurrent first callers wait here until one of them has finished the pool, so nobody sees it
  // half built. Later changes to the environment have no effect.
  std::call_once(once, [] {
    pool = systemStore();
    // A PEM header must start its own line. Without the newline, the last END line of one bundle
    // would run into the first BEGIN line of the next.
    if (!pool.empty() && pool.back() != '\n') pool += '\n';
    pool += kBuiltinRootsPem;
    if (std::string extra = caFile(); !extra.empty()) {
      if (!pool.empty() && pool.back() != '\n') pool += '\n';
      pool += readFile(extra);
    }
  });
  return pool;
}

core::Status Probe(const core::Context& ctx, std::string_view rawID, std::string_view domain,
                   core::Duration timeout) {
  auto id = checkID(rawID);
  if (!id) return core::fail(id.error());
  std::string url = endpoint(*id, domain);
  // Checked before sending so that a malformed domain is reported as such and not as "no NAS found
  // at this address".
  if (auto st = core::https::parseURL(url); !st) return st;
  auto req = newRequest(url, timeout);
  // The status alone decides the result, so the body is not needed.
  req.skipBody = true;
  auto resp = core::https::send(ctx, req);
  // The transport error is dropped on purpose of the result: a timeout, a cancel, a refused
  // connection and an unknown certificate all read the same.
  if (!resp) return core::fail("no NAS found at this address");
  switch (resp->status) {
    // No credentials are sent, so a demand for them (401) or a refusal (403) still shows that the
    // endpoint answers.
    case 200: case 401: case 403:
      return core::ok();
    case 404:
      return core::fail("this NAS has no Brackenlow installed, or the address is wrong");
    case 502: case 503: case 504:
      return core::fail("the NAS is offline");
    default:
      return core::fail(statusError("the NAS returned error %d", resp->status));
  }
}

core::Result<Connection> decodeConnection(std::string_view body) {
  auto j = core::parseFirst(body);
  if (!j) return core::fail(j.error());
  Connection c;
  // A body of "null" is a valid, empty record here; Fetch then rejects it for its missing fields.
  if (j->is_null()) return c;
  if (auto st = core::requireObject(*j, "Connection"); !st) return core::fail(st.error());
  int64_t port = 0;
  // The list is evaluated in full, left to right, before the loop starts. With several bad fields,
  // the first in this order is the one reported.
  for (auto st : {core::readString(*j, "Connection", "id", c.ID),
                  core::readString(*j, "Connection", "serverAddr", c.ServerAddr),
                  core::readInt(*j, "Connection", "serverPort", port),
                  core::readString(*j, "Connection", "protocol", c.Protocol),
                  core::readString(*j, "Connection", "kvzToken", c.KvzToken),
                  core::readString(*j, "Connection", "clientToken", c.ClientToken),
                  core::readString(*j, "Connection", "secretKey", c.SecretKey),
                  core::readString(*j, "Connection", "manager", c.Manager)}) {
    if (!st) return core::fail(st.error());
  }
  // The port is read as 64 bits and checked before the cast: 99999999999 is above INT_MAX and
  // fails with its own text instead of wrapping.
  if (port < INT_MIN || port > INT_MAX) {
    return core::fail("json: cannot unmarshal number " + std::to_string(port) +
                      " into field Connection.serverPort of type int");
  }
  c.ServerPort = static_cast<int>(port);
  return c;
}

core::Result<ServiceConfig> decodeServiceConfig(std::string_view body) {
  auto j = core::parseFirst(body);
  if (!j) return core::fail(j.error());
  ServiceConfig s;
  if (j->is_null()) return s;
  if (auto st = core::requireObject(*j, "ServiceConfig"); !st) return core::fail(st.error());
  for (auto st : {core::readString(*j, "ServiceConfig", "domain", s.Domain),
                  core::readString(*j, "ServiceConfig", "support", s.Support),
                  core::readString(*j, "ServiceConfig", "minVersion", s.MinVersion),
                  core::readString(*j, "ServiceConfig", "notice", s.Notice),
                  core::readString(*j, "ServiceConfig", "noticeLevel", s.NoticeLevel)}) {
    if (!st) return core::fail(st.error());
  }
  return s;
}

core::Result<Connection> Fetch(const core::Context& ctx, std::string_view rawID, std::string_view domain,
                               const std::string& user, const std::string& password, core::Duration timeout) {
  auto id = checkID(rawID);
  if (!id) return core::fail(id.error());
  std::string url = endpoint(*id, domain);
  if (auto st = core::https::parseURL(url); !st) return core::fail(st.error());
  auto req = newRequest(url, timeout);
  req.basicAuth = true;
  req.user = user;
  req.password = password;
  auto resp = core::https::send(ctx, req);
  if (!resp) return core::fail(core::wrap("cannot reach the NAS", resp.error()));
  switch (resp->status) {
    case 200:
      break;
    case 401: case 403:
      return core::fail("wrong NAS username or password");
    // 503 differs from Probe, which calls it offline; here it gets the same advice as a missing
    // package.
    case 404: case 503:
      return core::fail(
          "the Brackenlow package on this NAS is missing or too old \u2014 update it in Package Center on the NAS");
    default:
      return core::fail(statusError("the NAS returned error %d", resp->status));
  }
  auto c = decodeConnection(resp->body);
  if (!c) return core::fail(core::wrap("the NAS returned invalid data", c.error()));
  // The decoder accepts missing and null keys as empty, so the required fields are enforced here.
  if (c->SecretKey.empty() || c->ServerAddr.empty()) {
    return core::fail("the NAS returned incomplete connection details");
  }
  // An ID sent by the NAS takes precedence; the cleaned input is just the fallback.
  if (c->ID.empty()) c->ID = *id;
  return c;
}

core::Result<ServiceConfig> Service(const core::Context& ctx, std::string_view baseURL, std::string_view version,
                                    std::string_view os, std::string_view installID, core::Duration timeout) {
  std::string base(baseURL);
  if (base.ends_with('/')) base.pop_back();
  // Escaping keeps a value inside its parameter: "1.3 beta&x" is sent as "1.3+beta%26x".
  std::string url = base + "/api/v1/app/config?ver=" + core::queryEscape(version) + "&os=" + core::queryEscape(os) +
                    "&iid=" + core::queryEscape(installID);
  if (auto st = core::https::parseURL(url); !st) return core::fail(st.error());
  auto resp = core::https::send(ctx, newRequest(url, timeout));
  if (!resp) return core::fail(core::wrap("cannot reach the Brackenlow service", resp.error()));
  if (resp->status != 200) return core::fail(statusError("the Brackenlow service returned error %d", resp->status));
  auto s = decodeServiceConfig(resp->body);
  // Decoder errors pass through without a prefix, unlike in Fetch.
  if (!s) return core::fail(s.error());
  if (s->Domain.empty()) return core::fail("the service did not return a domain");
  return s;
}

}  // namespace config

// The HTTPS half of the outside world, for tests and the demo: one TLS server on
// 127.0.0.1 (random port) that plays the maker's package service, the management service
// and the NAS web endpoint, each path answering what the test sets and recording what it
// received.
//
// Typical use:
//   auto svc = testbed::HttpsServices::start({.names = {"*.test.localhost"}}).value();
//   setenv("BRACKENLOW_CA_FILE", svc->caFile().c_str(), 1);            // trust its CA
//   setenv("BRACKENLOW_CONNECT_TO", svc->connectTo("nas1.test.localhost").c_str(), 1);
//   setenv("BRACKENLOW_SERVICE_URL", svc->url().c_str(), 1);
//   svc->set(testbed::kConfigPath, {.status = 200, .body = R"({"domain":"test.localhost"})"});
//   svc->nas("admin", "pw", {.body = R"({"serverAddr":"relay","secretKey":"s"})"});
//   ... run the code under test ...
//   auto got = svc->received(testbed::kConfigPath);  // method, host, path, query, headers, body
//
// The program's trust pool reads BRACKENLOW_CA_FILE once per process: a test binary that
// starts several servers should make one CertAuthority, set BRACKENLOW_CA_FILE to its
// file() before the first request, and pass it to every server (HttpsOptions::ca).
//
// Every host name reaches the same server, so paths must differ between the parties; the
// recorded Host header tells which host name a request used. All methods are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "testbed/ca.h"

namespace testbed {

// The installer download can be any path: set("/download/setup.bin", {.body = bytes,
// .contentType = "application/octet-stream"}).
inline constexpr const char* kConfigPath = "/api/v1/app/config";  // service configuration
inline constexpr const char* kLatestPath = "/api/v1/app/latest";  // newest release
inline constexpr const char* kStatPath = "/api/v1/stat/connection";  // connection reports
inline constexpr const char* kNasPath = "/webman/3rdparty/brackenlow/connect.cgi";  // NAS endpoint

// One request as the server received it.
struct Received {
  std::string method;  // "GET", "POST", ...
  std::string host;    // the Host header ("nas1.test.localhost", "localhost:40123", ...)
  std::string path;    // decoded path, without the query
  std::string query;   // the raw query exactly as sent (still percent-encoded), without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Case-insensitive; "" when absent.
  std::string header(std::string_view name) const;
  // The decoded value of the first query parameter called name ("+" read as a space);
  // "" when absent.
  std::string param(std::string_view name) const;
};

// What a path answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // waits this long before answering; stop() ends the wait
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Reply(const Received&)>;

struct HttpsOptions {
  // Certificate names in addition to "localhost", "*.demo.localhost", "127.0.0.1" and "::1"
  // (for example "*.test.localhost" to cover every NAS ID under that domain).
  std::vector<std::string> names;
  // The CA to issue the server certificate from; null: a new one.
  std::shared_ptr<CertAuthority> ca;
};

class HttpsServices {
 public:
  static core::Result<std::unique_ptr<HttpsServices>> start(HttpsOptions opt = {});
  ~HttpsServices();  // stop()
  // Stops the server; waits for requests in progress (delays end at once).
  void stop();

  uint16_t port() const;
  // "https://localhost:<port>": a base address for BRACKENLOW_SERVICE_URL or a manager.
  std::string url() const;
  const std::string& caFile() const;  // PEM file of the CA (for BRACKENLOW_CA_FILE)
  const std::string& caPem() const;
  const std::shared_ptr<CertAuthority>& ca() const;
  // "host:443:127.0.0.1:<port>", an entry for BRACKENLOW_CONNECT_TO (join several with ",").
  std::string connectTo(std::string_view host, uint16_t fromPort = 443) const;

  // What `path` answers to any method from now on (replaces earlier settings for it).
  // Paths never set answer 404 with an empty body.
  void set(const std::string& path, Reply reply);
  void set(const std::string& path, Handler handler);
  // The NAS endpoint: a request without an Authorization header gets `probe`; one with
  // Basic credentials equal to user and password gets `details`; any other gets 401.
  void nas(std::string user, std::string password, Reply details, Reply probe = {.status = 401});

  // Requests received so far in arrival order; only those for `path` when it is not empty.
  std::vector<Received> received(std::string_view path = {}) const;
  void clearReceived();

  struct Impl;

 private:
  explicit HttpsServices(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testbed

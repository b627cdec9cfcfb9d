/*
 * Runs one TLS server on a background thread and answers each request from a table of handlers
 * keyed by path. start() obtains a certificate, registers a single catch-all for the methods it
 * supports, binds a port and launches the loop. Each request then passes through Impl::serve,
 * which records it, looks up its handler and sends the reply after any delay. The table, the log
 * and the stop flag share one mutex, since tests change and read them while requests are running.
 */
#include "testbed/https_services.h"

#include <httplib.h>
#include <openssl/pem.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "internal/core/codec.h"

namespace testbed {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  // tolower is undefined for negative values other than EOF, hence the casts from char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Decodes one query component: "a%2Bb+c" becomes "a+b c". A percent sign without two hex digits
// after it is kept as it stands, so "100%" stays "100%" and stoi is never given text it would
// throw on.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string Received::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

// Splits on "&" and "=" before decoding, so encoded separators stay inside the value: for
// "a=1&b=x%26y", b gives "x&y". A name without "=" gives "", the same as a missing one.
std::string Received::param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    if (unescapeQuery(part.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? "" : unescapeQuery(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

// Lives on the heap at a fixed address: the server's callbacks and the loop thread keep a raw
// pointer to it, which stays valid when the unique_ptr moves into HttpsServices.
struct HttpsServices::Impl {
  std::shared_ptr<CertAuthority> ca;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread loop;
  uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;                     // guarded by mu
  std::map<std::string, Handler> handlers;   // guarded by mu
  std::vector<Received> log;                 // guarded by mu

  void serve(const httplib::Request& req, httplib::Response& res) {
    Received r;
    r.method = req.method;
    r.path = req.path;
    size_t q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib adds these itself; they were not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    // header() searches r.headers, so this has to follow the loop that fills them.
    r.host = r.header("Host");
    r.body = req.body;

    Handler h;
    {
      // The request is logged before it is answered, so a client that has its response can already
      // find it in received(). The handler is copied and then called without the lock; it may
      // therefore call set() or received() itself, and a slow one does not hold up other requests.
      std::lock_guard lk(mu);
      log.push_back(r);
      auto it = handlers.find(r.path);
      if (it != handlers.end()) h = it->second;
    }
    Reply reply = h ? h(r) : Reply{.status = 404, .contentType = "text/plain"};
    if (reply.delay.count() > 0) {
      std::unique_lock lk(mu);
      // Returns early once stopping is set, or at once if it already is; the reply is sent in
      // either case.
      stopCv.wait_for(lk, reply.delay, [&] { return stopping; });
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.contentType);
  }
};

HttpsServices::HttpsServices(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::unique_ptr<HttpsServices>> HttpsServices::start(HttpsOptions opt) {
  auto im = std::make_unique<Impl>();
  im->ca = opt.ca;
  if (!im->ca) {
    auto ca = CertAuthority::create();
    if (!ca) return core::fail(ca.error());
    im->ca = *ca;
  }
  std::vector<std::string> names = {"localhost", "*.demo.localhost", "127.0.0.1", "::1"};
  names.insert(names.end(), opt.names.begin(), opt.names.end());
  auto kp = im->ca->issue(names);
  if (!kp) return core::fail(kp.error());

  BIO* cb = BIO_new_mem_buf(kp->certPem.data(), static_cast<int>(kp->certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(kp->keyPem.data(), static_cast<int>(kp->keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (cert == nullptr || key == nullptr) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return core::fail("testbed: reading the server certificate failed");
  }
  // The server's TLS context takes its own references to the certificate and key, so ours are
  // released right after.
  im->server = std::make_unique<httplib::SSLServer>(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!im->server->is_valid()) return core::fail("testbed: TLS server set-up failed");

  Impl* p = im.get();
  auto handler = [p](const httplib::Request& req, httplib::Response& res) { p->serve(req, res); };
  im->server->Get(".*", handler);
  im->server->Post(".*", handler);
  im->server->Put(".*", handler);
  im->server->Delete(".*", handler);
  im->server->Patch(".*", handler);
  im->server->Options(".*", handler);
  // An idle kept-alive connection is dropped after one second, which bounds how long it can hold
  // up stop().
  im->server->set_keep_alive_timeout(1);

  int port = im->server->bind_to_any_port("127.0.0.1");
  if (port <= 0) return core::fail("testbed: cannot listen on 127.0.0.1");
  im->port = static_cast<uint16_t>(port);
  // The socket already listens; connections wait in its backlog until the loop runs.
  im->loop = std::thread([p] { p->server->listen_after_bind(); });
  // stop() only works once the loop runs, so start() returns when it does.
  for (int i = 0; i < 5000 && !im->server->is_running(); i++) {
    // At most 5000 sleeps of 1 ms, so a loop that does not come up delays the return by some five
    // seconds rather than forever.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<HttpsServices>(new HttpsServices(std::move(im)));
}

HttpsServices::~HttpsServices() { stop(); }

void HttpsServices::stop() {
  {
    // Setting the flag under the mutex prevents a lost wake-up: a delayed request cannot test it
    // and fall asleep between the change and the notify.
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  // After the first stop the thread is no longer joinable, so the destructor's call does nothing
  // more.
  if (impl_->loop.joinable()) {
    impl_->server->stop();
    impl_->loop.join();
  }
}

uint16_t HttpsServices::port() const { return impl_->port; }

std::string HttpsServices::url() const { return "https://localhost:" + std::to_string(impl_->port); }

const std::string& HttpsServices::caFile() const { return impl_->ca->file(); }
const std::string& HttpsServices::caPem() const { return impl_->ca->pem(); }
const std::shared_ptr<CertAuthority>& HttpsServices::ca() const { return impl_->ca; }

std::string HttpsServices::connectTo(std::string_view host, uint16_t fromPort) const {
  return std::string(host) + ":" + std::to_string(fromPort) + ":127.0.0.1:" + std::to_string(impl_->port);
}

void HttpsServices::set(const std::string& path, Reply reply) {
  set(path, Handler([reply](const Received&) { return reply; }));
}

void HttpsServices::set(const std::string& path, Handler handler) {
  // Takes effect for the next lookup; a request that has already copied the old handler finishes
  // with it.
  std::lock_guard lk(impl_->mu);
  impl_->handlers[path] = std::move(handler);
}

void HttpsServices::nas(std::string user, std::string password, Reply details, Reply probe) {
  // For user "a" and password "b" this is "Basic YTpi". The header is compared as a whole, so a
  // different spelling of the scheme, such as "basic", gets the 401.
  std::string want = "Basic " + core::base64Encode(user + ":" + password);
  set(kNasPath, Handler([want, details, probe](const Received& r) {
        std::string auth = r.header("Authorization");
        // header() returns "" for a missing header, so one sent empty also counts as a probe.
        if (auth.empty()) return probe;
        if (auth == want) return details;
        return Reply{.status = 401, .body = "unauthorized", .contentType = "text/plain"};
      }));
}

// Returns copies made under the lock, so the result stays valid while new requests arrive or the
// log is cleared.
std::vector<Received> HttpsServices::received(std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<Received> out;
  for (const auto& r : impl_->log) {
    if (path.empty() || r.path == path) out.push_back(r);
  }
  return out;
}

void HttpsServices::clearReceived() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

}  // namespace testbed

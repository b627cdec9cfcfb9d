/*
 * Performs HTTP requests over libcurl and turns curl's outcomes into Result values with readable
 * failure texts. send() sets up an easy handle, runs it in a multi handle of its own and loops
 * until the transfer finishes, fails or its context is cancelled. Meanwhile onHeader and onWrite
 * collect the reply in a Transfer on send()'s stack, and reason() words a failure while the handle
 * still exists. Concurrent calls share the one-time curl set-up and a mutex-guarded cache of
 * parsed certificate stores.
 */
#include "internal/core/https.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <openssl/err.h>
#include <mutex>
#include <optional>

namespace core::https {

namespace {

std::once_flag gCurlInit;

// Sizes are compared first because std::equal reads as many characters of b as a has. The casts
// keep bytes above 127 from reaching std::tolower as negative values, which is undefined.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Parsed certificate stores, one per distinct CA text, kept for the life of the process:
// parsing a system bundle costs far more than a request on loopback, and callers reuse
// the same few texts (the trust pool above all).
class StoreCache {
 public:
  // A new reference to the store for pem (the caller frees it), or nullptr.
  X509_STORE* get(const std::string& pem) {
    // Held through parsing too, so threads asking for the same new text at once parse it only
    // once.
    std::lock_guard lk(mu_);
    for (auto& [text, store] : entries_) {
      if (text == pem) {
        // Taken under the lock: otherwise another thread could evict the entry and free the store
        // before the caller has its reference.
        X509_STORE_up_ref(store);
        return store;
      }
    }
    X509_STORE* store = parse(pem);
    if (store == nullptr) return nullptr;
    // The oldest entry goes first, whether or not it was used lately: with 8 texts held, a ninth
    // drops the first one added. Only the cache's reference is given up, so a transfer still using
    // that store keeps it alive.
    if (entries_.size() >= kMax) {
      X509_STORE_free(entries_.front().second);
      entries_.erase(entries_.begin());
    }
    entries_.emplace_back(pem, store);
    // parse() made one reference, which the entry keeps; this second one goes to the caller.
    X509_STORE_up_ref(store);
    return store;
  }

 private:
  static constexpr size_t kMax = 8;
  static X509_STORE* parse(const std::string& pem) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos != nullptr) {
      for (int i = 0; i < sk_X509_INFO_num(infos); i++) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
      }
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    // Errors left in this thread's OpenSSL queue could be taken for a failure of a later TLS call.
    ERR_clear_error();
    return store;
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, X509_STORE*>> entries_;  // guarded by mu_
};

StoreCache gStores;

// Curl calls this with the TLS context it has just made, before the handshake. set1 adds a
// reference, so the context and the caller's StoreRef each release their own.
CURLcode useStore(CURL*, void* sslctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

struct StoreRef {
  X509_STORE* p = nullptr;
  ~StoreRef() { X509_STORE_free(p); }
};

// Curl keeps only the list pointer given to it, so an SList must outlive the transfer.
struct SList {
  curl_slist* p = nullptr;
  ~SList() { curl_slist_free_all(p); }
  void add(const std::string& s) { p = curl_slist_append(p, s.c_str()); }
};

struct Transfer {
  const Request* req = nullptr;
  Response resp;
  bool skipped = false;  // the body was refused on purpose (Request::skipBody)
  std::optional<Error> bodyErr;
};

// Returning fewer bytes than were offered makes curl stop with CURLE_WRITE_ERROR; skipped and
// bodyErr tell send() why. skipBody is tested first, so onBody gets nothing when both are set.
size_t onWrite(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->req->skipBody) {
    t->skipped = true;
    return 0;
  }
  if (t->req->onBody) {
    auto st = t->req->onBody(ByteSpan(reinterpret_cast<const uint8_t*>(data), len));
    if (!st) {
      t->bodyErr = st.error();
      return 0;  // anything but len ends the transfer
    }
    return len;
  }
  t->resp.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (after a redirect or an interim 1xx): keep only the last one's.
    t->resp.headers.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

// "GET" -> "Get", as failure texts write the method.
std::string methodWord(const std::string& m) {
  std::string out = m.empty() ? "Get" : m;
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(out[i]))
                                      : std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

std::string lowerErrno(int e) {
  std::string s = std::strerror(e);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The host (or port, with its scheme's default) of an address; "" when unreadable.
std::string urlPart(const std::string& url, CURLUPart part) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, part, &h, CURLU_DEFAULT_PORT) == CURLUE_OK) out = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  return out;
}

std::string urlHost(const std::string& url) { return urlPart(url, CURLUPART_HOST); }

// Names the address curl tried, or the host and port from the URL when it reports none. An IPv6
// address gets brackets: ::1 with port 443 becomes [::1]:443. The handle must still be alive, as
// ip points into it.
std::string dialAddr(CURL* e, const std::string& url) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
  std::string host = ip != nullptr && *ip != 0 ? ip : urlHost(url);
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  return host + ":" + (port != 0 ? std::to_string(port) : urlPart(url, CURLUPART_PORT));
}

// The reason part of a failure: the words callers look for come from here.
Error reason(CURL* e, CURLcode rc, const char* errbuf, const Request& req) {
  std::string detail = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  long osErr = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);
  switch (rc) {
    // The ErrTimeout cause lets is() recognise it through the prefix send() adds.
    case CURLE_OPERATION_TIMEDOUT:
      return Error::withCause("timeout: no complete reply within the time limit (" + detail + ")", ErrTimeout);
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error("dial tcp: lookup " + urlHost(req.url) + ": no such host");
    case CURLE_COULDNT_CONNECT:
      return Error("dial tcp " + dialAddr(e, req.url) + ": connect: " +
                   (osErr != 0 ? lowerErrno(static_cast<int>(osErr)) : detail));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return Error("tls: failed to verify certificate: " + detail);
    case CURLE_SSL_CONNECT_ERROR:
      return Error("tls: handshake failure: " + detail);
    case CURLE_GOT_NOTHING:
      return Error::withCause("EOF (the server closed the connection without a reply)", ErrEOF);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErr != 0) return Error(std::string(rc == CURLE_RECV_ERROR ? "read: " : "write: ") +
                                   lowerErrno(static_cast<int>(osErr)));
      return Error(detail);
    default:
      return Error(detail);
  }
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

Status parseURL(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* sc = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &sc, 0) == CURLUE_OK) scheme = sc;
    curl_free(sc);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    std::string why = curl_url_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return fail("parse \"" + url + "\": " + why);
  }
  if (scheme != "http" && scheme != "https") return fail("parse \"" + url + "\": unsupported protocol scheme");
  return ok();
}

std::vector<std::string> connectToEntries() {
  std::vector<std::string> out;
  const char* v = std::getenv("BRACKENLOW_CONNECT_TO");
  if (v == nullptr) return out;
  std::string_view s(v);
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = trim(s.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    // npos + 1 wraps to 0, so without this break nothing would be removed after the last item and
    // the loop would not end.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

Result<Response> send(const Context& ctx, const Request& req) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string prefix = methodWord(req.method) + " \"" + req.url + "\"";
  if (auto err = ctx.err()) return fail(Error::wrap(prefix, *err));

  CURL* e = curl_easy_init();
  CURLM* m = curl_multi_init();
  if (e == nullptr || m == nullptr) {
    if (e != nullptr) curl_easy_cleanup(e);
    if (m != nullptr) curl_multi_cleanup(m);
    return fail(prefix + ": cannot set up the HTTP client");
  }

  Transfer t;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList headers, connectTo;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is followed only to another https address: never to plain http, where the
  // request's headers (a bearer token) would travel in clear.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // No proxy, whatever the environment says.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count());
  // Curl takes 0 as no limit at all, so a timeout below 1 ms, such as 500 us, is raised to 1.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(ms, 1L));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

  // Declared outside the if so that this reference lasts past the handle's cleanup, even if the
  // cache evicts the store meanwhile.
  StoreRef store;
  if (!req.caPem.empty()) {
    // Only the given authorities: no built-in file or folder; the parsed store replaces
    // the TLS context's own.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    store.p = gStores.get(req.caPem);
    if (store.p != nullptr) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, useStore);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, store.p);
    } else {
      curl_blob blob{const_cast<char*>(req.caPem.data()), req.caPem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
  }

  // A POST counts as having a body even when it is empty, and so goes out with Content-Length: 0.
  const bool hasBody = !req.body.empty() || req.method == "POST";
  if (hasBody) {
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes; otherwise curl
    // would stop at the first zero byte.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!req.method.empty() && req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    headers.add(k + ": " + v);
    if (equalFold(k, "Content-Type")) hasContentType = true;
  }
  if (hasBody) {
    // curl would add a form content type and "Expect: 100-continue" of its own.
    if (!hasContentType) headers.add("Content-Type:");
    headers.add("Expect:");
  }
  if (headers.p != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.p);

  if (req.basicAuth) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, req.user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, req.password.c_str());
  }

  for (const auto& entry : connectToEntries()) connectTo.add(entry);
  if (connectTo.p != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.p);

  curl_multi_add_handle(m, e);
  std::optional<Error> cancelled;
  CURLcode rc = CURLE_OK;
  bool finished = false;
  {
    // Wakes the poll below as soon as the context is cancelled.
    CancelHook hook(ctx, [m] { curl_multi_wakeup(m); });
    // The hook lives only as long as this block, so it is gone before curl_multi_cleanup: its
    // removal waits for a running callback, and none can touch a freed m.
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          rc = msg->data.result;
          finished = true;
        }
      }
      // Looked at before the context, so a transfer that has completed is returned even if it was
      // cancelled in the same moment.
      if (finished) break;
      if (auto err = ctx.err()) {
        cancelled = *err;
        break;
      }
      // A wake-up sent before this call is not lost: the poll then returns at once. Otherwise it
      // waits for socket activity, for at most 1000 ms.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }

  Result<Response> out = fail("");
  // Order matters: a failure from onBody also shows up as CURLE_WRITE_ERROR, so it is taken before
  // rc is judged, and returned without the prefix. The same code with skipped set is the wanted
  // early stop and counts as success. reason() still needs the handle, so the cleanup comes last.
  if (cancelled) {
    out = fail(Error::wrap(prefix, *cancelled));
  } else if (t.bodyErr) {
    out = fail(*t.bodyErr);
  } else if (!finished || (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.skipped))) {
    out = fail(Error::wrap(prefix, reason(e, rc, errbuf, req)));
  } else {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.resp.status);
    out = std::move(t.resp);
  }
  curl_multi_remove_handle(m, e);
  curl_easy_cleanup(e);
  curl_multi_cleanup(m);
  return out;
}

}  // namespace core::https

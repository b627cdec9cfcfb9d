/*
 * Runs the server side of TLS between a core::Conn and its caller, with OpenSSL working on two
 * memory BIOs instead of a socket. Network bytes enter through fill() into rbio_, and records
 * OpenSSL leaves in wbio_ go out through flushLocked(), so handshake() and read() alternate
 * between an SSL call and moving bytes. A context from newServerContext() comes first; tlsAccept()
 * then completes the handshake before it hands the stream out.
 */
#include "testbed/relay/tls_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <mutex>

namespace testbed::relay {

namespace {

// Takes the oldest entry of this thread's OpenSSL error queue, then empties the queue so that a
// later failure cannot report a stale cause.
std::string sslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (e ? std::string(": ") + buf : "");
}

class TlsServerConn final : public core::Conn {
 public:
  TlsServerConn(core::ConnPtr raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty rbio_ must mean "retry later": with -1 OpenSSL reports SSL_ERROR_WANT_READ, which
    // the loops answer with fill(), instead of end of stream.
    BIO_set_mem_eof_return(rbio_, -1);
    // Hands both BIOs over to ssl_, so SSL_free in the destructor releases them too.
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
  }
  ~TlsServerConn() override {
    raw_->close();
    SSL_free(ssl_);
  }

  core::Status handshake(core::Duration limit) {
    raw_->setDeadline(core::Clock::now() + limit);
    for (;;) {
      int r, err;
      {
        std::scoped_lock lk(sendMu_, sslMu_);
        r = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, r);
        // Flushed before the result is looked at, so an alert produced by a failed handshake still
        // goes out.
        if (auto st = flushLocked(); !st) return st;
      }
      if (r == 1) break;
      if (err != SSL_ERROR_WANT_READ) return core::fail(sslError("tls handshake"));
      if (auto st = fill(); !st) return st;
    }
    raw_->setDeadline(core::TimePoint{});
    return core::ok();
  }

  core::Result<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      int r, err;
      {
        std::scoped_lock lk(sendMu_, sslMu_);
        r = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
        err = SSL_get_error(ssl_, r);
        // Reading can also produce records, such as the answer to a TLS 1.3 key update, so this
        // side flushes as well.
        if (auto st = flushLocked(); !st) return core::fail(st.error());
      }
      if (r > 0) return static_cast<size_t>(r);
      if (err == SSL_ERROR_ZERO_RETURN) return core::fail(core::ErrEOF);
      if (err != SSL_ERROR_WANT_READ) return core::fail(sslError("tls read"));
      if (auto st = fill(); !st) return core::fail(st.error());
    }
  }

  core::Status write(core::ByteSpan data) override {
    std::scoped_lock lk(sendMu_, sslMu_);
    while (!data.empty()) {
      // A 3 MiB write goes out as three 1 MiB pieces, each flushed before the next, which bounds
      // what wbio_ holds.
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (n <= 0) return core::fail(sslError("tls write"));
      data = data.subspan(static_cast<size_t>(n));
      if (auto st = flushLocked(); !st) return st;
    }
    return core::ok();
  }

  void close() override { raw_->close(); }
  void setReadDeadline(core::TimePoint t) override { raw_->setReadDeadline(t); }
  void setWriteDeadline(core::TimePoint t) override { raw_->setWriteDeadline(t); }
  std::string localAddr() const override { return raw_->localAddr(); }
  std::string remoteAddr() const override { return raw_->remoteAddr(); }

 private:
  // Sends what OpenSSL produced; both locks held, so records leave in order.
  core::Status flushLocked() {
    char* p = nullptr;
    long n = BIO_get_mem_data(wbio_, &p);
    if (n <= 0) return core::ok();
    // p points into wbio_'s own memory, so the write has to finish before the reset.
    auto st = raw_->write(core::ByteSpan(reinterpret_cast<uint8_t*>(p), static_cast<size_t>(n)));
    (void)BIO_reset(wbio_);
    return st;
  }
  // Reads from the network into OpenSSL (the only reader; no lock while waiting).
  core::Status fill() {
    // May bring just part of a record; the SSL call then wants more and the caller's loop returns
    // here.
    auto n = raw_->read(inbuf_);
    if (!n) return core::fail(n.error());
    std::lock_guard lk(sslMu_);
    BIO_write(rbio_, inbuf_, static_cast<int>(*n));
    return core::ok();
  }

  core::ConnPtr raw_;
  SSL* ssl_;
  BIO* rbio_;
  BIO* wbio_;
  std::mutex sendMu_;  // taken before sslMu_: orders the records on raw_
  std::mutex sslMu_;   // guards ssl_ and both BIOs
  uint8_t inbuf_[16384];
};

}  // namespace

core::Result<std::shared_ptr<SSL_CTX>> newServerContext(const std::string& certPem, const std::string& keyPem) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return core::fail(sslError("tls context"));
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  bool ok = cert && SSL_CTX_use_certificate(ctx.get(), cert) == 1;
  // Any further certificates in the PEM text form the chain.
  while (ok) {
    X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    if (!extra) break;
    // The context takes ownership of extra, unlike cert above, which it reference-counts and which
    // is therefore freed here.
    SSL_CTX_add_extra_chain_cert(ctx.get(), extra);
  }
  // The loop ends on a failed PEM read, whose queued error would otherwise show up in a later
  // message.
  ERR_clear_error();
  if (cert) X509_free(cert);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  ok = ok && key && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
  if (key) EVP_PKEY_free(key);
  BIO_free(kb);
  if (!ok) return core::fail(sslError("tls certificate"));
  return ctx;
}

core::Result<core::ConnPtr> tlsAccept(core::ConnPtr c, const std::shared_ptr<SSL_CTX>& ctx, core::Duration limit) {
  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) return core::fail(sslError("tls session"));
  auto conn = std::make_shared<TlsServerConn>(std::move(c), ssl);
  // On failure conn is the last owner, and its destructor closes the raw connection.
  if (auto st = conn->handshake(limit); !st) return core::fail(st.error());
  return core::ConnPtr(conn);
}

}  // namespace testbed::relay

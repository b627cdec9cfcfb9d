/*
 * Runs TLS over a core::Conn by giving OpenSSL two memory buffers and moving the bytes between
 * them and the stream below. The context builders load certificates and roots into an SSL_CTX;
 * tlsClient and tlsServer wrap a stream with that context and finish the hand-shake before handing
 * the connection out. In TlsConn, outgoing records pass from drainLocked into pending_ and leave
 * through writePendingLocked, while incoming ones enter through fill. mu_ covers the OpenSSL state
 * and is released before I/O; wmu_ covers the writes below, and where both are held wmu_ is taken
 * first.
 */
#include "tunnelclient/transport/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <fstream>
#include <mutex>

namespace tunnelclient::transport {

namespace {

// Takes the newest queued error, then empties the queue so that old entries cannot colour a later
// report. A code without a known text is shown as its number.
std::string opensslReason() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "error " + std::to_string(e);
}

// Lower-cases the first letter to fit after a prefix: "No such file or directory" becomes "no such
// file or directory".
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Only opens the file, to report the path with the system's reason; the contents are judged by the
// OpenSSL load that follows.
core::Status readable(const std::string& path) {
  std::ifstream f(path);
  if (!f) return core::fail("open " + path + ": " + errnoText(errno));
  return core::ok();
}

bool isIP(const std::string& s) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

class TlsConn final : public core::Conn {
 public:
  TlsConn(core::ConnPtr rw, SSLCtxPtr ctx, bool server = false) : rw_(std::move(rw)), ctx_(std::move(ctx)) {
    ssl_ = SSL_new(ctx_.get());
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty read buffer must mean "retry", not end of file: OpenSSL then reports
    // SSL_ERROR_WANT_READ, on which handshake and read call fill.
    BIO_set_mem_eof_return(rbio_, -1);
    // ssl_ now owns both BIOs, so SSL_free releases them and rbio_ and wbio_ must not be freed
    // separately.
    SSL_set_bio(ssl_, rbio_, wbio_);
    if (server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
  }
  ~TlsConn() override { SSL_free(ssl_); }

  // Repeats one OpenSSL step, sends what it produced, and feeds in more input until the step
  // reports success. Both roles use it, as the constructor has already set the direction.
  core::Status handshake(const std::string& serverName) {
    if (serverName.empty()) {
      // server side: nothing to name
    } else if (!isIP(serverName)) {
      // The first call sends the name in the hello, the second makes verification compare the
      // certificate with it.
      SSL_set_tlsext_host_name(ssl_, serverName.c_str());
      SSL_set1_host(ssl_, serverName.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName.c_str());
    }
    for (;;) {
      int r, err;
      {
        std::lock_guard l(mu_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, r);
        drainLocked();
      }
      // Sent before the result is looked at, because even a finished or failed step may have
      // produced a last message or an alert for the peer.
      if (auto st = flush(); !st) return st;
      if (r == 1) return core::ok();
      if (err != SSL_ERROR_WANT_READ) {
        // Checked first because it names the exact certificate problem, where the error queue
        // would give only a general one.
        long v = SSL_get_verify_result(ssl_);
        if (v != X509_V_OK)
          return core::fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v));
        if (err == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0)
          return core::fail(core::ErrUnexpectedEOF);
        return core::fail("tls: handshake failure: " + opensslReason());
      }
      if (auto st = fill(); !st) return st;
    }
  }

  // Asks OpenSSL first, since it may still hold decrypted bytes, and reads from the stream below
  // only when it wants more. Once rerr_ is set, later non-empty reads fail with it.
  core::Result<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (rerr_) return core::fail(*rerr_);
      int r, err;
      {
        std::lock_guard l(mu_);
        ERR_clear_error();
        // SSL_read takes an int, so a larger span is cut to 1 GiB; the caller just sees a short
        // read.
        int want = buf.size() > (1u << 30) ? (1 << 30) : static_cast<int>(buf.size());
        r = SSL_read(ssl_, buf.data(), want);
        err = SSL_get_error(ssl_, r);
        drainLocked();
      }
      // SSL_read can itself produce records, such as a key update reply, which would otherwise
      // wait for the next write.
      flushQuietly();
      if (r > 0) return static_cast<size_t>(r);
      if (err == SSL_ERROR_ZERO_RETURN) {
        // The peer closed TLS in the regular way, so this is a normal end of stream.
        rerr_ = core::ErrEOF;
      } else if (err != SSL_ERROR_WANT_READ) {
        rerr_ = core::Error("tls: " + opensslReason());
      } else if (auto st = fill(); !st) {
        return core::fail(st.error());  // timeouts are not final
      }
    }
  }

  // Holds wmu_ across encryption and sending, so two writers cannot mix their data. With 1,300,000
  // bytes the loop sends 524,288, 524,288 and 251,424. Empty data passes through once without
  // SSL_write, which must not be given a zero length.
  core::Status write(core::ByteSpan data) override {
    {
      std::lock_guard w(wmu_);
      if (werr_) return core::fail(*werr_);
      // Bounds what one SSL_write leaves in pending_. Large enough that a WebSocket frame of
      // a packed multiplexer write (up to 256 KiB and its header) goes out whole, rather
      // than as full records plus a tiny record and system call for its last bytes.
      constexpr size_t kChunk = 512 * 1024;
      size_t off = 0;
      do {
        size_t n = std::min(kChunk, data.size() - off);
        {
          std::lock_guard l(mu_);
          ERR_clear_error();
          int r = n == 0 ? 1 : SSL_write(ssl_, data.data() + off, static_cast<int>(n));
          if (r <= 0) {
            werr_ = core::Error("tls: " + opensslReason());
            return core::fail(*werr_);
          }
          drainLocked();
        }
        if (auto st = writePendingLocked(); !st) return st;
        off += n;
      } while (off < data.size());
    }
    // A reader whose try_lock failed during this write may have left records in pending_; they go
    // out now.
    flushQuietly();
    return core::ok();
  }

  void close() override { rw_->close(); }
  void setReadDeadline(core::TimePoint t) override { rw_->setReadDeadline(t); }
  void setWriteDeadline(core::TimePoint t) override { rw_->setWriteDeadline(t); }
  std::string localAddr() const override { return rw_->localAddr(); }
  std::string remoteAddr() const override { return rw_->remoteAddr(); }

 private:
  // Moves what OpenSSL produced into pending_. Needs mu_.
  void drainLocked() {
    // Straight from the memory BIO into pending_, no bounce buffer.
    while (size_t avail = BIO_ctrl_pending(wbio_)) {
      // Grows pending_ by what the BIO holds, reads behind the older records, then trims to the
      // count really read.
      size_t old = pending_.size();
      pending_.resize(old + avail);
      int n = BIO_read(wbio_, pending_.data() + old, static_cast<int>(avail));
      pending_.resize(old + static_cast<size_t>(n > 0 ? n : 0));
      if (n <= 0) return;
    }
  }
  // Writes pending_ out in order. Needs wmu_.
  core::Status writePendingLocked() {
    // Takes the whole buffer under mu_ but writes without it, so reading can go on. It loops
    // because a reader may add records in the meantime.
    for (;;) {
      core::Bytes out;
      {
        std::lock_guard l(mu_);
        out.swap(pending_);
      }
      if (out.empty()) return core::ok();
      if (auto st = rw_->write(out); !st) {
        // Kept for good: part of a record may have been sent, so no later write could continue the
        // stream properly.
        werr_ = st.error();
        return st;
      }
    }
  }
  core::Status flush() {
    std::lock_guard w(wmu_);
    if (werr_) return core::fail(*werr_);
    return writePendingLocked();
  }
  // Writes pending_ unless a writer holds wmu_; that writer sends it after its own records.
  void flushQuietly() {
    // The second look at pending_ closes a gap: the other side may add records after the last
    // empty swap and find wmu_ still taken. Without it they would sit there until the next write.
    for (;;) {
      if (!wmu_.try_lock()) return;
      // The result is dropped here, but a failure stays in werr_ and the next write returns it.
      if (!werr_) (void)writePendingLocked();
      wmu_.unlock();
      std::lock_guard l(mu_);
      if (pending_.empty() || werr_) return;
    }
  }
  // Feeds the next piece of the stream below to OpenSSL.
  core::Status fill() {
    // Reads without mu_, so a reader waiting for the peer does not hold up a writer.
    auto n = rw_->read(std::span<uint8_t>(rbuf_, sizeof rbuf_));
    if (!n) {
      if (n.error().is(core::ErrEOF)) {
        // The peer ended the stream without a TLS close.
        rerr_ = core::ErrEOF;
      }
      return core::fail(n.error());
    }
    std::lock_guard l(mu_);
    BIO_write(rbio_, rbuf_, static_cast<int>(*n));
    return core::ok();
  }

  core::ConnPtr rw_;
  SSLCtxPtr ctx_;
  std::mutex mu_;             // guards ssl_, the BIOs and pending_
  SSL* ssl_;                  // guarded by mu_
  BIO* rbio_;                 // guarded by mu_
  BIO* wbio_;                 // guarded by mu_
  core::Bytes pending_;       // guarded by mu_: records not yet written below
  std::mutex wmu_;            // serialises writes below
  std::optional<core::Error> werr_;  // guarded by wmu_
  std::optional<core::Error> rerr_;  // reader only
  uint8_t rbuf_[16384];              // reader only
};

}  // namespace

core::Result<SSLCtxPtr> buildServerTLSContext(const std::string& certFile, const std::string& keyFile) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return core::fail("tls: " + opensslReason());
  // The certificate goes in first, so that loading the key also checks that the two belong
  // together.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return core::fail("tls: failed to load server certificate: " + opensslReason());
  return ctx;
}

core::Result<core::ConnPtr> tlsServer(const core::Context& ctx, core::ConnPtr rw, SSLCtxPtr sslCtx) {
  auto c = std::make_shared<TlsConn>(rw, std::move(sslCtx), true);
  // Closing rw on cancellation breaks a hand-shake that is blocked in I/O; the lambda's own copy
  // keeps the stream alive for that.
  core::CancelHook hook(ctx, [rw] { rw->close(); });
  if (auto st = c->handshake(""); !st) {
    if (ctx.done()) return core::fail(*ctx.err());
    return core::fail(st.error());
  }
  return core::ConnPtr(c);
}

core::Result<SSLCtxPtr> buildClientTLSContext(const TLSClientConfig& cfg) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return core::fail("tls: " + opensslReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Both paths are needed; with only one set, no client certificate is loaded.
  if (!cfg.certFile.empty() && !cfg.keyFile.empty()) {
    for (auto* f : {&cfg.certFile, &cfg.keyFile}) {
      if (auto st = readable(*f); !st) return core::fail(st.error());
    }
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cfg.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), cfg.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1)
      return core::fail("tls: failed to load client certificate: " + opensslReason());
  }
  // A given CA file replaces the system's roots and does not add to them.
  if (!cfg.trustedCaFile.empty()) {
    if (auto st = readable(cfg.trustedCaFile); !st) return core::fail(st.error());
    if (SSL_CTX_load_verify_locations(ctx.get(), cfg.trustedCaFile.c_str(), nullptr) != 1)
      return core::fail("tls: failed to load trusted CA file: " + opensslReason());
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return core::fail("tls: failed to load system roots: " + opensslReason());
  }
  return ctx;
}

core::Result<core::ConnPtr> tlsClient(const core::Context& ctx, core::ConnPtr rw, SSLCtxPtr sslCtx,
                                      const std::string& serverName) {
  auto c = std::make_shared<TlsConn>(rw, std::move(sslCtx));
  core::CancelHook hook(ctx, [rw] { rw->close(); });
  if (auto st = c->handshake(serverName); !st) {
    // Cancellation shows up as an I/O error from the closed stream, so the context's own error is
    // returned instead.
    if (ctx.done()) return core::fail(*ctx.err());
    return core::fail(st.error());
  }
  return core::ConnPtr(c);
}

}  // namespace tunnelclient::transport

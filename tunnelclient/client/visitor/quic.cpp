#include "tunnelclient/client/visitor/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "tunnelclient/client/visitor/self_signed.h"
#include "tunnelclient/client/visitor/udp_path.h"

namespace tunnelclient::visitor {

namespace {

constexpr size_t kMaxUdpPayload = 1452;
// Room for the first datagram an accepting side waits for.
constexpr size_t kRecvBuf = 65536 + 1024;
// A writer waits while this many of its bytes are not yet acknowledged.
constexpr size_t kMaxUnacked = 4 << 20;
constexpr uint64_t kStreamWindow = 4 << 20;
constexpr uint64_t kConnWindow = 16 << 20;
// A reader wakes the loop to send flow-control credit once this much has gathered on its
// stream or on the connection. Far below half the smallest window (the point where the
// library sends credit), so a peer that has used up its window gets credit in time; the
// loop sends smaller amounts with the next packets it writes anyway.
constexpr uint64_t kCreditWake = 256 * 1024;
// A writer waiting for acknowledgements is woken once this much of its limit is free again,
// not for every acknowledgement.
constexpr size_t kWriteResume = 1 << 20;
// Acknowledge after this many ack-eliciting packets (or after the peer's ack delay). One
// ACK every second packet costs the receiver a datagram, and the sender a wake-up, for
// every two packets of a bulk transfer; packets out of order are still acknowledged at once.
constexpr size_t kAckThresh = 10;
// The longest this side holds back an acknowledgement (the library waits at most an eighth
// of the round trip too). Short, so that an acknowledgement held back for the count above
// does not look like a longer round trip to the sender, whose slow start ends on that.
constexpr uint64_t kMaxAckDelayNs = 2000000;
// A waiting reader is woken at once for bytes that end a burst of the peer's (a datagram
// shorter than its full-sized ones), an end of stream, or once this much is buffered;
// bytes in full-sized datagrams, which more usually follow, wait at most kReadDelay. In a
// bulk transfer the reader then wakes, and writes on, once per several packets.
constexpr size_t kReadWake = 32 * 1024;
constexpr uint64_t kReadDelayNs = 1000000;
// Packets handed to the kernel in one call (UDP generic segmentation offload).
constexpr size_t kMaxBatch = 32;

const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(core::Clock::now().time_since_epoch()).count());
}

uint64_t toNs(core::Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void randomBytes(uint8_t* dest, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, n); }

class Stream;

class Connection final : public QuicConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(int fd, const sockaddr_storage& local, const sockaddr_storage& peer, QuicOptions opt)
      : udp_(fd, local, peer), opt_(std::move(opt)) {
    connRef_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Connection*>(r->user_data)->conn_; };
    connRef_.user_data = this;
  }
  ~Connection() override;

  core::Status setupClient();
  core::Status setupServer(const ngtcp2_pkt_hd& hd);
  // Feeds one datagram before the loop runs (the server's first packet).
  core::Status feed(const uint8_t* data, size_t n);
  void start();
  core::Status waitHandshake(const core::Context& ctx);

  core::Result<core::ConnPtr> OpenStream(const core::Context& ctx) override;
  core::Result<core::ConnPtr> AcceptStream(const core::Context& ctx) override;
  void Close(uint64_t appErrorCode) override;
  std::optional<core::Error> Err() const override {
    std::lock_guard l(mu_);
    return err_;
  }
  QuicStats Stats() const override {
    std::lock_guard l(mu_);
    return stats_;
  }
  std::string LocalAddr() const override { return udpAddrText(udp_.local()); }
  std::string RemoteAddr() const override { return udpAddrText(udp_.peer()); }

  // Used by Stream.
  core::Result<size_t> streamRead(Stream& s, std::span<uint8_t> buf);
  core::Status streamWrite(Stream& s, core::ByteSpan data);
  void streamClose(Stream& s);
  void wake();

 private:
  friend class Stream;
  struct StreamState;
  using StatePtr = std::shared_ptr<StreamState>;

  static Connection* self(void* ud) { return static_cast<Connection*>(ud); }
  ngtcp2_callbacks callbacks(bool server);
  void fillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p);
  core::Status setupTls(bool server);
  // Points path_ at the socket's own address and the peer's.
  void setPath();
  void fitKeepAlive(ngtcp2_conn* conn);
  void loop();
  // All under mu_.
  bool readPackets();
  bool writePackets();
  void die(const core::Error& e);
  core::ConnPtr makeStreamConn(const StatePtr& st);
  core::Error connError(int rv) const;
  bool notifyPending_ = false;  // guarded by mu_: stream state changed since cv_ was notified
  uint64_t creditUnsent_ = 0;   // guarded by mu_: connection credit given since the loop was woken for it
  size_t fullDatagram_ = 0;     // guarded by mu_: the largest datagram the peer has sent
  bool inFullDatagram_ = false; // guarded by mu_: the datagram being read is full-sized
  ngtcp2_tstamp readerDue_ = 0; // guarded by mu_: when waiting readers must be woken (0: none due)
  QuicStats stats_;             // guarded by mu_

  UdpPath udp_;  // guarded by mu_ (its address and descriptor are fixed)
  const QuicOptions opt_;
  int wakeFd_ = -1;
  ngtcp2_crypto_conn_ref connRef_{};
  ngtcp2_path path_{};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  ngtcp2_conn* conn_ = nullptr;                // guarded by mu_
  gnutls_session_t tls_ = nullptr;             // guarded by mu_
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::map<int64_t, StatePtr> streams_;        // guarded by mu_
  std::deque<int64_t> incoming_;               // guarded by mu_
  bool handshakeDone_ = false;                 // guarded by mu_
  std::optional<core::Error> err_;             // guarded by mu_
  bool stop_ = false;                          // guarded by mu_
  bool ownsFd_ = false;                        // guarded by mu_

 public:
  void takeFd() {
    std::lock_guard l(mu_);
    ownsFd_ = true;
  }

 private:
  std::mutex joinMu_;  // serialises joining loop_
  std::jthread loop_;
};

struct Connection::StreamState {
  int64_t id = 0;
  std::string recv;              // received, not yet read
  size_t recvPos = 0;
  bool finReceived = false;
  bool reset = false;
  bool closedByUs = false;
  bool finQueued = false;        // FIN to send after the buffered bytes
  bool finSent = false;
  bool gone = false;             // ngtcp2 closed the stream
  std::deque<std::string> chunks;  // unacknowledged bytes, from offset base
  uint64_t base = 0;             // stream offset of chunks.front()[0]
  uint64_t sent = 0;             // stream offset of the next byte to hand to ngtcp2
  uint64_t end = 0;              // stream offset after the last written byte
  uint64_t acked = 0;            // bytes acknowledged from the start
  uint64_t creditUnsent = 0;     // bytes read since the loop was last woken for their credit
  bool writerWaiting = false;    // a writer waits for acknowledgements
  core::Deadline readDl, writeDl;
};

class Stream final : public core::Conn {
 public:
  Stream(std::shared_ptr<Connection> c, std::shared_ptr<Connection::StreamState> st)
      : c_(std::move(c)), st_(std::move(st)) {}
  ~Stream() override { close(); }
  core::Result<size_t> read(std::span<uint8_t> buf) override { return c_->streamRead(*this, buf); }
  core::Status write(core::ByteSpan data) override { return c_->streamWrite(*this, data); }
  void close() override {
    if (!closed_.exchange(true)) c_->streamClose(*this);
  }
  // Set under the connection's lock, so that a reader or writer between its check of the
  // deadline and its wait cannot miss the wake-up.
  void setReadDeadline(core::TimePoint t) override {
    std::lock_guard l(c_->mu_);
    st_->readDl.set(t);
    c_->cv_.notify_all();
  }
  void setWriteDeadline(core::TimePoint t) override {
    std::lock_guard l(c_->mu_);
    st_->writeDl.set(t);
    c_->cv_.notify_all();
  }
  std::string localAddr() const override { return c_->LocalAddr(); }
  std::string remoteAddr() const override { return c_->RemoteAddr(); }

  std::shared_ptr<Connection> c_;
  std::shared_ptr<Connection::StreamState> st_;
  std::atomic<bool> closed_{false};
};

Connection::~Connection() {
  Close(0);
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

core::Error Connection::connError(int rv) const {
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return core::Error("timeout: no recent network activity");
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) return core::Error("connection closed by peer");
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return core::Error("timeout: handshake did not complete in time");
  return core::Error(std::string("quic: ") + ngtcp2_strerror(rv));
}

ngtcp2_callbacks Connection::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { randomBytes(dest, n); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    randomBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
  cb.handshake_completed = [](ngtcp2_conn* conn, void* ud) {
    self(ud)->fitKeepAlive(conn);
    self(ud)->handshakeDone_ = true;
    self(ud)->cv_.notify_all();
    return 0;
  };
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t n,
                           void* ud, void*) {
    auto* c = self(ud);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto& st = *it->second;
    if (st.closedByUs) {
      // Reading was stopped: the bytes are dropped, but credit is still given back.
      ngtcp2_conn_extend_max_stream_offset(c->conn_, id, n);
      ngtcp2_conn_extend_max_offset(c->conn_, n);
    } else {
      st.recv.append(reinterpret_cast<const char*>(data), n);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.finReceived = true;
    if (st.finReceived || st.closedByUs || !c->inFullDatagram_ || st.recv.size() - st.recvPos >= kReadWake)
      c->notifyPending_ = true;
    else if (c->readerDue_ == 0)
      c->readerDue_ = nowTs() + kReadDelayNs;
    return 0;
  };
  cb.stream_open = [](ngtcp2_conn*, int64_t id, void* ud) {
    auto* c = self(ud);
    auto st = std::make_shared<StreamState>();
    st->id = id;
    c->streams_[id] = st;
    c->incoming_.push_back(id);
    c->notifyPending_ = true;
    return 0;
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t n, void* ud, void*) {
    auto* c = self(ud);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto& st = *it->second;
    st.acked = std::max(st.acked, offset + n);
    while (!st.chunks.empty() && st.base + st.chunks.front().size() <= st.acked) {
      st.base += st.chunks.front().size();
      st.chunks.pop_front();
    }
    if (st.writerWaiting && st.end - st.base + kWriteResume <= kMaxUnacked) {
      st.writerWaiting = false;
      c->notifyPending_ = true;
    }
    return 0;
  };
  cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*) {
    auto* c = self(ud);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    it->second->gone = true;
    c->streams_.erase(it);
    c->notifyPending_ = true;
    return 0;
  };
  cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
    auto* c = self(ud);
    auto it = c->streams_.find(id);
    if (it != c->streams_.end()) it->second->reset = true;
    c->notifyPending_ = true;
    return 0;
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* ud) {
    self(ud)->notifyPending_ = true;
    return 0;
  };
  return cb;
}

void Connection::fillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = nowTs();
  s.ack_thresh = kAckThresh;
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  s.handshake_timeout = toNs(opt_.handshakeTimeout);
  s.max_window = 8 * kConnWindow;
  s.max_stream_window = 8 * kStreamWindow;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = kStreamWindow;
  p.initial_max_data = kConnWindow;
  p.initial_max_streams_bidi = opt_.maxIncomingStreams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = toNs(opt_.maxIdleTimeout);
  p.active_connection_id_limit = 4;
  p.max_ack_delay = kMaxAckDelayNs;
}

// The idle time-out in force is the shorter of the two sides' (RFC 9000, 10.1). ngtcp2 keeps
// the keep-alive period it was given even when that is longer, so against a peer with a short
// idle time-out an idle connection would die: the period is cut to half the time-out in force.
void Connection::fitKeepAlive(ngtcp2_conn* conn) {
  uint64_t keepAlive = toNs(opt_.keepAlive);
  if (keepAlive == 0) return;  // keep-alive off
  uint64_t idle = toNs(opt_.maxIdleTimeout);
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn);
  if (remote && remote->max_idle_timeout > 0 && (idle == 0 || remote->max_idle_timeout < idle))
    idle = remote->max_idle_timeout;
  if (idle > 0 && keepAlive > idle / 2) ngtcp2_conn_set_keep_alive_timeout(conn, idle / 2);
}

core::Status Connection::setupTls(bool server) {
  int rv = gnutls_certificate_allocate_credentials(&cred_);
  if (rv != 0) return core::fail(std::string("create tls config error: ") + gnutls_strerror(rv));
  if (server) {
    if (auto st = addSelfSignedCert(cred_, "kvz"); !st) return st;
  }
  rv = gnutls_init(&tls_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv == 0) rv = gnutls_priority_set_direct(tls_, kPriority, nullptr);
  if (rv == 0) {
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                : ngtcp2_crypto_gnutls_configure_client_session(tls_);
    if (rv != 0) return core::fail("create tls config error: cannot configure the TLS session for QUIC");
  }
  if (rv == 0) rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(opt_.alpn.data())),
                      static_cast<unsigned>(opt_.alpn.size())};
  if (rv == 0) rv = gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  // The server name would be the peer's "ip:port" text, which is no DNS host name: TLS
  // (RFC 6066) carries host names only, and strict servers refuse the handshake over it.
  // Nothing is verified against it, so the extension is left out.
  if (rv != 0) return core::fail(std::string("create tls config error: ") + gnutls_strerror(rv));
  gnutls_session_set_ptr(tls_, &connRef_);
  return core::ok();
}

void Connection::setPath() {
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&udp_.local()));
  path_.local.addrlen = udpAddrLen(udp_.local());
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&udp_.peer()));
  path_.remote.addrlen = udpAddrLen(udp_.peer());
}

core::Status Connection::setupClient() {
  if (auto st = setupTls(false); !st) return st;
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  randomBytes(dcid.data, dcid.datalen);
  scid.datalen = 17;
  randomBytes(scid.data, scid.datalen);
  setPath();
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fillSettings(s, p);
  auto cb = callbacks(false);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
  if (rv != 0) return core::fail(std::string("quic: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, toNs(opt_.keepAlive));
  return core::ok();
}

core::Status Connection::setupServer(const ngtcp2_pkt_hd& hd) {
  if (auto st = setupTls(true); !st) return st;
  ngtcp2_cid scid;
  scid.datalen = 17;
  randomBytes(scid.data, scid.datalen);
  setPath();
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fillSettings(s, p);
  p.original_dcid = hd.dcid;
  auto cb = callbacks(true);
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_, hd.version, &cb, &s, &p, nullptr, this);
  if (rv != 0) return core::fail(std::string("quic: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, toNs(opt_.keepAlive));
  return core::ok();
}

core::Status Connection::feed(const uint8_t* data, size_t n) {
  std::lock_guard l(mu_);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, data, n, nowTs());
  if (rv != 0) return core::fail(connError(rv));
  return core::ok();
}

void Connection::start() {
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  udp_.prepare();
  loop_ = std::jthread([this] { loop(); });
}

void Connection::wake() {
  uint64_t one = 1;
  if (wakeFd_ >= 0) [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
}

core::Status Connection::waitHandshake(const core::Context& ctx) {
  core::CancelHook hook(ctx, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  // The handshake time-out inside ngtcp2 ends a stalled handshake; the wait below is a guard.
  cv_.wait_for(l, opt_.handshakeTimeout + std::chrono::seconds(2),
               [&] { return handshakeDone_ || err_ || ctx.done(); });
  if (handshakeDone_) return core::ok();
  if (err_) return core::fail(*err_);
  if (auto e = ctx.err()) return core::fail(*e);
  return core::fail("timeout: handshake did not complete in time");
}

void Connection::die(const core::Error& e) {
  if (!err_) err_ = e;
  stop_ = true;
  cv_.notify_all();
}

bool Connection::readPackets() {
  return udp_.receive([this](std::span<const uint8_t> d) {
    ngtcp2_pkt_info pi{};
    ++stats_.datagramsReceived;
    fullDatagram_ = std::max(fullDatagram_, d.size());
    inFullDatagram_ = d.size() == fullDatagram_;
    int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, d.data(), d.size(), nowTs());
    if (rv == 0) return true;
    die(connError(rv));
    return false;
  });
}

bool Connection::writePackets() {
  // Packets of one size go out together; a shorter packet ends the batch.
  uint8_t batch[kMaxBatch * kMaxUdpPayload];
  size_t batchLen = 0, segment = 0, count = 0;
  auto flush = [&] {
    stats_.sendCalls += udp_.sendBatch(batch, batchLen, segment);
    stats_.datagramsSent += count;
    batchLen = segment = count = 0;
  };
  uint8_t* buf = batch;
  ngtcp2_tstamp ts = nowTs();
  auto send = [&](ngtcp2_ssize n) {
    if (n <= 0) return;
    size_t len = static_cast<size_t>(n);
    if (count > 0 && len > segment) {  // a longer packet after shorter ones starts a new batch
      stats_.sendCalls += udp_.sendBatch(batch, batchLen, segment);
      stats_.datagramsSent += count;
      std::memmove(batch, batch + batchLen, len);
      batchLen = count = 0;
    }
    if (count == 0) segment = len;
    batchLen += len;
    ++count;
    if (len < segment || count == kMaxBatch) flush();
    buf = batch + batchLen;
  };
  // Streams with bytes or a FIN to send first, then control frames.
  for (auto& [id, st] : streams_) {
    for (int guard = 0; guard < 4096; ++guard) {
      bool haveData = st->sent < st->end;
      bool wantFin = st->finQueued && !st->finSent && !haveData;
      if (!haveData && !wantFin) break;
      ngtcp2_vec vec[8];
      size_t nv = 0;
      uint64_t off = st->base;
      for (auto& ch : st->chunks) {
        uint64_t chEnd = off + ch.size();
        if (chEnd > st->sent && nv < 8) {
          size_t skip = static_cast<size_t>(st->sent > off ? st->sent - off : 0);
          vec[nv].base = reinterpret_cast<uint8_t*>(ch.data()) + skip;
          vec[nv].len = ch.size() - skip;
          ++nv;
        }
        off = chEnd;
      }
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      bool allInVec = true;
      {
        uint64_t total = 0;
        for (size_t i = 0; i < nv; ++i) total += vec[i].len;
        allInVec = st->sent + total == st->end;
      }
      if (st->finQueued && allInVec) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize consumed = -1;
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, buf, kMaxUdpPayload, &consumed, flags, id, vec, nv, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)
          break;
        die(connError(static_cast<int>(n)));
        return false;
      }
      if (consumed > 0) st->sent += static_cast<uint64_t>(consumed);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && consumed >= 0 && st->sent == st->end) st->finSent = true;
      if (n == 0) break;  // congestion or flow control: wait for acknowledgements
      send(n);
    }
  }
  for (int guard = 0; guard < 4096; ++guard) {
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_pkt(conn_, nullptr, &pi, buf, kMaxUdpPayload, ts);
    if (n < 0) {
      die(connError(static_cast<int>(n)));
      return false;
    }
    if (n == 0) break;
    send(n);
  }
  flush();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  return true;
}

void Connection::loop() {
  // One pass per wake-up, under one taking of the lock: what arrived, the timers, then what
  // is to be sent. Readers and writers waiting on cv_ are woken once per pass (not for every
  // packet), after the lock is let go so that they do not wake only to wait for it.
  bool first = true;
  pollfd pf[2] = {{udp_.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    uint64_t timeoutNs;
    bool notify;
    {
      std::lock_guard l(mu_);
      if (stop_) return;
      if (!first) {
        ++stats_.loopTurns;
        if ((pf[0].revents & POLLIN) && !readPackets()) return;
        if (ngtcp2_conn_get_expiry(conn_) <= nowTs()) {
          int rv = ngtcp2_conn_handle_expiry(conn_, nowTs());
          if (rv != 0) {
            die(connError(rv));
            return;
          }
        }
      }
      first = false;
      if (!writePackets()) return;
      ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
      ngtcp2_tstamp now = nowTs();
      if (readerDue_ != 0 && (notifyPending_ || readerDue_ <= now)) {
        notifyPending_ = true;
        readerDue_ = 0;
      }
      if (readerDue_ != 0) exp = std::min(exp, readerDue_);
      // Pacing asks for waits far below a millisecond: the wait is kept in nanoseconds.
      timeoutNs = exp <= now ? 0 : std::min<uint64_t>(exp - now, 1000000000);
      notify = std::exchange(notifyPending_, false);
      if (notify) ++stats_.notifies;
    }
    if (notify) cv_.notify_all();
    pf[0].revents = pf[1].revents = 0;
    timespec ts{static_cast<time_t>(timeoutNs / 1000000000), static_cast<long>(timeoutNs % 1000000000)};
    ppoll(pf, 2, &ts, nullptr);
    if (pf[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
    }
  }
}

core::ConnPtr Connection::makeStreamConn(const StatePtr& st) {
  return std::make_shared<Stream>(shared_from_this(), st);
}

core::Result<core::ConnPtr> Connection::OpenStream(const core::Context& ctx) {
  core::CancelHook hook(ctx, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  for (;;) {
    if (err_) return core::fail(*err_);
    if (ctx.done()) return core::fail(*ctx.err());
    if (ngtcp2_conn_get_streams_bidi_left(conn_) > 0) break;
    cv_.wait(l);
  }
  auto st = std::make_shared<StreamState>();
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &st->id, nullptr);
  if (rv != 0) return core::fail(connError(rv));
  streams_[st->id] = st;
  return makeStreamConn(st);
}

core::Result<core::ConnPtr> Connection::AcceptStream(const core::Context& ctx) {
  core::CancelHook hook(ctx, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  for (;;) {
    while (!incoming_.empty()) {
      int64_t id = incoming_.front();
      incoming_.pop_front();
      auto it = streams_.find(id);
      if (it != streams_.end()) return makeStreamConn(it->second);
    }
    if (err_) return core::fail(*err_);
    if (ctx.done()) return core::fail(*ctx.err());
    cv_.wait(l);
  }
}

core::Result<size_t> Connection::streamRead(Stream& s, std::span<uint8_t> buf) {
  auto& st = *s.st_;
  std::unique_lock l(mu_);
  for (;;) {
    if (s.closed_) return core::fail(core::ErrClosed);
    if (st.recvPos < st.recv.size()) {
      size_t n = std::min(buf.size(), st.recv.size() - st.recvPos);
      std::memcpy(buf.data(), st.recv.data() + st.recvPos, n);
      st.recvPos += n;
      if (st.recvPos == st.recv.size()) {
        st.recv.clear();
        st.recvPos = 0;
      }
      if (!st.gone && conn_) {
        ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
        // The loop sends the new credit with the next packets it writes, which it does as
        // the peer's packets arrive; it is woken for the credit only when much has gathered
        // (the peer may be waiting for it then).
        st.creditUnsent += n;
        creditUnsent_ += n;
        if (st.creditUnsent >= kCreditWake || creditUnsent_ >= kCreditWake) {
          st.creditUnsent = 0;
          creditUnsent_ = 0;
          ++stats_.readerWakes;
          wake();
        }
      }
      return n;
    }
    if (st.finReceived) return core::fail(core::ErrEOF);
    if (st.reset) return core::fail("stream reset by peer");
    if (err_) return core::fail(*err_);
    if (st.gone) return core::fail(core::ErrEOF);
    if (st.readDl.passed()) return core::fail(core::ErrTimeout);
    auto dl = st.readDl.get();
    if (dl != core::TimePoint{})
      cv_.wait_until(l, dl);
    else
      cv_.wait(l);
  }
}

core::Status Connection::streamWrite(Stream& s, core::ByteSpan data) {
  auto& st = *s.st_;
  std::unique_lock l(mu_);
  size_t pos = 0;
  while (pos < data.size()) {
    if (s.closed_) return core::fail(core::ErrClosed);
    if (err_) return core::fail(*err_);
    if (st.gone || st.reset || st.finQueued) return core::fail("stream closed");
    if (st.writeDl.passed()) return core::fail(core::ErrTimeout);
    if (st.end - st.base < kMaxUnacked) {
      size_t n = std::min<size_t>(data.size() - pos, 64 * 1024);
      // With bytes still unsent the loop is already busy with this stream (or waits for
      // acknowledgements or credit, which wake it): no wake-up is needed.
      bool idle = st.sent == st.end;
      st.chunks.emplace_back(reinterpret_cast<const char*>(data.data() + pos), n);
      st.end += n;
      pos += n;
      if (idle) wake();
      continue;
    }
    st.writerWaiting = true;
    auto dl = st.writeDl.get();
    if (dl != core::TimePoint{})
      cv_.wait_until(l, dl);
    else
      cv_.wait(l);
    st.writerWaiting = false;
  }
  return core::ok();
}

void Connection::streamClose(Stream& s) {
  auto& st = *s.st_;
  std::lock_guard l(mu_);
  st.closedByUs = true;
  if (!st.gone && conn_ && !err_) {
    // Give back the credit of bytes that will never be read.
    size_t unread = st.recv.size() - st.recvPos;
    if (unread > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn_, st.id, unread);
      ngtcp2_conn_extend_max_offset(conn_, unread);
    }
    if (!st.finReceived) ngtcp2_conn_shutdown_stream_read(conn_, st.id, 0);
    st.finQueued = true;
  }
  st.recv.clear();
  st.recvPos = 0;
  cv_.notify_all();
  wake();
}

void Connection::Close(uint64_t code) {
  {
    std::lock_guard l(mu_);
    if (conn_ && !stop_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
      uint8_t buf[kMaxUdpPayload];
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf, sizeof buf, &ccerr, nowTs());
      if (n > 0) udp_.sendOne(buf, static_cast<size_t>(n));
    }
    die(core::ErrClosed);
  }
  wake();
  {
    // Close may run on several threads at once (a cancellation hook and the owner): one of
    // them joins the loop, the others wait for that.
    std::lock_guard j(joinMu_);
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  }
  std::lock_guard l(mu_);
  if (ownsFd_) {
    ownsFd_ = false;
    ::close(udp_.fd());
  }
}

}  // namespace

core::Result<QuicConnectionPtr> DialQuic(int fd, const std::string& peer, const QuicOptions& opt,
                                         const core::Context& ctx) {
  auto pa = parseUdpAddr(peer);
  if (!pa) return core::fail(core::wrap("dial quic error", pa.error()));
  auto la = udpLocalAddr(fd);
  if (!la) return core::fail(core::wrap("dial quic error", la.error()));
  auto c = std::make_shared<Connection>(fd, *la, *pa, opt);
  if (auto st = c->setupClient(); !st) {
    if (st.error().text().starts_with("create tls config error")) return core::fail(st.error());
    return core::fail(core::wrap("dial quic error", st.error()));
  }
  c->start();
  if (auto st = c->waitHandshake(ctx); !st) {
    c->Close(0);  // leaves fd open: the caller still owns it
    return core::fail(core::wrap("dial quic error", st.error()));
  }
  c->takeFd();
  return c;
}

core::Result<QuicConnectionPtr> AcceptQuic(const core::Context& ctx, int fd, const QuicOptions& opt) {
  auto la = udpLocalAddr(fd);
  if (!la) return core::fail(la.error());
  std::vector<uint8_t> buf(kRecvBuf);
  for (;;) {
    if (ctx.done()) return core::fail(*ctx.err());
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 100) <= 0) continue;
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    ngtcp2_pkt_hd hd;
    // Anything but a client's Initial packet (such as left-over punching datagrams) is skipped.
    if (ngtcp2_accept(&hd, buf.data(), static_cast<size_t>(n)) != 0) continue;
    auto c = std::make_shared<Connection>(fd, *la, from, opt);
    if (auto st = c->setupServer(hd); !st) return core::fail(st.error());
    if (auto st = c->feed(buf.data(), static_cast<size_t>(n)); !st) continue;
    c->start();
    if (auto st = c->waitHandshake(ctx); !st) {
      c->Close(0);
      return core::fail(core::wrap("accept quic error", st.error()));
    }
    c->takeFd();
    return c;
  }
}

}  // namespace tunnelclient::visitor

/*
 * Implements byte streams over TCP sockets and in-memory buffers, with dialing, listening, address
 * parsing and copying between two streams. Socket calls try the system call first and, when it
 * would block, poll the socket together with an eventfd that close(), deadline changes or
 * cancellation signal. State changes before the wake-up is sent, and a woken call checks it again,
 * so a change is not missed. The pipe follows the same pattern with a mutex and condition variable
 * shared by both ends.
 */
#include "internal/core/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace core {

const Error ErrUnexpectedEOF = Error::named("unexpected EOF");

// Loops because one read may return less than asked. With 4 bytes wanted, 2 received and then the
// end of the stream, the result is ErrUnexpectedEOF; other failures pass through unchanged. An
// empty buffer succeeds without reading.
Status readFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = c.read(buf.subspan(got));
    if (!n) {
      if (got > 0 && n.error().is(ErrEOF)) return fail(ErrUnexpectedEOF);
      return fail(n.error());
    }
    got += *n;
  }
  return ok();
}

// Kept as one atomic tick count, so it can be read without a lock while another thread changes it.
// Zero ticks means cleared, which passed() never reports as expired.
void Deadline::set(TimePoint t) { ns_.store(t.time_since_epoch().count()); }
TimePoint Deadline::get() const { return TimePoint(Duration(ns_.load())); }
bool Deadline::passed() const {
  auto t = get();
  return t != TimePoint{} && Clock::now() >= t;
}

namespace {

// The system's words for errno, starting in lower case as failure texts do.
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  // The cast matters, as tolower is undefined for a negative char. "Connection refused" becomes
  // "connection refused".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string sockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    return "";
  }
  return joinHostPort(host, port);
}

std::string localOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockAddrText(ss);
}
std::string remoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockAddrText(ss);
}

// Turns a deadline into a poll timeout, where -1 waits without limit. The conversion drops
// fractions, so 1 ms is added: 250.7 ms left gives 251, and poll does not return just short of the
// deadline. Long waits are cut to about a minute, which works because callers loop and ask again.
int pollTimeoutMs(TimePoint deadline) {
  if (deadline == TimePoint{}) return -1;
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left) + 1;
}

// A readiness wait on a socket that close() and deadline changes can interrupt.
// Each direction has its own wake descriptor so a reader and a writer never steal
// each other's wake-ups.
class Waker {
 public:
  // Non-blocking, so drain() returns at once when no wake-up is pending. Several wakes add up in
  // the eventfd counter, and one read clears them.
  Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() { ::close(fd_); }
  void wake() {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  void drain() {
    uint64_t v;
    (void)!::read(fd_, &v, sizeof v);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class TcpConn final : public Conn {
 public:
  // Makes the descriptor non-blocking whatever its origin, because waiting is done in poll. The
  // addresses are fetched now, as the peer's can no longer be queried once the connection is gone.
  explicit TcpConn(int fd) : fd_(fd) {
    int fl = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    local_ = localOf(fd_);
    remote_ = remoteOf(fd_);
  }
  ~TcpConn() override {
    // close() only shuts the socket down. The descriptor is released here, so its number cannot be
    // reused for another file while this object still uses it.
    close();
    ::close(fd_);
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    // recv with length 0 returns 0, which would be taken for the end of the stream below.
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (closed_) return fail(ErrClosed);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return fail(ErrEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_) return fail(ErrClosed);
        return fail("read tcp " + local_ + "->" + remote_ + ": read: " + errnoText(errno));
      }
      if (auto st = waitFor(POLLIN, rd_, rwake_); !st) return fail(st.error());
    }
  }

  Status write(ByteSpan data) override {
    size_t off = 0;
    while (off < data.size()) {
      if (closed_) return fail(ErrClosed);
      // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error, where SIGPIPE would
      // by default end the process. A short send advances off and the loop sends the rest.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_) return fail(ErrClosed);
        return fail("write tcp " + local_ + "->" + remote_ + ": write: " + errnoText(errno));
      }
      if (auto st = waitFor(POLLOUT, wd_, wwake_); !st) return st;
    }
    return ok();
  }

  void close() override {
    // Only the first call acts. The flag is set before the wake-ups, so a call woken by them finds
    // closed_ true.
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    rwake_.wake();
    wwake_.wake();
  }
  void setReadDeadline(TimePoint t) override {
    rd_.set(t);
    rwake_.wake();
  }
  void setWriteDeadline(TimePoint t) override {
    wd_.set(t);
    wwake_.wake();
  }
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }

 private:
  // Waits until the socket is ready, or fails once closed or past the deadline. A wake-up sent
  // before poll starts stays in the eventfd, so poll returns at once and the loop checks again.
  Status waitFor(short events, const Deadline& dl, Waker& wk) {
    for (;;) {
      if (closed_) return fail(ErrClosed);
      if (dl.passed()) return fail(ErrTimeout);
      pollfd p[2] = {{fd_, events, 0}, {wk.fd(), POLLIN, 0}};
      int r = ::poll(p, 2, pollTimeoutMs(dl.get()));
      if (r < 0 && errno != EINTR) return fail("poll: " + errnoText(errno));
      if (p[1].revents & POLLIN) wk.drain();
      // Error and hang-up events count as ready too; the caller's next recv or send then reports
      // the cause.
      if (p[0].revents) return ok();
    }
  }

  int fd_;
  std::atomic<bool> closed_{false};
  Deadline rd_, wd_;
  Waker rwake_, wwake_;
  std::string local_, remote_;
};

class TcpListener final : public Listener {
 public:
  TcpListener(int fd) : fd_(fd) {
    // Read back from the socket, so a request for port 0 shows the port the system chose.
    addr_ = localOf(fd_);
    auto hp = splitHostPort(addr_);
    port_ = hp ? hp->second : 0;
  }
  ~TcpListener() override {
    close();
    ::close(fd_);
  }
  Result<ConnPtr> accept(const Context& ctx) override {
    CancelHook hook(ctx, [this] { wake_.wake(); });
    for (;;) {
      if (closed_) return fail(ErrClosed);
      if (auto e = ctx.err()) return fail(*e);
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) return tcpConnFromFd(c);
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_) return fail(ErrClosed);
        return fail("accept tcp " + addr_ + ": " + errnoText(errno));
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      ::poll(p, 2, -1);
      // After close() the signal is left pending, so other accept calls blocked here wake as well.
      if (p[1].revents & POLLIN && !closed_) wake_.drain();
    }
  }
  void close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    wake_.wake();
  }
  std::string addr() const override { return addr_; }
  uint16_t port() const override { return port_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  Waker wake_;
  std::string addr_;
  uint16_t port_ = 0;
};

// --- in-memory pipe ---

struct PipeHalf {  // one direction
  std::vector<uint8_t> buf;
  size_t off = 0;
  bool writerClosed = false;
};

// Both directions share one condition variable, so changes use notify_all: the waiter concerned
// may be a reader or a writer.
struct PipeShared {
  std::mutex mu;
  std::condition_variable cv;
  PipeHalf dir[2];  // dir[i]: written by side i, read by side 1-i
  bool closed[2] = {false, false};
};

class PipeConn final : public Conn {
 public:
  PipeConn(std::shared_ptr<PipeShared> s, int side, std::string local, std::string remote)
      : s_(std::move(s)), side_(side), local_(std::move(local)), remote_(std::move(remote)) {}
  ~PipeConn() override { close(); }

  Result<size_t> read(std::span<uint8_t> out) override {
    std::unique_lock lk(s_->mu);
    PipeHalf& in = s_->dir[1 - side_];
    for (;;) {
      if (s_->closed[side_]) return fail(ErrClosed);
      // Buffered bytes come before the check for a closed writer, so they are still delivered
      // after the close. With 10 bytes buffered and room for 4, reads return 4, 4 and 2, and the
      // last one resets the buffer, which releases the blocked write().
      if (in.off < in.buf.size()) {
        size_t n = std::min(out.size(), in.buf.size() - in.off);
        std::memcpy(out.data(), in.buf.data() + in.off, n);
        in.off += n;
        if (in.off == in.buf.size()) {
          in.buf.clear();
          in.off = 0;
        }
        s_->cv.notify_all();
        return n;
      }
      if (in.writerClosed || s_->closed[1 - side_]) return fail(ErrEOF);
      if (!waitLocked(lk, rd_)) return fail(ErrTimeout);
    }
  }

  Status write(ByteSpan data) override {
    std::unique_lock lk(s_->mu);
    PipeHalf& o = s_->dir[side_];
    if (s_->closed[side_]) return fail(ErrClosed);
    if (s_->closed[1 - side_]) return fail("io: read/write on closed pipe");
    o.buf.insert(o.buf.end(), data.begin(), data.end());
    s_->cv.notify_all();
    // Synchronous: wait until the reader has taken everything.
    while (o.off < o.buf.size() && !o.buf.empty()) {
      if (s_->closed[side_]) return fail(ErrClosed);
      if (s_->closed[1 - side_]) return fail("io: read/write on closed pipe");
      if (!waitLocked(lk, wd_)) return fail(ErrTimeout);
    }
    return ok();
  }

  void close() override {
    std::lock_guard lk(s_->mu);
    s_->closed[side_] = true;
    s_->dir[side_].writerClosed = true;
    s_->cv.notify_all();
  }
  void setReadDeadline(TimePoint t) override {
    std::lock_guard lk(s_->mu);
    rd_.set(t);
    s_->cv.notify_all();
  }
  void setWriteDeadline(TimePoint t) override {
    std::lock_guard lk(s_->mu);
    wd_.set(t);
    s_->cv.notify_all();
  }
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }

 private:
  // false when the deadline passed
  bool waitLocked(std::unique_lock<std::mutex>& lk, const Deadline& dl) {
    // A wake-up proves nothing by itself, as it may be spurious or meant for another waiter, so
    // callers test their own condition again. The deadline is read afresh after the wait because
    // it may have moved.
    if (dl.passed()) return false;
    auto t = dl.get();
    if (t == TimePoint{}) {
      s_->cv.wait(lk);
    } else {
      s_->cv.wait_until(lk, t);
    }
    return !dl.passed();
  }

  std::shared_ptr<PipeShared> s_;
  int side_;
  Deadline rd_, wd_;
  std::string local_, remote_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> pipe(std::string a, std::string b) {
  auto s = std::make_shared<PipeShared>();
  return {std::make_shared<PipeConn>(s, 0, a, b), std::make_shared<PipeConn>(s, 1, b, a)};
}

// One direction runs on its own thread and the other on the caller's. Whichever pump stops first
// closes both streams, which makes the other's blocked read or write fail, so both finish before
// the counts are returned.
std::pair<uint64_t, uint64_t> join(ConnPtr a, ConnPtr b, size_t bufSize) {
  std::atomic<uint64_t> ab{0}, ba{0};
  auto pump = [bufSize](Conn& from, Conn& to, std::atomic<uint64_t>& count) {
    std::vector<uint8_t> buf(bufSize);
    for (;;) {
      auto n = from.read(buf);
      if (!n) break;
      if (!to.write(ByteSpan(buf.data(), *n))) break;
      count += *n;
    }
    from.close();
    to.close();
  };
  {
    std::jthread t1([&] { pump(*a, *b, ab); });
    pump(*b, *a, ba);
  }
  return {ab.load(), ba.load()};
}

std::string joinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<std::pair<std::string, uint16_t>> splitHostPort(const std::string& addr) {
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    // In "[::1]:443" the bracket closes at index 4, so the host is characters 1 to 3 and the port
    // starts at 6.
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return fail("address " + addr + ": missing port in address");
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    // Splitting at the last colon turns "::1:80" into host "::1", which still holds a colon and is
    // refused. ":80" gives an empty host and is accepted; listenTCP takes it as the wildcard
    // address.
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return fail("address " + addr + ": missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("address " + addr + ": too many colons in address");
    port = addr.substr(colon + 1);
  }
  // The limit of five digits keeps stoul in range; 70000 passes here and is caught by the next
  // check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return fail("address " + addr + ": invalid port");
  unsigned long p = std::stoul(port);
  if (p > 65535) return fail("address " + addr + ": invalid port");
  return std::pair{host, static_cast<uint16_t>(p)};
}

ConnPtr tcpConnFromFd(int fd) { return std::make_shared<TcpConn>(fd); }

Result<ConnPtr> dialTCP(const Context& ctx, const std::string& addr, const DialOptions& opt) {
  auto hp = splitHostPort(addr);
  if (!hp) return fail(Error::wrap("dial tcp " + addr, hp.error()));
  return dialTCP(ctx, hp->first, hp->second, opt);
}

// Tries the resolved addresses in order until one connects. A failure tied to one address is kept
// in last and the next is tried, while cancellation or the deadline ends the whole dial.
Result<ConnPtr> dialTCP(const Context& ctx, const std::string& host, uint16_t port,
                        const DialOptions& opt) {
  const std::string target = joinHostPort(host, port);
  const std::string what = "dial tcp " + target;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gr = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (gr != 0) return fail(what + ": lookup " + host + ": " + gai_strerror(gr));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  // One deadline covers all addresses together, counted from the end of the lookup. With a 10 s
  // timeout and a context that expires in 3 s, 3 s applies.
  TimePoint deadline = Clock::now() + opt.timeout;
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  Waker wake;
  // Declared after wake, so it is destroyed first, while the Waker it refers to still exists.
  CancelHook hook(ctx, [&wake] { wake.wake(); });

  std::optional<Error> last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Error(what + ": socket: " + errnoText(errno));
      continue;
    }
    auto closeFd = [&] { ::close(fd); };
    if (!opt.localIP.empty()) {
      addrinfo lh{};
      lh.ai_family = ai->ai_family;
      // The local address must be numeric, so no lookup takes place. One of the other family fails
      // here and the loop moves on.
      lh.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
      addrinfo* lres = nullptr;
      if (getaddrinfo(opt.localIP.c_str(), "0", &lh, &lres) != 0 ||
          ::bind(fd, lres->ai_addr, lres->ai_addrlen) != 0) {
        if (lres) freeaddrinfo(lres);
        last = Error(what + ": bind: " + errnoText(errno ? errno : EADDRNOTAVAIL));
        closeFd();
        continue;
      }
      freeaddrinfo(lres);
    }
    if (opt.keepAlive > Duration::zero()) {
      int one = 1;
      // The socket options take whole seconds: 1.5 s becomes 1, while 200 ms becomes 0 and is
      // raised to 1.
      int secs = static_cast<int>(std::chrono::duration_cast<seconds>(opt.keepAlive).count());
      if (secs < 1) secs = 1;
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) {
      last = Error(what + ": connect: " + errnoText(errno));
      closeFd();
      continue;
    }
    if (r != 0) {
      for (;;) {
        if (auto e = ctx.err()) {
          closeFd();
          return fail(Error::wrap(what, *e));
        }
        if (Clock::now() >= deadline) {
          closeFd();
          return fail(Error::wrap(what, ErrTimeout));
        }
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
        ::poll(p, 2, pollTimeoutMs(deadline));
        if (p[0].revents) break;
      }
      // Readiness only says that the attempt has ended. SO_ERROR tells how: 0 for connected,
      // otherwise the errno of the failure.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = Error(what + ": connect: " + errnoText(soerr));
        closeFd();
        continue;
      }
    }
    return tcpConnFromFd(fd);
  }
  return fail(last.value_or(Error(what + ": no address")));
}

Result<ListenerPtr> listenTCP(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return fail(Error::wrap("listen tcp " + addr, hp.error()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string host = hp->first;
  // With a null host, AI_PASSIVE gives the wildcard address, so ":80" is not tied to one
  // interface. Only the first result is used.
  int gr = getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(hp->second).c_str(), &hints, &res);
  if (gr != 0) return fail("listen tcp " + addr + ": lookup " + host + ": " + gai_strerror(gr));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("listen tcp " + addr + ": socket: " + errnoText(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail("listen tcp " + addr + ": bind: " + errnoText(e));
  }
  return std::make_shared<TcpListener>(fd);
}

}  // namespace core

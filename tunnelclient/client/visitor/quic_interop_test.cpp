// Interop of the QUIC code with an implementation written elsewhere: quic-go, in the small
// peer program interop/quicgo_peer (built by CMake from Debian's Go sources). Our client
// dials their server the way the direct route does (a UDP socket of our own, ALPN "kvz",
// no server name, the certificate taken unverified); their client dials our server side,
// which the agent's direct route uses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/core/codec.h"
#include "tunnelclient/client/visitor/quic.h"
#include "tunnelclient/client/visitor/testutil.h"
#include "tunnelclient/client/visitor/tunnel_session.h"

extern char** environ;

namespace tunnelclient::visitor {
namespace {

using namespace std::chrono_literals;

// Byte i of the peer's test pattern.
uint8_t pattern(uint64_t i) { return static_cast<uint8_t>(i * 131 + (i >> 13)); }

std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(pattern(i));
  return s;
}

std::string sha256Hex(const std::string& data) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return core::hexEncode(core::ByteSpan(md, len));
}

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The quic-go peer as a child process: its output lines are collected as they come; closing
// its standard input ends a server.
class GoPeer {
 public:
  explicit GoPeer(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string bin = QUICGO_PEER;
    std::vector<std::string> all = {bin};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    reader_ = std::jthread([this, fd = out[0]] {
      FILE* f = fdopen(fd, "r");
      char buf[512];
      while (f && fgets(buf, sizeof buf, f)) {
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        std::lock_guard l(mu_);
        lines_.push_back(s);
        cv_.notify_all();
      }
      if (f) fclose(f);
      std::lock_guard l(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~GoPeer() {
    closeInput();
    if (pid_ > 0 && !reaped_) {
      // A server ends once its input closes; one still running 2 s later is stopped.
      for (int i = 0; i < 100 && !reaped_; ++i) {
        reaped_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!reaped_) std::this_thread::sleep_for(20ms);
      }
      if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  bool started() const { return pid_ > 0; }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The first line not yet taken that starts with prefix, waiting at most limit; taken lines
  // are not returned again. Empty when none came.
  std::string take(const std::string& prefix, core::Duration limit = 20s) {
    std::unique_lock l(mu_);
    std::string found;
    cv_.wait_for(l, limit, [&] {
      auto it = std::find_if(lines_.begin(), lines_.end(), [&](auto& s) { return startsWith(s, prefix); });
      if (it == lines_.end()) return ended_;
      found = *it;
      lines_.erase(it);
      return true;
    });
    return found;
  }
  // Every line not yet taken.
  std::vector<std::string> rest() {
    std::lock_guard l(mu_);
    return {lines_.begin(), lines_.end()};
  }
  // The exit status of a client run (it bounds its own time).
  int wait() {
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;  // guarded by mu_
  bool ended_ = false;             // guarded by mu_
  std::jthread reader_;
};

// A quic-go server, and a tunnel session dialled to it over a loopback UDP socket.
struct TheirServer {
  GoPeer peer;
  std::string addr;
  std::string ourAddr;
  explicit TheirServer(std::vector<std::string> args) : peer([&] {
    args.insert(args.begin(), {"-mode", "server"});
    return args;
  }()) {
    auto l = peer.take("listening ");
    if (!l.empty()) addr = l.substr(10);
  }
  // Dials the way the direct route does: the tunnel session over a socket we made.
  core::Status dial(QUICTunnelSession& sess) {
    auto [fd, a] = testing::loopbackUdp();
    ourAddr = a;
    auto st = sess.Init(fd, addr, core::Context::background());
    if (!st) ::close(fd);
    return st;
  }
};

// Reads until the stream fails (at most a little over max bytes); the bytes, and whether the
// failure was the end of the data.
std::pair<std::string, bool> readToEnd(core::Conn& c, size_t max) {
  std::string got;
  uint8_t buf[65536];
  while (got.size() <= max) {
    auto n = c.read(buf);
    if (!n) return {got, n.error().is(core::ErrEOF)};
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  return {got, false};
}

TEST(QuicInterop, OurClientTheirServerHandshakes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"plain handshake", {}},
      {"address validated with a Retry first", {"-retry"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TheirServer srv(c.args);
    ASSERT_FALSE(srv.addr.empty()) << "the peer printed no address";
    QUICTunnelSession sess;
    auto st = srv.dial(sess);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    // They saw our socket's address and agreed on "kvz".
    EXPECT_EQ(srv.peer.take("conn from "), "conn from " + srv.ourAddr + " alpn kvz");
    auto s = sess.OpenConn(core::Context::background());
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ((*s)->remoteAddr(), srv.addr);
    (*s)->setReadDeadline(core::Clock::now() + 20s);
    ASSERT_TRUE((*s)->write(core::asBytes("echo\nhello quic-go")).has_value());
    std::string r(13, '\0');
    ASSERT_TRUE(core::readFull(**s, std::span(reinterpret_cast<uint8_t*>(r.data()), r.size())).has_value());
    EXPECT_EQ(r, "hello quic-go");  // the command line is not echoed
    (*s)->close();
    EXPECT_EQ(srv.peer.take("echo "), "echo 0 eof 13");
    sess.Close();
    EXPECT_EQ(srv.peer.take("conn closed "), "conn closed by peer 0");
  }
}

TEST(QuicInterop, OurClientTheirServerCarriesStreams) {
  TheirServer srv({});
  ASSERT_FALSE(srv.addr.empty()) << "the peer printed no address";
  QUICTunnelSession sess;
  auto st = srv.dial(sess);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  ASSERT_FALSE(srv.peer.take("conn from ").empty());

  // 8 MiB each way on one stream at the same time: ours counted and hashed by them, theirs
  // compared here byte for byte, each side's end of data seen by the other.
  {
    constexpr size_t kSize = 8 << 20;
    auto s = sess.OpenConn(core::Context::background());
    ASSERT_TRUE(s.has_value()) << s.error().text();
    (*s)->setReadDeadline(core::Clock::now() + 60s);
    std::string ours(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i) ours[i] = static_cast<char>((i * 7919) >> 3);
    std::jthread w([&] {
      EXPECT_TRUE((*s)->write(core::asBytes("xfer " + std::to_string(kSize) + "\n")).has_value());
      EXPECT_TRUE((*s)->write(core::asBytes(ours)).has_value());
    });
    auto [theirs, ended] = readToEnd(**s, kSize);
    w.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(theirs.size(), kSize);
    EXPECT_TRUE(theirs == patternBytes(kSize)) << "their bytes arrived changed";
    (*s)->close();  // our end of data
    EXPECT_EQ(srv.peer.take("xfer "), "xfer 0 got " + std::to_string(kSize) + " " + sha256Hex(ours));
  }

  // Many streams at once, each echoing a message of its own size.
  {
    constexpr int kStreams = 200;
    std::atomic<int> good{0};
    std::vector<std::string> want;
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < kStreams; ++i) {
        want.push_back(std::to_string(i * 97 + 1));
        ts.emplace_back([&, i] {
          auto c = sess.OpenConn(core::Context::background().withTimeout(20s));
          if (!c) return;
          (*c)->setReadDeadline(core::Clock::now() + 30s);
          std::string m = patternBytes(i * 97 + 1);
          if (!(*c)->write(core::asBytes("echo\n" + m))) return;
          std::string r(m.size(), '\0');
          if (!core::readFull(**c, std::span(reinterpret_cast<uint8_t*>(r.data()), r.size()))) return;
          if (r == m) ++good;
          (*c)->close();
        });
      }
    }
    EXPECT_EQ(good.load(), kStreams);
    // Each close reached them as the end of the data, after exactly the bytes sent.
    std::vector<std::string> seen;
    for (int i = 0; i < kStreams; ++i) {
      auto l = srv.peer.take("echo ");
      if (l.empty()) break;
      seen.push_back(l.substr(l.rfind(' ') + 1));
      EXPECT_NE(l.find(" eof "), std::string::npos) << l;
    }
    std::sort(seen.begin(), seen.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
  }

  // Closing a stream from our side while they still send: they read to the end of our
  // data, and their writing is stopped with code 0.
  {
    auto s = sess.OpenConn(core::Context::background());
    ASSERT_TRUE(s.has_value()) << s.error().text();
    (*s)->setReadDeadline(core::Clock::now() + 20s);
    ASSERT_TRUE((*s)->write(core::asBytes("flood\nlast words")).has_value());
    std::string head(100000, '\0');
    ASSERT_TRUE(core::readFull(**s, std::span(reinterpret_cast<uint8_t*>(head.data()), head.size())).has_value());
    EXPECT_TRUE(head == patternBytes(head.size()));
    (*s)->close();
    EXPECT_EQ(srv.peer.take("flood-read "), "flood-read 804 eof 10");
    EXPECT_EQ(srv.peer.take("flood-write "), "flood-write 804 stopped 0");
  }

  sess.Close();
  EXPECT_EQ(srv.peer.take("conn closed "), "conn closed by peer 0");
  EXPECT_TRUE(srv.peer.rest().empty()) << srv.peer.rest().front();
}

// Their idle time-out of 1 s against our keep-alive: a keep-alive inside it holds the
// connection past it; without one, both sides end the connection as idle.
TEST(QuicInterop, KeepAliveAgainstTheirIdleTimeout) {
  struct Case {
    const char* name;
    core::Duration keepAlive;
    bool alive;
  } cases[] = {
      {"our keep-alive inside their idle time-out", 300ms, true},
      {"our default keep-alive, longer than their idle time-out", QuicOptions{}.keepAlive, true},
      {"our keep-alive off", core::Duration::zero(), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TheirServer srv({"-idle", "1s"});
    ASSERT_FALSE(srv.addr.empty()) << "the peer printed no address";
    QuicOptions opt;
    opt.keepAlive = c.keepAlive;
    auto [fd, a] = testing::loopbackUdp();
    auto qc = DialQuic(fd, srv.addr, opt);
    if (!qc) ::close(fd);
    ASSERT_TRUE(qc.has_value()) << qc.error().text();
    ASSERT_FALSE(srv.peer.take("conn from ").empty());
    // Silent for three of their idle time-outs.
    auto closed = srv.peer.take("conn closed ", 3s);
    if (c.alive) {
      EXPECT_EQ(closed, "");
      auto s = (*qc)->OpenStream(core::Context::background().withTimeout(5s));
      ASSERT_TRUE(s.has_value()) << s.error().text();
      (*s)->setReadDeadline(core::Clock::now() + 20s);
      ASSERT_TRUE((*s)->write(core::asBytes("echo\nstill here")).has_value());
      std::string r(10, '\0');
      ASSERT_TRUE(core::readFull(**s, std::span(reinterpret_cast<uint8_t*>(r.data()), r.size())).has_value());
      EXPECT_EQ(r, "still here");
    } else {
      EXPECT_EQ(closed, "conn closed idle");
      // Ours ends by its own idle timer, which started at its last packet from them.
      for (int i = 0; i < 100 && !(*qc)->Err(); ++i) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE((*qc)->Err().has_value());
      EXPECT_EQ((*qc)->Err()->text(), "timeout: no recent network activity");
      auto s = (*qc)->OpenStream(core::Context::background());
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text(), "timeout: no recent network activity");
    }
    (*qc)->Close(0);
  }
}

// Their client against our server side: many streams at once, each echoed by us byte for
// byte; their close of the connection (code 0) ends ours.
TEST(QuicInterop, TheirClientOurServer) {
  auto [fd, addr] = testing::loopbackUdp();
  ASSERT_GE(fd, 0);
  constexpr int kStreams = 50;
  constexpr size_t kSize = 256 * 1024;
  GoPeer peer({"-mode", "client", "-addr", addr, "-streams", std::to_string(kStreams), "-bytes",
               std::to_string(kSize)});
  ASSERT_TRUE(peer.started());
  auto qc = AcceptQuic(core::Context::background().withTimeout(20s), fd);
  if (!qc) ::close(fd);
  ASSERT_TRUE(qc.has_value()) << qc.error().text();
  std::atomic<int> eofs{0};
  std::atomic<uint64_t> echoed{0};
  {
    std::vector<std::jthread> workers;
    for (;;) {
      auto s = (*qc)->AcceptStream(core::Context::background().withTimeout(30s));
      if (!s) break;  // their close, or (on failure) the bound above
      workers.emplace_back([c = *s, &eofs, &echoed] {
        c->setReadDeadline(core::Clock::now() + 30s);
        uint8_t buf[16384];
        for (;;) {
          auto n = c->read(buf);
          if (!n) {
            if (n.error().is(core::ErrEOF)) ++eofs;
            break;
          }
          if (!c->write(core::ByteSpan(buf, *n))) break;
          echoed += *n;
        }
        c->close();  // ends our side: their read of the echo finishes
      });
    }
  }
  EXPECT_EQ(peer.take("ok "), "ok " + std::to_string(kStreams)) << (peer.rest().empty() ? "" : peer.rest().front());
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(eofs.load(), kStreams);
  EXPECT_EQ(echoed.load(), kStreams * kSize);
  ASSERT_TRUE((*qc)->Err().has_value());
  (*qc)->Close(0);
}

}  // namespace
}  // namespace tunnelclient::visitor

#include "tunnelclient/client/visitor/quic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <poll.h>

#include <deque>
#include <future>
#include <thread>

#include "tunnelclient/client/visitor/testutil.h"
#include "tunnelclient/client/visitor/tunnel_session.h"

namespace tunnelclient::visitor {
namespace {

using namespace std::chrono_literals;

struct Pair {
  QuicConnectionPtr client, server;
};

Pair connectPair(QuicOptions opt = {}) {
  auto [sfd, saddr] = testing::loopbackUdp();
  auto [cfd, caddr] = testing::loopbackUdp();
  auto ctx = core::Context::background().withTimeout(10s);
  auto fut = std::async(std::launch::async, [&, sfd = sfd] { return AcceptQuic(ctx, sfd, opt); });
  auto c = DialQuic(cfd, saddr, opt);
  auto s = fut.get();
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  if (!c || !s) return {};
  return {*c, *s};
}

// Echoes every stream it accepts until the peer ends it; ends when the connection does.
void echoServer(QuicConnectionPtr server, std::atomic<int>* eofs) {
  std::vector<std::jthread> workers;
  for (;;) {
    auto st = server->AcceptStream(core::Context::background());
    if (!st) return;
    workers.emplace_back([c = *st, eofs] {
      uint8_t buf[16384];
      for (;;) {
        auto n = c->read(buf);
        if (!n) {
          if (n.error().is(core::ErrEOF)) ++*eofs;
          break;
        }
        if (!c->write(core::ByteSpan(buf, *n))) break;
      }
      c->close();
    });
  }
}

TEST(Quic, LargeTransferManyStreamsAndClose) {
  auto p = connectPair();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
  std::atomic<int> eofs{0};
  std::jthread srv([&] { echoServer(p.server, &eofs); });

  // 8 MiB each way on one stream, written and read at the same time.
  auto s = p.client->OpenStream(core::Context::background());
  ASSERT_TRUE(s.has_value());
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 13));
  std::jthread w([&] { EXPECT_TRUE((*s)->write(core::asBytes(data)).has_value()); });
  std::string back(data.size(), '\0');
  ASSERT_TRUE(core::readFull(**s, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size())).has_value());
  w.join();
  EXPECT_TRUE(back == data);
  (*s)->close();

  // 300 streams at once, each its own message, all on the same connection.
  std::vector<std::jthread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 300; ++i) {
    clients.emplace_back([&, i] {
      auto c = p.client->OpenStream(core::Context::background().withTimeout(20s));
      if (!c) return;
      std::string m = "stream " + std::to_string(i) + std::string(i * 7, 'x');
      if (!(*c)->write(core::asBytes(m))) return;
      std::string r(m.size(), '\0');
      if (!core::readFull(**c, std::span(reinterpret_cast<uint8_t*>(r.data()), r.size()))) return;
      if (r == m) ++good;
      (*c)->close();
    });
  }
  clients.clear();
  EXPECT_EQ(good.load(), 300);

  // Every closed client stream reached the server as an end of data.
  EXPECT_TRUE(testing::eventually([&] { return eofs.load() >= 301; }));
  EXPECT_EQ(eofs.load(), 301);

  // A stream open while the client closes the connection fails on the server side too.
  auto last = p.client->OpenStream(core::Context::background());
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE((*last)->write(core::asBytes("x")).has_value());
  uint8_t one[1];
  ASSERT_TRUE((*last)->read(one).has_value());
  p.client->Close(0);
  EXPECT_FALSE((*last)->read(one).has_value());
  EXPECT_FALSE(p.client->OpenStream(core::Context::background()).has_value());
  ASSERT_TRUE(testing::eventually([&] { return p.server->Err().has_value(); }));
  srv.join();  // AcceptStream failed once the peer closed
}

// Two connections with the same idle time-out, one of them with keep-alive. The silent one,
// made second, ending by its own idle timer shows that the time-out has passed for the first
// too, so the test waits on that instead of a fixed time; the keep-alive has ample slack.
TEST(Quic, KeepAliveHoldsAndSilenceEnds) {
  QuicOptions alive;
  alive.keepAlive = 250ms;
  alive.maxIdleTimeout = 3s;
  QuicOptions silent = alive;
  silent.keepAlive = core::Duration::zero();
  auto a = connectPair(alive);
  ASSERT_TRUE(a.client && a.server);
  auto q = connectPair(silent);
  ASSERT_TRUE(q.client && q.server);

  ASSERT_TRUE(testing::eventually([&] { return q.client->Err().has_value(); }, 60s))
      << "the silent connection never ended";
  auto dead = q.client->OpenStream(core::Context::background().withTimeout(2s));
  ASSERT_FALSE(dead.has_value());
  EXPECT_EQ(dead.error().text(), "timeout: no recent network activity");
  // Half a time-out more, so that even a first connection only a little older is past it.
  std::this_thread::sleep_for(alive.maxIdleTimeout / 2);
  EXPECT_FALSE(a.client->Err().has_value()) << a.client->Err()->text();
  auto s = a.client->OpenStream(core::Context::background().withTimeout(2s));
  EXPECT_TRUE(s.has_value()) << s.error().text();
  for (auto* p : {&a, &q}) {
    p->client->Close(0);
    p->server->Close(0);
  }
}

// A UDP forwarder on loopback between a dialling and an accepting side. What the dialling
// side sends is passed on at a steady pace, one datagram at a time (as a shaped link hands
// them over); what the accepting side sends is held back for `back`, so that the round
// trip is a real link's rather than loopback's (the receiver's acknowledgement delay is a
// fraction of it). Bounded: it stops when told to or after a minute.
class PacedForwarder {
 public:
  PacedForwarder(std::chrono::microseconds gap, std::chrono::milliseconds back) : gap_(gap), back_delay_(back) {
    front_ = testing::loopbackUdp();
    back_ = testing::loopbackUdp();
    // Room for a whole transfer: a drop here would be reordering to the receiver.
    int size = 16 << 20;
    if (setsockopt(front_.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      setsockopt(front_.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~PacedForwarder() {
    thread_.request_stop();
    thread_.join();
    close(front_.fd);
    close(back_.fd);
  }
  // The address the dialling side sends to.
  const std::string& addr() const { return front_.addr; }
  // Where the accepting side listens; set before the dialling side sends.
  void setTarget(const std::string& addr) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    auto colon = addr.rfind(':');
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    target_ = a;
  }

 private:
  void run(std::stop_token stop) {
    auto until = std::chrono::steady_clock::now() + 60s;
    auto next = std::chrono::steady_clock::now();
    sockaddr_in client{};
    uint8_t buf[65536];
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> held;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().first <= now) {
        if (client.sin_port != 0)
          sendto(front_.fd, held.front().second.data(), held.front().second.size(), 0,
                 reinterpret_cast<sockaddr*>(&client), sizeof client);
        held.pop_front();
      }
      auto wait = std::chrono::milliseconds(10);
      if (!held.empty())
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(held.front().first - now));
      pollfd pf[2] = {{front_.fd, POLLIN, 0}, {back_.fd, POLLIN, 0}};
      if (poll(pf, 2, static_cast<int>(wait.count())) <= 0) continue;
      if (pf[1].revents & POLLIN) {
        ssize_t n = recv(back_.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
          held.emplace_back(std::chrono::steady_clock::now() + back_delay_,
                            std::string(reinterpret_cast<char*>(buf), size_t(n)));
      }
      if (pf[0].revents & POLLIN) {
        socklen_t l = sizeof client;
        ssize_t n = recvfrom(front_.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&client), &l);
        if (n <= 0) continue;
        // One datagram per gap; a forwarder behind its schedule catches up.
        auto now = std::chrono::steady_clock::now();
        if (next > now) std::this_thread::sleep_until(next);
        next = std::max(next, now) + gap_;
        sendto(back_.fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&target_), sizeof target_);
      }
    }
  }

  const std::chrono::microseconds gap_;
  const std::chrono::milliseconds back_delay_;
  testing::LoopbackUdp front_, back_;
  sockaddr_in target_{};
  std::jthread thread_;
};

// A bulk transfer whose packets arrive one by one, as over a real link: the receiving side
// acknowledges a batch of packets at a time, wakes its reader once per several packets and
// wakes its own task for flow-control credit only when much has gathered.
TEST(Quic, PacedBulkTransferAcksAndWakesPerBatch) {
  PacedForwarder fwd(100us, 20ms);
  auto [sfd, saddr] = testing::loopbackUdp();
  fwd.setTarget(saddr);
  auto [cfd, caddr] = testing::loopbackUdp();
  auto ctx = core::Context::background().withTimeout(10s);
  auto fut = std::async(std::launch::async, [&, sfd = sfd] { return AcceptQuic(ctx, sfd); });
  auto client = DialQuic(cfd, fwd.addr());
  auto server = fut.get();
  ASSERT_TRUE(client.has_value()) << client.error().text();
  ASSERT_TRUE(server.has_value()) << server.error().text();

  constexpr size_t kTotal = 2 << 20;
  std::string data(kTotal, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 11));
  std::string got;
  std::jthread reader([&] {
    auto st = (*server)->AcceptStream(core::Context::background().withTimeout(30s));
    if (!st) return;
    (*st)->setReadDeadline(core::Clock::now() + 60s);
    uint8_t buf[16384];
    while (got.size() < kTotal) {
      auto n = (*st)->read(buf);
      if (!n) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
  });
  auto s = (*client)->OpenStream(core::Context::background());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->write(core::asBytes(data)).has_value());
  reader.join();
  ASSERT_TRUE(got == data);

  QuicStats st = (*server)->Stats();
  ASSERT_GT(st.datagramsReceived, kTotal / 1500);
  // Almost all the receiver sends are acknowledgements: one per two packets would be half.
  EXPECT_LE(st.datagramsSent * 5, st.datagramsReceived) << st.datagramsSent << " sent";
  // The reader is woken at most once per 1 ms or 32 KiB (and for short datagrams).
  EXPECT_LE(st.notifies * 2, st.datagramsReceived) << st.notifies << " notifies";
  // The reader asks for credit to be sent once per 256 KiB read, not each time it catches up.
  EXPECT_LE(st.readerWakes, kTotal / (256 * 1024) + 2);
  (*s)->close();
  (*client)->Close(0);
  (*server)->Close(0);
}

TEST(Quic, TunnelSession) {
  QUICTunnelSession sess;
  sess.Close();  // never had a connection: nothing happens
  auto none = sess.OpenConn(core::Context::background());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(ErrNoTunnelSession));
  EXPECT_EQ(none.error().text(), "no tunnel session");

  // A peer that never answers: the handshake times out and the caller keeps the socket.
  {
    QuicOptions opt;
    opt.handshakeTimeout = 1s;
    QUICTunnelSession silent(opt);
    auto [deaf, deafAddr] = testing::loopbackUdp();
    auto [fd, addr] = testing::loopbackUdp();
    auto st = silent.Init(fd, deafAddr, core::Context::background());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().text().starts_with("dial quic error: ")) << st.error().text();
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(silent.OpenConn(core::Context::background()).error().is(ErrNoTunnelSession));
    close(fd);
    close(deaf);
  }
  // With the product's handshake limit, a context that ends mid-handshake ends the dial
  // with the context's error (not the time-out), and the caller keeps the socket.
  {
    QUICTunnelSession silent;
    auto [deaf, deafAddr] = testing::loopbackUdp();
    auto [fd, addr] = testing::loopbackUdp();
    auto ctx = core::Context::background().child();
    std::jthread stopper([ctx] {
      std::this_thread::sleep_for(300ms);
      ctx.cancel();
    });
    auto st = silent.Init(fd, deafAddr, ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(core::ErrCanceled)) << st.error().text();
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);
    close(deaf);
  }

  auto [sfd, saddr] = testing::loopbackUdp();
  auto [cfd, caddr] = testing::loopbackUdp();
  std::atomic<int> eofs{0};
  std::jthread srv([&, sfd = sfd] {
    auto s = AcceptQuic(core::Context::background().withTimeout(10s), sfd);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    echoServer(*s, &eofs);
  });
  ASSERT_TRUE(sess.Init(cfd, saddr, core::Context::background()).has_value());
  auto c = sess.OpenConn(core::Context::background());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->remoteAddr(), saddr);
  ASSERT_TRUE((*c)->write(core::asBytes("ping")).has_value());
  uint8_t buf[4];
  ASSERT_TRUE(core::readFull(**c, buf).has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ping");
  sess.Close();
  sess.Close();
  EXPECT_FALSE((*c)->read(buf).has_value());
  EXPECT_TRUE(sess.OpenConn(core::Context::background()).error().is(ErrNoTunnelSession));
  EXPECT_EQ(fcntl(cfd, F_GETFD), -1);  // the session owned and closed the socket
  srv.join();
}

}  // namespace
}  // namespace tunnelclient::visitor

#include "tunnelclient/transport/connector.h"

#include <gtest/gtest.h>

#include <future>

#include "tunnelclient/transport/mux/mux.h"
#include "tunnelclient/transport/proxy.h"
#include "tunnelclient/transport/testutil.h"

namespace tunnelclient::transport {
namespace {

using testing::certs;
using testing::ProxyLog;
using testing::Server;

// The TLS server name stays empty, so addr is both the host dialled and the name used for the
// certificate check.
ConnectorConfig configFor(const Server& relay, const std::string& addr = "localhost") {
  ConnectorConfig c;
  c.serverAddr = addr;
  c.serverPort = relay.port();
  c.transport.tls.trustedCaFile = certs().caPem;
  return c;
}

// The message is larger than the 16384 bytes one TLS record can carry, so it spans at least two.
// Its bytes step by 3 modulo 256 (byte 85 is 255, byte 86 is 2), so a lost or shifted piece shows
// up in the comparison.
void expectEcho(core::Conn& c) {
  std::string msg(20000, 'm');
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<char>(i * 3);
  ASSERT_TRUE(c.write(core::asBytes(msg)));
  std::string got(msg.size(), '\0');
  ASSERT_TRUE(core::readFull(c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, msg);
}

// All cases share one relay, and each proxy serves exactly one case, which is what lets the log
// checks at the end expect fixed counts.
TEST(DialWebSocket, ReachesTheRelayDirectlyAndThroughEachProxy) {
  Server relay(testing::wssEcho());
  ProxyLog httpLog, socksLog, ntlmLog;
  // The proxy expects the decoded password, while the URL in the table carries its @ as %40. The
  // case therefore passes only if the URL's user part is percent-decoded.
  Server httpProxy(testing::httpConnectProxy("Basic dXNlcjpwQHNz", &httpLog));  // user:p@ss
  Server socks(testing::socks5Proxy("sam", "pw", &socksLog));
  Server ntlm(testing::ntlmProxy("alice", "Secr3t", "CORP", &ntlmLog));
  struct Case {
    const char* name;
    std::string addr;
    std::string proxy;
  } cases[] = {
      {"direct by name", "localhost", ""},
      {"direct by address", "127.0.0.1", ""},
      {"direct from a local address", "127.0.0.1", "local"},
      {"http proxy", "localhost", "http://user:p%40ss@" + httpProxy.addr()},
      {"socks5 proxy", "localhost", "socks5://sam:pw@" + socks.addr()},
      {"ntlm proxy", "localhost", "ntlm://CORP%5Calice:Secr3t@" + ntlm.addr()},
  };
  for (auto& c : cases) {
    auto cfg = configFor(relay, c.addr);
    // "local" is a marker of this table and not a URL: it selects a source address and leaves the
    // proxy unset.
    if (c.proxy == "local") {
      cfg.transport.connectServerLocalIP = "127.0.0.1";
    } else {
      cfg.transport.proxyURL = c.proxy;
    }
    auto ws = dialWebSocket(core::Context::background(), cfg);
    ASSERT_TRUE(ws) << c.name << ": " << ws.error().text();
    expectEcho(**ws);
    (*ws)->close();
  }
  std::string target = "localhost:" + std::to_string(relay.port());
  ASSERT_EQ(httpLog.requests.size(), 1u);
  // The request is compared as a whole, so a change in header order, spacing or line ends fails
  // here.
  EXPECT_EQ(httpLog.requests[0], "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                     "\r\nUser-Agent: Mozilla/5.0\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
  // The proxy saw the name and not an address, so the client left the lookup to it.
  EXPECT_EQ(socksLog.requests, std::vector<std::string>{"localhost"});
  // NTLM needs two requests, an opening one and one that answers the proxy's challenge, yet the
  // target is recorded once.
  ASSERT_EQ(ntlmLog.requests.size(), 2u);
  EXPECT_NE(ntlmLog.requests[0].find("Proxy-Authorization: Negotiate TlRMTVNTUA"), std::string::npos);
  EXPECT_EQ(ntlmLog.targets, std::vector<std::string>{target});
}

// Each case spoils one setting of a good configuration. Only the start of the text is compared,
// since what follows can come from the system or the TLS library.
TEST(DialWebSocket, FailuresCarryTheirTexts) {
  Server relay(testing::wssEcho());
  ProxyLog log;
  Server refusing(testing::httpConnectProxy("", &log, 403));
  Server ntlm(testing::ntlmProxy("alice", "Secr3t", "CORP", &log));
  Server socks(testing::socks5Proxy("sam", "pw", &log));
  // This proxy only counts connections. The cases with an unsupported scheme and an unparsable URL
  // point at it, and both must fail before dialTCP is reached.
  Server unused(testing::httpConnectProxy("", &log));
  std::vector<std::string> warnings;
  auto logWarn = [&](const std::string& s) { warnings.push_back(s); };
  struct Case {
    const char* name;
    std::function<void(ConnectorConfig&)> edit;
    std::string error;  // prefix of the failure text
  } cases[] = {
      {"proxy refuses", [&](auto& c) { c.transport.proxyURL = "http://" + refusing.addr(); },
       "DialTcpByHttpProxy error, StatusCode [403]"},
      {"ntlm wrong password", [&](auto& c) { c.transport.proxyURL = "ntlm://CORP%5Calice:nope@" + ntlm.addr(); },
       "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
      {"socks5 wrong password", [&](auto& c) { c.transport.proxyURL = "socks5://sam:nope@" + socks.addr(); },
       "socks connect tcp " + socks.addr() + "->localhost:" + std::to_string(relay.port()) +
           ": username/password authentication failed"},
      {"unsupported scheme", [&](auto& c) { c.transport.proxyURL = "https://" + unused.addr(); },
       "ProxyType must be http or socks5 or ntlm, not [https]"},
      {"bad proxy url", [&](auto& c) { c.transport.proxyURL = "http://u:%zz@" + unused.addr(); }, "parse \""},
      {"untrusted server", [&](auto& c) { c.transport.tls.trustedCaFile = certs().otherCaPem; },
       "tls: failed to verify certificate: "},
      {"wrong name", [&](auto& c) { c.transport.tls.serverName = "relay.example.com"; },
       "tls: failed to verify certificate: "},
      {"missing CA file", [&](auto& c) { c.transport.tls.trustedCaFile = certs().dir + "/none.pem"; },
       "open " + certs().dir + "/none.pem: no such file or directory"},
      {"wrong path", [&](auto& c) { c.webSocketPath = "/other"; }, "websocket: bad status 404"},
      {"refused port", [&](auto& c) { c.serverPort = 1; c.serverAddr = "127.0.0.1"; }, "dial tcp 127.0.0.1:1: "},
      {"unusable local address", [&](auto& c) { c.transport.connectServerLocalIP = "192.0.2.1"; }, "dial tcp "},
      {"not wss", [&](auto& c) { c.transport.protocol = "tcp"; }, "transport protocol tcp is not supported"},
  };
  for (auto& c : cases) {
    auto cfg = configFor(relay);
    c.edit(cfg);
    auto ws = dialWebSocket(core::Context::background(), cfg, logWarn);
    ASSERT_FALSE(ws) << c.name;
    EXPECT_TRUE(ws.error().text().starts_with(c.error)) << c.name << ": " << ws.error().text();
  }
  EXPECT_EQ(unused.accepted(), 0) << "nothing is dialled for an unsupported or unparsable proxy";
  // Just two of the twelve cases log a warning, and they appear in table order: the bad proxy URL,
  // then the missing CA file. The unsupported scheme fails without one.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "fail to parse proxy url",
                          "fail to build tls configuration, err: open " + certs().dir +
                              "/none.pem: no such file or directory"}));
}

TEST(DialWebSocket, TargetsAndProxyUrls) {
  ConnectorConfig c;
  c.serverAddr = "::1";
  c.serverPort = 443;
  EXPECT_EQ(serverTarget(c), "[::1]:443");
  c.serverAddr = "relay.example.com";
  EXPECT_EQ(serverTarget(c), "relay.example.com:443");
  // The user part is split at its first plain colon and decoded afterwards. Decoding "us%3Aer"
  // first would end the user name at "us". The scheme is lowered in case and the path dropped.
  auto u = parseProxyURL("SOCKS5://us%3Aer:p%40ss:w@proxy.lan:1080/ignored").value();
  EXPECT_EQ(u.scheme, "socks5");
  EXPECT_EQ(u.host, "proxy.lan:1080");
  EXPECT_EQ(u.user, "us:er");
  EXPECT_EQ(u.password, "p@ss:w");
  EXPECT_TRUE(u.hasUser);
  // Without a scheme the text is refused, not taken as an HTTP proxy.
  EXPECT_FALSE(parseProxyURL("proxy.lan:3128"));
  EXPECT_FALSE(parseProxyURL("http://proxy.lan:3128").value().hasUser);
}

TEST(DialWebSocket, CancellationEndsAHangingHandshake) {
  // A server that accepts and then says nothing.
  Server silent([](core::ConnPtr c) {
    // The blocked read keeps the connection open until the client goes away; returning at once
    // could end the hand-shake for another reason.
    uint8_t b[1];
    (void)c->read(b);
  });
  auto cfg = configFor(silent);
  auto ctx = core::Context::background().child();
  std::jthread canceller([&] {
    // The pause lets the dial get into the TLS hand-shake before the cancel. It is far below the
    // default limit of 10 seconds, so the cancel is what ends the dial.
    std::this_thread::sleep_for(core::milliseconds(200));
    ctx.cancel();
  });
  auto ws = dialWebSocket(ctx, cfg);
  ASSERT_FALSE(ws);
  // The caller's cancel must come out as such, neither as a time-out nor as the I/O error of a
  // closed connection.
  EXPECT_TRUE(is(ws.error(), core::ErrCanceled)) << ws.error().text();
}

// A server that accepts the connection and then says nothing makes each hand-shake give up
// after the dial's time limit, saying which one did not complete.
TEST(DialWebSocket, EachHandshakeHasTheDialsTimeLimit) {
  // Builds a handler that goes silent at a chosen layer: right after accept, or after completing
  // TLS so that the WebSocket hand-shake is the one left hanging.
  auto silentAfter = [](bool tls) {
    return [tls](core::ConnPtr c) {
      core::ConnPtr rw = c;
      if (tls) {
        auto sctx = buildServerTLSContext(certs().serverPem, certs().serverKey).value();
        auto t = tlsServer(core::Context::background(), c, sctx);
        if (!t) return;
        rw = *t;
      }
      uint8_t b[512];
      // Takes in whatever the client sends and never answers; the loop ends when the connection
      // does.
      while (rw->read(b)) {
      }
    };
  };
  Server silentTcp(silentAfter(false));
  Server silentTls(silentAfter(true));
  struct Case {
    const char* name;
    const Server& server;
    bool viaProxy;  // the silent server stands as the HTTP proxy
    std::string want;
  } cases[] = {
      {"proxy", silentTcp, true, "proxy hand-shake did not complete in time: context deadline exceeded"},
      {"tls", silentTcp, false, "tls hand-shake did not complete in time: context deadline exceeded"},
      {"websocket", silentTls, false, "websocket hand-shake did not complete in time: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = configFor(c.server);
    // One second keeps the three cases short while still exercising the real timer.
    cfg.transport.dialServerTimeout = 1;
    if (c.viaProxy) {
      // The relay is never reached in this case, so the port only fills in the CONNECT target.
      cfg.serverPort = 443;
      cfg.transport.proxyURL = "http://" + c.server.addr();
    }
    // Stands for "forever" (a handshake with no limit ends here, cancelled instead).
    auto ctx = core::Context::background().child();
    std::jthread forever([ctx](std::stop_token st) {
      // 300 steps of 100 ms make 30 seconds, well past the limit of one. Sleeping in short steps
      // lets the thread's destructor, which requests a stop and joins, finish within about 100 ms
      // once the dial is back.
      for (int i = 0; i < 300 && !st.stop_requested(); i++) std::this_thread::sleep_for(core::milliseconds(100));
      ctx.cancel();
    });
    auto ws = dialWebSocket(ctx, cfg);
    ASSERT_FALSE(ws);
    // If the fallback cancel had ended the dial, the error would be a cancellation and this check
    // would fail.
    EXPECT_TRUE(is(ws.error(), core::ErrDeadlineExceeded)) << ws.error().text();
    EXPECT_EQ(ws.error().text(), c.want);
  }
}

// A multiplexer stand-in that hands out the WebSocket stream itself once.
class OneStreamMux final : public MuxSession {
 public:
  explicit OneStreamMux(core::ConnPtr ws) : ws_(std::move(ws)) {}
  core::Result<core::ConnPtr> openStream(const core::Context&) override {
    if (!ws_) return core::fail("no more streams");
    // Leaves ws_ null, so a second call runs into the failure above.
    return std::exchange(ws_, nullptr);
  }
  // Only counts, which lets the test tell one close from two.
  void close() override { closes++; }
  core::ConnPtr ws_;
  int closes = 0;
};

TEST(Connector, OpensConnectsAndClosesOnce) {
  Server relay(testing::wssEcho());
  // Kept outside the factory so that the test can read the close count after the Connector has
  // dropped its session.
  std::shared_ptr<OneStreamMux> mux;
  ConnectorOptions opt;
  opt.muxFactory = [&](core::ConnPtr ws, const TransportConfig& t) -> core::Result<std::shared_ptr<MuxSession>> {
    // 30 is the TransportConfig default, so this shows that the factory receives the Connector's
    // own transport settings.
    EXPECT_EQ(t.tcpMuxKeepaliveInterval, 30);
    mux = std::make_shared<OneStreamMux>(ws);
    return mux;
  };
  auto c = NewConnector(core::Context::background(), configFor(relay), opt);
  EXPECT_FALSE(c->Connect()) << "nothing before Open";
  ASSERT_TRUE(c->Open());
  auto s = c->Connect();
  ASSERT_TRUE(s);
  expectEcho(**s);
  EXPECT_TRUE(c->Close());
  // The second Close reports success too, but must not reach the session again: the count below
  // stays at 1.
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(mux->closes, 1);
  EXPECT_FALSE(c->Connect());
}

TEST(Connector, FirstFrameOpensStreamOneWithTheFullWindow) {
  // Declared before relay and therefore destroyed after it, because the handler refers to it.
  std::promise<core::Bytes> first;
  Server relay(testing::wssThen([&](core::ConnPtr ws) {
    core::Bytes b(12);
    // A short read yields empty bytes, so the promise is kept either way and the comparison fails
    // instead of the test waiting in vain.
    first.set_value(core::readFull(*ws, b) ? b : core::Bytes{});
    uint8_t rest[64];
    // Reading on keeps the connection up while the test looks at the frame.
    while (ws->read(rest)) {
    }
  }));
  auto c = NewConnector(core::Context::background(), configFor(relay));
  ASSERT_TRUE(c->Open());
  auto s = c->Connect();
  ASSERT_TRUE(s) << s.error().text();
  auto fut = first.get_future();
  // Bounded, so that a frame that never arrives fails the test and does not hang it.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), (core::Bytes{0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x5C, 0x00, 0x00}));
  c->Close();
}

TEST(Connector, StreamsRunOverTheRealMultiplexerUntilClose) {
  Server relay(testing::wssMuxEcho());
  auto c = NewConnector(core::Context::background(), configFor(relay));
  ASSERT_TRUE(c->Open());
  auto s1 = c->Connect();
  auto s2 = c->Connect();
  ASSERT_TRUE(s1 && s2);
  // Streams opened by the client take odd numbers, hence 1 and then 3.
  EXPECT_EQ(std::dynamic_pointer_cast<mux::Stream>(*s1)->ID(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<mux::Stream>(*s2)->ID(), 3u);
  // Both streams at once, each larger than the initial window.
  std::jthread other([&] {
    std::string big(400000, 'b');
    // The write has to finish before the first byte is read back, so it must not depend on the
    // echo being consumed.
    ASSERT_TRUE((*s2)->write(core::asBytes(big)));
    std::string got(big.size(), '\0');
    ASSERT_TRUE(core::readFull(**s2, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, big);
  });
  expectEcho(**s1);
  // Joined before Close, which would otherwise cut the second stream off in mid-transfer.
  other.join();
  c->Close();
  uint8_t b[4];
  // A stream obtained earlier must fail after Close and not wait for data.
  EXPECT_FALSE((*s1)->read(b));
  EXPECT_FALSE(c->Connect());
}

}  // namespace
}  // namespace tunnelclient::transport

namespace tunnelclient::transport {
namespace {

// TLS against the openssl tool's own server (-rev sends each line back reversed).
TEST(TlsInterop, ClientTalksToOpensslServer) {
  for (std::string version : {"-tls1_2", "-tls1_3"}) {
    // Port 0 lets the system choose a free port, which the server then prints. With exec the shell
    // is replaced by openssl itself, and -naccept 1 makes it exit after one connection, so pclose
    // can return.
    FILE* p = popen(("exec openssl s_server -accept 127.0.0.1:0 -naccept 1 -rev " + version + " -cert " +
                     certs().serverPem + " -key " + certs().serverKey + " 2>/dev/null")
                        .c_str(),
                    "r");
    ASSERT_TRUE(p);
    char line[256] = {};
    uint16_t port = 0;
    while (fgets(line, sizeof line, p)) {
      std::string l = line;
      if (l.starts_with("ACCEPT ")) {
        port = static_cast<uint16_t>(std::stoi(l.substr(l.rfind(':') + 1)));
        break;
      }
    }
    ASSERT_NE(port, 0);
    auto tcp = core::dialTCP(core::Context::background(), "127.0.0.1", port).value();
    TLSClientConfig tc;
    tc.serverName = "localhost";
    tc.trustedCaFile = certs().caPem;
    auto tls = tlsClient(core::Context::background(), tcp, buildClientTLSContext(tc).value(), "localhost");
    ASSERT_TRUE(tls) << version << ": " << tls.error().text();
    // The newline matters, since the server reverses and returns whole lines.
    ASSERT_TRUE((*tls)->write(core::asBytes(std::string("hello tunnel\n"))));
    std::string got;
    uint8_t buf[256];
    // The reply may arrive in several pieces, so they are collected until the reversed text is
    // complete.
    while (got.find("lennut olleh") == std::string::npos) {
      auto n = (*tls)->read(buf);
      ASSERT_TRUE(n) << version << ": " << n.error().text() << " after " << got;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    (*tls)->close();
    // Waits for the server process to exit, so the client has to close its side first.
    pclose(p);
  }
}

}  // namespace
}  // namespace tunnelclient::transport

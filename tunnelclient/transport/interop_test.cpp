// WebSocket interop against npm `ws` (a server nobody here wrote).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "tunnelclient/transport/connector.h"
#include "tunnelclient/transport/testutil.h"
#include "tunnelclient/transport/websocket.h"

namespace tunnelclient::transport::ws {
namespace {

std::string nodeDir() {
  // Without the variable the path is relative to the current directory, so the test must then run
  // from the source root.
  const char* src = std::getenv("BRACKENLOW_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tunnelclient/transport/interop";
}

// Starts the node server; it prints its port on the first line.
struct NodeServer {
  FILE* p = nullptr;
  uint16_t port = 0;
  explicit NodeServer(const std::string& mode, const std::string& env = "") {
    // exec replaces the shell with node, so pclose later waits for the server itself. The text in
    // env goes in as NAME=value words; when empty, env just runs node.
    p = popen(("cd " + nodeDir() + " && exec env " + env + " node ws_server.js " + mode).c_str(), "r");
    char line[64] = {};
    // fgets waits for the first line, so the port is known when the constructor returns. It stays
    // 0 when nothing was printed, which the tests check before dialling.
    if (p && fgets(line, sizeof line, p)) port = static_cast<uint16_t>(std::atoi(line));
  }
  // Reads until the server's output ends, so call it only after closing the connection, or it may
  // wait for a server that is still running.
  std::string rest() {
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    return out;
  }
  ~NodeServer() {
    // Waits for the server to exit; a test must let go of its connection before this runs.
    if (p) pclose(p);
  }
};

class WsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so a machine without the npm package reports
    // skipped tests, not failures.
    if (!std::filesystem::exists(nodeDir() + "/node_modules/ws"))
      GTEST_SKIP() << "npm ws is not installed (scripts/test.sh runs npm ci in " << nodeDir() << ")";
  }
};

TEST_F(WsInterop, EchoPingAndCloseAgainstNpmWs) {
  NodeServer srv("echo");
  ASSERT_NE(srv.port, 0);
  auto tcp = core::dialTCP(core::Context::background(), "127.0.0.1", srv.port).value();
  auto ws = clientHandshake(core::Context::background(), tcp, "127.0.0.1", "/~!kvz");
  ASSERT_TRUE(ws) << ws.error().text();
  // Binary payload that is not UTF-8 inside text frames, of sizes across the length forms.
  for (size_t len : {1, 125, 126, 65536, 200000}) {
    std::string msg(len, '\0');
    // Gives bytes 0x80 to 0xf7. The first is a continuation byte with nothing before it, so the
    // text is invalid UTF-8 from the start.
    for (size_t i = 0; i < len; i++) msg[i] = static_cast<char>(0x80 + i % 120);
    ASSERT_TRUE((*ws)->write(core::asBytes(msg)));
    std::string got(len, '\0');
    // readFull, because an echo may come back in several reads.
    ASSERT_TRUE(core::readFull(**ws, std::span(reinterpret_cast<uint8_t*>(got.data()), len))) << len;
    EXPECT_EQ(got, msg) << len;
  }
  // The server pings; our pong makes it send "pong:<payload>". Then it closes.
  ASSERT_TRUE((*ws)->write(core::asBytes(std::string("ping-me"))));
  std::string got;
  uint8_t buf[256];
  for (;;) {
    auto n = (*ws)->read(buf);
    if (!n) {
      // The server's close must show up as a plain end of stream, not as some other error.
      EXPECT_TRUE(is(n.error(), core::ErrEOF)) << n.error().text();
      break;
    }
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "pong:hello-ping");
  (*ws)->close();
  std::string log = srv.rest();
  // 1000 is the WebSocket code for a normal closure, here as the server logged it.
  EXPECT_NE(log.find("close 1000"), std::string::npos) << log;
  EXPECT_NE(log.find("path /~!kvz origin http://127.0.0.1"), std::string::npos) << log;
}

TEST_F(WsInterop, RefusedUpgradeAndExtensionsAreRejected) {
  for (auto [mode, want] : {std::pair{"reject", "websocket: bad status 401"},
                            std::pair{"protocol", "websocket: missing or bad WebSocket-Protocol"}}) {
    NodeServer srv(mode);
    ASSERT_NE(srv.port, 0);
    auto tcp = core::dialTCP(core::Context::background(), "127.0.0.1", srv.port).value();
    auto ws = clientHandshake(core::Context::background(), tcp, "127.0.0.1", "/~!kvz");
    ASSERT_FALSE(ws) << mode;
    EXPECT_EQ(ws.error().text(), want);
    // Closed by the test, since no WebSocket came out of the hand-shake to do it, and before srv's
    // destructor waits for node.
    tcp->close();
  }
}

// The whole path up to the WebSocket stream against node's TLS and npm ws.
TEST_F(WsInterop, DialWebSocketReachesNpmWsOverNodeTls) {
  auto& c = testing::certs();
  NodeServer srv("tls", "TLS_CERT=" + c.serverPem + " TLS_KEY=" + c.serverKey);
  ASSERT_NE(srv.port, 0);
  ConnectorConfig cfg;
  // The host name, not the address: it comes back in the origin that the log is checked for below.
  cfg.serverAddr = "localhost";
  cfg.serverPort = srv.port;
  // The server's certificate is a test one, so the client is given the test CA to check it
  // against.
  cfg.transport.tls.trustedCaFile = c.caPem;
  auto ws = dialWebSocket(core::Context::background(), cfg);
  ASSERT_TRUE(ws) << ws.error().text();
  std::string msg(100000, 'x');
  // 7 is odd, so each run of 256 bytes holds every value once.
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<char>(i * 7);
  ASSERT_TRUE((*ws)->write(core::asBytes(msg)));
  std::string got(msg.size(), '\0');
  ASSERT_TRUE(core::readFull(**ws, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, msg);
  ASSERT_TRUE((*ws)->write(core::asBytes(std::string("ping-me"))));
  std::string tail;
  uint8_t buf[256];
  for (;;) {
    auto n = (*ws)->read(buf);
    // Any error ends this loop; the text collected and the logged close code below show whether
    // the end was a normal one.
    if (!n) break;
    tail.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(tail, "pong:hello-ping");
  (*ws)->close();
  std::string log = srv.rest();
  EXPECT_NE(log.find("path /~!kvz origin http://localhost"), std::string::npos) << log;
  EXPECT_NE(log.find("close 1000"), std::string::npos) << log;
}

}  // namespace
}  // namespace tunnelclient::transport::ws

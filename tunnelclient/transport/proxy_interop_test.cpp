// Proxy hand-shakes against proxies nobody here wrote: tinyproxy (HTTP CONNECT, open and with
// Basic authentication) and microsocks (SOCKS5 with user/password). Each proxy runs as a child
// process on a loopback port with a generated configuration in a temporary folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tunnelclient/transport/connector.h"
#include "tunnelclient/transport/proxy.h"
#include "tunnelclient/transport/testutil.h"

extern char** environ;

namespace tunnelclient::transport {
namespace {

using namespace std::chrono_literals;
using testing::certs;
using testing::Server;

std::string findBinary(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

uint16_t freePort() { return core::listenTCP("127.0.0.1:0").value()->port(); }

// A proxy child process on 127.0.0.1:port. `argsFor` builds the command line for a port (and
// may write configuration into dir). The port is picked by the OS and released just before the
// start, so another process can take it in between: the start is retried on a new port then.
class ProxyProcess {
 public:
  ProxyProcess(const std::string& binary, std::function<std::vector<std::string>(const std::string& dir, uint16_t port)> argsFor) {
    char tmpl[] = "/tmp/bl-proxy-interop-XXXXXX";
    dir_ = mkdtemp(tmpl);
    for (int attempt = 0; attempt < 5 && port_ == 0; attempt++) {
      uint16_t port = freePort();
      std::vector<std::string> args = argsFor(dir_, port);
      args.insert(args.begin(), binary);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      std::string out = dir_ + "/output.log";
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      pid_t pid = 0;
      int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) break;
      pid_ = pid;
      // Up to 5 s for the port to accept connections.
      for (int i = 0; i < 100; i++) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        if (core::dialTCP(core::Context::background(), "127.0.0.1", port)) {
          port_ = port;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      if (port_ == 0) stop();
    }
  }
  ~ProxyProcess() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  bool running() const { return port_ != 0; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string output() const {
    std::ifstream f(dir_ + "/output.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; i++) std::this_thread::sleep_for(20ms);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  std::string dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// tinyproxy in the foreground; basicAuth "user pass" or empty for an open proxy.
std::unique_ptr<ProxyProcess> startTinyproxy(const std::string& bin, const std::string& basicAuth) {
  return std::make_unique<ProxyProcess>(bin, [basicAuth](const std::string& dir, uint16_t port) {
    std::ofstream conf(dir + "/tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 16\nLogLevel Info\n"
         << "LogFile \"" << dir << "/tinyproxy.log\"\nPidFile \"" << dir << "/tinyproxy.pid\"\n"
         << "Allow 127.0.0.1\n";
    if (!basicAuth.empty()) conf << "BasicAuth " << basicAuth << "\n";
    conf.close();
    return std::vector<std::string>{"-d", "-c", dir + "/tinyproxy.conf"};
  });
}

std::unique_ptr<ProxyProcess> startMicrosocks(const std::string& bin, const std::string& user, const std::string& pass) {
  return std::make_unique<ProxyProcess>(bin, [user, pass](const std::string&, uint16_t port) {
    return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P", pass};
  });
}

// Plain TCP echo: everything read is written back.
Server::Handler tcpEcho() {
  return [](core::ConnPtr c) {
    uint8_t buf[16384];
    for (;;) {
      auto n = c->read(buf);
      if (!n || !c->write(core::ByteSpan(buf, *n))) break;
    }
    c->close();
  };
}

// Sends a patterned message of `len` bytes and checks the echo, with the reader on its own
// thread so that neither side's buffers bound the size.
void expectEcho(core::Conn& c, size_t len) {
  std::string msg(len, '\0');
  for (size_t i = 0; i < len; i++) msg[i] = static_cast<char>(i * 7 + i / 251);
  std::string got(len, '\0');
  core::Status readSt = core::ok();
  std::thread reader([&] { readSt = core::readFull(c, std::span(reinterpret_cast<uint8_t*>(got.data()), len)); });
  auto writeSt = c.write(core::asBytes(msg));
  reader.join();
  ASSERT_TRUE(writeSt) << writeSt.error().text();
  ASSERT_TRUE(readSt) << readSt.error().text();
  EXPECT_TRUE(got == msg) << "echo differs";
}

ConnectorConfig wssConfig(const Server& relay, const std::string& proxyURL) {
  ConnectorConfig c;
  c.serverAddr = "127.0.0.1";
  c.serverPort = relay.port();
  c.transport.tls.trustedCaFile = certs().caPem;
  c.transport.proxyURL = proxyURL;
  return c;
}

struct Handshake {
  const char* name;
  std::string proxyURL;
  std::string error;  // empty: must succeed; otherwise the prefix of the failure text
};

// Each case twice: the bare hand-shake to a TCP echo server, then the whole dial (hand-shake,
// TLS, WebSocket) to a TLS + WebSocket echo server.
void runCases(const std::vector<Handshake>& cases, const Server& echo, const Server& relay) {
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = parseProxyURL(c.proxyURL).value();
    auto tcp = core::dialTCP(core::Context::background(), proxy.host).value();
    std::string target = "127.0.0.1:" + std::to_string(echo.port());
    auto st = proxy.scheme == "http" ? httpProxyConnect(*tcp, target, proxy) : socks5Connect(*tcp, target, proxy);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      expectEcho(*tcp, 3 << 20);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
    }
    tcp->close();

    auto ws = dialWebSocket(core::Context::background(), wssConfig(relay, c.proxyURL));
    if (c.error.empty()) {
      ASSERT_TRUE(ws) << ws.error().text();
      expectEcho(**ws, 1 << 20);
      (*ws)->close();
    } else {
      ASSERT_FALSE(ws);
    }
  }
}

TEST(ProxyInterop, TinyproxyConnectOpenAndWithBasicAuth) {
  std::string bin = findBinary("tinyproxy");
  if (bin.empty()) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh installs it)";
  Server echo(tcpEcho());
  Server relay(testing::wssEcho());

  auto open = startTinyproxy(bin, "");
  ASSERT_TRUE(open->running()) << open->output();
  runCases({{"open proxy", "http://" + open->addr(), ""}}, echo, relay);

  auto guarded = startTinyproxy(bin, "bluser s3cret");
  ASSERT_TRUE(guarded->running()) << guarded->output();
  std::string a = guarded->addr();
  // tinyproxy 1.11 asks for credentials with 407 but refuses wrong ones with 401.
  runCases(
      {
          {"right password", "http://bl%75ser:s3cret@" + a, ""},
          {"wrong password", "http://bluser:nope@" + a, "DialTcpByHttpProxy error, StatusCode [401]"},
          {"no credentials", "http://" + a, "DialTcpByHttpProxy error, StatusCode [407]"},
      },
      echo, relay);
}

TEST(ProxyInterop, MicrosocksConnectWithUserPassword) {
  std::string bin = findBinary("microsocks");
  if (bin.empty()) GTEST_SKIP() << "microsocks is not installed (scripts/install-deps.sh installs it)";
  Server echo(tcpEcho());
  Server relay(testing::wssEcho());
  auto socks = startMicrosocks(bin, "bl-user", "s3cret");
  ASSERT_TRUE(socks->running()) << socks->output();
  std::string a = socks->addr();
  std::string target = "127.0.0.1:" + std::to_string(echo.port());
  runCases(
      {
          {"right password", "socks5://bl-user:s3cret@" + a, ""},
          {"wrong password", "socks5://bl-user:nope@" + a,
           "socks connect tcp " + a + "->" + target + ": username/password authentication failed"},
          {"no credentials", "socks5://" + a,
           "socks connect tcp " + a + "->" + target + ": no acceptable authentication methods"},
      },
      echo, relay);
}

}  // namespace
}  // namespace tunnelclient::transport

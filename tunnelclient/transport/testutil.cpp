/*
 * Provides the peers that transport tests talk to: a threaded loopback server, throwaway
 * certificates, TLS + WebSocket echo handlers, and small HTTP CONNECT, SOCKS5 and NTLM proxies. A
 * Server runs its handler on a new thread for each accepted connection, so one handler may run
 * several times at once. The proxy handlers record what the client sent, check its hand-shake,
 * then dial the requested target and join the two streams. They keep the plain ProxyLog pointer,
 * so the log must outlive the server.
 */
#include "tunnelclient/transport/testutil.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tunnelclient/transport/http1.h"
#include "tunnelclient/transport/mux/mux.h"
#include "tunnelclient/transport/ntlm.h"
#include "tunnelclient/transport/websocket.h"

namespace tunnelclient::transport::testing {

// Returns the command's standard output, read to its end before pclose so that the command cannot
// block on a full pipe. rc is the raw wait status: on Linux an exit code of 1 shows as 256.
core::Result<std::string> run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return core::fail("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) return core::fail("command failed (" + std::to_string(rc) + "): " + cmd);
  return out;
}

const Certs& certs() {
  static const Certs c = [] {
    Certs c;
    char tmpl[] = "/tmp/bl-transport-certs-XXXXXX";
    c.dir = mkdtemp(tmpl);
    auto d = c.dir;
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    std::string cmds =
        "cd " + d + " && exec 2>/dev/null" + " && openssl req -x509" + ec +
        "-keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca" + " && openssl req -x509" + ec +
        "-keyout other.key -out other.pem -days 2 -subj /CN=other-ca" + " && openssl req" + ec +
        "-keyout server.key -out server.csr -subj /CN=localhost" +
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
        " -days 2 -extfile ext.cnf";
    if (!run(cmds)) std::abort();
    // std::atexit takes a plain function pointer, so the lambda cannot capture and reads the
    // folder's name from a static.
    static std::string toRemove = d;
    std::atexit([] { std::filesystem::remove_all(toRemove); });
    c.caPem = d + "/ca.pem";
    c.otherCaPem = d + "/other.pem";
    c.serverPem = d + "/server.pem";
    c.serverKey = d + "/server.key";
    return c;
  }();
  return c;
}

// Port 0 lets the system pick a free one. The loop ends when accept fails, which the destructor
// brings about by closing the listener. Connections are also kept in conns_ so that the destructor
// can close them.
Server::Server(Handler h) : ln_(core::listenTCP("127.0.0.1:0").value()), h_(std::move(h)) {
  acceptor_ = std::jthread([this] {
    for (;;) {
      auto c = ln_->accept();
      if (!c) return;
      std::lock_guard l(mu_);
      conns_.push_back(*c);
      workers_.emplace_back([this, conn = *c] { h_(conn); });
    }
  });
}

// The order matters. The acceptor is joined first and without mu_, which it may need for its last
// round; after that no connection or worker can be added. Closing the connections lets handlers
// waiting on them end, and clearing the vector joins their threads.
Server::~Server() {
  ln_->close();
  acceptor_.join();
  std::vector<std::jthread> workers;
  {
    std::lock_guard l(mu_);
    for (auto& c : conns_) c->close();
    workers.swap(workers_);
  }
  workers.clear();
}

// Finished connections count too, since conns_ never shrinks.
int Server::accepted() const {
  std::lock_guard l(mu_);
  return static_cast<int>(conns_.size());
}

namespace {

void echo(core::Conn& c) {
  uint8_t buf[8192];
  for (;;) {
    auto n = c.read(buf);
    if (!n) return;
    if (!c.write(core::ByteSpan(buf, *n))) return;
  }
}

// The TLS context is built once, here, and shared by the handler's connections. fn runs only after
// both the TLS and the WebSocket hand-shake succeed.
Server::Handler wssOn(const std::string& path, std::function<void(core::ConnPtr)> fn) {
  auto ctx = buildServerTLSContext(certs().serverPem, certs().serverKey).value();
  return [ctx, path, fn](core::ConnPtr c) {
    auto tls = tlsServer(core::Context::background(), c, ctx);
    if (!tls) return;
    auto ws = ws::serverHandshake(core::Context::background(), *tls, path);
    if (!ws) return;
    fn(*ws);
  };
}

}  // namespace

Server::Handler wssEcho(const std::string& path) {
  return wssOn(path, [](core::ConnPtr ws) { echo(*ws); });
}

Server::Handler wssThen(std::function<void(core::ConnPtr)> fn) { return wssOn("/~!kvz", std::move(fn)); }

// Echoes each accepted stream on its own thread. streams is declared after s and so destroyed
// first: its threads are joined while the session still exists.
Server::Handler wssMuxEcho() {
  return wssOn("/~!kvz", [](core::ConnPtr ws) {
    mux::Config cfg;
    cfg.role = mux::Role::Server;
    mux::Session s(ws, cfg);
    std::vector<std::jthread> streams;
    for (;;) {
      auto st = s.Accept();
      if (!st) break;
      streams.emplace_back([st = *st] {
        echo(*st);
        st->close();
      });
    }
    s.Close();
  });
}

namespace {

// Reads one byte at a time so that nothing past the blank line is taken; what follows belongs to
// the tunnel.
core::Result<std::string> readHead(core::Conn& c) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    uint8_t b;
    if (head.size() > 65536) return core::fail("head too large");
    if (auto st = core::readFull(c, std::span<uint8_t>(&b, 1)); !st) return core::fail(st.error());
    head.push_back(static_cast<char>(b));
  }
  return head;
}

// Matches the name with its exact case and right after a line break, so not inside another
// header's value. A missing header gives "". The 4 counts that line break and the ": ".
std::string headerOf(const std::string& head, const std::string& name) {
  auto p = head.find("\r\n" + name + ": ");
  if (p == std::string::npos) return "";
  p += name.size() + 4;
  return head.substr(p, head.find("\r\n", p) - p);
}

// Takes the word between the first two spaces: "CONNECT h:443 HTTP/1.1" gives "h:443".
std::string targetOf(const std::string& head) {
  auto sp = head.find(' ');
  return head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
}

// The target is logged before the dial, so it is on record even if the dial fails. The lock is
// released first, not held for the life of the tunnel.
void tunnel(core::ConnPtr client, const std::string& target, ProxyLog* log) {
  {
    std::lock_guard l(log->mu);
    log->targets.push_back(target);
  }
  auto up = core::dialTCP(core::Context::background(), target);
  if (!up) {
    client->close();
    return;
  }
  core::join(client, *up);
}

void note(ProxyLog* log, const std::string& head) {
  std::lock_guard l(log->mu);
  log->requests.push_back(head);
}

}  // namespace

// A nonzero refuseWith wins over correct credentials; with 0, a wrong or missing header gets 407,
// and an empty wantAuth admits everyone. The 200 goes out before the target is dialled, so a
// failed dial reaches the client as a closed connection, not as a status.
Server::Handler httpConnectProxy(std::string wantAuth, ProxyLog* log, int refuseWith) {
  return [=](core::ConnPtr c) {
    auto head = readHead(*c);
    if (!head) return;
    note(log, *head);
    if (refuseWith != 0 || (!wantAuth.empty() && headerOf(*head, "Proxy-Authorization") != wantAuth)) {
      int code = refuseWith ? refuseWith : 407;
      (void)c->write(core::asBytes("HTTP/1.1 " + std::to_string(code) + " No\r\nContent-Length: 0\r\n\r\n"));
      c->close();
      return;
    }
    if (!c->write(core::asBytes(std::string("HTTP/1.1 200 Connection established\r\n\r\n")))) return;
    tunnel(c, targetOf(*head), log);
  };
}

// An empty user means no authentication: the client must then offer method 0, otherwise method 2.
// Only IPv4 and domain-name targets are served. The log's requests get the bare host, its targets
// host:port.
Server::Handler socks5Proxy(std::string user, std::string pass, ProxyLog* log) {
  return [=](core::ConnPtr c) {
    uint8_t h[2];
    if (!core::readFull(*c, h) || h[0] != 5) return;
    std::vector<uint8_t> methods(h[1]);
    if (!core::readFull(*c, methods)) return;
    bool wantAuth = !user.empty();
    uint8_t method = wantAuth ? 2 : 0;
    if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
      uint8_t no[2] = {5, 0xFF};
      (void)c->write(no);
      return;
    }
    uint8_t sel[2] = {5, method};
    if (!c->write(sel)) return;
    if (wantAuth) {
      uint8_t v[2];
      if (!core::readFull(*c, v)) return;
      std::string u(v[1], '\0');
      if (!core::readFull(*c, std::span(reinterpret_cast<uint8_t*>(u.data()), u.size()))) return;
      uint8_t pl;
      if (!core::readFull(*c, std::span(&pl, 1))) return;
      std::string p(pl, '\0');
      if (pl && !core::readFull(*c, std::span(reinterpret_cast<uint8_t*>(p.data()), p.size()))) return;
      uint8_t res[2] = {1, static_cast<uint8_t>(u == user && p == pass ? 0 : 1)};
      (void)c->write(res);
      if (res[1] != 0) return;
    }
    uint8_t req[4];
    if (!core::readFull(*c, req)) return;
    std::string host;
    if (req[3] == 1) {
      uint8_t a[4];
      if (!core::readFull(*c, a)) return;
      char s[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, a, s, sizeof s);
      host = s;
    } else if (req[3] == 3) {
      uint8_t l;
      if (!core::readFull(*c, std::span(&l, 1))) return;
      host.resize(l);
      if (!core::readFull(*c, std::span(reinterpret_cast<uint8_t*>(host.data()), l))) return;
    } else {
      return;
    }
    uint8_t pb[2];
    if (!core::readFull(*c, pb)) return;
    uint16_t port = static_cast<uint16_t>(pb[0] << 8 | pb[1]);
    note(log, host);
    // Reply with a domain-name bound address to exercise the variable-length form.
    core::Bytes rep = {5, 0, 0, 3, 9};
    std::string bound = "localhost";
    rep.insert(rep.end(), bound.begin(), bound.end());
    rep.push_back(0);
    rep.push_back(80);
    if (!c->write(rep)) return;
    tunnel(c, core::joinHostPort(host, port), log);
  };
}

// Both rounds run on one connection, because the second message is checked against the random
// challenge sent in the first.
Server::Handler ntlmProxy(std::string user, std::string pass, std::string domain, ProxyLog* log) {
  return [=](core::ConnPtr c) {
    auto refuse = [&](int code) {
      (void)c->write(core::asBytes("HTTP/1.1 " + std::to_string(code) + " No\r\nContent-Length: 0\r\n\r\n"));
    };
    auto head = readHead(*c);
    if (!head) return;
    note(log, *head);
    auto neg = http1::unbase64(headerOf(*head, "Proxy-Authorization").substr(10));
    if (!headerOf(*head, "Proxy-Authorization").starts_with("Negotiate ") || !neg || neg->size() < 32 ||
        std::memcmp(neg->data(), "NTLMSSP\0\1\0\0\0", 12) != 0)
      return refuse(400);
    // Challenge: target info holds the NetBIOS domain name and the end marker.
    std::array<uint8_t, 8> serverChallenge;
    RAND_bytes(serverChallenge.data(), 8);
    core::Bytes ti = {2, 0};
    auto d16 = ntlm::utf16le(domain);
    ti.push_back(static_cast<uint8_t>(d16.size()));
    ti.push_back(0);
    ti.insert(ti.end(), d16.begin(), d16.end());
    ti.insert(ti.end(), {0, 0, 0, 0});
    // The fixed part is 48 bytes and ti follows it, hence the offset 48 at byte 44. Its length is
    // written as one byte, so ti must stay below 256: "CORP" gives 4 + 8 + 4 = 16.
    core::Bytes ch(48, 0);
    std::memcpy(ch.data(), "NTLMSSP\0\2\0\0\0", 12);
    uint32_t flags = 0x00000001 | 0x00000200 | 0x00080000 | 0x00800000 | 0x20000000 | 0x80000000;
    for (int i = 0; i < 4; i++) ch[20 + i] = static_cast<uint8_t>(flags >> (8 * i));
    std::memcpy(ch.data() + 24, serverChallenge.data(), 8);
    ch[40] = ch[42] = static_cast<uint8_t>(ti.size());
    ch[44] = 48;
    ch.insert(ch.end(), ti.begin(), ti.end());
    // A non-empty body makes the client drain it before it can read the second response.
    std::string body = "denied";
    if (!c->write(core::asBytes("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate " +
                                http1::base64(ch) + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body)))
      return;
    auto head2 = readHead(*c);
    if (!head2) return;
    note(log, *head2);
    auto auth = http1::unbase64(headerOf(*head2, "Proxy-Authorization").substr(10));
    if (!auth || auth->size() < 64 || std::memcmp(auth->data(), "NTLMSSP\0\3\0\0\0", 12) != 0) return refuse(400);
    // Reads a two-byte length at at and a four-byte offset at at + 4, low byte first. Comparing
    // len with a.size() - off, once off is known to fit, avoids an overflowing sum. A field
    // outside the message comes back empty.
    auto field = [&](size_t at) -> core::Bytes {
      auto& a = *auth;
      size_t len = a[at] | a[at + 1] << 8;
      size_t off = a[at + 4] | a[at + 5] << 8 | a[at + 6] << 16 | size_t(a[at + 7]) << 24;
      if (off > a.size() || len > a.size() - off) return {};
      return core::Bytes(a.begin() + off, a.begin() + off + len);
    };
    core::Bytes nt = field(20), gotUser = field(36), gotDomain = field(28);
    bool good = nt.size() > 16 && gotUser == ntlm::utf16le(user) && gotDomain == ntlm::utf16le(domain);
    if (good) {
      // Recompute the proof from the client's blob with the account's real password.
      core::Bytes msg(serverChallenge.begin(), serverChallenge.end());
      msg.insert(msg.end(), nt.begin() + 16, nt.end());
      ntlm::Challenge parsed;
      parsed.serverChallenge = serverChallenge;
      auto key = ntlm::ntowfV2(user, pass, domain);
      // Client challenge, time and target info are taken from the client's own blob, at offsets
      // 16, 8 and 28 behind the 16-byte proof, so that the whole response can be computed again
      // and compared.
      std::array<uint8_t, 8> cc;
      std::memcpy(cc.data(), nt.data() + 16 + 16, 8);
      uint64_t ts = 0;
      for (int i = 0; i < 8; i++) ts |= uint64_t(nt[16 + 8 + i]) << (8 * i);
      parsed.targetInfo.assign(nt.begin() + 16 + 28, nt.end() - 4);
      good = ntlm::ntlmV2Response(key, parsed, cc, ts) == nt;
    }
    if (!good) return refuse(407);
    if (!c->write(core::asBytes(std::string("HTTP/1.1 200 Connection established\r\n\r\n")))) return;
    tunnel(c, targetOf(*head2), log);
  };
}

}  // namespace tunnelclient::transport::testing

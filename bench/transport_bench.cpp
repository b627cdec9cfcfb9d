// Cost of the tunnel's layers on loopback: one multiplexer stream over WebSocket over TLS over
// TCP, against plain TLS and plain TCP to the same kind of sink in the same run; then N streams
// of one multiplexer session together against one stream (and N TLS / TCP connections for
// comparison). Prints throughput and CPU per byte (getrusage of this process, which runs both
// the sending and the receiving side), and the ratios.
//
//   bench_transport [--mib N] [--rounds R] [--streams N]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "tunnelclient/transport/connector.h"
#include "tunnelclient/transport/mux/mux.h"
#include "tunnelclient/transport/testutil.h"
#include "tunnelclient/transport/tls.h"

namespace {

namespace tt = tunnelclient::transport;
using Clock = std::chrono::steady_clock;

// Reads an 8-byte length, then that many bytes, then answers one byte and waits for the close.
void sink(core::Conn& c) {
  // One 256 KiB buffer serves the whole transfer: its contents are overwritten by each read and
  // never looked at.
  std::vector<uint8_t> buf(256 * 1024);
  uint8_t hdr[8];
  if (!core::readFull(c, hdr)) return c.close();
  // The length travels in host byte order, copied straight from the integer by send; that works
  // because both ends run in this process.
  uint64_t want = 0;
  std::memcpy(&want, hdr, 8);
  // A read may return less than was asked for, so the loop counts down what is still due, and the
  // minimum keeps a read from going past the announced length. A length of 0 skips straight to the
  // acknowledgement. A failed read closes without acknowledging.
  while (want > 0) {
    auto n = c.read(std::span(buf.data(), std::min<uint64_t>(buf.size(), want)));
    if (!n) return c.close();
    want -= *n;
  }
  uint8_t ack = 1;
  (void)c.write(core::ByteSpan(&ack, 1));
  uint8_t end[1];
  (void)c.read(end);
  c.close();
}

// Counterpart of sink: announces the length, sends that many bytes, then blocks for the
// acknowledgement. True therefore means the receiver has read everything, not merely that the last
// write was accepted. The connection stays open; measure closes it after the clock has stopped.
bool send(core::Conn& c, uint64_t bytes) {
  std::vector<uint8_t> buf(64 * 1024, 0x5a);
  uint8_t hdr[8];
  std::memcpy(hdr, &bytes, 8);
  if (!c.write(core::ByteSpan(hdr, 8))) return false;
  for (uint64_t sent = 0; sent < bytes;) {
    // The last piece may be shorter: 100 KiB goes out as 64 KiB and then 36 KiB.
    size_t n = std::min<uint64_t>(buf.size(), bytes - sent);
    if (!c.write(core::ByteSpan(buf.data(), n))) return false;
    sent += n;
  }
  uint8_t ack[1];
  return static_cast<bool>(c.read(ack));
}

// User plus system time of all threads in the process so far, so a difference of two calls covers
// senders, sinks and any layer threads in between.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double bytesPerSec = 0;  // best round
  double cpuNsPerByte = 0;  // over all rounds
};

// Runs `rounds` transfers of `bytes` in total over `conns` connections made by `open` (opening
// is outside the timed part); nullopt when a transfer failed.
std::optional<Figures> measure(const std::function<core::ConnPtr()>& open, int conns, uint64_t bytes, int rounds) {
  Figures f;
  double cpu = 0;
  for (int r = 0; r < rounds; r++) {
    // Each round opens its own connections, and all of them must be open before the clock starts.
    std::vector<core::ConnPtr> cs;
    for (int i = 0; i < conns; i++) {
      auto c = open();
      if (!c) return std::nullopt;
      cs.push_back(c);
    }
    std::atomic<int> failed{0};
    double c0 = cpuSeconds();
    auto t0 = Clock::now();
    {
      // Leaving this block joins the sender threads, so the time taken below includes the last
      // acknowledgement. Without the inner scope the clock would be read while they still run.
      std::vector<std::jthread> ts;
      for (auto& c : cs)
        ts.emplace_back([&, c] {
          if (!send(*c, bytes / conns)) failed++;
        });
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += cpuSeconds() - c0;
    for (auto& c : cs) c->close();
    if (failed) return std::nullopt;
    // Each connection sends the rounded-down share, so only what was really sent counts: 128 MiB
    // over 3 connections is 3 times 44739242, 2 bytes less than 134217728.
    f.bytesPerSec = std::max(f.bytesPerSec, static_cast<double>(bytes / conns * conns) / secs);
  }
  // An average, unlike the best-round throughput: 0.3 CPU seconds over 3 rounds of 128 MiB gives
  // about 0.75 ns per byte.
  f.cpuNsPerByte = cpu * 1e9 / (static_cast<double>(bytes) * rounds);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 128;
  int rounds = 3;
  int streams = 8;
  // Options are read as name and value pairs, so a trailing name without a value is ignored, as is
  // an unknown pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--streams")) streams = std::atoi(argv[i + 1]);
  }
  // Text that is not a number parses as 0 and ends here too. Zero streams would otherwise divide
  // by zero in measure.
  if (mib == 0 || rounds <= 0 || streams <= 0) {
    std::fprintf(stderr, "usage: bench_transport [--mib N] [--rounds R] [--streams N]\n");
    return 2;
  }
  const auto& certs = tt::testing::certs();
  auto serverTLS = tt::buildServerTLSContext(certs.serverPem, certs.serverKey).value();
  auto clientTLS = tt::buildClientTLSContext({.serverName = "127.0.0.1", .trustedCaFile = certs.caPem}).value();

  tt::testing::Server tcpSrv([](core::ConnPtr c) { sink(*c); });
  tt::testing::Server tlsSrv([serverTLS](core::ConnPtr c) {
    auto t = tt::tlsServer(core::Context::background(), c, serverTLS);
    if (t) sink(**t);
  });
  tt::testing::Server muxSrv(tt::testing::wssThen([](core::ConnPtr ws) {
    tt::mux::Config cfg;
    cfg.role = tt::mux::Role::Server;
    tt::mux::Session s(ws, cfg);
    // One sink thread per accepted stream, joined when this handler returns. The threads are
    // declared after the session, so they are joined before it is destroyed. With the defaults one
    // session collects 27 of them: 3 rounds of 1 stream and 3 of 8.
    std::vector<std::jthread> ts;
    for (;;) {
      auto st = s.Accept();
      if (!st) break;
      ts.emplace_back([st = *st] { sink(*st); });
    }
    s.Close();
  }));

  auto bg = core::Context::background();
  // The open functions turn a failure into a null pointer, which measure reports as a failed
  // transfer.
  auto openTCP = [&]() -> core::ConnPtr {
    auto c = core::dialTCP(bg, tcpSrv.addr());
    return c ? *c : nullptr;
  };
  auto openTLS = [&]() -> core::ConnPtr {
    auto c = core::dialTCP(bg, tlsSrv.addr());
    if (!c) return nullptr;
    auto t = tt::tlsClient(bg, *c, clientTLS, "127.0.0.1");
    return t ? *t : nullptr;
  };
  tt::ConnectorConfig cc;
  cc.serverAddr = "127.0.0.1";
  cc.serverPort = muxSrv.port();
  cc.transport.tls.trustedCaFile = certs.caPem;
  // Dialled once, outside measure: both stream cases run over this one connection and session, and
  // only the streams are new each round.
  auto ws = tt::dialWebSocket(bg, cc);
  if (!ws) {
    std::fprintf(stderr, "dial: %s\n", ws.error().text().c_str());
    return 1;
  }
  auto session = tt::startClientMux(*ws, cc.transport).value();
  auto openStream = [&]() -> core::ConnPtr {
    auto s = session->openStream(bg);
    return s ? *s : nullptr;
  };

  // The total for one round, shared among the connections, so 8 streams carry 16 MiB each by
  // default.
  uint64_t bytes = mib << 20;
  std::printf("%llu MiB per case, best of %d rounds for MB/s, CPU over all rounds (both ends in this process)\n\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("%-34s %10s %14s\n", "case", "MB/s", "CPU ns/byte");
  struct Row {
    std::string name;
    std::function<core::ConnPtr()> open;
    int conns;
    Figures f;
  };
  // The order matters: the ratios below pick rows 0, 1, 2 and 5 by index.
  std::vector<Row> rows = {
      {"TCP, 1 connection", openTCP, 1, {}},
      {"TLS, 1 connection", openTLS, 1, {}},
      {"stream/WS/TLS, 1 stream", openStream, 1, {}},
      {"TCP, " + std::to_string(streams) + " connections", openTCP, streams, {}},
      {"TLS, " + std::to_string(streams) + " connections", openTLS, streams, {}},
      {"stream/WS/TLS, " + std::to_string(streams) + " streams, 1 session", openStream, streams, {}},
  };
  for (auto& r : rows) {
    auto f = measure(r.open, r.conns, bytes, rounds);
    if (!f) {
      std::fprintf(stderr, "%s: transfer failed\n", r.name.c_str());
      return 1;
    }
    r.f = *f;
    std::printf("%-34s %10.1f %14.2f\n", r.name.c_str(), f->bytesPerSec / 1e6, f->cpuNsPerByte);
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  const Figures &tcp1 = rows[0].f, &tls1 = rows[1].f, &st1 = rows[2].f, &stN = rows[5].f;
  std::printf("\nratios (throughput, CPU per byte):\n");
  // For throughput a higher ratio is better, for CPU per byte a lower one: 500 MB/s against 1000
  // MB/s prints 0.500.
  std::printf("  1 stream / TLS:       %6.3f  %6.3f\n", ratio(st1.bytesPerSec, tls1.bytesPerSec),
              ratio(st1.cpuNsPerByte, tls1.cpuNsPerByte));
  std::printf("  1 stream / TCP:       %6.3f  %6.3f\n", ratio(st1.bytesPerSec, tcp1.bytesPerSec),
              ratio(st1.cpuNsPerByte, tcp1.cpuNsPerByte));
  std::printf("  TLS / TCP:            %6.3f  %6.3f\n", ratio(tls1.bytesPerSec, tcp1.bytesPerSec),
              ratio(tls1.cpuNsPerByte, tcp1.cpuNsPerByte));
  std::printf("  %d streams / 1 stream: %6.3f  %6.3f\n", streams, ratio(stN.bytesPerSec, st1.bytesPerSec),
              ratio(stN.cpuNsPerByte, st1.cpuNsPerByte));
  session->close();
  return 0;
}

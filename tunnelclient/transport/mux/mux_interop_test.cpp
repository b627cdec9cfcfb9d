// Interop with an implementation written elsewhere: yamux-js under node, over loopback
// TCP (interop/peer.js). Needs `npm ci` in interop/ (scripts/test.sh does it).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tunnelclient/transport/mux/mux.h"

extern char** environ;

namespace tunnelclient::transport::mux {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

fs::path interopDir() {
  const char* src = std::getenv("BRACKENLOW_SOURCE_DIR");
  return fs::path(src ? src : ".") / "tunnelclient/transport/mux/interop";
}

// A node process running peer.js, its standard output readable line by line.
class NodePeer {
 public:
  explicit NodePeer(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = (interopDir() / "peer.js").string();
    std::vector<std::string> all = {"node", script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = fdopen(out[0], "r");
  }
  ~NodePeer() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  bool started() const { return pid_ > 0 && out_; }
  std::string line() {
    char buf[256];
    if (!out_ || !fgets(buf, sizeof buf, out_)) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // The exit status; the peer bounds its own run time.
  int wait() {
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool reaped_ = false;
};

class MuxInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(interopDir() / "node_modules/yamux-js"))
      GTEST_SKIP() << "yamux-js is not installed: run npm ci in " << interopDir();
  }
};

core::Bytes pattern(size_t n, uint32_t seed) {
  core::Bytes b(n);
  uint32_t x = seed * 2654435761u + 7;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// Lockstep echoes on a few streams at once. yamux-js ignores the window increment that
// comes with a SYN, so with our default grant its echo may send only the initial 256 KiB
// per stream; with a maximum window equal to the initial one, every byte beyond that
// moves on window updates both ways.
TEST_F(MuxInterop, OurClientAgainstTheirServer) {
  struct Case {
    const char* name;
    uint32_t maxWindow;
    int rounds;  // of 4096 bytes per stream
  } cases[] = {
      {"default windows", 6 * 1024 * 1024, 48},
      {"windows grown by updates only", 256 * 1024, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodePeer node({"server"});
    ASSERT_TRUE(node.started());
    std::string port = node.line();
    ASSERT_FALSE(port.empty()) << "peer printed no port";
    auto conn = core::dialTCP(core::Context::background(), "127.0.0.1:" + port);
    ASSERT_TRUE(conn) << conn.error().text();
    Config cfg;
    cfg.maxWindow = c.maxWindow;
    cfg.keepAliveInterval = milliseconds(200);  // their answers keep us alive
    cfg.writeTimeout = milliseconds(1500);
    Session cli(*conn, cfg);

    constexpr int kStreams = 4;
    constexpr size_t kSize = 4096;
    std::atomic<int> good{0};
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < kStreams; ++i) {
        ts.emplace_back([&, i] {
          auto s = cli.Open();
          if (!s) return;
          (*s)->setDeadline(core::Clock::now() + std::chrono::seconds(20));
          uint8_t buf[kSize];
          for (int r = 0; r < c.rounds; ++r) {
            auto msg = pattern(kSize, i * 1000 + r);
            if (!(*s)->write(msg)) return;
            size_t have = 0;
            core::Bytes got;
            while (have < kSize) {
              auto n = (*s)->read(std::span(buf, kSize - have));
              if (!n) return;
              got.insert(got.end(), buf, buf + *n);
              have += *n;
            }
            if (got != msg) return;
          }
          (*s)->close();
          ++good;
        });
      }
    }
    EXPECT_EQ(good.load(), kStreams);
    // Their keep-alive pings us every second and gives up after two; ours every 200 ms.
    EXPECT_TRUE(cli.Done().sleepFor(milliseconds(2500)))
        << "session ended: " << (cli.Err() ? cli.Err()->text() : "");
    cli.Close();
    EXPECT_EQ(node.wait(), 0);
  }
}

TEST_F(MuxInterop, TheirClientAgainstOurServer) {
  auto ln = core::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  NodePeer node({"client", std::to_string((*ln)->port()), "4", "128", "4096"});
  ASSERT_TRUE(node.started());
  auto conn = (*ln)->accept(core::Context::background().withTimeout(std::chrono::seconds(20)));
  ASSERT_TRUE(conn) << conn.error().text();
  Config cfg;
  cfg.role = Role::Server;
  cfg.keepAliveInterval = milliseconds(200);
  cfg.writeTimeout = milliseconds(1500);
  Session srv(*conn, cfg);
  std::vector<std::jthread> workers;
  std::atomic<int> accepted{0};
  std::jthread acceptor([&] {
    for (;;) {
      auto st = srv.Accept();
      if (!st) return;
      ++accepted;
      EXPECT_EQ((*st)->ID() % 2, 1u);
      workers.emplace_back([s = *st] {
        uint8_t buf[16 * 1024];
        for (;;) {
          auto n = s->read(buf);
          if (!n) break;
          if (!s->write(core::ByteSpan(buf, *n))) break;
        }
        s->close();
      });
    }
  });
  EXPECT_EQ(node.line(), "ok 4");
  EXPECT_EQ(node.wait(), 0);
  EXPECT_EQ(accepted.load(), 4);
  // The peer closed the connection: the session ends, with no protocol complaint.
  EXPECT_FALSE(srv.Done().sleepFor(std::chrono::seconds(5)));
  ASSERT_TRUE(srv.Err());
  EXPECT_FALSE(core::is(*srv.Err(), ErrProtocol)) << srv.Err()->text();
  EXPECT_FALSE(core::is(*srv.Err(), ErrKeepAliveTimeout)) << srv.Err()->text();
  srv.Close();
}

}  // namespace
}  // namespace tunnelclient::transport::mux

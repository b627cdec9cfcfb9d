// The mount client and manager with the real engine against a real smbd.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/smb.h"
#include "internal/core/conn.h"
#include "internal/mount/mount.h"
#include "testbed/smb/smbd.h"
#include "testbed/mount_table.h"

namespace mount {
namespace {
namespace fs = std::filesystem;
const core::Context bg = core::Context::background();

TEST(MountSmb, SignInChecksSharesSizeAndADriveUnderHome) {
  engine::setOperationTimeout(std::chrono::seconds(3));
  auto s = testbed::Smbd::start({{{"blsmbtest", "it's, \"quoted\": ok"}}, {{"photo"}, {"music"}}});
  ASSERT_TRUE(s) << s.error().text();
  auto& smbd = **s;
  auto& acc = smbd.options().accounts.front();
  Client good{smbd.addr(), acc.user, acc.password};

  auto shares = good.Shares(bg);
  ASSERT_TRUE(shares) << shares.error().text();
  std::sort(shares->begin(), shares->end());
  EXPECT_EQ(*shares, (std::vector<std::string>{"music", "photo"}));
  EXPECT_TRUE(good.CheckLogin(bg));
  auto cap = good.Capacity(bg, "photo");
  ASSERT_TRUE(cap) << cap.error().text();
  EXPECT_GT(*cap, 0);

  struct Case {
    Client c;
    std::string want;  // a word the text must hold
  } refusals[] = {
      {{smbd.addr(), acc.user, "wrong"}, "wrong username or password"},
      {{smbd.addr(), "nobody-at-all", "x"}, "wrong username or password"},
      {{"127.0.0.1:1", acc.user, acc.password}, "refused"},
  };
  for (auto& r : refusals) {
    auto e = r.c.CheckLogin(bg);
    ASSERT_FALSE(e) << r.c.Addr;
    EXPECT_NE(e.error().text().find(r.want), std::string::npos) << e.error().text();
  }

  char home[] = "/tmp/bl-home-XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home, 1);
  {
    Manager m(good);
    auto d = std::make_shared<Drive>(Drive{"photo", "", "photo on smith-family"});
    auto st = m.Mount(bg, d);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(d->MountPoint, std::string(home) + "/Brackenlow/photo on smith-family");
    {
      std::ofstream(d->MountPoint + "/holiday.txt") << "sunny";
    }
    // Sent after close by the engine's upload task.
    std::string got;
    for (int i = 0; i < 500 && got != "sunny"; ++i) {
      std::stringstream ss;
      ss << std::ifstream(smbd.sharePath("photo") + "/holiday.txt").rdbuf();
      got = ss.str();
      if (got != "sunny") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(got, "sunny");
    auto again = m.Mount(bg, std::make_shared<Drive>(Drive{"music", d->MountPoint, "x"}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), d->MountPoint + " is already in use");
    EXPECT_EQ(m.Mounted().size(), 1u);
    EXPECT_TRUE(m.UnmountAll());
    EXPECT_TRUE(m.Mounted().empty());
    EXPECT_FALSE(fs::exists(d->MountPoint));
  }
  ::setenv("HOME", oldHome.c_str(), 1);
  fs::remove_all(home);
}

bool mounted(const std::string& dir) { return testbed::mountedAt(dir); }

// Drives of a NAS that went away are all unmounted within one wait for their uploads (one
// after the other they would take a wait each), and every unsent change stays on disk.
TEST(MountSmb, UnmountAllOfAnUnreachableNasWaitsOnceAndKeepsEveryChange) {
  engine::setOperationTimeout(std::chrono::seconds(2));
  // One after the other the three drives would take 3 waits (12 s); together about one. The
  // bound in between leaves 6 s for a loaded machine.
  const auto wait = std::chrono::seconds(4);
  char cache[] = "/tmp/bl-cache-XXXXXX";
  ASSERT_NE(::mkdtemp(cache), nullptr);
  engine::setCacheRoot(cache);
  engine::setUnmountWait(wait);
  engine::setUploadRetry(std::chrono::milliseconds(200), std::chrono::seconds(1));
  auto s = testbed::Smbd::start({{{"blsmbtest", "pass"}}, {{"a"}, {"b"}, {"c"}}});
  ASSERT_TRUE(s) << s.error().text();
  auto& smbd = **s;
  Manager m(Client{smbd.addr(), "blsmbtest", "pass"});
  std::vector<std::string> points;
  std::vector<int> fds;
  for (std::string share : {"a", "b", "c"}) {
    char mp[] = "/tmp/bl-mnt-XXXXXX";
    ASSERT_NE(::mkdtemp(mp), nullptr);
    auto st = m.Mount(bg, std::make_shared<Drive>(Drive{share, mp, share}));
    ASSERT_TRUE(st) << st.error().text();
    points.push_back(mp);
    int fd = ::open((points.back() + "/note.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    fds.push_back(fd);
  }
  std::sort(points.begin(), points.end());
  smbd.kill();
  for (int fd : fds) {
    ASSERT_EQ(::write(fd, "kept", 4), 4);
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  }

  auto start = std::chrono::steady_clock::now();
  auto all = m.UnmountAll();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5 * wait / 2);
  ASSERT_FALSE(all);
  std::stringstream lines(all.error().text());
  std::string line;
  for (auto& mp : points) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.starts_with(mp + ": ")) << line;
    EXPECT_NE(line.find("could not be sent"), std::string::npos) << line;
    EXPECT_FALSE(mounted(mp));
  }
  EXPECT_FALSE(std::getline(lines, line)) << line;
  int kept = 0;
  for (auto& e : fs::recursive_directory_iterator(cache)) {
    if (e.path().extension() != ".rec") continue;
    std::stringstream ss;
    ss << std::ifstream(e.path().parent_path() / e.path().stem()).rdbuf();
    EXPECT_EQ(ss.str(), "kept");
    ++kept;
  }
  EXPECT_EQ(kept, 3);

  engine::setCacheRoot("");
  engine::setUnmountWait(std::chrono::seconds(15));
  fs::remove_all(cache);
  for (auto& mp : points) fs::remove(mp);
}

// A route to smbd through a loopback port of its own, as a tunnel's local port is: every
// connection accepted is joined to smbd; close() ends the route and every connection on it.
class Route {
 public:
  explicit Route(const std::string& to) : to_(to) {
    auto l = core::listenTCP("127.0.0.1:0");
    if (!l) return;
    l_ = *l;
    accept_ = std::jthread([this] {
      for (int i = 0; i < 64; i++) {  // bounded: a round makes a handful of connections
        auto c = l_->accept();
        if (!c) return;
        auto up = core::dialTCP(bg, to_);
        if (!up) {
          (*c)->close();
          continue;
        }
        std::lock_guard lk(mu_);
        conns_.push_back(*c);
        conns_.push_back(*up);
        joins_.emplace_back([a = *c, b = *up] { (void)core::join(a, b); });
      }
    });
  }
  ~Route() { close(); }
  std::string addr() const { return l_ ? l_->addr() : ""; }
  void close() {
    if (l_) l_->close();
    if (accept_.joinable()) accept_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->close();
    joins_.clear();  // waits for the joins to end
  }

 private:
  std::string to_;
  core::ListenerPtr l_;
  std::jthread accept_;
  std::mutex mu_;
  std::vector<core::ConnPtr> conns_;  // guarded by mu_
  std::vector<std::jthread> joins_;   // guarded by mu_
};

// The TCP connections and listeners this process has open.
int tcpSocketsOpen() {
  std::set<std::string> tcp;  // the socket inodes of TCP
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f;
      for (int i = 0; i < 10 && fields >> f; ++i) {
      }
      if (fields) tcp.insert(f);  // the tenth field: the inode
    }
  }
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && tcp.contains(target.substr(8, target.size() - 9))) n++;
  }
  return n;
}

// The TCP sockets open once at most `most` are (waiting at most 10 s for that).
int tcpSocketsOpenSettled(int most) {
  int n = tcpSocketsOpen();
  for (int i = 0; i < 200 && n > most; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = tcpSocketsOpen();
  }
  return n;
}

// Every reconnect reaches the NAS through new local ports and the old ones close. What the
// engine kept for an address nothing uses any more does not pile up with every reconnect:
// neither after the sign-in's calls nor after a drive mounted through it was unmounted.
TEST(MountSmb, ARouteThatIsGoneLeavesNoConnectionBehind) {
  engine::setOperationTimeout(std::chrono::seconds(3));
  char cache[] = "/tmp/bl-cache-XXXXXX";
  ASSERT_NE(::mkdtemp(cache), nullptr);
  engine::setCacheRoot(cache);
  auto s = testbed::Smbd::start({{{"blsmbtest", "pass"}}, {{"photo"}}});
  ASSERT_TRUE(s) << s.error().text();
  auto& smbd = **s;
  {
    // The first call makes what every later call shares (the engine's process key, ...).
    Route warm(smbd.addr());
    ASSERT_TRUE((Client{warm.addr(), "blsmbtest", "pass"}.CheckLogin(bg)));
  }
  struct Case {
    const char* name;
    bool mountADrive;
    int rounds;
  } cases[] = {{"the sign-in's calls", false, 6}, {"a drive mounted and unmounted", true, 3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = tcpSocketsOpen();
    for (int i = 0; i < c.rounds; i++) {
      Route r(smbd.addr());
      ASSERT_FALSE(r.addr().empty());
      Client client{r.addr(), "blsmbtest", "pass"};
      ASSERT_TRUE(client.CheckLogin(bg)) << "round " << i;  // the route choice's probe
      auto shares = client.Shares(bg);                      // the sign-in's listing
      ASSERT_TRUE(shares) << shares.error().text();
      if (c.mountADrive) {
        char mp[] = "/tmp/bl-mnt-XXXXXX";
        ASSERT_NE(::mkdtemp(mp), nullptr);
        {
          Manager m(client);
          auto st = m.Mount(bg, std::make_shared<Drive>(Drive{"photo", mp, "photo"}));
          ASSERT_TRUE(st) << st.error().text();
          { std::ofstream(std::string(mp) + "/round.txt") << i; }
          EXPECT_TRUE(m.UnmountAll());  // as a reconnect does before the route goes
        }
        fs::remove(mp);
      }
      r.close();  // the tunnel stops: its port and every connection through it close
    }
    const int after = tcpSocketsOpenSettled(before);
    EXPECT_LE(after, before) << c.rounds << " routes gone, " << after - before << " connections still open";
  }
  engine::setCacheRoot("");
  fs::remove_all(cache);
}

}  // namespace
}  // namespace mount

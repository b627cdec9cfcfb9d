// The whole path on a shaped link: a share of a real smbd mounted by the engine through the
// tunnel (mount -> tunnel -> NAS agent -> smbd), on the relay route and on the direct route,
// against Samba's own smbclient pointed at the same tunnel port, in one run. Per case:
// sequential write (until fsync returns) and read of one file, a cold listing of a folder of
// many files, and the client's CPU time per GiB moved.
//
// The world is the NAT topology of testbed/netns (client in <p>a behind router A; relay and
// STUN server on <p>pub; agent and smbd in <p>b behind router B), made by a child process
// forked at start, so that this process is the client alone: the tunnel and the engine run
// here, in <p>a. The client's link (router A <-> <p>pub, which both routes cross) is shaped
// by testbed/shaper (shape_link.sh puts a namespace <p>sh in its middle): tbf limits the rate
// each way, testbed_link_shaper adds half the round trip each way.
//
//   bench_e2e [--routes relay,direct] [--shapes 100/40,1000/10] [--mib 256] [--files 2000]
//             [--runs 1] [--encryption request,off]
// A shape is "<Mbit/s>/<round trip in ms>". --encryption: whether the engine's connections ask
// for SMB3 encryption ("request": the product's behaviour, the default) or not ("off"); each
// setting given is a case of its own, named in the case column. smbclient is set to the same
// ("client smb encrypt = desired" or "off"), so both sides of a line pay for the same work. Needs root, FUSE, smbd, smbclient, iproute2,
// nftables, tun and tbf. Each figure is the median of the runs. Every transfer starts after a
// sync, so that none pays for writing back the dirty pages of the one before.
//
// Figures: smbclient's put/get rates are the ones it prints (connection set-up not
// included); the mount's write is the time of `dd ... conv=fsync` into a fresh mount (the NAS
// holds the data when it returns), its read the time of dd reading the file from a fresh
// mount; listings are cold, with attributes (smbclient: "cd; ls" minus "cd"; the mount: the
// folder looked up first, then read and every entry's attributes asked for). Client CPU per
// GiB: smbclient's own CPU plus this process's (the tunnel) for smbclient; this process's
// (engine and tunnel; dd's reading and writing is the application's, not counted) for the
// mount; the line under each case splits off the tunnel's part under smbclient, and gives
// plain TLS over the same link for comparison (curl fetching the file from openssl
// s_server on <p>pub: its rate and its CPU per GiB). "link" is the shaped rate in
// MiB/s.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/smb.h"
#include "internal/core/json.h"
#include "internal/tunnel/log.h"
#include "internal/tunnel/tunnel.h"
#include "testbed/netns/nat_world.h"
#include "testbed/smb/smbd.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "blbench";
constexpr const char* kPass = "bench pass";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double cpu(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string t; std::getline(in, t, sep);)
    if (!t.empty()) out.push_back(t);
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What the signal watcher stops and removes when the run is interrupted.
std::mutex cleanupMu;
std::string cleanupCmd;          // guarded by cleanupMu: removes the namespaces
std::vector<pid_t> spawnedPids;  // guarded by cleanupMu: programs started in the namespaces

struct Shape {
  int mbit = 0, rttMs = 0;
  std::string name() const { return std::to_string(mbit) + "M/" + std::to_string(rttMs) + "ms"; }
  double mibPerSec() const { return mbit * 1e6 / 8 / (1 << 20); }
};

// What the world process tells the client.
struct WorldInfo {
  int relayPort = 0;
  std::string caFile, stunAddr, sharePath;
};

// The world process: the topology with the shaper's routing, the STUN and relay servers, smbd
// and the agent in <p>b, a folder of `files` files on the share. Writes one line of WorldInfo
// to `info`, then keeps everything up until `control` reaches its end (the client closed it
// or died), removes it all and exits.
[[noreturn]] void runWorld(const std::string& prefix, const std::string& source, int files, int info, int control) {
  tunnel::configureLog({.rotationTask = false});
  int code = 1;
  {
    auto topo = testbed::netns::NatTopology::up(prefix, testbed::netns::topologyScript(source));
    if (!topo) {
      std::fprintf(stderr, "world: %s\n", topo.error().c_str());
      _exit(1);
    }
    if (testbed::netns::sh("sh " + source + "/testbed/shaper/shape_link.sh up " + prefix) != 0) {
      std::fprintf(stderr, "world: could not route the client's link through the shaper\n");
      _exit(1);
    }
    auto stun = testbed::netns::startStun(**topo);
    auto relay = testbed::netns::startRelay(**topo);
    if (!stun || !relay) {
      std::fprintf(stderr, "world: %s\n", (!stun ? stun.error() : relay.error()).c_str());
      _exit(1);
    }
    auto smbd = testbed::netns::inNetns((*topo)->nas(), [] {
      return testbed::Smbd::start({.accounts = {{kUser, kPass}}, .shares = {{"files"}}});
    });
    if (!smbd) {
      std::fprintf(stderr, "world: smbd: %s\n", smbd.error().text().c_str());
      _exit(1);
    }
    auto agent = testbed::netns::startAgent(**topo, **relay, **stun, (*smbd)->addr());
    if (!agent || !(*agent)->waitOnline(30s)) {
      std::fprintf(stderr, "world: agent offline: %s\n", agent ? (*agent)->lastError().c_str() : agent.error().c_str());
      _exit(1);
    }
    const std::string share = (*smbd)->sharePath("files");
    fs::create_directories(share + "/many");
    for (int i = 0; i < files; ++i) std::ofstream(share + "/many/file-" + std::to_string(i) + ".txt") << i;
    sh("chown -R " + std::string(kUser) + ": '" + share + "'");
    std::string line = std::to_string((*relay)->port()) + "\n" + (*relay)->caFile() + "\n" + (*stun)->addr() + "\n" +
                       share + "\n";
    if (::write(info, line.data(), line.size()) == ssize_t(line.size())) {
      char c;
      while (::read(control, &c, 1) > 0) {
      }
      code = 0;
    }
    agent->reset();
    smbd->reset();
    relay->reset();
    stun->reset();
    testbed::netns::sh("sh " + source + "/testbed/shaper/shape_link.sh down " + prefix);
  }
  _exit(code);
}

// A program run in namespace ns (ip netns exec), stopped with SIGTERM on destruction. With
// waitReady, its standard output is read until it writes "ready" (or ends: ready() false).
class Spawned {
 public:
  Spawned(const std::string& ns, const std::vector<std::string>& args, bool waitReady) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (waitReady) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // This process blocks the stopping signals for its watcher thread; the program takes them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> all{"ip", "netns", "exec", ns};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "ip", &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
    if (pid_ > 0) {
      std::lock_guard lk(cleanupMu);
      spawnedPids.push_back(pid_);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    char buf[16] = {};
    ready_ = pid_ > 0 && (!waitReady || (::read(out[0], buf, sizeof buf - 1) > 0 && std::strncmp(buf, "ready", 5) == 0));
    ::close(out[0]);
  }
  ~Spawned() { stop(); }
  // Stops the program; the CPU seconds it used.
  double stop() {
    if (pid_ <= 0) return 0;
    {
      std::lock_guard lk(cleanupMu);
      std::erase(spawnedPids, pid_);
    }
    ::kill(pid_, SIGTERM);
    rusage u{};
    ::wait4(pid_, nullptr, 0, &u);
    pid_ = -1;
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Plain TLS over the same link, for the CPU it costs: openssl s_server on <p>pub serving the
// bench's folder, and curl fetching the file in the client's namespace (openssl s_client
// spins on its ended standard input, so its CPU time says nothing).
constexpr const char* kPlainTlsAddr = "203.0.113.100:4433";

struct Figures {
  std::vector<double> put, get, mw, mr, lsSmbc, lsMount, putCpu, getCpu, mwCpu, mrCpu;
  std::vector<double> putTunnelCpu, getTunnelCpu;  // the tunnel's part of putCpu and getCpu
  std::vector<double> tls, tlsCpu;                 // plain TLS download: MiB/s, curl's CPU s/GiB
};

// One route at one shape: smbclient and the engine both connect to 127.0.0.1:port.
struct Case {
  std::string src, cache, server;  // the local file, the engine's cache, the share's folder on the NAS
  size_t size = 0;
  int listCount = 0;
  uint16_t port = 0;
  std::string encryption = "request";  // the engine's "encryption" mount setting, and smbclient's

  std::string smbclient(const std::string& commands) const {
    return "smbclient //127.0.0.1/files -p " + std::to_string(port) +
           " -m SMB3 '--option=client min protocol=SMB2' '--option=client smb encrypt=" +
           (encryption == "off" ? "off" : "desired") + "' -U '" + kUser + "%" + kPass + "' -c '" + commands + "' 2>&1";
  }

  // smbclient prints "(12345.6 kb/s)" (KiB/s) for a transfer.
  double smbclientRate(const std::string& commands) const {
    std::string out = capture(smbclient(commands));
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(\(([0-9.]+) (?:kb/s|KiloBytes/sec)\))"))) {
      std::cerr << "smbclient: " << out << "\n";
      return 0;
    }
    return std::stod(m[1]) / 1024.0;  // MiB/s
  }

  double smbclientWall(const std::string& commands) const {
    auto t = Clock::now();
    sh(smbclient(commands) + " >/dev/null");
    return secondsSince(t);
  }

  std::string mount() const {
    char t[] = "/tmp/bl-e2e-mnt-XXXXXX";
    if (!::mkdtemp(t)) std::exit(1);
    std::string loc = engine::formatLocation("127.0.0.1", port, kUser, engine::protectPassword(kPass), "files");
    auto r = engine::call("mount", core::Json{{"fs", loc}, {"mountPoint", t}, {"volumeName", "bench"},
                                              {"attrTimeout", 30'000'000'000LL}, {"cacheMode", "writes"},
                                              {"dirCacheTime", 30'000'000'000LL}, {"encryption", encryption}}
                                       .dump());
    if (r.status != 200) {
      std::cerr << "mount: " << r.text << "\n";
      std::exit(1);
    }
    return t;
  }

  void unmount(const std::string& mp) const {
    auto r = engine::call("unmount", core::Json{{"mountPoint", mp}}.dump());
    if (r.status != 200 || r.text.find("\"unsent\"") != std::string::npos) std::cerr << "unmount: " << r.text << "\n";
    fs::remove(mp);
  }

  // Runs dd (the application) and returns MiB/s; *cpuPerGiB gets this process's CPU per GiB.
  double dd(const std::string& args, double* cpuPerGiB) const {
    double c = cpu(RUSAGE_SELF);
    auto t = Clock::now();
    if (sh("dd bs=1M status=none " + args) != 0) std::cerr << "dd " << args << " failed\n";
    double s = secondsSince(t);
    *cpuPerGiB = (cpu(RUSAGE_SELF) - c) * double(1 << 30) / double(size);
    return double(size) / (1 << 20) / s;
  }

  double mountList(const std::string& mp) const {
    auto t = Clock::now();
    DIR* d = ::opendir((mp + "/many").c_str());
    if (!d) return 0;
    int n = 0;
    while (auto* e = ::readdir(d)) {
      struct stat st;
      if (e->d_name[0] != '.' && ::stat((mp + "/many/" + e->d_name).c_str(), &st) == 0) ++n;
    }
    ::closedir(d);
    double s = secondsSince(t);
    if (n != listCount) std::cerr << "mount listing: " << n << " entries\n";
    return s;
  }

  void run(int i, Figures& f) const {
    fs::remove(server + "/s.bin");
    fs::remove(server + "/m.bin");
    auto viaSmbclient = [&] {
      // smbclient's CPU (a waited-for child) and the tunnel's (this process).
      auto timed = [&](const std::string& cmd, std::vector<double>& rate, std::vector<double>& cpuPer,
                       std::vector<double>& tunnelCpuPer) {
        sh("sync");
        double self = cpu(RUSAGE_SELF), children = cpu(RUSAGE_CHILDREN);
        rate.push_back(smbclientRate(cmd));
        double t = cpu(RUSAGE_SELF) - self;
        cpuPer.push_back((t + cpu(RUSAGE_CHILDREN) - children) * double(1 << 30) / double(size));
        tunnelCpuPer.push_back(t * double(1 << 30) / double(size));
      };
      timed("put " + src + " s.bin", f.put, f.putCpu, f.putTunnelCpu);
      timed("get s.bin /dev/null", f.get, f.getCpu, f.getTunnelCpu);
    };
    auto viaMount = [&] {
      double c = 0;
      std::string mp = mount();
      sh("sync");
      f.mw.push_back(dd("if=" + src + " of=" + mp + "/m.bin conv=fsync", &c));
      f.mwCpu.push_back(c);
      unmount(mp);
      std::error_code ec;
      if (fs::file_size(server + "/m.bin", ec) != size) std::cerr << "mount write: wrong size on the server\n";
      mp = mount();
      sh("sync");
      f.mr.push_back(dd("if=" + mp + "/m.bin of=/dev/null", &c));
      f.mrCpu.push_back(c);
      unmount(mp);
    };
    // Whichever side runs first finds the memory the last run freed: the order alternates.
    if (i % 2 == 0) {
      viaSmbclient();
      viaMount();
    } else {
      viaMount();
      viaSmbclient();
    }
    {
      sh("sync");
      double children = cpu(RUSAGE_CHILDREN);
      auto t = Clock::now();
      int st = sh("curl -sk --http1.0 -o /dev/null https://" + std::string(kPlainTlsAddr) + "/src.bin");
      double secs = secondsSince(t);
      if (st != 0) std::cerr << "plain TLS download failed\n";
      f.tls.push_back(double(size) / (1 << 20) / secs);
      f.tlsCpu.push_back((cpu(RUSAGE_CHILDREN) - children) * double(1 << 30) / double(size));
    }
    f.lsSmbc.push_back(smbclientWall("cd many; ls") - smbclientWall("cd many"));
    // As smbclient's figure leaves out logging in and finding the folder ("cd many"), the
    // mount's leaves out its first look-up of the folder; the listing itself stays cold.
    std::string mp = mount();
    struct stat folder;
    if (::stat((mp + "/many").c_str(), &folder) != 0) std::cerr << "mount: no folder \"many\"\n";
    f.lsMount.push_back(mountList(mp));
    unmount(mp);
  }
};

int freePortPair() {
  for (int i = 0; i < 50; i++) {
    auto a = core::listenTCP("127.0.0.1:0").value();
    if (core::listenTCP("127.0.0.1:" + std::to_string(a->port() + 1))) return a->port();
  }
  return 0;
}

// The sign-in probe of the tunnel's Choose: logs in and lists the share's folder.
core::Status checkLogin(const std::string& addr) {
  auto port = core::splitHostPort(addr)->second;
  Case c;
  c.port = uint16_t(port);
  std::string out = capture(c.smbclient("ls"));
  if (out.find("blocks available") == std::string::npos) return core::fail("smbclient " + addr + ": " + out);
  return core::ok();
}

void printCase(const std::string& name, const Shape& shape, const Figures& f) {
  const double link = shape.mibPerSec();
  double p = median(f.put), w = median(f.mw), g = median(f.get), r = median(f.mr);
  double ls = median(f.lsSmbc), lm = median(f.lsMount);
  auto pct = [](double a, double b) { return b > 0 ? 100 * a / b : 0.0; };
  std::printf("%-24s %6.1f | %7.1f %7.1f %5.0f%% %5.0f%% | %7.1f %7.1f %5.0f%% %5.0f%% | %6.2f %6.2f %5.0f%% | %5.2f %5.2f %5.2f %5.2f\n",
              name.c_str(), link, p, w, pct(w, p), pct(w, link), g, r, pct(r, g), pct(r, link), ls, lm, pct(lm, ls),
              median(f.putCpu), median(f.mwCpu), median(f.getCpu), median(f.mrCpu));
  std::printf("%-24s cpu s/GiB: tunnel under put %.2f, under get %.2f; plain TLS download %.1f MiB/s, "
              "curl %.2f s/GiB\n",
              "", median(f.putTunnelCpu), median(f.getTunnelCpu), median(f.tls), median(f.tlsCpu));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> routes{"relay", "direct"};
  std::vector<Shape> shapes{{100, 40}, {1000, 10}};
  std::vector<std::string> encryptions{"request"};
  size_t mib = 256;
  int files = 2000, runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--routes") routes = split(v, ',');
    else if (a == "--mib") mib = std::stoul(v);
    else if (a == "--files") files = std::stoi(v);
    else if (a == "--encryption") encryptions = split(v, ',');
    else if (a == "--runs") runs = std::max(1, std::stoi(v));
    else if (a == "--shapes") {
      shapes.clear();
      for (const auto& s : split(v, ',')) {
        auto parts = split(s, '/');
        if (parts.size() != 2) {
          std::fprintf(stderr, "a shape is <Mbit/s>/<round trip ms>: %s\n", s.c_str());
          return 2;
        }
        shapes.push_back({std::stoi(parts[0]), std::stoi(parts[1])});
      }
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  for (const auto& e : encryptions)
    if (e != "request" && e != "off") {
      std::fprintf(stderr, "--encryption request,off\n");
      return 2;
    }
  for (const auto& r : routes)
    if (r != "relay" && r != "direct") {
      std::fprintf(stderr, "--routes relay,direct\n");
      return 2;
    }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_e2e needs root (network namespaces, tc, smbd, FUSE)\n");
    return 2;
  }
  const char* srcEnv = std::getenv("BRACKENLOW_SOURCE_DIR");
  const std::string source = srcEnv ? srcEnv : BRACKENLOW_SOURCE_DIR_DEFAULT;
  const std::string prefix = "be" + std::to_string(getpid() % 100000);

  char tmpl[] = "/tmp/bench-e2e-XXXXXX";
  const std::string tmp = ::mkdtemp(tmpl);
  setenv("TMPDIR", tmp.c_str(), 1);

  if (sh("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench -days 1 -keyout '" + tmp + "/key.pem' -out '" +
         tmp + "/cert.pem' >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "openssl req failed\n");
    return 1;
  }
  // The world, forked while this process has a single thread.
  int info[2], control[2];
  if (::pipe2(info, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) return 1;
  pid_t world = ::fork();
  if (world < 0) return 1;
  if (world == 0) {
    // A process group of its own: a Ctrl-C (or timeout's signal) to this program's group does
    // not kill it half way; it stops everything it started once the control pipe ends.
    ::setpgid(0, 0);
    ::close(info[0]);
    ::close(control[1]);
    runWorld(prefix, source, files, info[1], control[0]);
  }
  ::close(info[1]);
  ::close(control[0]);
  {
    std::lock_guard lk(cleanupMu);
    cleanupCmd = "sh " + source + "/testbed/shaper/shape_link.sh down " + prefix + "; sh " +
                 testbed::netns::topologyScript(source) + " down " + prefix + " >/dev/null 2>&1";
  }
  // Interrupted: remove the namespaces before leaving. The signals stay blocked in every
  // thread (all start after this) and are taken by the watcher alone.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sigs, sig);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::thread([sigs, world, controlEnd = control[1], tmp] {
    int sig = 0;
    sigwait(&sigs, &sig);
    std::string cmd;
    {
      std::lock_guard lk(cleanupMu);
      cmd = cleanupCmd;
      for (pid_t p : spawnedPids) ::kill(p, SIGTERM);
    }
    // The world stops its servers (smbd among them) once its control pipe ends; given 10 s.
    ::close(controlEnd);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = ::waitpid(world, nullptr, WNOHANG) == world;
      if (!ended) std::this_thread::sleep_for(100ms);
    }
    if (!ended) ::kill(world, SIGKILL);
    if (!cmd.empty()) (void)std::system(cmd.c_str());
    std::error_code ec;
    fs::remove_all(tmp, ec);
    _exit(128 + sig);
  }).detach();

  WorldInfo w;
  {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(info[0], buf, sizeof buf)) > 0) {
      text.append(buf, size_t(n));
      if (std::count(text.begin(), text.end(), '\n') >= 4) break;
    }
    auto lines = split(text, '\n');
    if (lines.size() < 4) {
      std::fprintf(stderr, "the world did not come up\n");
      ::waitpid(world, nullptr, 0);
      return 1;
    }
    w = {std::stoi(lines[0]), lines[1], lines[2], lines[3]};
  }
  ::close(info[0]);

  // From here on this process (every thread it starts, smbclient and dd) is the client in <p>a.
  {
    int fd = ::open(("/run/netns/" + prefix + "a").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::perror("setns");
      return 1;
    }
    ::close(fd);
  }
  setenv("BRACKENLOW_CA_FILE", w.caFile.c_str(), 1);
  setenv("BRACKENLOW_STUN_SERVER", w.stunAddr.c_str(), 1);
  tunnel::configureLog({.rotationTask = false});

  Case c;
  c.size = mib << 20;
  c.listCount = files;
  c.server = w.sharePath;
  c.src = tmp + "/src.bin";
  c.cache = tmp + "/cache";
  fs::create_directories(c.cache);
  engine::setCacheRoot(c.cache);
  engine::setOperationTimeout(std::chrono::seconds(60));
  {
    std::ofstream out(c.src, std::ios::binary);
    std::mt19937_64 g(1);
    std::vector<uint64_t> buf((1 << 20) / 8);
    for (size_t i = 0; i < mib; ++i) {
      for (auto& v : buf) v = g();
      out.write(reinterpret_cast<const char*>(buf.data()), 1 << 20);
    }
  }

  const std::string shaperProgram = BRACKENLOW_LINK_SHAPER;
  std::printf("%zu MiB file, %d-file listing, median of %d run(s); MiB/s, listings in s, client CPU s/GiB\n", mib,
              files, runs);
  std::printf("SMB3 encryption per case: \"request\" = asked for by the engine and smbclient (the product's "
              "setting), \"off\" = by neither\n");
  std::printf("%-24s %6s | %7s %7s %6s %6s | %7s %7s %6s %6s | %6s %6s %6s | %5s %5s %5s %5s\n", "case", "link", "put",
              "mnt-w", "w/put", "w/lnk", "get", "mnt-r", "r/get", "r/lnk", "ls smb", "ls mnt", "m/smb", "put",
              "mnt-w", "get", "mnt-r");
  int code = 0;
  Spawned tlsServer(prefix + "pub",
                    {"sh", "-c",
                     "cd '" + tmp + "' && exec openssl s_server -quiet -WWW -accept " + kPlainTlsAddr +
                         " -cert cert.pem -key key.pem >/dev/null 2>&1"},
                    false);
  for (const auto& shape : shapes) {
    std::unique_ptr<Spawned> shaper;
    if (sh("sh " + source + "/testbed/shaper/shape_link.sh rate " + prefix + " " + std::to_string(shape.mbit) + " " +
           std::to_string(shape.rttMs)) == 0)
      shaper = std::make_unique<Spawned>(prefix + "sh",
                                         std::vector<std::string>{shaperProgram, "shp0", std::to_string(shape.rttMs / 2)},
                                         true);
    if (!shaper || !shaper->ready()) {
      std::fprintf(stderr, "%s: the shaper did not start (%s)\n", shape.name().c_str(), shaperProgram.c_str());
      code = 1;
      continue;
    }
    tunnel::Config cfg{.NasID = testbed::netns::kNasID, .ServerAddr = testbed::netns::kRelayIP,
                       .ServerPort = w.relayPort, .KvzToken = testbed::netns::kRelayToken,
                       .ClientToken = "client-token", .SecretKey = testbed::netns::kNasSecret,
                       .LocalPort = freePortPair()};
    auto began = Clock::now();
    tunnel::Tunnel t(cfg);
    if (auto st = t.Start(core::Context::background()); !st) {
      std::fprintf(stderr, "%s: tunnel start: %s\n", shape.name().c_str(), st.error().c_str());
      code = 1;
      continue;
    }
    if (auto st = t.Choose(core::Context::background(), checkLogin); !st)
      std::fprintf(stderr, "%s: tunnel: %s\n", shape.name().c_str(), st.error().c_str());
    for (const auto& route : routes) {
      if (route == "direct" && t.Mode() != tunnel::ModeDirect) {
        std::fprintf(stderr, "%s: no direct route (mode %s)\n", shape.name().c_str(), t.Mode().c_str());
        code = 1;
        continue;
      }
      const std::string addr = route == "direct" ? t.directAddr() : t.relayAddr();
      c.port = uint16_t(core::splitHostPort(addr)->second);
      for (const auto& e : encryptions) {
        c.encryption = e;
        Figures f;
        for (int i = 0; i < runs; ++i) c.run(i, f);
        printCase(route + " " + shape.name() + " " + e, shape, f);
      }
    }
    t.Stop();
    double shaperCpu = shaper->stop();
    std::printf("%-24s the delaying shaper used %.1f s of CPU in %.0f s\n", shape.name().c_str(), shaperCpu,
                secondsSince(began));
  }
  ::close(control[1]);
  ::waitpid(world, nullptr, 0);
  {
    std::lock_guard lk(cleanupMu);
    cleanupCmd.clear();
  }
  fs::remove_all(tmp);
  return code;
}

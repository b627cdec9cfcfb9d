// File transfer through a mounted share against Samba's own smbclient on the same server, in
// one run: sequential write and read of a 512 MiB file, and a listing of a folder of 2,000
// files, at an added round trip of 0 ms and 20 ms.
//
// The bench runs in a network namespace of its own (unshare at start, so it disappears with
// the process): smbd, smbclient and the engine all talk over that namespace's loopback. The
// round trip is added by a delaying TCP proxy in this program (DelayProxy: every piece read
// is written on 10 ms later in each direction, without a bandwidth limit; up to 64 MiB may be
// in flight per direction), through which both smbclient and the engine connect; 0 ms is a
// direct connection. Needs root, FUSE, smbd and smbclient.
//
//   bench_mount [--encryption request|off|both] [size in MiB, default 512]
//               [files in the listing, default 2000] [runs, default 3]
//               [round trips in ms, default "0,20"]
//
// --encryption: whether the engine's connections ask for SMB3 encryption ("request", the
// product's behaviour and the default) or not ("off"); "both" runs each round trip with each.
// smbclient is set to the same ("client smb encrypt = desired" or "off"), so that both sides
// of a line pay for the same work; each table line names the setting.
//
// Each figure is the median of the runs (this machine is shared, single runs swing widely).
// Every transfer starts after a sync, so that none pays for writing back the dirty pages of
// the one before (without it, the comparison of two builds' writes at 0 ms swung by a quarter
// from one set of runs to the next on this machine).
// Under each table line: the CPU time of the whole machine (every process and the kernel,
// delaying proxy included) per GiB moved by each transfer, and the rate of writing the file
// into a local file beside the engine's cache without a sync (the floor of staging writes),
// and this process's own CPU per GiB for the mount's transfers (the engine, plus the bench's
// read and write calls on the drive; smbd left out, and its page faults; the steadier figure
// for comparing two builds of the engine on a shared machine). The delaying proxy runs in this
// process too: at an added round trip its copying is part of that figure.
//
// Figures: smbclient's put/get rates are the ones it prints itself (connection set-up not
// included); the mount's write is the time from the first write to the return of fsync (the
// NAS holds the data), its read from open to the last byte; the listings are the wall time of
// a cold listing with attributes (smbclient: the "ls" minus a run that only changes into the
// folder); "open for writing" is the time open(O_WRONLY) of the written file takes on a fresh
// mount (closed again unchanged).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/smb.h"
#include "internal/core/json.h"
#include "testbed/smb/smbd.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU time used by the whole machine (every process and the kernel), in seconds.
double machineCpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  long long user = 0, nice = 0, sys = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  in >> cpu >> user >> nice >> sys >> idle >> iowait >> irq >> softirq >> steal;
  return double(user + nice + sys + irq + softirq) / double(::sysconf(_SC_CLK_TCK));
}

// CPU time of this process (the engine, and the bench's own file calls on the drive), in seconds.
double selfCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Page faults of this process so far (fresh memory being touched costs one each).
double selfFaults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_minflt + u.ru_majflt);
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A page-aligned 1 MiB transfer buffer, as dd and cp use: a write from an unaligned buffer
// reaches the drive in two requests per MiB (the kernel pins at most 256 pages per request).
struct PageBuffer {
  static constexpr size_t kSize = 1 << 20;
  char* p = static_cast<char*>(std::aligned_alloc(4096, kSize));
  ~PageBuffer() { std::free(p); }
  char* data() { return p; }
  size_t size() const { return kSize; }
};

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

// A TCP proxy on 127.0.0.1 that delays each direction by a fixed time.
class DelayProxy {
 public:
  DelayProxy(uint16_t target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 64);
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept(lfd_, nullptr, nullptr);
        if (c < 0) return;
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.sin_port = htons(target_);
        if (::connect(s, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
          ::close(c);
          ::close(s);
          continue;
        }
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pipe(c, s);
        pipe(s, c);
      }
    }).detach();
  }
  uint16_t port() const { return port_; }

 private:
  struct Line {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> q;  // guarded by mu
    size_t bytes = 0;                                          // guarded by mu
    bool eof = false;                                          // guarded by mu
  };
  static constexpr size_t kCap = 64 << 20;

  void pipe(int from, int to) {
    auto line = std::make_shared<Line>();
    std::thread([line, from, delay = delay_] {
      std::string buf(256 << 10, '\0');
      for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        std::unique_lock l(line->mu);
        if (n <= 0) {
          line->eof = true;
          line->cv.notify_all();
          return;
        }
        line->cv.wait(l, [&] { return line->bytes < kCap; });
        line->q.emplace_back(Clock::now() + delay, buf.substr(0, size_t(n)));
        line->bytes += size_t(n);
        line->cv.notify_all();
      }
    }).detach();
    std::thread([line, to] {
      for (;;) {
        std::pair<Clock::time_point, std::string> item;
        {
          std::unique_lock l(line->mu);
          line->cv.wait(l, [&] { return !line->q.empty() || line->eof; });
          if (line->q.empty()) {
            ::shutdown(to, SHUT_WR);
            return;
          }
          item = std::move(line->q.front());
          line->q.pop_front();
          line->bytes -= item.second.size();
          line->cv.notify_all();
        }
        std::this_thread::sleep_until(item.first);
        size_t off = 0;
        while (off < item.second.size()) {
          ssize_t n = ::write(to, item.second.data() + off, item.second.size() - off);
          if (n <= 0) return;
          off += size_t(n);
        }
      }
    }).detach();
  }

  uint16_t target_;
  std::chrono::milliseconds delay_;
  int lfd_ = -1;
  uint16_t port_ = 0;
};

struct Bench {
  std::unique_ptr<testbed::Smbd> smbd;
  std::string user, pass, server, src, cache;
  size_t size = 0;
  int listCount = 0;
  uint16_t port = 0;  // where smbclient and the engine connect: smbd or the delaying proxy
  std::string encryption = "request";  // the engine's "encryption" mount setting

  std::string smbclient(const std::string& commands) {
    return "smbclient //127.0.0.1/files -p " + std::to_string(port) + " -m SMB3 '--option=client smb encrypt=" +
           (encryption == "off" ? "off" : "desired") + "' -U '" + user + "%" + pass + "' -c '" + commands + "' 2>&1";
  }

  // smbclient prints "(12345.6 kb/s)" (KiB/s) for a transfer.
  double smbclientRate(const std::string& commands) {
    std::string out = capture(smbclient(commands));
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(\(([0-9.]+) (?:kb/s|KiloBytes/sec)\))"))) {
      std::cerr << "smbclient: " << out << "\n";
      return 0;
    }
    return std::stod(m[1]) / 1024.0;  // MiB/s
  }

  double smbclientWall(const std::string& commands) {
    auto t = Clock::now();
    sh(smbclient(commands) + " >/dev/null");
    return secondsSince(t);
  }

  std::string mount() {
    char t[] = "/tmp/bl-bench-mnt-XXXXXX";
    ::mkdtemp(t);
    std::string loc = engine::formatLocation("127.0.0.1", port, user, engine::protectPassword(pass), "files");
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

  void unmount(const std::string& mp) {
    auto r = engine::call("unmount", core::Json{{"mountPoint", mp}}.dump());
    if (r.status != 200 || r.text.find("\"unsent\"") != std::string::npos) std::cerr << "unmount: " << r.text << "\n";
    fs::remove(mp);
  }

  double mountWrite(const std::string& mp) {
    PageBuffer buf;
    int in = ::open(src.c_str(), O_RDONLY);
    auto t = Clock::now();
    int out = ::open((mp + "/m.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t n;
    while ((n = ::read(in, buf.data(), buf.size())) > 0)
      if (::write(out, buf.data(), size_t(n)) != n) std::cerr << "write: " << std::strerror(errno) << "\n";
    double staged = secondsSince(t);
    if (::fsync(out) != 0) std::cerr << "fsync: " << std::strerror(errno) << "\n";
    ::close(out);
    double s = secondsSince(t);
    std::fprintf(stderr, "  mount write: %.2f s writing, %.2f s fsync\n", staged, s - staged);
    ::close(in);
    if (fs::file_size(server + "/m.bin") != size) std::cerr << "mount write: wrong size on the server\n";
    return double(size) / (1 << 20) / s;
  }

  // The same file written into a new local file beside the engine's cache, without a sync:
  // what staging a written file locally costs on this machine at least.
  double localWrite() {
    PageBuffer buf;
    std::string to = cache + "/local.bin";
    int in = ::open(src.c_str(), O_RDONLY);
    auto t = Clock::now();
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t n;
    while ((n = ::read(in, buf.data(), buf.size())) > 0)
      if (::write(out, buf.data(), size_t(n)) != n) std::cerr << "local write: " << std::strerror(errno) << "\n";
    ::close(out);
    double s = secondsSince(t);
    ::close(in);
    fs::remove(to);
    return double(size) / (1 << 20) / s;
  }

  double mountRead(const std::string& mp) {
    PageBuffer buf;
    auto t = Clock::now();
    int in = ::open((mp + "/m.bin").c_str(), O_RDONLY);
    size_t total = 0;
    ssize_t n;
    while ((n = ::read(in, buf.data(), buf.size())) > 0) total += size_t(n);
    ::close(in);
    double s = secondsSince(t);
    if (total != size) std::cerr << "mount read: " << total << " bytes\n";
    return double(size) / (1 << 20) / s;
  }

  // Opening the written file for writing on a fresh mount (it then holds no local copy of it),
  // closed again unchanged.
  double mountOpenForWriting(const std::string& mp) {
    auto t = Clock::now();
    int fd = ::open((mp + "/m.bin").c_str(), O_WRONLY);
    double s = secondsSince(t);
    if (fd < 0) std::cerr << "open for writing: " << std::strerror(errno) << "\n";
    else ::close(fd);
    return s;
  }

  double mountList(const std::string& mp) {
    auto t = Clock::now();
    DIR* d = ::opendir((mp + "/many").c_str());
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

  void round(const char* name, int runs) {
    std::vector<double> put, mw, get, mr, ls, ml, putCpu, mwCpu, getCpu, mrCpu, lw, ow, mwSelf, mrSelf, mwFaults, mrFaults;
    for (int i = 0; i < runs; ++i) {
      fs::remove(server + "/s.bin");
      fs::remove(server + "/m.bin");
      sh("sync");
      // CPU seconds of the whole machine per GiB moved, for each transfer.
      auto perGiB = [&](auto f, std::vector<double>& rate, std::vector<double>& cpu) {
        sh("sync");
        double c = machineCpu();
        rate.push_back(f());
        cpu.push_back((machineCpu() - c) * double(1 << 30) / double(size));
      };
      auto viaSmbclient = [&] {
        perGiB([&] { return smbclientRate("put " + src + " s.bin"); }, put, putCpu);
        perGiB([&] { return smbclientRate("get s.bin /dev/null"); }, get, getCpu);
      };
      auto viaMount = [&] {
        lw.push_back(localWrite());
        std::string mp = mount();
        double self = selfCpu(), faults = selfFaults();
        perGiB([&] { return mountWrite(mp); }, mw, mwCpu);
        mwSelf.push_back((selfCpu() - self) * double(1 << 30) / double(size));
        mwFaults.push_back((selfFaults() - faults) * double(1 << 30) / double(size));
        unmount(mp);
        mp = mount();
        self = selfCpu();
        faults = selfFaults();
        perGiB([&] { return mountRead(mp); }, mr, mrCpu);
        mrSelf.push_back((selfCpu() - self) * double(1 << 30) / double(size));
        mrFaults.push_back((selfFaults() - faults) * double(1 << 30) / double(size));
        unmount(mp);
        mp = mount();
        ow.push_back(mountOpenForWriting(mp));
        unmount(mp);
      };
      // Whichever side runs first finds the memory the last run freed: the order alternates,
      // so that neither side has that advantage in every run.
      if (i % 2 == 0) {
        viaSmbclient();
        viaMount();
      } else {
        viaMount();
        viaSmbclient();
      }
      ls.push_back(smbclientWall("cd many; ls") - smbclientWall("cd many"));
      std::string mp = mount();
      ml.push_back(mountList(mp));
      unmount(mp);
    }
    auto med = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    double p = med(put), w = med(mw), g = med(get), r = med(mr);
    std::printf("%-16s | %8.1f %8.1f %6.0f%% | %8.1f %8.1f %6.0f%% | %8.3f %8.3f\n", name, p, w, 100 * w / p, g, r,
                100 * r / g, med(ls), med(ml));
    std::printf("%-16s | cpu s/GiB: put %.2f, mount-w %.2f, get %.2f, mount-r %.2f; local write %.1f MiB/s\n", "",
                med(putCpu), med(mwCpu), med(getCpu), med(mrCpu), med(lw));
    std::printf("%-16s | cpu s/GiB of this process (engine and the bench's file calls): mount-w %.2f, mount-r %.2f;\n"
                "%-16s |   its page faults per GiB: mount-w %.0f, mount-r %.0f\n",
                "", med(mwSelf), med(mrSelf), "", med(mwFaults), med(mrFaults));
    std::printf("%-16s | open of the %zu MiB file for writing: %.1f ms\n", "", size >> 20, med(ow) * 1000);
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> encryptions{"request"};
  if (argc > 2 && std::string(argv[1]) == "--encryption") {
    std::string e = argv[2];
    if (e == "both") encryptions = {"request", "off"};
    else if (e == "request" || e == "off") encryptions = {e};
    else {
      std::cerr << "--encryption request|off|both\n";
      return 2;
    }
    argv += 2;
    argc -= 2;
  }
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
  int files = argc > 2 ? std::stoi(argv[2]) : 2000;
  int runs = argc > 3 ? std::max(1, std::stoi(argv[3])) : 3;
  std::vector<int> rtts;
  {
    std::stringstream in(argc > 4 ? argv[4] : "0,20");
    for (std::string t; std::getline(in, t, ',');) rtts.push_back(std::stoi(t));
  }
  if (::geteuid() != 0) {
    std::cerr << "bench_mount needs root (network namespace, tc, smbd, FUSE)\n";
    return 1;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare");
    return 1;
  }
  if (sh("ip link set lo up") != 0) return 1;

  Bench b;
  b.size = mib << 20;
  b.listCount = files;
  char cache[] = "/tmp/bl-bench-cache-XXXXXX";
  b.cache = ::mkdtemp(cache);
  engine::setCacheRoot(b.cache);
  engine::setOperationTimeout(std::chrono::seconds(30));
  auto s = testbed::Smbd::start({{{"blbench", "bench pass"}}, {{"files"}}});
  if (!s) {
    std::cerr << s.error().text() << "\n";
    return 1;
  }
  b.smbd = std::move(*s);
  b.user = "blbench";
  b.pass = "bench pass";
  b.server = b.smbd->sharePath("files");

  char src[] = "/tmp/bl-bench-src-XXXXXX";
  int fd = ::mkstemp(src);
  b.src = src;
  {
    std::mt19937_64 g(1);
    std::vector<uint64_t> buf((1 << 20) / 8);
    for (size_t i = 0; i < mib; ++i) {
      for (auto& v : buf) v = g();
      if (::write(fd, buf.data(), 1 << 20) != 1 << 20) return 1;
    }
    ::close(fd);
  }
  fs::create_directories(b.server + "/many");
  for (int i = 0; i < files; ++i) std::ofstream(b.server + "/many/file-" + std::to_string(i) + ".txt") << i;
  sh("chown -R blbench: '" + b.server + "'");

  std::printf("%zu MiB file, %d-file listing, median of %d runs; MiB/s, listing in seconds\n", mib, files, runs);
  std::printf("SMB3 encryption: \"request\" = asked for by both sides (the product's setting), \"off\" = by neither\n");
  std::printf("%-16s | %8s %8s %7s | %8s %8s %7s | %8s %8s\n", "rtt, encryption", "put", "mount-w", "ratio", "get", "mount-r",
              "ratio", "ls smbc", "ls mount");
  std::vector<std::unique_ptr<DelayProxy>> proxies;  // their threads run until the end
  for (int rtt : rtts) {
    b.port = b.smbd->port();
    if (rtt > 0) {
      proxies.push_back(std::make_unique<DelayProxy>(b.smbd->port(), std::chrono::milliseconds(rtt / 2)));
      b.port = proxies.back()->port();
    }
    for (const auto& e : encryptions) {
      b.encryption = e;
      b.round((std::to_string(rtt) + " ms, " + e).c_str(), runs);
    }
  }
  fs::remove(b.src);
  fs::remove_all(b.cache);
  return 0;
}

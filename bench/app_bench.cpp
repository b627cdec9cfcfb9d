// The application against the testbed world, measured:
//  1. SignIn to a listed share list through the relay route, in this process: the whole
//     call, and the part after the route choice's relay phase began (its first probe of the
//     relay address), with the product's timings and with the direct window cut short.
//  2. The idle cost of the real program: brackenlow-client with the browser shell, driven
//     over its loopback bridge like the page (sign in, map two shares), then one minute of
//     polling State every 2.5 s; its own resident memory and CPU time from /proc.
// Needs root and /dev/fuse. Usage: bench_app [path of brackenlow-client] [idle seconds]
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/real_world.h"
#include "internal/core/json.h"
#include "testbed/world/world.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::Context;
using core::Result;
using core::Status;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The real world with the relay phase's start noted: the route choice's first probe of the
// relay address makes the first mount client for it.
class Timed final : public app::World {
 public:
  Timed(std::shared_ptr<app::World> w, std::string relayAddr) : w_(std::move(w)), relay_(std::move(relayAddr)) {}
  // Atomic because a World may be called from several tasks at once, while signInOnce reads it
  // from its own.
  std::atomic<int64_t> relayPhase{0};  // steady-clock nanoseconds, 0: not yet

  Result<config::ServiceConfig> Service(const Context& c) override { return w_->Service(c); }
  Result<std::string> CheckID(const std::string& t) override { return w_->CheckID(t); }
  Status Probe(const Context& c, const std::string& id, const std::string& d) override { return w_->Probe(c, id, d); }
  Result<config::Connection> Fetch(const Context& c, const std::string& id, const std::string& d, const std::string& u,
                                   const std::string& p) override {
    return w_->Fetch(c, id, d, u, p);
  }
  std::shared_ptr<app::Tunnel> NewTunnel(const app::TunnelConfig& cfg) override { return w_->NewTunnel(cfg); }
  std::shared_ptr<app::MountClient> NewClient(const std::string& addr, const std::string& u,
                                              const std::string& p) override {
    int64_t zero = 0;
    // The exchange succeeds only while the value is still 0, so later clients for the relay
    // address leave the first time in place. A failed exchange writes the stored value into its
    // first argument, which is why a local variable is passed.
    if (addr == relay_) relayPhase.compare_exchange_strong(zero, Clock::now().time_since_epoch().count());
    // The client is handed on unwrapped. RealWorld::NewManager looks for its own client type
    // behind the pointer, and a wrapper here would leave the manager with an empty mount::Client.
    return w_->NewClient(addr, u, p);
  }
  std::shared_ptr<app::MountManager> NewManager(std::shared_ptr<app::MountClient> c, const std::string& nasID) override {
    return w_->NewManager(std::move(c), nasID);
  }
  std::vector<std::string> FreeDriveLetters() override { return w_->FreeDriveLetters(); }
  Status ListRoot(const std::string& mp) override { return w_->ListRoot(mp); }
  std::optional<state::Session> LoadSession() override { return w_->LoadSession(); }
  Status SaveSession(const state::Session& s) override { return w_->SaveSession(s); }
  void ClearSession() override { w_->ClearSession(); }
  Result<std::string> Seal(const std::string& p) override { return w_->Seal(p); }
  Result<std::string> Open(const std::string& s) override { return w_->Open(s); }
  std::string InstallID() override { return w_->InstallID(); }
  Result<std::optional<update::Release>> CheckRelease(const Context& c) override { return w_->CheckRelease(c); }
  Result<std::string> Download(const Context& c, const update::Release& r) override { return w_->Download(c, r); }
  Status Apply(const std::string& p) override { return w_->Apply(p); }
  void Report(const config::Connection& c, const std::string& m, std::chrono::nanoseconds e) override {
    w_->Report(c, m, e);
  }
  bool Elevated() override { return w_->Elevated(); }
  Result<bool> AutostartRegistered() override { return w_->AutostartRegistered(); }
  Status SetAutostart(bool on) override { return w_->SetAutostart(on); }
  void OpenURL(const std::string& u) override { w_->OpenURL(u); }
  void OpenInFileManager(const std::string& mp) override { w_->OpenInFileManager(mp); }
  void SetDriveIcon(const std::string& mp) override { w_->SetDriveIcon(mp); }
  void ClearDriveIcon(const std::string& mp) override { w_->ClearDriveIcon(mp); }
  std::string HomepageURL() override { return w_->HomepageURL(); }

 private:
  std::shared_ptr<app::World> w_;
  std::string relay_;
};

// Tests a port by binding it on loopback and closing it again. The answer holds for that moment
// only; nothing reserves the port afterwards.
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The first of two neighbouring free ports for the tunnel's local entry points.
int freePort() {
  // Starting from the process id spreads benches that run at the same time over different ports:
  // id 12345 starts at 42345. Steps of two keep the pairs from overlapping. The result is 0 when
  // no pair is free.
  for (int p = 30000 + getpid() % 20000; p < 65000; p += 2)
    if (portFree(p) && portFree(p + 1)) return p;
  return 0;
}

// One sign-in of a new App; prints total and relay-phase times.
void signInOnce(const char* what, core::Duration directWindow, int runs) {
  std::vector<double> total, relay;
  for (int i = 0; i < runs; i++) {
    app::RealWorldOptions ro;
    // Only the direct window is changed; the other timings keep their defaults.
    ro.tunnelTimings.directWindow = directWindow;
    app::AppOptions ao;
    ao.localPort = freePort();
    auto timed = std::make_shared<Timed>(app::makeRealWorld(ro), "127.0.0.1:" + std::to_string(ao.localPort + 1));
    app::App a(timed, "1.3.2", "linux", ao);
    // The lookup comes before the clock starts, so it is not part of either figure.
    if (!a.CheckID("smith-family")) {
      std::printf("lookup failed\n");
      return;
    }
    auto start = Clock::now();
    auto shares = a.SignIn("demo", "brackenlow", false);
    auto end = Clock::now();
    if (!shares) {
      std::printf("sign-in failed: %s\n", shares.error().text().c_str());
      return;
    }
    total.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    // The count was stored in the clock's own ticks, so it goes back into Clock::duration without
    // conversion.
    auto rp = Clock::time_point(Clock::duration(timed->relayPhase.load()));
    relay.push_back(std::chrono::duration<double, std::milli>(end - rp).count());
    // Signing out follows the measurements, so taking the session down is not timed.
    a.SignOut();
  }
  // The two lists are sorted separately, so the two medians need not come from the same run.
  std::sort(total.begin(), total.end());
  std::sort(relay.begin(), relay.end());
  // A failed run returns before this point, so both lists hold one entry per run. With 5 runs the
  // median is index 2; with 1 run, median, min and max are the same value.
  std::printf("sign-in via relay, %s (%d runs): whole call median %.0f ms (min %.0f, max %.0f); "
              "from the relay phase's start median %.0f ms (min %.0f, max %.0f)\n",
              what, runs, total[total.size() / 2], total.front(), total.back(), relay[relay.size() / 2], relay.front(),
              relay.back());
}

// ---- the real program ----

struct Proc {
  // rssKiB is the resident memory at the moment of reading, hwmKiB the highest the kernel has
  // recorded for the process.
  long rssKiB = 0, hwmKiB = 0;
  double cpuSeconds = 0;
  int threads = 0;
};

Proc readProc(pid_t pid) {
  Proc p;
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(st, l);) {
    // rfind with position 0 tests for a prefix. The number is cut out after the label, and stol
    // skips the blanks before it and stops at the unit.
    if (l.rfind("VmRSS:", 0) == 0) p.rssKiB = std::stol(l.substr(6));
    if (l.rfind("VmHWM:", 0) == 0) p.hwmKiB = std::stol(l.substr(6));
    if (l.rfind("Threads:", 0) == 0) p.threads = std::stoi(l.substr(8));
  }
  std::ifstream s("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(s)), {});
  // The program's name stands in brackets and may itself hold blanks or brackets, so splitting
  // begins after the last closing bracket; the 2 skips it and the blank.
  std::istringstream in(all.substr(all.rfind(')') + 2));
  std::string f;
  std::vector<std::string> fields;
  while (in >> f) fields.push_back(f);
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  // The list begins with field 3, so field n is at index n - 3: 14 is at 11 and 15 at 12. Both are
  // in clock ticks; at 100 ticks a second, 250 ticks are 2.5 s.
  if (fields.size() > 13) p.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
  return p;
}

class Bridge {
 public:
  Bridge(int port, std::string secret) : c_("127.0.0.1", port) {
    // SignIn is a single request that stays open for the whole route choice, so the reply may take
    // far longer than an ordinary page.
    c_.set_read_timeout(120, 0);
    auto r = c_.Get("/?secret=" + secret);
    if (!r) return;
    // Keeps the name and value and drops the attributes: "a=b; Path=/" becomes "a=b". Without the
    // header the cookie is empty and ok() is false.
    cookie_ = r->get_header_value("Set-Cookie").substr(0, r->get_header_value("Set-Cookie").find(';'));
    // The token the page keeps in the tab, sent with every call.
    const std::string key = "sessionStorage.setItem(\"brackenlow.token\", \"";
    // Reads the 64 characters after the opening quote in the page's script. If the page's wording
    // changes, the token stays empty and ok() reports it.
    if (auto at = r->body.find(key); at != std::string::npos) token_ = r->body.substr(at + key.size(), 64);
  }
  bool ok() const { return !cookie_.empty() && !token_.empty(); }
  // One call as the page makes it; the reply's "result", or "error: <text>".
  core::Json call(const std::string& method, core::Json params = core::Json::array()) {
    core::Json req{{"id", ++id_}, {"method", "app.App." + method}, {"params", params}};
    auto r = c_.Post("/runtime/call", {{"Cookie", cookie_}, {"X-Brackenlow-Token", token_}}, req.dump(),
                     "application/json");
    if (!r) return core::Json("error: no reply");
    // With exceptions turned off, text that is not JSON gives a discarded value, and the raw reply
    // is then returned as the error.
    auto j = core::Json::parse(r->body, nullptr, false);
    if (j.is_discarded()) return core::Json("error: " + r->body);
    if (j.contains("error")) return core::Json("error: " + j["error"].get<std::string>());
    // A reply without "result" gives null, which idleProgram takes as success for MapDrive.
    return j.value("result", core::Json());
  }

 private:
  httplib::Client c_;
  std::string cookie_;
  std::string token_;
  int id_ = 0;
};

void idleProgram(const testbed::World& world, const std::string& program, int idleSeconds) {
  fs::path home = fs::temp_directory_path() / ("bl-bench-client-" + std::to_string(getpid()));
  fs::create_directories(home / "bin");
  {
    std::ofstream(home / "bin" / "xdg-open") << "#!/bin/sh\nexit 0\n";
  }
  fs::permissions(home / "bin" / "xdg-open", fs::perms(0755));
  std::string out = (home / "out.txt").string();

  pid_t pid = fork();
  if (pid == 0) {
    // Runs in the child only, so none of these settings reach the bench's own environment.
    for (const auto& [k, v] : world.env()) setenv(k.c_str(), v.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("TMPDIR", home.c_str(), 1);
    setenv("PATH", ((home / "bin").string() + ":" + getenv("PATH")).c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // The parent reads the program's first line from this file to find the launch page.
    freopen(out.c_str(), "w", stdout);
    execl(program.c_str(), program.c_str(), "--browser", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stream flushing that belong
    // to the parent's copy of the process.
    _exit(127);
  }
  // The program announces its private launch page; the address with the one-time secret is
  // inside it.
  std::string url;
  // Waits at most 100 times 100 ms, about 10 s, and starts again from the file's first line each
  // time, since that line or the page may not be written yet.
  for (int i = 0; i < 100 && url.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream f(out);
    std::string l;
    std::getline(f, l);
    auto at = l.find("file://");
    if (at == std::string::npos) continue;
    std::ifstream page(l.substr(at + 7));
    std::string html((std::istreambuf_iterator<char>(page)), {});
    auto from = html.find("url=http://");
    if (from != std::string::npos) url = html.substr(from + 4, html.find('"', from) - from - 4);
  }
  // Waits for the program to end before deleting its home folder, so that it is not still writing
  // there. Each way out below has to call this, or the program keeps running.
  auto finish = [&] {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    std::error_code ec;
    fs::remove_all(home, ec);
  };
  if (url.empty()) {
    std::printf("the program did not announce its address\n");
    return finish();
  }
  int port = std::stoi(url.substr(url.find(':', 7) + 1));
  Bridge b(port, url.substr(url.find("secret=") + 7));
  if (!b.ok()) {
    std::printf("the program's bridge refused the secret\n");
    return finish();
  }
  std::printf("program started: resident %ld KiB\n", readProc(pid).rssKiB);
  b.call("CheckID", {"smith-family"});
  auto t0 = Clock::now();
  // A failed sign-in does not stop the run; its error is printed in place of the shares, so check
  // that line before reading the idle figures.
  auto shares = b.call("SignIn", {"demo", "brackenlow", true});
  std::printf("program: SignIn over the bridge with the product's timings took %.0f ms (%s)\n", msSince(t0),
              shares.dump().c_str());
  for (const char* s : {"photos", "documents"}) {
    // Null means that the drive was mapped, so only other replies are printed.
    auto r = b.call("MapDrive", {s, ""});
    if (!r.is_null()) std::printf("MapDrive %s: %s\n", s, r.dump().c_str());
  }
  auto state = b.call("State");
  std::printf("mode %s, drives:", state.value("mode", "").c_str());
  for (const auto& d : state.value("drives", core::Json::array()))
    std::printf(" [%s %s]", d.value("mountPoint", "").c_str(), d.value("state", "").c_str());
  std::printf("\n");

  std::this_thread::sleep_for(std::chrono::seconds(3));  // let the mapping's work settle
  // CPU time counts from the program's start, so the idle share is the difference between this
  // reading and the one after the loop.
  Proc before = readProc(pid);
  auto start = Clock::now();
  long rssMax = before.rssKiB;
  int polls = 0;
  // The pause comes after each call, so 60 s gives about 24 polls, and the loop can run past its
  // limit by one call and one pause. That is why the measured wall time, not idleSeconds, is the
  // divisor later: 0.3 s of CPU over 60 s is 0.5 %.
  while (msSince(start) < idleSeconds * 1000.0) {
    b.call("State");
    polls++;
    // Sampled just after a poll, so a short rise between polls is missed here; the kernel's own
    // peak, hwmKiB, covers the whole run including sign-in.
    rssMax = std::max(rssMax, readProc(pid).rssKiB);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  double wall = msSince(start) / 1000.0;
  Proc after = readProc(pid);
  double cpu = after.cpuSeconds - before.cpuSeconds;
  std::printf("idle, signed in with two drives, %d State polls over %.1f s: CPU %.3f s = %.2f %% of one core "
              "(goal < 1 %%)\n",
              polls, wall, cpu, 100.0 * cpu / wall);
  std::printf("resident memory: %.1f MiB now, %.1f MiB highest while idle, %.1f MiB peak of the run (goal < 60 MiB); "
              "%d threads\n",
              after.rssKiB / 1024.0, rssMax / 1024.0, after.hwmKiB / 1024.0, after.threads);
  finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0 || !fs::exists("/dev/fuse")) {
    std::printf("needs root and /dev/fuse\n");
    return 1;
  }
  // Line buffering shows each result as it comes, even through a pipe, and leaves no finished line
  // waiting in the buffer for fork to copy into the child.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string program = argc > 1 ? argv[1] : BRACKENLOW_CLIENT_PATH;
  int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 60;

  fs::path home = fs::temp_directory_path() / ("bl-bench-" + std::to_string(getpid()));
  fs::create_directories(home);
  // Set before the world starts and before an App exists, so state kept under these folders lands
  // in a temporary place and not in the real home.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  auto world = testbed::World::start({.direct = false});  // measured through the relay route
  if (!world) {
    std::printf("world: %s\n", world.error().text().c_str());
    return 1;
  }
  (*world)->applyEnv();

  signInOnce("direct window 300 ms", std::chrono::milliseconds(300), 5);
  // Runs once only, so its median, min and max are a single measurement, unlike the five runs
  // above.
  signInOnce("the product's 20 s direct window", std::chrono::seconds(20), 1);
  idleProgram(**world, program, idleSeconds);

  // The world is taken down first, so that it no longer uses the home folder removed below.
  world->reset();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}

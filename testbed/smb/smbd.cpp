#include "testbed/smb/smbd.h"

#include "testbed/run_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace testbed {
namespace fs = std::filesystem;
using core::fail;

namespace {

// Runs argv (no shell), feeding `input` to its standard input; returns the exit status or -1.
int run(const std::vector<std::string>& argv, const std::string& input = "") {
  int in[2];
  if (::pipe(in) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // The child keeps none of the caller's descriptors (files open on a drive of the test
    // would otherwise stay open for as long as the server runs).
    ::close_range(3, ~0U, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(in[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts argv (no shell) in process group `pgid` (0: a new group led by the child).
pid_t spawn(const std::vector<std::string>& argv, pid_t pgid) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setpgid(0, pgid);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // The child keeps none of the caller's descriptors (files open on a drive of the test
    // would otherwise stay open for as long as the server runs).
    ::close_range(3, ~0U, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pgid ? pgid : pid);
  return pid;
}

core::Result<uint16_t> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return fail("cannot pick a free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

core::Status ensureUser(const std::string& user) {
  if (::getpwnam(user.c_str()) != nullptr) return core::ok();
  // Status 9: another test created it meanwhile.
  int rc = run({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user});
  if (rc != 0 && rc != 9) return fail("useradd " + user + " failed with status " + std::to_string(rc));
  if (::getpwnam(user.c_str()) == nullptr) return fail("user " + user + " does not exist");
  return core::ok();
}

}  // namespace

core::Result<std::unique_ptr<Smbd>> Smbd::start(SmbdOptions opts) {
  if (::geteuid() != 0) return fail("the smbd fixture needs root");
  if (opts.accounts.empty()) return fail("the smbd fixture needs an account");
  std::unique_ptr<Smbd> s(new Smbd());
  s->opts_ = std::move(opts);

  char tmpl[] = "/tmp/bl-smbd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return fail("mkdtemp failed");
  s->dir_ = tmpl;
  ::chmod(tmpl, 0755);
  for (auto sub : {"private", "lock", "state", "cache", "pid", "log", "ncalrpc", "shares"})
    fs::create_directories(fs::path(s->dir_) / sub);

  for (auto& a : s->opts_.accounts)
    if (auto st = ensureUser(a.user); !st) return std::unexpected(st.error());

  auto port = freePort();
  if (!port) return std::unexpected(port.error());
  s->port_ = *port;

  const std::string& d = s->dir_;
  std::string conf;
  conf += "[global]\n";
  conf += "  workgroup = WORKGROUP\n";
  conf += "  netbios name = BLTESTNAS\n";
  conf += "  server role = standalone server\n";
  conf += "  smb ports = " + std::to_string(s->port_) + "\n";
  conf += "  interfaces = lo\n";
  conf += "  bind interfaces only = yes\n";
  conf += "  disable netbios = yes\n";
  conf += "  private dir = " + d + "/private\n";
  conf += "  lock directory = " + d + "/lock\n";
  conf += "  state directory = " + d + "/state\n";
  conf += "  cache directory = " + d + "/cache\n";
  conf += "  pid directory = " + d + "/pid\n";
  conf += "  ncalrpc dir = " + d + "/ncalrpc\n";
  conf += "  log file = " + d + "/log/smbd.log\n";
  conf += "  log level = 1\n";
  conf += "  passdb backend = tdbsam:" + d + "/private/passdb.tdb\n";
  conf += "  map to guest = never\n";
  conf += "  load printers = no\n";
  conf += "  printing = bsd\n";
  conf += "  printcap name = /dev/null\n";
  conf += "  disable spoolss = yes\n";
  conf += "  server min protocol = SMB2_02\n";
  conf += "  rpc start on demand helpers = no\n";
  const std::string& owner = s->opts_.accounts.front().user;
  for (auto& sh : s->opts_.shares) {
    fs::path p = fs::path(d) / "shares" / sh.name;
    fs::create_directories(p);
    run({"chown", owner + ":", p.string()});
    conf += "[" + sh.name + "]\n  path = " + p.string() + "\n  read only = " +
            (sh.readOnly ? "yes" : "no") + "\n  create mask = 0644\n";
    if (!sh.validUsers.empty()) {
      conf += "  valid users =";
      for (auto& u : sh.validUsers) conf += " " + u;
      conf += "\n";
    }
  }
  std::string confPath = d + "/smb.conf";
  {
    std::ofstream f(confPath);
    f << conf;
    if (!f) return fail("cannot write " + confPath);
  }

  for (auto& a : s->opts_.accounts) {
    int rc = run({"smbpasswd", "-c", confPath, "-a", "-s", a.user},
                 a.password + "\n" + a.password + "\n");
    if (rc != 0) return fail("smbpasswd -a " + a.user + " failed with status " + std::to_string(rc));
  }

  if (auto st = s->launch(); !st) return std::unexpected(st.error());
  return s;
}

core::Status Smbd::launch() {
  const std::string& d = dir_;
  std::string confPath = d + "/smb.conf";
  // samba-dcerpcd serves the share listing; started here rather than on demand by smbd
  // (which would make it a daemon of its own) so that it shares the server's process group.
  pid_t rpc = spawn({"/usr/libexec/samba/samba-dcerpcd", "--foreground", "--no-process-group",
                     "--libexec-rpcds", "-s", confPath},
                    0);
  if (rpc < 0) return fail("cannot start samba-dcerpcd");
  pid_ = rpc;
  smbdPid_ = spawn({"smbd", "--foreground", "--no-process-group", "-s", confPath}, rpc);
  if (smbdPid_ < 0) return fail("cannot start smbd");
  pid_t pid = smbdPid_;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts(port_)) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      smbdPid_ = -1;
      return fail("smbd ended at start; see " + d + "/log/smbd.log");
    }
    if (std::chrono::steady_clock::now() > deadline) return fail("smbd did not start listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Ready once the share listing names shares: the RPC services start a little after the
  // port, and until then a listing may end well but empty. Where a listing stays empty (a
  // network namespace without those services' reach), a listing that ends well for a few
  // seconds is taken as ready.
  const SmbAccount& acc = opts_.accounts.front();
  std::optional<std::chrono::steady_clock::time_point> firstEmpty;
  for (;;) {
    auto r = runProcess({"smbclient", "-L", "127.0.0.1", "-p", std::to_string(port_), "-m", "SMB3", "-g", "-U",
                         acc.user + "%" + acc.password},
                        std::chrono::seconds(10));
    auto now = std::chrono::steady_clock::now();
    if (r.exit == 0) {
      if (opts_.shares.empty() || r.out.find("Disk|") != std::string::npos) break;
      if (!firstEmpty) firstEmpty = now;
      if (now - *firstEmpty > std::chrono::seconds(3)) break;
    }
    if (now > deadline)
      return fail("smbd does not list its shares: smbclient: exit " + std::to_string(r.exit) + ": " + r.out);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return core::ok();
}

core::Status Smbd::restart() {
  if (pid_ > 0) return core::ok();
  return launch();
}

std::string Smbd::addr() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Smbd::sharePath(const std::string& share) const {
  for (auto& sh : opts_.shares)
    if (sh.name == share) return (fs::path(dir_) / "shares" / sh.name).string();
  return "";
}

void Smbd::signalAll(int sig) {
  if (pid_ > 0) ::kill(-pid_, sig);  // the group: samba-dcerpcd, smbd and their children
}

void Smbd::kill() {
  if (pid_ <= 0) return;
  signalAll(SIGKILL);
  for (pid_t p : {pid_, smbdPid_}) {
    int status;
    while (p > 0 && ::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = smbdPid_ = -1;
  frozen_ = false;
}

void Smbd::freeze() {
  signalAll(SIGSTOP);
  frozen_ = pid_ > 0;
}

void Smbd::thaw() {
  signalAll(SIGCONT);
  frozen_ = false;
}

Smbd::~Smbd() {
  kill();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace testbed

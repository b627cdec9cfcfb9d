// Test helper for the engine-restart case: a process of its own that mounts a share, copies
// the files of a folder onto the drive with ordinary POSIX calls when told to, reports, and
// then waits to be killed with its uploads still pending.
//
//   engine_writer_helper <cache root> <host> <port> <user> <share> <mount point> <source folder>
//   stdin: the password on the first line, then "open" and later "write".
//   stdout: "mounted", "opened" (every file created on the drive), then "written" (every
//   write and close succeeded) or "failed: <why>".
//
// Crash drills: the process mounts the share and forks a second process that takes one file
// call per line on the drive and answers each with "ok" or "failed: <why>" once the call
// returned, so that the test knows what the drive acknowledged when it kills the mounting
// process (the one started; the calls' process is in its process group).
//
//   engine_writer_helper drill <cache root> <host> <port> <user> <share> <mount point>
//   stdin: the password, then lines of
//     open <name> create|trunc|rdwr   (O_WRONLY|O_CREAT|O_TRUNC, O_WRONLY|O_TRUNC, O_RDWR)
//     write <name> <offset> <length> <seed>   (the bytes of seededBytes(seed, length))
//     fsync <name>
//     close <name>
//   stdout: "mounted" (from the mounting process), then one answer per line.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/smb.h"
#include "internal/core/json.h"

namespace fs = std::filesystem;

namespace {

// The content the drill writes for a seed; the test makes the same bytes.
std::string seededBytes(uint64_t seed, size_t n) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = g();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (size_t i = n & ~size_t(7); i < n; ++i) s[i] = char(g());
  return s;
}

// The application side of a drill: a process of its own, as an application's would be, so that
// the mounting process can be killed in the middle of its calls. It waits for its commands
// until the test has seen the drive mounted.
int drillCalls(const std::string& mp) {
  std::string line;
  std::map<std::string, int> fds;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op, name;
    in >> op >> name;
    std::string path = mp + "/" + name;
    auto fd = fds.find(name);
    bool ok = false;
    if (op == "open") {
      std::string how;
      in >> how;
      int flags = how == "create" ? O_WRONLY | O_CREAT | O_TRUNC : how == "trunc" ? O_WRONLY | O_TRUNC : O_RDWR;
      int f = ::open(path.c_str(), flags, 0644);
      if ((ok = f >= 0)) fds[name] = f;
    } else if (op == "write" && fd != fds.end()) {
      uint64_t off = 0, len = 0, seed = 0;
      in >> off >> len >> seed;
      std::string data = seededBytes(seed, len);
      ok = true;
      for (size_t done = 0; ok && done < data.size();) {
        ssize_t n = ::pwrite(fd->second, data.data() + done, std::min<size_t>(data.size() - done, 1 << 20),
                             off_t(off + done));
        ok = n > 0;
        if (ok) done += size_t(n);
      }
    } else if (op == "fsync" && fd != fds.end()) {
      ok = ::fsync(fd->second) == 0;
    } else if (op == "close" && fd != fds.end()) {
      ok = ::close(fd->second) == 0;
      fds.erase(fd);
    } else {
      errno = EINVAL;
    }
    if (ok) {
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "failed: " << line << ": " << std::strerror(errno) << std::endl;
    }
  }
  return 0;
}

int drill(char** argv) {
  std::string password;
  std::getline(std::cin, password);
  std::string mp = argv[7];
  // Forked before the engine starts a thread.
  pid_t calls = ::fork();
  if (calls < 0) return 1;
  if (calls == 0) return drillCalls(mp);
  // The mounting process answers only "mounted" (or why not); what the engine prints goes
  // to stderr.
  FILE* answer = ::fdopen(::dup(1), "w");
  ::dup2(2, 1);
  engine::setCacheRoot(argv[2]);
  engine::setOperationTimeout(std::chrono::seconds(2));
  engine::setUploadRetry(std::chrono::milliseconds(200), std::chrono::seconds(1));
  std::string loc = engine::formatLocation(argv[3], std::stoi(argv[4]), argv[5],
                                           engine::protectPassword(password), argv[6]);
  auto r = engine::call("mount", core::Json{{"fs", loc}, {"mountPoint", mp}}.dump());
  std::fprintf(answer, "%s\n", r.status == 200 ? "mounted" : ("failed: " + r.text).c_str());
  std::fflush(answer);
  if (r.status != 200) return 1;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string_view(argv[1]) == "drill") return drill(argv);
  if (argc != 8) return 2;
  std::string password, line;
  std::getline(std::cin, password);
  engine::setCacheRoot(argv[1]);
  engine::setOperationTimeout(std::chrono::seconds(2));
  engine::setUploadRetry(std::chrono::milliseconds(200), std::chrono::seconds(1));
  std::string loc = engine::formatLocation(argv[2], std::stoi(argv[3]), argv[4],
                                           engine::protectPassword(password), argv[5]);
  auto r = engine::call("mount", core::Json{{"fs", loc}, {"mountPoint", argv[6]}}.dump());
  if (r.status != 200) {
    std::cout << "failed: " << r.text << std::endl;
    return 1;
  }
  std::cout << "mounted" << std::endl;
  auto failed = [](const std::string& what) {
    std::cout << "failed: " << what << ": " << std::strerror(errno) << std::endl;
    return 1;
  };
  if (!std::getline(std::cin, line) || line != "open") return 1;
  std::vector<std::pair<std::string, int>> files;
  for (auto& e : fs::directory_iterator(argv[7])) {
    std::string to = std::string(argv[6]) + "/" + e.path().filename().string();
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return failed("open " + to);
    files.emplace_back(e.path().string(), fd);
  }
  std::cout << "opened" << std::endl;
  if (!std::getline(std::cin, line) || line != "write") return 1;
  for (auto& [from, out] : files) {
    int in = ::open(from.c_str(), O_RDONLY);
    if (in < 0) return failed("open " + from);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0)
      if (::write(out, buf, size_t(n)) != n) return failed("write");
    ::close(in);
    if (::close(out) != 0) return failed("close");
  }
  std::cout << "written" << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

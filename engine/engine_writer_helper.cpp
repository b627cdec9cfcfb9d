// Test helper for the engine-restart case: a process of its own that mounts a share, copies
// the files of a folder onto the drive with ordinary POSIX calls when told to, reports, and
// then waits to be killed with its uploads still pending.
//
//   engine_writer_helper <cache root> <host> <port> <user> <share> <mount point> <source folder>
//   stdin: the password on the first line, then "open" and later "write".
//   stdout: "mounted", "opened" (every file created on the drive), then "written" (every
//   write and close succeeded) or "failed: <why>".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/smb.h"
#include "internal/core/json.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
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

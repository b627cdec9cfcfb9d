/*
 * Passes the file layer's disk calls straight to the operating system, leaving results and errno
 * as the system sets them. The one object behind systemDisk holds no state, so all callers can
 * share it.
 */
#include "engine/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace engine {
namespace {

class SystemDisk final : public Disk {
 public:
  // The leading :: is needed here and below: without it the name would find the member itself.
  int open(const std::string& path, int flags, mode_t mode) override { return ::open(path.c_str(), flags, mode); }
  int close(int fd) override { return ::close(fd); }
  ssize_t pread(int fd, void* buf, size_t n, off_t off) override { return ::pread(fd, buf, n, off); }
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) override { return ::pwrite(fd, buf, n, off); }
  int ftruncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int fsync(int fd) override { return ::fsync(fd); }
  int fdatasync(int fd) override { return ::fdatasync(fd); }
  int rename(const std::string& from, const std::string& to) override { return std::rename(from.c_str(), to.c_str()); }
  int unlink(const std::string& path) override { return ::unlink(path.c_str()); }
  int mkdir(const std::string& path, mode_t mode) override { return ::mkdir(path.c_str(), mode); }
  int syncFolder(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = ::fsync(fd);
    // Closing the descriptor may change errno, so the value left by fsync is saved and put back
    // for the caller.
    int e = errno;
    ::close(fd);
    errno = e;
    return r;
  }
};

}  // namespace

std::shared_ptr<Disk> systemDisk() {
  // Created on the first call; initialisation of a local static is thread-safe.
  static const std::shared_ptr<Disk> disk = std::make_shared<SystemDisk>();
  return disk;
}

}  // namespace engine

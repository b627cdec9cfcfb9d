// The file calls the file layer makes on its cache folder (local copies, their records, the
// notes of files deleted while open, the lock file), behind one small interface so that a test
// can stand in for the local disk (for example to see what a power cut would leave).
//
// Every call behaves as the system call of the same name: on failure it returns -1 and sets
// errno. A Disk acts on real files: the layer lists its folder and reads records with the
// ordinary library calls, and a descriptor it returns can be locked with flock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace engine {

class Disk {
 public:
  virtual ~Disk() = default;
  virtual int open(const std::string& path, int flags, mode_t mode = 0) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t pread(int fd, void* buf, size_t n, off_t off) = 0;
  virtual ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) = 0;
  virtual int ftruncate(int fd, off_t size) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int fsync(int fd) = 0;
  virtual int fdatasync(int fd) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int unlink(const std::string& path) = 0;
  virtual int mkdir(const std::string& path, mode_t mode) = 0;
  // Makes the folder's names (files made, renamed or removed in it) durable: fsync of the folder.
  virtual int syncFolder(const std::string& dir) = 0;
};

// The local disk itself (one shared instance).
std::shared_ptr<Disk> systemDisk();

}  // namespace engine

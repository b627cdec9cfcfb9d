/*
 * Passes calls through to the real file system while keeping a picture in memory of what is
 * durable. Files are numbered: names_ and durable_ map names to numbers, synced_ maps numbers to
 * content, so names and content become durable independently. sync() stores content in synced_,
 * syncFolder() copies names_ over durable_, and cutLocked() joins durable_ with synced_ to write
 * the result. Opening, writing, truncating, syncing, renaming and removing the folder's files
 * first run step(), which may cut, then faultFor(), which may fail the call; names and content in
 * the picture change only after the real call succeeded.
 */
#include "engine/powercut_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace engine {
namespace fs = std::filesystem;

namespace {

// Brings different spellings of a path together so that paths can be compared as text: "/c/./x/"
// becomes "/c/x", while "/" keeps its slash. This is purely lexical; symbolic links are not
// followed.
std::string normal(const std::string& path) {
  std::string p = fs::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The whole content of the file open as `fd` (opened anew through /proc: the descriptor may
// be write-only, and the file may have no name left).
bool contentOf(int fd, std::string& out) {
  int r = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (r < 0) return false;
  out.clear();
  char buf[1 << 16];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(r, buf, sizeof buf, at);
    if (n < 0) {
      int e = errno;
      ::close(r);
      errno = e;
      return false;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    at += n;
  }
  ::close(r);
  return true;
}

}  // namespace

PowerCutDisk::PowerCutDisk(std::string folder) : folder_(normal(folder)) {
  std::error_code ec;
  // A missing folder sets ec and gives an empty loop, so the maps start empty and folderKept_
  // stays false until the parent is synced.
  for (auto& e : fs::directory_iterator(folder_, ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    uint64_t file = nextFile_++;
    synced_[file] = ss.str();
    names_[e.path().filename()] = file;
  }
  durable_ = names_;
  folderKept_ = fs::is_directory(folder_, ec);
}

// Only direct children count: with the folder /c, "/c/x" gives "x", while "/c/sub/x" and "/c"
// itself give an empty string.
std::string PowerCutDisk::entry(const std::string& path) const {
  fs::path p = fs::path(normal(path));
  return p.parent_path() == fs::path(folder_) ? p.filename().string() : std::string();
}

int PowerCutDisk::faultFor(Op op, const std::string& name) const {
  for (auto& f : faults_)
    if (f.op == op && (op == Op::SyncFolder || name.ends_with(f.suffix))) return f.err;
  return 0;
}

void PowerCutDisk::fail(Op op, std::string suffix, int err) {
  std::lock_guard g(mu_);
  faults_.push_back(Fault{op, std::move(suffix), err});
}

void PowerCutDisk::heal() {
  std::lock_guard g(mu_);
  faults_.clear();
}

void PowerCutDisk::cut(const std::string& dest) {
  std::lock_guard g(mu_);
  cutLocked(dest);
}

void PowerCutDisk::cutBefore(int n, std::string dest, std::function<void()> then) {
  std::lock_guard g(mu_);
  cutAt_ = n;
  steps_ = 0;
  cutDest_ = std::move(dest);
  then_ = std::move(then);
  cutDone_ = false;
}

bool PowerCutDisk::cutDone() const {
  std::lock_guard g(mu_);
  return cutDone_;
}

void PowerCutDisk::step() {
  // With n = 2 the first call raises steps_ to 1 and returns here; the second reaches 2 and cuts.
  if (cutAt_ == 0 || ++steps_ != cutAt_) return;
  // Disarmed before then_ runs, so that calls the callback makes on this disk neither count nor
  // cut again.
  cutAt_ = 0;
  cutLocked(cutDest_);
  cutDone_ = true;
  if (then_) then_();
}

void PowerCutDisk::cutLocked(const std::string& dest) {
  if (!folderKept_) return;
  fs::create_directories(dest);
  for (auto& [name, file] : durable_) {
    std::string path = dest + "/" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // Each number in names_ got a synced_ entry when it was made, and entries are never erased, so
    // at() also finds the content of a file whose name was removed since the last folder sync.
    const std::string& content = synced_.at(file);
    f.write(content.data(), std::streamsize(content.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// Every call on the folder runs with mu_ held, so that the model follows the real calls in
// the order they were made.

int PowerCutDisk::open(const std::string& path, int flags, mode_t mode) {
  std::string name = entry(path);
  if (name.empty()) return ::open(path.c_str(), flags, mode);
  std::lock_guard g(mu_);
  // step() comes before faultFor(), so a fault set by the cut's callback already hits this very
  // call.
  step();
  if (int e = faultFor(Op::Open, name)) {
    errno = e;
    return -1;
  }
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return fd;
  auto it = names_.find(name);
  uint64_t file;
  if (it != names_.end()) {
    file = it->second;  // emptying (O_TRUNC) is a change like any other: durable once synced
  } else {
    file = nextFile_++;  // a new file (or one made behind the disk's back: it has synced nothing)
    synced_[file] = "";
    names_[name] = file;
  }
  // The number stays with the file through a later rename or unlink, so a sync on this descriptor
  // still updates the right content. The name stays the one it was opened by, and faults on
  // writes, truncations and syncs match that.
  fds_[fd] = {file, name};
  return fd;
}

int PowerCutDisk::close(int fd) {
  std::lock_guard g(mu_);
  // Forgotten under the same lock as the real close: the system may hand the descriptor number out
  // again at once, and the entry of a new open must not be the one erased.
  fds_.erase(fd);
  return ::close(fd);
}

ssize_t PowerCutDisk::pread(int fd, void* buf, size_t n, off_t off) { return ::pread(fd, buf, n, off); }

ssize_t PowerCutDisk::pwrite(int fd, const void* buf, size_t n, off_t off) {
  std::lock_guard g(mu_);
  if (auto it = fds_.find(fd); it != fds_.end()) {
    step();
    if (int e = faultFor(Op::Write, it->second.second)) {
      errno = e;
      return -1;
    }
  }
  return ::pwrite(fd, buf, n, off);
}

int PowerCutDisk::ftruncate(int fd, off_t size) {
  std::lock_guard g(mu_);
  if (auto it = fds_.find(fd); it != fds_.end()) {
    step();
    if (int e = faultFor(Op::Truncate, it->second.second)) {
      errno = e;
      return -1;
    }
  }
  return ::ftruncate(fd, size);
}

int PowerCutDisk::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

int PowerCutDisk::fsync(int fd) { return sync(fd, false); }
int PowerCutDisk::fdatasync(int fd) { return sync(fd, true); }

int PowerCutDisk::sync(int fd, bool dataOnly) {
  std::lock_guard g(mu_);
  auto it = fds_.find(fd);
  if (it == fds_.end()) return dataOnly ? ::fdatasync(fd) : ::fsync(fd);
  step();
  if (int e = faultFor(dataOnly ? Op::DataSync : Op::Sync, it->second.second)) {
    errno = e;
    return -1;
  }
  // What the file holds when the sync starts is what it promises to keep.
  std::string content;
  if (!contentOf(fd, content)) return -1;
  int r = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
  if (r == 0) synced_[it->second.first] = std::move(content);
  return r;
}

int PowerCutDisk::rename(const std::string& from, const std::string& to) {
  std::string a = entry(from), b = entry(to);
  if (a.empty() && b.empty()) return std::rename(from.c_str(), to.c_str());
  std::lock_guard g(mu_);
  step();
  if (int e = a.empty() ? 0 : faultFor(Op::Rename, a)) {
    errno = e;
    return -1;
  }
  int r = std::rename(from.c_str(), to.c_str());
  if (r != 0) return r;
  uint64_t file = 0;
  if (auto it = names_.find(a); !a.empty() && it != names_.end()) {
    file = it->second;
    names_.erase(it);
  }
  if (!b.empty()) {
    if (file == 0) {
      file = nextFile_++;  // came from outside the folder: nothing of it is known to be synced
      synced_[file] = "";
    }
    // A replaced file loses only its current name; durable_ may still lead to it, and a cut then
    // brings it back.
    names_[b] = file;
  }
  return 0;
}

int PowerCutDisk::unlink(const std::string& path) {
  std::string name = entry(path);
  if (name.empty()) return ::unlink(path.c_str());
  std::lock_guard g(mu_);
  step();
  if (int e = faultFor(Op::Unlink, name)) {
    errno = e;
    return -1;
  }
  int r = ::unlink(path.c_str());
  if (r == 0) names_.erase(name);
  return r;
}

int PowerCutDisk::mkdir(const std::string& path, mode_t mode) {
  if (normal(path) != folder_) return ::mkdir(path.c_str(), mode);
  std::lock_guard g(mu_);
  step();
  int r = ::mkdir(path.c_str(), mode);
  if (r == 0) folderKept_ = false;  // new: its name in the parent is not durable yet
  return r;
}

int PowerCutDisk::syncFolder(const std::string& dir) {
  auto real = [&] { return systemDisk()->syncFolder(dir); };
  if (normal(dir) == fs::path(folder_).parent_path().string()) {
    std::lock_guard g(mu_);
    step();
    int r = real();
    std::error_code ec;
    if (r == 0 && fs::is_directory(folder_, ec)) folderKept_ = true;
    return r;
  }
  if (normal(dir) != folder_) return real();
  std::lock_guard g(mu_);
  step();
  if (int e = faultFor(Op::SyncFolder, "")) {
    errno = e;
    return -1;
  }
  int r = real();
  // This makes names durable, not contents: a file made but never synced itself now survives a cut
  // empty, while one synced but made after this copy does not survive until the next folder sync.
  if (r == 0) durable_ = names_;
  return r;
}

}  // namespace engine

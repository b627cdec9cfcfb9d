// Drive presentation on Linux: FUSE 3 through libfuse's high-level interface, served by a
// pool of worker threads with their own loop so that stop() never waits on a kernel read.
#define FUSE_USE_VERSION 314
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/epoll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/names.h"
#include "engine/presenter.h"

namespace engine {
namespace fs = std::filesystem;

namespace {

// Requests are served by this many workers at once: a request that waits on a slow NAS
// (up to the SMB layer's time limit) holds one worker, and the others go on serving.
constexpr int kWorkers = 16;

struct Shared {
  std::shared_ptr<FileLayer> layer;
  double attrTimeout = 30;
};

FileLayer& layer() { return *static_cast<Shared*>(fuse_get_context()->private_data)->layer; }

template <typename T>
int errOf(const SmbResult<T>& r) {
  return r ? 0 : -(r.error().err ? r.error().err : EIO);
}

// Every callback runs behind this barrier: an exception must never reach libfuse's C code
// (it would end the whole program, and with it every drive). It becomes EIO and a log line.
template <typename F>
int barrier(const char* op, const char* path, F&& f) noexcept {
  const char* why = "unknown exception";
  std::string text;
  try {
    return f();
  } catch (const std::exception& e) {
    try {
      text = e.what();
      why = text.c_str();
    } catch (...) {
    }
  } catch (...) {
  }
  try {
    spdlog::error("drive: {} of \"{}\" failed: {}", op, path ? path : "(an open file)", why);
  } catch (...) {
  }
  return -EIO;
}

// The errno for a path that names something to look up (it may exist): a name the drive
// could never hold does not exist, except that names too long or not UTF-8 say so.
int lookupError(const char* path) {
  int e = pathError(path);
  return e == EINVAL ? -ENOENT : -e;
}
// The errno for a path that names something to make.
int makeError(const char* path) { return -pathError(path); }

// The path a callback acts on. libfuse names the path of every file, including a file deleted
// while open (under the name it gave it, see opInit); should it name none, the open handle's
// own is used.
bool pathArg(const char* path, struct fuse_file_info* fi, std::string& out) {
  if (path != nullptr) {
    out = path;
    return true;
  }
  if (fi == nullptr) return false;
  auto p = layer().pathOf(fi->fh);
  if (!p) return false;
  out = std::move(*p);
  return true;
}

std::string_view lastName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// gone: a file deleted while open, which has no name left (a link count of 0).
void fill(const Attr& a, struct stat* st, bool gone = false) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = a.isDir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  st->st_nlink = gone ? 0 : a.isDir ? 2 : 1;
  st->st_size = off_t(a.size);
  st->st_blocks = blkcnt_t((a.size + 511) / 512);
  st->st_blksize = 65536;
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  st->st_mtim = a.mtime;
  st->st_atim = a.atime.tv_sec ? a.atime : a.mtime;
  st->st_ctim = a.ctime.tv_sec ? a.ctime : a.mtime;
}

// A file deleted while open stays usable through its handles, as on a local file system:
// libfuse keeps it under a hidden name (hard_remove off) until its last handle closes, and
// the layer takes that rename as the deletion (see FileLayer::rename). With hard_remove on,
// the kernel's stat of such a file reaches the high-level interface without a path or a
// handle, so it could not be answered.
//
// Request sizes stay as libfuse and the kernel set them, which is already their limit: a write
// reaches the layer in requests of up to 1 MiB (256 pages, the kernel's default max_pages
// limit; on a write-only handle, which bypasses the page cache, a write from a buffer that is
// not page-aligned gives two requests per MiB), and a
// read through the page cache in the drive's read-ahead window, 128 KiB unless root raises
// it in /sys/class/bdi/ (the kernel takes the smaller of that window and max_readahead, so
// asking for a larger max_readahead changes nothing).
void* opInit(struct fuse_conn_info*, struct fuse_config* cfg) {
  auto* sh = static_cast<Shared*>(fuse_get_context()->private_data);
  cfg->attr_timeout = sh->attrTimeout;
  cfg->entry_timeout = sh->attrTimeout;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 0;
  cfg->use_ino = 0;
  return sh;
}

int opGetattr(const char* p, struct stat* st, struct fuse_file_info* fi) {
  return barrier("getattr", p, [&] {
    std::string path;
    if (!pathArg(p, fi, path)) return -ESTALE;
    if (int e = lookupError(path.c_str())) return e;
    auto r = layer().getattr(path);
    if (!r) return errOf(r);
    fill(*r, st, isDeletedOpenName(lastName(path)));
    return 0;
  });
}

// A listing is handed out in parts, each entry at its own offset: the listing is asked of
// the layer for each part (it keeps it for dirCacheTime), so its attributes are as current as
// a look-up's. With "plus" listings the attributes travel with the names, so a listing with
// details ("ls -l", a file manager) needs no look-up per entry; libfuse passes them on to the
// kernel only for entries given at an offset of their own. Files deleted while open are not
// listed.
int opReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off, struct fuse_file_info*,
              enum fuse_readdir_flags flags) {
  return barrier("readdir", path, [&] {
    if (path == nullptr) return -ESTALE;
    auto r = layer().readdir(path);
    if (!r) return errOf(r);
    const auto& list = *r;
    auto plus = (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags(0);
    // Offsets: 1 after ".", 2 after "..", 3 + i after entry i.
    for (off_t at = std::max<off_t>(off, 0); at < off_t(list.size()) + 2; ++at) {
      if (at < 2) {
        if (filler(buf, at == 0 ? "." : "..", nullptr, at + 1, fuse_fill_dir_flags(0))) break;
        continue;
      }
      const auto& e = list[size_t(at - 2)];
      if (isDeletedOpenName(e.name)) continue;
      struct stat st;
      fill(e.attr, &st);
      if (filler(buf, e.name.c_str(), &st, at + 1, plus)) break;
    }
    return 0;
  });
}

// A file opened only for writing bypasses the kernel's page cache: its data is kept in the
// layer's local copy already, and caching it a second time in the kernel cost more CPU and
// memory than the whole sending (on a machine whose fresh memory is slow to fault in, it
// halved the rate). Such a handle cannot be read or mapped, so nothing relies on that cache;
// handles that read keep it, since it turns small reads into large requests.
bool writeOnly(int flags) { return (flags & O_ACCMODE) == O_WRONLY; }

int opOpen(const char* path, struct fuse_file_info* fi) {
  return barrier("open", path, [&] {
    if (path == nullptr) return -ESTALE;
    if (int e = lookupError(path)) return e;
    auto r = layer().open(path, fi->flags);
    if (!r) return errOf(r);
    fi->fh = *r;
    fi->direct_io = writeOnly(fi->flags);
    return 0;
  });
}

int opCreate(const char* path, mode_t, struct fuse_file_info* fi) {
  return barrier("create", path, [&] {
    if (path == nullptr) return -ESTALE;
    if (int e = makeError(path)) return e;
    auto r = layer().create(path, fi->flags);
    if (!r) return errOf(r);
    fi->fh = *r;
    fi->direct_io = writeOnly(fi->flags);
    return 0;
  });
}

int opRead(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  return barrier("read", path, [&] {
    auto r = layer().read(fi->fh, uint64_t(off), std::span(buf, size));
    return r ? int(*r) : errOf(r);
  });
}

int opWrite(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  return barrier("write", path, [&] {
    auto r = layer().write(fi->fh, uint64_t(off), std::span(buf, size));
    return r ? int(*r) : errOf(r);
  });
}

int opFlush(const char* path, struct fuse_file_info* fi) {
  return barrier("flush", path, [&] { return errOf(layer().flush(fi->fh)); });
}
int opFsync(const char* path, int, struct fuse_file_info* fi) {
  return barrier("fsync", path, [&] { return errOf(layer().fsync(fi->fh)); });
}
int opRelease(const char* path, struct fuse_file_info* fi) {
  return barrier("release", path, [&] { return errOf(layer().release(fi->fh)); });
}

int opTruncate(const char* p, off_t size, struct fuse_file_info* fi) {
  return barrier("truncate", p, [&] {
    std::string path;
    if (!pathArg(p, fi, path)) return -ESTALE;
    if (int e = lookupError(path.c_str())) return e;
    return errOf(layer().truncate(path, uint64_t(size)));
  });
}
int opUnlink(const char* path) {
  return barrier("unlink", path, [&] {
    if (path == nullptr) return -ESTALE;
    if (int e = lookupError(path)) return e;
    return errOf(layer().unlink(path));
  });
}
int opMkdir(const char* path, mode_t) {
  return barrier("mkdir", path, [&] {
    if (path == nullptr) return -ESTALE;
    if (int e = makeError(path)) return e;
    return errOf(layer().mkdir(path));
  });
}
int opRmdir(const char* path) {
  return barrier("rmdir", path, [&] {
    if (path == nullptr) return -ESTALE;
    if (int e = lookupError(path)) return e;
    return errOf(layer().rmdir(path));
  });
}

int opRename(const char* from, const char* to, unsigned int flags) {
  return barrier("rename", from, [&] {
    if (from == nullptr || to == nullptr) return -ESTALE;
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    if (int e = lookupError(from)) return e;
    if (int e = makeError(to)) return e;
    return errOf(layer().rename(from, to, (flags & RENAME_NOREPLACE) != 0));
  });
}

int opUtimens(const char* p, const struct timespec tv[2], struct fuse_file_info* fi) {
  return barrier("utimens", p, [&] {
    std::string path;
    if (!pathArg(p, fi, path)) return -ESTALE;
    if (int e = lookupError(path.c_str())) return e;
    return errOf(layer().utimens(path, tv));
  });
}

// SMB has no Unix owners or modes; changing them succeeds without effect, as on other SMB
// mounts, so that copying tools do not fail.
int opChmod(const char* path, mode_t, struct fuse_file_info*) {
  return barrier("chmod", path, [&] { return path != nullptr ? lookupError(path) : 0; });
}
int opChown(const char* path, uid_t, gid_t, struct fuse_file_info*) {
  return barrier("chown", path, [&] { return path != nullptr ? lookupError(path) : 0; });
}

int opStatfs(const char* path, struct statvfs* st) {
  return barrier("statfs", path, [&] {
    auto r = layer().statfs();
    if (!r) return errOf(r);
    *st = *r;
    st->f_namemax = kNameMax;
    return 0;
  });
}

struct fuse_operations makeOps() {
  struct fuse_operations o {};
  o.init = opInit;
  o.getattr = opGetattr;
  o.readdir = opReaddir;
  o.open = opOpen;
  o.create = opCreate;
  o.read = opRead;
  o.write = opWrite;
  o.flush = opFlush;
  o.fsync = opFsync;
  o.release = opRelease;
  o.truncate = opTruncate;
  o.unlink = opUnlink;
  o.mkdir = opMkdir;
  o.rmdir = opRmdir;
  o.rename = opRename;
  o.utimens = opUtimens;
  o.chmod = opChmod;
  o.chown = opChown;
  o.statfs = opStatfs;
  return o;
}

// Whether libfuse can mount through fusermount3, which is what its auto_unmount needs.
bool haveFusermount() {
  std::string dirs = "/usr/bin:/bin";
  if (const char* p = std::getenv("PATH"); p && *p) dirs = std::string(p) + ":" + dirs;
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string d = dirs.substr(at, end - at);
    if (!d.empty() && ::access((d + "/fusermount3").c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

class FuseMount : public Presentation {
 public:
  ~FuseMount() override { stop(); }

  static core::Result<std::unique_ptr<Presentation>> start(std::shared_ptr<FileLayer> layer,
                                                           const PresentOptions& opts) {
    auto m = std::unique_ptr<FuseMount>(new FuseMount());
    m->shared_.layer = std::move(layer);
    m->shared_.attrTimeout = std::chrono::duration<double>(opts.attrTimeout).count();
    std::string name = opts.volumeLabel;
    for (char& c : name)
      if (c == ',' || c == '\\' || c == '=') c = ' ';
    std::string o = "fsname=" + (name.empty() ? std::string("brackenlow") : name) + ",subtype=brackenlow";
    // A process that ends without unmounting (killed, crashed) leaves no dead mount behind:
    // fusermount3 stays to unmount the drive once the process's FUSE device closes.
    if (haveFusermount()) o += ",auto_unmount";
    const char* argv[] = {"brackenlow", "-o", o.c_str()};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    static const struct fuse_operations ops = makeOps();
    m->f_ = fuse_new(&args, &ops, sizeof ops, &m->shared_);
    if (m->f_ == nullptr) return core::fail("the drive could not be set up (FUSE)");
    if (fuse_mount(m->f_, opts.mountPoint.c_str()) != 0) {
      fuse_destroy(m->f_);
      m->f_ = nullptr;
      return core::fail("the drive could not be mounted at " + opts.mountPoint +
                        " (is FUSE available? /dev/fuse and fusermount3 are needed)");
    }
    m->mounted_ = true;
    struct fuse_session* se = fuse_get_session(m->f_);
    int fd = fuse_session_fd(se);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    m->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (int i = 0; i < kWorkers; ++i) m->workers_.emplace_back([p = m.get(), se, fd] { p->serve(se, fd); });
    return std::unique_ptr<Presentation>(std::move(m));
  }

  void stop() override {
    if (stopped_.exchange(true)) return;
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    if (f_ != nullptr) {
      // Closes the device first, which fails every request still queued, then detaches.
      if (mounted_) fuse_unmount(f_);
      fuse_destroy(f_);
      f_ = nullptr;
    }
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

 private:
  FuseMount() = default;

  // Each worker waits on its own epoll set; EPOLLEXCLUSIVE wakes one worker per request
  // instead of all of them, the stop event wakes every one.
  void serve(struct fuse_session* se, int fd) {
    struct fuse_buf buf {};
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event dev {}, stop {};
    dev.events = EPOLLIN | EPOLLEXCLUSIVE;
    dev.data.fd = fd;
    stop.events = EPOLLIN;
    stop.data.fd = wake_;
    if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &dev) != 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, wake_, &stop) != 0) {
      if (ep >= 0) ::close(ep);
      return;
    }
    while (!fuse_session_exited(se)) {
      struct epoll_event ev[2];
      int r = ::epoll_wait(ep, ev, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool quit = false;
      for (int i = 0; i < r; ++i)
        if (ev[i].data.fd == wake_ || (ev[i].events & (EPOLLERR | EPOLLHUP))) quit = true;
      if (quit) break;
      int res = fuse_session_receive_buf(se, &buf);
      if (res == -EINTR || res == -EAGAIN) continue;
      if (res <= 0) break;
      fuse_session_process_buf(se, &buf);
    }
    ::close(ep);
    std::free(buf.mem);
  }

  Shared shared_;
  struct fuse* f_ = nullptr;
  bool mounted_ = false;
  int wake_ = -1;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopped_{false};
};

bool isMountPoint(const fs::path& p) {
  struct stat a {}, b {};
  if (::stat(p.c_str(), &a) != 0 || ::stat(p.parent_path().c_str(), &b) != 0) return false;
  return a.st_dev != b.st_dev;
}

// Usable: missing, or an empty folder that nothing is mounted on.
bool usable(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return true;
  return fs::is_directory(p, ec) && !isMountPoint(p) && fs::is_empty(p, ec);
}

std::string home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return "/tmp";
}

}  // namespace

core::Result<std::string> chooseMountPoint(const std::string& requested, const std::string& label,
                                           const std::function<bool(const std::string&)>& inUse) {
  std::error_code ec;
  if (!requested.empty()) {
    fs::path p(requested);
    if (!p.is_absolute()) return core::fail("the mount point must be a full folder path: " + requested);
    p = p.lexically_normal();
    if (p.has_filename() == false && p != p.root_path()) p = p.parent_path();
    if (inUse(p.string()) || (fs::exists(p, ec) && isMountPoint(p)))
      return core::fail(p.string() + " is already in use");
    if (!usable(p)) return core::fail(p.string() + " is not an empty folder");
    fs::create_directories(p, ec);
    if (ec) return core::fail("cannot create the folder " + p.string() + ": " + ec.message());
    return p.string();
  }
  std::string name = label;
  if (name.empty() || name == "." || name == "..") name = "Drive";
  fs::path base = fs::path(home()) / "Brackenlow";
  for (int i = 1; i <= 99; ++i) {
    fs::path p = base / (i == 1 ? name : name + " " + std::to_string(i));
    if (inUse(p.string()) || !usable(p)) continue;
    fs::create_directories(p, ec);
    if (ec) return core::fail("cannot create the folder " + p.string() + ": " + ec.message());
    return p.string();
  }
  return core::fail("no free folder for the drive under " + base.string());
}

core::Result<std::unique_ptr<Presentation>> present(std::shared_ptr<FileLayer> layer,
                                                    const PresentOptions& opts) {
  return FuseMount::start(std::move(layer), opts);
}

}  // namespace engine

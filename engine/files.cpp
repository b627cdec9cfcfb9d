#include "engine/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace engine {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kChunk = 1 << 20;

std::string parentOf(const std::string& p) {
  auto i = p.rfind('/');
  return i == 0 || i == std::string::npos ? "/" : p.substr(0, i);
}
std::string nameOf(const std::string& p) { return p.substr(p.rfind('/') + 1); }

bool under(const std::string& p, const std::string& dir) {
  return p == dir || (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/');
}

SmbFail localFail(int err, std::string_view op, const std::string& path) {
  return SmbFail{err, std::string(op) + " the local copy of \"" + path + "\": " + std::strerror(err)};
}

}  // namespace

struct FileLayer::Local {
  std::mutex mu;
  std::string path;       // guarded by FileLayer::mu_
  std::string localPath;  // fixed
  int fd = -1;            // fixed until dropped
  int refs = 0;           // guarded by FileLayer::mu_
  bool dirty = false;     // guarded by mu
  bool deleted = false;   // guarded by mu
  std::optional<std::pair<timespec, timespec>> times;  // guarded by mu; set after upload
};

struct FileLayer::Handle {
  std::mutex mu;
  bool writable = false;
  std::shared_ptr<Local> local;        // cached handle
  std::unique_ptr<SmbFile> remote;     // direct handle
  std::string path;
  std::string buf;                     // read-ahead, guarded by mu
  uint64_t bufOff = 0;                 // guarded by mu
};

FileLayer::FileLayer(std::shared_ptr<Smb> smb, std::string base, FileLayerOptions opts)
    : smb_(std::move(smb)), base_(std::move(base)), opts_(std::move(opts)) {
  std::error_code ec;
  fs::create_directories(opts_.cacheDir, ec);
  ::chmod(opts_.cacheDir.c_str(), 0700);
}

FileLayer::~FileLayer() {
  std::lock_guard l(mu_);
  handles_.clear();
  for (auto& [p, loc] : locals_) {
    std::lock_guard g(loc->mu);
    if (loc->fd >= 0) ::close(loc->fd);
    loc->fd = -1;
    if (!loc->dirty || loc->deleted) ::unlink(loc->localPath.c_str());
  }
  locals_.clear();
  std::error_code ec;
  fs::remove(opts_.cacheDir, ec);  // only when empty: unsent copies keep it
}

std::string FileLayer::remote(const std::string& path) const {
  return path == "/" || path.empty() ? base_ : base_ + path;
}

SmbFail FileLayer::badHandle() const { return SmbFail{EBADF, "unknown file handle"}; }

std::shared_ptr<FileLayer::Handle> FileLayer::handle(uint64_t h) {
  std::lock_guard l(mu_);
  auto it = handles_.find(h);
  return it == handles_.end() ? nullptr : it->second;
}

void FileLayer::invalidate(const std::string& path) {
  std::lock_guard l(mu_);
  attrs_.erase(path);
  listings_.erase(parentOf(path));
  listings_.erase(path);
}

void FileLayer::invalidateAll() {
  std::lock_guard l(mu_);
  attrs_.clear();
  listings_.clear();
}

SmbResult<Attr> FileLayer::getattr(const std::string& path) {
  std::shared_ptr<Local> local;
  {
    std::lock_guard l(mu_);
    auto now = Clock::now();
    if (auto it = locals_.find(path); it != locals_.end()) local = it->second;
    if (!local) {
      if (auto it = attrs_.find(path); it != attrs_.end() && it->second.expires > now) {
        if (!it->second.exists) return std::unexpected(SmbFail{ENOENT, "\"" + path + "\" does not exist"});
        return it->second.attr;
      }
      if (path != "/") {
        if (auto it = listings_.find(parentOf(path)); it != listings_.end() && it->second.expires > now) {
          std::string name = nameOf(path);
          for (auto& e : it->second.entries)
            if (e.name == name) return e.attr;
          return std::unexpected(SmbFail{ENOENT, "\"" + path + "\" does not exist"});
        }
      }
    }
  }
  if (local) {
    struct stat st {};
    if (::fstat(local->fd, &st) != 0) return std::unexpected(localFail(errno, "reading", path));
    Attr a;
    a.size = uint64_t(st.st_size);
    a.mtime = st.st_mtim;
    a.atime = st.st_atim;
    a.ctime = st.st_ctim;
    return a;
  }
  auto r = smb_->stat(remote(path));
  std::lock_guard l(mu_);
  auto exp = Clock::now() + opts_.dirCacheTime;
  if (r) {
    attrs_[path] = Cached{*r, true, exp};
  } else if (r.error().err == ENOENT) {
    attrs_[path] = Cached{{}, false, exp};
  }
  return r;
}

SmbResult<std::vector<DirEntry>> FileLayer::readdir(const std::string& path) {
  {
    std::lock_guard l(mu_);
    if (auto it = listings_.find(path); it != listings_.end() && it->second.expires > Clock::now())
      return it->second.entries;
  }
  auto r = smb_->list(remote(path));
  if (!r) return r;
  std::lock_guard l(mu_);
  listings_[path] = Listing{*r, Clock::now() + opts_.dirCacheTime};
  return r;
}

SmbResult<std::shared_ptr<FileLayer::Local>> FileLayer::acquireLocal(const std::string& path,
                                                                     bool truncate, bool fresh) {
  std::shared_ptr<Local> have;
  uint64_t n;
  {
    std::lock_guard l(mu_);
    if (auto it = locals_.find(path); it != locals_.end()) {
      have = it->second;
      ++have->refs;
    }
    n = nextLocal_++;
  }
  if (have) {
    if (truncate || fresh) {
      std::lock_guard g(have->mu);
      if (::ftruncate(have->fd, 0) != 0) {
        int e = errno;
        dropLocal(have);
        return std::unexpected(localFail(e, "emptying", path));
      }
      have->dirty = true;
    }
    return have;
  }
  auto loc = std::make_shared<Local>();
  loc->path = path;
  loc->refs = 1;
  loc->localPath = opts_.cacheDir + "/f" + std::to_string(n);
  loc->fd = ::open(loc->localPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (loc->fd < 0) return std::unexpected(localFail(errno, "creating", path));
  auto discard = [&] {
    ::close(loc->fd);
    ::unlink(loc->localPath.c_str());
  };
  if (truncate) loc->dirty = true;
  if (!truncate && !fresh) {
    auto f = smb_->open(remote(path), O_RDONLY);
    if (!f) {
      discard();
      return std::unexpected(f.error());
    }
    std::string buf(kChunk, '\0');
    uint64_t off = 0;
    for (;;) {
      auto got = (*f)->pread(off, std::span(buf));
      if (!got) {
        discard();
        return std::unexpected(got.error());
      }
      if (*got == 0) break;
      if (::pwrite(loc->fd, buf.data(), *got, off_t(off)) != ssize_t(*got)) {
        int e = errno ? errno : EIO;
        discard();
        return std::unexpected(localFail(e, "writing", path));
      }
      off += *got;
      if (*got < buf.size()) break;
    }
  }
  std::lock_guard l(mu_);
  if (auto it = locals_.find(path); it != locals_.end()) {
    // Another open made a copy meanwhile; share it.
    discard();
    ++it->second->refs;
    return it->second;
  }
  locals_[path] = loc;
  return loc;
}

void FileLayer::dropLocal(const std::shared_ptr<Local>& loc) {
  bool remove = false;
  {
    std::lock_guard l(mu_);
    if (--loc->refs > 0) return;
    std::lock_guard g(loc->mu);
    if (loc->dirty && !loc->deleted) return;  // kept for flushAll
    if (auto it = locals_.find(loc->path); it != locals_.end() && it->second == loc) locals_.erase(it);
    remove = true;
  }
  if (remove) {
    std::lock_guard g(loc->mu);
    if (loc->fd >= 0) ::close(loc->fd);
    loc->fd = -1;
    ::unlink(loc->localPath.c_str());
  }
}

SmbStatus FileLayer::upload(Local& l) {
  // Lock order: mu_ before a copy's own lock, never the other way round.
  std::string path;
  {
    std::lock_guard m(mu_);
    path = l.path;
  }
  {
    std::lock_guard g(l.mu);
    if (!l.dirty || l.deleted || l.fd < 0) return {};
    auto f = smb_->open(remote(path), O_WRONLY | O_CREAT | O_TRUNC);
    if (!f) return std::unexpected(f.error());
    std::string buf(kChunk, '\0');
    uint64_t off = 0;
    for (;;) {
      ssize_t n = ::pread(l.fd, buf.data(), buf.size(), off_t(off));
      if (n < 0) return std::unexpected(localFail(errno, "reading", path));
      if (n == 0) break;
      if (auto w = (*f)->pwrite(off, std::span<const char>(buf.data(), size_t(n))); !w)
        return std::unexpected(w.error());
      off += uint64_t(n);
    }
    if (auto c = (*f)->close(); !c) return std::unexpected(c.error());
    if (l.times) {
      timespec ts[2] = {l.times->first, l.times->second};
      (void)smb_->utimes(remote(path), ts);
    }
    l.dirty = false;
  }
  invalidate(path);
  return {};
}

SmbResult<uint64_t> FileLayer::open(const std::string& path, int flags) {
  auto h = std::make_shared<Handle>();
  h->path = path;
  h->writable = (flags & O_ACCMODE) != O_RDONLY;
  bool truncate = (flags & O_TRUNC) != 0 && h->writable;
  std::shared_ptr<Local> existing;
  {
    std::lock_guard l(mu_);
    if (auto it = locals_.find(path); it != locals_.end()) existing = it->second;
  }
  if (opts_.cacheMode == "writes" && (h->writable || existing)) {
    auto loc = acquireLocal(path, truncate, false);
    if (!loc) return std::unexpected(loc.error());
    h->local = *loc;
  } else {
    int rflags = h->writable ? (flags & (O_ACCMODE | O_TRUNC | O_APPEND)) : O_RDONLY;
    auto f = smb_->open(remote(path), rflags);
    if (!f) return std::unexpected(f.error());
    h->remote = std::move(*f);
    if (truncate) invalidate(path);
  }
  std::lock_guard l(mu_);
  uint64_t id = nextHandle_++;
  handles_[id] = h;
  return id;
}

SmbResult<uint64_t> FileLayer::create(const std::string& path, int flags) {
  int cflags = O_CREAT | O_RDWR | (flags & O_EXCL) | O_TRUNC;
  auto f = smb_->open(remote(path), cflags);
  if (!f) return std::unexpected(f.error());
  invalidate(path);
  auto h = std::make_shared<Handle>();
  h->path = path;
  h->writable = true;
  if (opts_.cacheMode == "writes") {
    (void)(*f)->close();
    auto loc = acquireLocal(path, false, true);
    if (!loc) return std::unexpected(loc.error());
    h->local = *loc;
  } else {
    h->remote = std::move(*f);
  }
  std::lock_guard l(mu_);
  uint64_t id = nextHandle_++;
  handles_[id] = h;
  return id;
}

SmbResult<size_t> FileLayer::read(uint64_t id, uint64_t off, std::span<char> buf) {
  auto h = handle(id);
  if (!h) return std::unexpected(badHandle());
  if (h->local) {
    ssize_t n = ::pread(h->local->fd, buf.data(), buf.size(), off_t(off));
    if (n < 0) return std::unexpected(localFail(errno, "reading", h->path));
    return size_t(n);
  }
  std::lock_guard g(h->mu);
  auto serve = [&]() -> std::optional<size_t> {
    if (off >= h->bufOff && off + buf.size() <= h->bufOff + h->buf.size()) {
      std::memcpy(buf.data(), h->buf.data() + (off - h->bufOff), buf.size());
      return buf.size();
    }
    return std::nullopt;
  };
  if (auto n = serve()) return *n;
  std::string chunk(std::max(buf.size(), opts_.readAhead), '\0');
  auto got = h->remote->pread(off, std::span(chunk));
  if (!got) return std::unexpected(got.error());
  chunk.resize(*got);
  h->buf = std::move(chunk);
  h->bufOff = off;
  size_t n = std::min(buf.size(), h->buf.size());
  std::memcpy(buf.data(), h->buf.data(), n);
  return n;
}

SmbResult<size_t> FileLayer::write(uint64_t id, uint64_t off, std::span<const char> data) {
  auto h = handle(id);
  if (!h) return std::unexpected(badHandle());
  if (!h->writable) return std::unexpected(SmbFail{EBADF, "file not open for writing"});
  if (h->local) {
    std::lock_guard g(h->local->mu);
    ssize_t n = ::pwrite(h->local->fd, data.data(), data.size(), off_t(off));
    if (n < 0) return std::unexpected(localFail(errno, "writing", h->path));
    h->local->dirty = true;
    return size_t(n);
  }
  {
    std::lock_guard g(h->mu);
    h->buf.clear();
  }
  if (auto w = h->remote->pwrite(off, data); !w) return std::unexpected(w.error());
  invalidate(h->path);
  return data.size();
}

SmbStatus FileLayer::flush(uint64_t id) {
  auto h = handle(id);
  if (!h) return std::unexpected(badHandle());
  if (h->local && h->writable) return upload(*h->local);
  return {};
}

SmbStatus FileLayer::release(uint64_t id) {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard l(mu_);
    auto it = handles_.find(id);
    if (it == handles_.end()) return std::unexpected(badHandle());
    h = it->second;
    handles_.erase(it);
  }
  SmbStatus st;
  if (h->local) {
    bool last;
    {
      std::lock_guard l(mu_);
      last = h->local->refs == 1;
    }
    if (last) st = upload(*h->local);
    dropLocal(h->local);
  } else if (h->remote) {
    st = h->remote->close();
  }
  return st;
}

SmbStatus FileLayer::truncate(const std::string& path, uint64_t size) {
  std::shared_ptr<Local> loc;
  {
    std::lock_guard l(mu_);
    if (auto it = locals_.find(path); it != locals_.end()) {
      loc = it->second;
      ++loc->refs;
    }
  }
  if (loc) {
    {
      std::lock_guard g(loc->mu);
      if (::ftruncate(loc->fd, off_t(size)) != 0) {
        int e = errno;
        dropLocal(loc);
        return std::unexpected(localFail(e, "resizing", path));
      }
      loc->dirty = true;
    }
    bool open;
    {
      std::lock_guard l(mu_);
      open = loc->refs > 1;
    }
    SmbStatus st = open ? SmbStatus{} : upload(*loc);
    dropLocal(loc);
    return st;
  }
  auto f = smb_->open(remote(path), O_WRONLY);
  if (!f) return std::unexpected(f.error());
  auto st = (*f)->truncate(size);
  auto c = (*f)->close();
  invalidate(path);
  if (!st) return st;
  return c;
}

SmbStatus FileLayer::unlink(const std::string& path) {
  auto st = smb_->unlink(remote(path));
  invalidate(path);
  if (!st) return st;
  std::shared_ptr<Local> loc;
  bool open = false;
  {
    std::lock_guard l(mu_);
    if (auto it = locals_.find(path); it != locals_.end()) {
      loc = it->second;
      locals_.erase(it);
      open = loc->refs > 0;
    }
  }
  if (loc) {
    std::lock_guard g(loc->mu);
    loc->deleted = true;
    if (!open) {
      ::close(loc->fd);
      loc->fd = -1;
      ::unlink(loc->localPath.c_str());
    }
  }
  return {};
}

SmbStatus FileLayer::mkdir(const std::string& path) {
  auto st = smb_->mkdir(remote(path));
  invalidate(path);
  return st;
}

SmbStatus FileLayer::rmdir(const std::string& path) {
  auto st = smb_->rmdir(remote(path));
  invalidateAll();
  return st;
}

SmbStatus FileLayer::rename(const std::string& from, const std::string& to, bool noReplace) {
  if (noReplace) {
    auto a = getattr(to);
    if (a) return std::unexpected(SmbFail{EEXIST, "renaming \"" + from + "\": \"" + to + "\" already exists"});
    if (a.error().err != ENOENT) return std::unexpected(a.error());
  }
  // Changed copies under the old name go out first, so the NAS holds their content under
  // the new name even if this program ends before their handles close.
  std::vector<std::shared_ptr<Local>> moving;
  {
    std::lock_guard l(mu_);
    for (auto& [p, loc] : locals_)
      if (under(p, from)) moving.push_back(loc);
  }
  for (auto& loc : moving)
    if (auto st = upload(*loc); !st) return st;
  auto st = smb_->rename(remote(from), remote(to));
  invalidateAll();
  if (!st) return st;
  std::shared_ptr<Local> replaced;
  {
    std::lock_guard l(mu_);
    if (auto it = locals_.find(to); it != locals_.end()) {
      replaced = it->second;
      locals_.erase(it);
    }
    std::map<std::string, std::shared_ptr<Local>> next;
    for (auto& [p, loc] : locals_) {
      if (under(p, from)) {
        loc->path = to + p.substr(from.size());
        next[loc->path] = loc;
      } else {
        next[p] = loc;
      }
    }
    locals_ = std::move(next);
    for (auto& [id, h] : handles_)
      if (under(h->path, from)) h->path = to + h->path.substr(from.size());
  }
  if (replaced) {
    std::lock_guard g(replaced->mu);
    replaced->deleted = true;
  }
  return {};
}

SmbStatus FileLayer::utimens(const std::string& path, const struct timespec times[2]) {
  timespec ts[2] = {times[0], times[1]};
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  bool omit = false;
  for (auto& t : ts) {
    if (t.tv_nsec == UTIME_NOW) t = now;
    if (t.tv_nsec == UTIME_OMIT) omit = true;
  }
  if (omit) {
    auto a = getattr(path);
    if (!a) return std::unexpected(a.error());
    if (ts[0].tv_nsec == UTIME_OMIT) ts[0] = a->atime;
    if (ts[1].tv_nsec == UTIME_OMIT) ts[1] = a->mtime;
  }
  std::shared_ptr<Local> loc;
  {
    std::lock_guard l(mu_);
    if (auto it = locals_.find(path); it != locals_.end()) loc = it->second;
  }
  if (loc) {
    std::lock_guard g(loc->mu);
    ::futimens(loc->fd, ts);
    if (loc->dirty) {
      loc->times = std::make_pair(ts[0], ts[1]);
      return {};
    }
  }
  auto st = smb_->utimes(remote(path), ts);
  invalidate(path);
  return st;
}

SmbResult<struct statvfs> FileLayer::statfs() { return smb_->statvfs(base_); }

std::vector<Unsent> FileLayer::flushAll() {
  std::vector<std::shared_ptr<Local>> all;
  {
    std::lock_guard l(mu_);
    for (auto& [p, loc] : locals_) all.push_back(loc);
  }
  std::vector<Unsent> out;
  for (auto& loc : all) {
    if (auto st = upload(*loc); !st) {
      std::lock_guard l(mu_);
      out.push_back(Unsent{loc->path, loc->localPath, st.error().text});
    }
  }
  return out;
}

}  // namespace engine

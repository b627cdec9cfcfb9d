#include "engine/smb.h"

#include <fcntl.h>
#include <libsmbclient.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

namespace engine {
namespace {

std::atomic<int64_t> gTimeoutMs{10000};
constexpr size_t kMaxSlots = 2;

// libsmbclient as packaged here has no thread support compiled in (smbc_thread_posix is not
// exported): its talloc stack frames and configuration are process-wide. Every call into it
// therefore runs under this one lock; the per-request time limit bounds how long a call can
// hold it.
std::mutex& libMu() {
  static std::mutex mu;
  return mu;
}

void authFn(SMBCCTX* c, const char*, const char*, char* wg, int wglen, char* un, int unlen,
            char* pw, int pwlen) {
  auto* a = static_cast<const Account*>(smbc_getOptionUserData(c));
  std::snprintf(wg, size_t(wglen), "%s", "WORKGROUP");
  std::snprintf(un, size_t(unlen), "%s", a->user.c_str());
  std::snprintf(pw, size_t(pwlen), "%s", a->password.c_str());
}

std::string hostPort(const Account& a) {
  std::string h = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  return a.port ? h + ":" + std::to_string(a.port) : h;
}

timespec toTs(time_t t) { return timespec{t, 0}; }

Attr attrOf(const struct stat& st) {
  Attr a;
  a.isDir = S_ISDIR(st.st_mode);
  a.size = a.isDir ? 0 : uint64_t(st.st_size);
  a.mtime = st.st_mtim;
  a.atime = st.st_atim;
  a.ctime = st.st_ctim;
  if (a.mtime.tv_sec == 0) a.mtime = toTs(st.st_mtime);
  return a;
}

// A request that found its server connection already broken (the route under it was
// replaced, say by a new tunnel on the same local address) fails at once; libsmbclient drops
// that connection then and makes a new one on the next request. Requests that change nothing
// on the NAS are therefore sent once more after such a failure.
bool brokenConnection(int err) {
  return err == ECONNABORTED || err == ECONNRESET || err == EPIPE || err == ENOTCONN;
}

template <typename F>
auto onceMoreIfBroken(F&& f) -> decltype(f()) {
  auto r = f();
  if (!r && brokenConnection(r.error().err)) return f();
  return r;
}

}  // namespace

void setOperationTimeout(std::chrono::milliseconds t) { gTimeoutMs = t.count(); }
std::chrono::milliseconds operationTimeout() { return std::chrono::milliseconds(gTimeoutMs.load()); }

struct SmbFile::Slot {
  Account acct;  // the auth callback's data; owned here so open files never dangle
  SMBCCTX* ctx = nullptr;
  std::mutex mu;
  ~Slot() {
    if (ctx) smbc_free_context(ctx, 1);
  }
};

SmbFail smbFail(int err, const Account& a, std::string_view op, const std::string& path) {
  std::string where = path.empty() ? std::string(op) : std::string(op) + " \"" + path + "\"";
  std::string reason;
  switch (err) {
    case EACCES:
    case EPERM:
      // libsmbclient reports a refused session and a refused share alike; at the server
      // itself only the logon can have been refused.
      if (path.empty()) {
        reason = "NT_STATUS_LOGON_FAILURE: the NAS refused the user name or password";
      } else {
        reason = "NT_STATUS_ACCESS_DENIED: access refused";
      }
      break;
    case ENOENT:
    case ENODEV:
      reason = "\"" + path + "\" does not exist";
      err = ENOENT;
      break;
    case ECONNREFUSED: reason = "connection refused by " + hostPort(a); break;
    case ETIMEDOUT:
    case EAGAIN:
      reason = "timeout: " + hostPort(a) + " did not answer in time";
      err = ETIMEDOUT;
      break;
    case ECONNRESET: reason = "connection reset by peer " + hostPort(a); break;
    case EHOSTUNREACH:
    case ENETUNREACH: reason = hostPort(a) + " is unreachable"; break;
    case EEXIST: reason = "it already exists"; break;
    case ENOTEMPTY: reason = "the folder is not empty"; break;
    case ENOSPC: reason = "no space left on the NAS"; break;
    case 0:
      err = EIO;
      reason = "input/output error";
      break;
    default: reason = std::strerror(err); break;
  }
  return SmbFail{err, where + ": " + reason};
}

std::shared_ptr<Smb> Smb::forAccount(const Account& a) {
  static std::mutex mu;
  static std::map<Account, std::shared_ptr<Smb>> pool;
  std::lock_guard l(mu);
  auto& s = pool[a];
  if (!s) s = std::make_shared<Smb>(a);
  return s;
}

Smb::~Smb() = default;

SmbResult<Smb::Lease> Smb::lease() {
  std::unique_lock global(libMu());
  std::shared_ptr<Slot> wait;
  {
    std::lock_guard l(mu_);
    for (size_t i = 0; i < slots_.size(); ++i) {
      auto& s = slots_[(next_ + i) % slots_.size()];
      std::unique_lock lk(s->mu, std::try_to_lock);
      if (lk.owns_lock()) {
        next_ = (next_ + i + 1) % slots_.size();
        return Lease{std::move(global), s, std::move(lk)};
      }
    }
    if (slots_.size() >= kMaxSlots) {
      wait = slots_[next_ % slots_.size()];
      next_ = (next_ + 1) % slots_.size();
    }
  }
  if (wait) return Lease{std::move(global), wait, std::unique_lock(wait->mu)};

  auto slot = std::make_shared<Slot>();
  slot->acct = acct_;
  {
        SMBCCTX* c = smbc_new_context();
    if (c == nullptr) return std::unexpected(smbFail(errno, acct_, "connecting", ""));
    smbc_setDebug(c, 0);
    smbc_setOptionUserData(c, &slot->acct);
    smbc_setFunctionAuthDataWithContext(c, authFn);
    smbc_setOptionUseKerberos(c, 0);
    smbc_setOptionFallbackAfterKerberos(c, 1);
    smbc_setOptionNoAutoAnonymousLogin(c, 1);
    smbc_setOptionUseCCache(c, 0);
    smbc_setOptionProtocols(c, "SMB2_02", "SMB3");
    smbc_setTimeout(c, int(gTimeoutMs.load()));
    if (acct_.port > 0) smbc_setPort(c, uint16_t(acct_.port));
    if (smbc_init_context(c) == nullptr) {
      int e = errno;
      smbc_free_context(c, 1);
      return std::unexpected(smbFail(e, acct_, "connecting", ""));
    }
    slot->ctx = c;
  }
  std::unique_lock lk(slot->mu);
  std::lock_guard l(mu_);
  slots_.push_back(slot);
  return Lease{std::move(global), slot, std::move(lk)};
}

std::string Smb::url(const std::string& path) const {
  static const char* hex = "0123456789ABCDEF";
  std::string u = "smb://" + hostPort(acct_) + "/";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      u += char(c);
    } else {
      u += '%';
      u += hex[c >> 4];
      u += hex[c & 15];
    }
  }
  return u;
}

#define LEASE_OR_FAIL(l)                               \
  auto l##_r = lease();                                \
  if (!l##_r) return std::unexpected(l##_r.error());   \
  Lease& l = *l##_r;                                   \
  SMBCCTX* ctx = l.slot->ctx

SmbResult<std::vector<std::string>> Smb::shares() {
  return onceMoreIfBroken([&]() -> SmbResult<std::vector<std::string>> {
    LEASE_OR_FAIL(l);
    SMBCFILE* d = smbc_getFunctionOpendir(ctx)(ctx, url("").c_str());
    if (d == nullptr) return std::unexpected(smbFail(errno, acct_, "listing shares", ""));
    std::vector<std::string> out;
    while (struct smbc_dirent* e = smbc_getFunctionReaddir(ctx)(ctx, d)) {
      std::string name(e->name);
      if (e->smbc_type == SMBC_FILE_SHARE && !name.empty() && !name.ends_with("$"))
        out.push_back(std::move(name));
    }
    smbc_getFunctionClosedir(ctx)(ctx, d);
    return out;
  });
}

SmbResult<struct statvfs> Smb::statvfs(const std::string& path) {
  return onceMoreIfBroken([&]() -> SmbResult<struct statvfs> {
    LEASE_OR_FAIL(l);
    struct statvfs st {};
    std::string u = url(path);
    if (smbc_getFunctionStatVFS(ctx)(ctx, u.data(), &st) < 0)
      return std::unexpected(smbFail(errno, acct_, "reading the size of", path));
    // libsmbclient fills f_bsize with the bytes per sector and f_frsize with the sectors per
    // allocation unit; callers get one block size in both.
    unsigned long block = st.f_bsize * (st.f_frsize ? st.f_frsize : 1);
    st.f_bsize = st.f_frsize = block;
    return st;
  });
}

SmbResult<Attr> Smb::stat(const std::string& path) {
  return onceMoreIfBroken([&]() -> SmbResult<Attr> {
    LEASE_OR_FAIL(l);
    struct stat st {};
    if (smbc_getFunctionStat(ctx)(ctx, url(path).c_str(), &st) < 0)
      return std::unexpected(smbFail(errno, acct_, "reading attributes of", path));
    return attrOf(st);
  });
}

SmbResult<std::vector<DirEntry>> Smb::list(const std::string& path) {
  return onceMoreIfBroken([&]() -> SmbResult<std::vector<DirEntry>> {
    LEASE_OR_FAIL(l);
    SMBCFILE* d = smbc_getFunctionOpendir(ctx)(ctx, url(path).c_str());
    if (d == nullptr) return std::unexpected(smbFail(errno, acct_, "listing", path));
    std::vector<DirEntry> out;
    errno = 0;
    for (;;) {
      struct stat st {};
      const struct libsmb_file_info* fi = smbc_getFunctionReaddirPlus2(ctx)(ctx, d, &st);
      if (fi == nullptr) break;
      std::string name(fi->name);
      if (name == "." || name == "..") continue;
      out.push_back(DirEntry{std::move(name), attrOf(st)});
    }
    smbc_getFunctionClosedir(ctx)(ctx, d);
    return out;
  });
}

SmbResult<std::unique_ptr<SmbFile>> Smb::open(const std::string& path, int flags, mode_t mode) {
  auto once = [&]() -> SmbResult<std::unique_ptr<SmbFile>> {
    LEASE_OR_FAIL(l);
    SMBCFILE* f = smbc_getFunctionOpen(ctx)(ctx, url(path).c_str(), flags, mode);
    if (f == nullptr) return std::unexpected(smbFail(errno, acct_, "opening", path));
    return std::unique_ptr<SmbFile>(new SmbFile(l.slot, f, path));
  };
  bool readOnly = (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_TRUNC)) == 0;
  return readOnly ? onceMoreIfBroken(once) : once();
}

SmbStatus Smb::unlink(const std::string& path) {
  LEASE_OR_FAIL(l);
  if (smbc_getFunctionUnlink(ctx)(ctx, url(path).c_str()) < 0)
    return std::unexpected(smbFail(errno, acct_, "deleting", path));
  return {};
}

SmbStatus Smb::rename(const std::string& from, const std::string& to) {
  LEASE_OR_FAIL(l);
  if (smbc_getFunctionRename(ctx)(ctx, url(from).c_str(), ctx, url(to).c_str()) < 0)
    return std::unexpected(smbFail(errno, acct_, "renaming", from));
  return {};
}

SmbStatus Smb::mkdir(const std::string& path) {
  LEASE_OR_FAIL(l);
  if (smbc_getFunctionMkdir(ctx)(ctx, url(path).c_str(), 0755) < 0)
    return std::unexpected(smbFail(errno, acct_, "creating folder", path));
  return {};
}

SmbStatus Smb::rmdir(const std::string& path) {
  LEASE_OR_FAIL(l);
  if (smbc_getFunctionRmdir(ctx)(ctx, url(path).c_str()) < 0)
    return std::unexpected(smbFail(errno, acct_, "deleting folder", path));
  return {};
}

SmbStatus Smb::utimes(const std::string& path, const struct timespec times[2]) {
  LEASE_OR_FAIL(l);
  struct timeval tv[2];
  for (int i = 0; i < 2; ++i) tv[i] = timeval{times[i].tv_sec, times[i].tv_nsec / 1000};
  if (smbc_getFunctionUtimes(ctx)(ctx, url(path).c_str(), tv) < 0)
    return std::unexpected(smbFail(errno, acct_, "setting times of", path));
  return {};
}

SmbFile::~SmbFile() { (void)close(); }

SmbResult<size_t> SmbFile::pread(uint64_t off, std::span<char> buf) {
  std::lock_guard g(libMu());
  std::lock_guard l(slot_->mu);
  SMBCCTX* ctx = slot_->ctx;
  auto* f = static_cast<SMBCFILE*>(file_);
  const Account* acct = &slot_->acct;
  if (f == nullptr) return std::unexpected(SmbFail{EBADF, "reading \"" + path_ + "\": file closed"});
  if (smbc_getFunctionLseek(ctx)(ctx, f, off_t(off), SEEK_SET) < 0)
    return std::unexpected(smbFail(errno, *acct, "reading", path_));
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = smbc_getFunctionRead(ctx)(ctx, f, buf.data() + got, buf.size() - got);
    if (n < 0) return std::unexpected(smbFail(errno, *acct, "reading", path_));
    if (n == 0) break;
    got += size_t(n);
  }
  return got;
}

SmbStatus SmbFile::pwrite(uint64_t off, std::span<const char> data) {
  std::lock_guard g(libMu());
  std::lock_guard l(slot_->mu);
  SMBCCTX* ctx = slot_->ctx;
  auto* f = static_cast<SMBCFILE*>(file_);
  const Account* acct = &slot_->acct;
  if (f == nullptr) return std::unexpected(SmbFail{EBADF, "writing \"" + path_ + "\": file closed"});
  if (smbc_getFunctionLseek(ctx)(ctx, f, off_t(off), SEEK_SET) < 0)
    return std::unexpected(smbFail(errno, *acct, "writing", path_));
  size_t put = 0;
  while (put < data.size()) {
    ssize_t n = smbc_getFunctionWrite(ctx)(ctx, f, data.data() + put, data.size() - put);
    if (n <= 0) return std::unexpected(smbFail(n < 0 ? errno : EIO, *acct, "writing", path_));
    put += size_t(n);
  }
  return {};
}

SmbStatus SmbFile::truncate(uint64_t size) {
  std::lock_guard g(libMu());
  std::lock_guard l(slot_->mu);
  SMBCCTX* ctx = slot_->ctx;
  auto* f = static_cast<SMBCFILE*>(file_);
  const Account* acct = &slot_->acct;
  if (f == nullptr) return std::unexpected(SmbFail{EBADF, "resizing \"" + path_ + "\": file closed"});
  if (smbc_getFunctionFtruncate(ctx)(ctx, f, off_t(size)) < 0)
    return std::unexpected(smbFail(errno, *acct, "resizing", path_));
  return {};
}

SmbStatus SmbFile::close() {
  std::lock_guard g(libMu());
  std::lock_guard l(slot_->mu);
  auto* f = static_cast<SMBCFILE*>(file_);
  if (f == nullptr) return {};
  file_ = nullptr;
  SMBCCTX* ctx = slot_->ctx;
  if (smbc_getFunctionClose(ctx)(ctx, f) < 0) {
    const Account* acct = &slot_->acct;
    return std::unexpected(smbFail(errno, *acct, "closing", path_));
  }
  return {};
}

}  // namespace engine

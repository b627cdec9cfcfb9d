#include "engine/smb.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libsmbclient.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <thread>

namespace engine {
namespace {

std::atomic<int64_t> gTimeoutMs{10000};
std::atomic<int64_t> gProbeMs{1000};
std::atomic<int64_t> gProbeClockSkewMs{0};  // added to the steady clock (advanceProbeClock)

std::chrono::steady_clock::time_point probeClock() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(gProbeClockSkewMs.load());
}

// libsmbclient keeps its per-call scratch memory and one-time set-up in thread-local and
// locked globals only when it is given thread functions. The packaged library does not
// export its own pthread set of them, so the same set is handed to the Samba utility call
// that installs them. Without it (an older or differently built library) every call into
// libsmbclient runs under one process-wide lock instead.
struct SmbThreadFunctions {
  int (*createMutex)(const char*, void**, const char*);
  void (*destroyMutex)(void*, const char*);
  int (*lockMutex)(void*, int, const char*);
  int (*createTls)(const char*, void**, const char*);
  void (*destroyTls)(void**, const char*);
  int (*setTls)(void*, const void*, const char*);
  void* (*getTls)(void*, const char*);
};

const SmbThreadFunctions kPthreadFunctions = {
    [](const char*, void** pp, const char*) -> int {
      auto* m = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
      if (m == nullptr) return ENOMEM;
      pthread_mutexattr_t a;
      pthread_mutexattr_init(&a);
      pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
      int r = pthread_mutex_init(m, &a);
      pthread_mutexattr_destroy(&a);
      if (r != 0) {
        std::free(m);
        return r;
      }
      *pp = m;
      return 0;
    },
    [](void* p, const char*) {
      if (p == nullptr) return;
      pthread_mutex_destroy(static_cast<pthread_mutex_t*>(p));
      std::free(p);
    },
    [](void* p, int type, const char*) -> int {
      auto* m = static_cast<pthread_mutex_t*>(p);
      if (type == 1) return pthread_mutex_lock(m);
      if (type == 2) return pthread_mutex_unlock(m);
      return EINVAL;
    },
    [](const char*, void** pp, const char*) -> int {
      auto* k = static_cast<pthread_key_t*>(std::malloc(sizeof(pthread_key_t)));
      if (k == nullptr) return ENOMEM;
      if (int r = pthread_key_create(k, nullptr); r != 0) {
        std::free(k);
        return r;
      }
      *pp = k;
      return 0;
    },
    [](void** pp, const char*) {
      if (pp == nullptr || *pp == nullptr) return;
      pthread_key_delete(*static_cast<pthread_key_t*>(*pp));
      std::free(*pp);
      *pp = nullptr;
    },
    [](void* p, const void* v, const char*) -> int {
      return pthread_setspecific(*static_cast<pthread_key_t*>(p), v);
    },
    // Samba asks for a key's value before the key is made; that reads as nothing.
    [](void* p, const char*) -> void* {
      return p == nullptr ? nullptr : pthread_getspecific(*static_cast<pthread_key_t*>(p));
    },
};

bool installThreadFunctions() {
  using SetFn = int (*)(const SmbThreadFunctions*);
  auto set = reinterpret_cast<SetFn>(::dlsym(RTLD_DEFAULT, "smb_thread_set_functions"));
  if (set == nullptr) return false;
  return set(&kPthreadFunctions) == 0;
}

// True when the data of open files may move on several contexts at once (see libMu).
bool threaded() {
  static const bool on = installThreadFunctions();
  return on;
}

// Contexts per account: each holds its own server connection, so with thread support up to
// this many reads or writes of one account are on the wire at once.
size_t maxSlots() { return threaded() ? 4 : 2; }

// A transfer is split into parts sent at once on separate contexts (each with its own handle
// on the file), so that a long round trip or one busy connection does not leave the others
// idle: libsmbclient sends the requests of one call one after another. A part is at least
// one full request (smbd takes up to 8 MiB per read or write), since a smaller one saves
// little and each extra handle costs an open (a round trip or two, one after another under
// the process-wide lock) and a close.
constexpr size_t kPartMin = 8 << 20;
constexpr size_t kSplitMin = 2 * kPartMin;

// The process-wide lock around every call into libsmbclient but the reads and writes of an
// open file. Calls that name a path convert it through character-set handles that the
// library shares between all contexts and that are not safe to use from two threads at once
// (concurrent connection set-ups were seen to fail in the login's name conversion); making,
// connecting and freeing contexts read process-wide configuration too. Reading and writing an
// open file only moves data on that context's own connection, so with thread support those
// run outside this lock, one at a time per context.
//
// Lock order: a context's lock before this one. No thread waits for a context's lock while
// it holds this one.
std::mutex& libMu() {
  static std::mutex mu;
  return mu;
}
std::unique_lock<std::mutex> dataLock() {
  return threaded() ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(libMu());
}

// libsmbclient sets up its process-wide state (configuration, character sets, ...) with its
// first context and tears it down again when the last one is freed. An account's contexts go
// once nothing uses the account, so one context that never connects stays for the process:
// that state is set up once, not again each time the last account went. Called with libMu
// held, before a context is made.
void keepLibraryState() {
  static SMBCCTX* const keep = [] {
    (void)threaded();  // thread support is given to the library before its set-up
    SMBCCTX* c = smbc_new_context();
    if (c == nullptr) return c;
    smbc_setDebug(c, 0);
    if (smbc_init_context(c) == nullptr) {
      smbc_free_context(c, 1);
      return static_cast<SMBCCTX*>(nullptr);
    }
    return c;
  }();
  (void)keep;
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
  a.id = uint64_t(st.st_ino);  // the server's file number (the inode on a Unix server)
  if (a.mtime.tv_sec == 0) a.mtime = toTs(st.st_mtime);
  return a;
}

// A request that found its server connection already broken (the route under it was
// replaced, say by a new tunnel on the same local address) fails at once; libsmbclient drops
// that connection then and makes a new one on the next request. Requests that change nothing
// on the NAS are therefore sent again after such a failure: each of the account's contexts
// may hold a broken connection and each try may be lent another one, so at most once per
// context and once more.
bool brokenConnection(int err) {
  return err == ECONNABORTED || err == ECONNRESET || err == EPIPE || err == ENOTCONN;
}

template <typename F>
auto againIfBroken(F&& f) -> decltype(f()) {
  auto r = f();
  for (size_t i = 0; i < maxSlots() && !r && brokenConnection(r.error().err); ++i) r = f();
  return r;
}

}  // namespace

void setOperationTimeout(std::chrono::milliseconds t) { gTimeoutMs = t.count(); }
void setProbeInterval(std::chrono::milliseconds t) { gProbeMs = t.count(); }
void advanceProbeClock(std::chrono::milliseconds d) { gProbeClockSkewMs += d.count(); }
std::chrono::milliseconds operationTimeout() { return std::chrono::milliseconds(gTimeoutMs.load()); }

struct SmbFile::Slot {
  Account acct;  // the auth callback's data; owned here so open files never dangle
  SMBCCTX* ctx = nullptr;
  std::mutex mu;
  // Freeing closes the context's server connections. Nothing holds the context's lock then
  // (every holder keeps the slot), and freeing reads process-wide configuration, hence the
  // process-wide lock: a slot is never let go while that lock is held.
  ~Slot() {
    if (ctx == nullptr) return;
    std::lock_guard g(libMu());
    smbc_free_context(ctx, 1);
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

// The pool refers to each account's instance without keeping it: the instance (and with it
// every server connection of its contexts) lives as long as something uses it, a mounted
// drive's file layer, an open file or a call under way, and goes with the last of them. A
// route that went away (a tunnel's local port that closed) thus leaves no connection open,
// and nothing in use is ever closed under its user.
std::shared_ptr<Smb> Smb::forAccount(const Account& a) {
  static std::mutex mu;
  static std::map<Account, std::weak_ptr<Smb>> pool;  // guarded by mu
  std::lock_guard l(mu);
  std::erase_if(pool, [](const auto& e) { return e.second.expired(); });
  auto& w = pool[a];
  auto s = w.lock();
  if (!s) {
    s = std::make_shared<Smb>(a);
    w = s;
  }
  return s;
}

Smb::~Smb() = default;

SmbResult<std::shared_ptr<Smb::Slot>> Smb::makeSlot() {
  auto slot = std::make_shared<Slot>();
  slot->acct = acct_;
  std::unique_lock made(libMu());
  keepLibraryState();
  SMBCCTX* c = smbc_new_context();
  if (c == nullptr) return std::unexpected(fail(errno, "connecting", ""));
  smbc_setDebug(c, 0);
  smbc_setOptionUserData(c, &slot->acct);
  smbc_setFunctionAuthDataWithContext(c, authFn);
  smbc_setOptionUseKerberos(c, 0);
  smbc_setOptionFallbackAfterKerberos(c, 1);
  smbc_setOptionNoAutoAnonymousLogin(c, 1);
  smbc_setOptionUseCCache(c, 0);
  smbc_setOptionProtocols(c, "SMB2_02", "SMB3");
  // Unless the account says otherwise, a connection asks for SMB3 encryption: the route to
  // the NAS passes the relay server or a peer that is not verified, and neither may read or
  // change the files. A server that cannot encrypt (SMB2 only, or switched off) is still
  // used, in clear.
  smbc_setOptionSmbEncryptionLevel(
      c, acct_.encryption == Encryption::off ? SMBC_ENCRYPTLEVEL_NONE : SMBC_ENCRYPTLEVEL_REQUEST);
  smbc_setTimeout(c, int(gTimeoutMs.load()));
  if (acct_.port > 0) smbc_setPort(c, uint16_t(acct_.port));
  if (smbc_init_context(c) == nullptr) {
    int e = errno;
    smbc_free_context(c, 1);
    return std::unexpected(smbFail(e, acct_, "connecting", ""));
  }
  slot->ctx = c;
  return slot;
}

SmbFail Smb::notAnswering() const {
  return SmbFail{ETIMEDOUT, "timeout: " + hostPort(acct_) + " did not answer in time (nor the request before)"};
}

SmbFail Smb::fail(int err, std::string_view op, const std::string& path) {
  SmbFail f = smbFail(err, acct_, op, path);
  if (f.err == ETIMEDOUT) {
    std::lock_guard d(downMu_);
    down_ = true;
    ++timeouts_;
    nextProbe_ = probeClock() + std::chrono::milliseconds(gProbeMs.load());
  }
  return f;
}

bool Smb::probing() {
  std::lock_guard d(downMu_);
  return probing_;
}

void Smb::probeEnded(uint64_t timeoutsBefore) {
  std::lock_guard d(downMu_);
  probing_ = false;
  if (timeouts_ == timeoutsBefore) down_ = false;  // the server answered (with success or not)
}

SmbResult<Smb::Lease> Smb::lease() {
  bool probe = false;
  uint64_t before = 0;
  {
    std::lock_guard d(downMu_);
    if (down_) {
      if (probing_ || probeClock() < nextProbe_) return std::unexpected(notAnswering());
      probing_ = probe = true;
      before = timeouts_;
    }
  }
  auto r = leaseSlot();
  if (probe) {
    if (r) {
      r->probe = std::unique_ptr<Smb, ProbeEnd>(this, ProbeEnd{before});
    } else {
      std::lock_guard d(downMu_);
      probing_ = false;
    }
    return r;
  }
  if (r) {
    // It may have waited behind a call that found the server not answering.
    std::lock_guard d(downMu_);
    if (down_) return std::unexpected(notAnswering());
  }
  return r;
}

SmbResult<Smb::Lease> Smb::leaseSlot() {
  std::shared_ptr<Slot> got, wait;
  std::unique_lock<std::mutex> lk;
  {
    std::lock_guard l(mu_);
    for (size_t i = 0; i < slots_.size() && !got; ++i) {
      auto& s = slots_[(next_ + i) % slots_.size()];
      lk = std::unique_lock(s->mu, std::try_to_lock);
      if (lk.owns_lock()) {
        next_ = (next_ + i + 1) % slots_.size();
        got = s;
      }
    }
    if (!got && slots_.size() >= maxSlots()) {
      wait = slots_[next_ % slots_.size()];
      next_ = (next_ + 1) % slots_.size();
    }
  }
  if (got) return Lease{nullptr, got, std::move(lk), std::unique_lock(libMu())};
  if (wait) {
    lk = std::unique_lock(wait->mu);
    return Lease{nullptr, wait, std::move(lk), std::unique_lock(libMu())};
  }
  auto slot = makeSlot();
  if (!slot) return std::unexpected(slot.error());
  lk = std::unique_lock((*slot)->mu);
  {
    std::lock_guard l(mu_);
    slots_.push_back(*slot);
  }
  return Lease{nullptr, *slot, std::move(lk), std::unique_lock(libMu())};
}

SmbResult<std::vector<std::shared_ptr<Smb::Slot>>> Smb::otherSlots(const Slot* own, size_t n) {
  std::vector<std::shared_ptr<Slot>> out;
  for (;;) {
    {
      std::lock_guard l(mu_);
      out.clear();
      for (auto& s : slots_)
        if (s.get() != own && out.size() < n) out.push_back(s);
      if (out.size() >= n || slots_.size() >= maxSlots()) return out;
    }
    auto slot = makeSlot();
    if (!slot) {
      if (!out.empty()) return out;
      return std::unexpected(slot.error());
    }
    std::lock_guard l(mu_);
    if (slots_.size() < maxSlots()) slots_.push_back(*slot);
  }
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
  // The server itself always exists: "no such file" there means the service that lists the
  // shares was not ready to be opened (Samba starts its helpers on demand), so it is asked
  // again a few times before that answer stands.
  SmbResult<std::vector<std::string>> r;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    r = listShares();
    if (r || r.error().err != ENOENT) break;
  }
  return r;
}

SmbResult<std::vector<std::string>> Smb::listShares() {
  return againIfBroken([&]() -> SmbResult<std::vector<std::string>> {
    LEASE_OR_FAIL(l);
    SMBCFILE* d = smbc_getFunctionOpendir(ctx)(ctx, url("").c_str());
    if (d == nullptr) return std::unexpected(fail(errno, "listing shares", ""));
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
  return againIfBroken([&]() -> SmbResult<struct statvfs> {
    LEASE_OR_FAIL(l);
    struct statvfs st {};
    std::string u = url(path);
    if (smbc_getFunctionStatVFS(ctx)(ctx, u.data(), &st) < 0)
      return std::unexpected(fail(errno, "reading the size of", path));
    // libsmbclient fills f_bsize with the bytes per sector and f_frsize with the sectors per
    // allocation unit; callers get one block size in both.
    unsigned long block = st.f_bsize * (st.f_frsize ? st.f_frsize : 1);
    st.f_bsize = st.f_frsize = block;
    return st;
  });
}

SmbResult<Attr> Smb::stat(const std::string& path) {
  return againIfBroken([&]() -> SmbResult<Attr> {
    LEASE_OR_FAIL(l);
    struct stat st {};
    if (smbc_getFunctionStat(ctx)(ctx, url(path).c_str(), &st) < 0)
      return std::unexpected(fail(errno, "reading attributes of", path));
    return attrOf(st);
  });
}

SmbResult<std::vector<DirEntry>> Smb::list(const std::string& path) {
  return againIfBroken([&]() -> SmbResult<std::vector<DirEntry>> {
    LEASE_OR_FAIL(l);
    SMBCFILE* d = smbc_getFunctionOpendir(ctx)(ctx, url(path).c_str());
    if (d == nullptr) return std::unexpected(fail(errno, "listing", path));
    std::vector<DirEntry> out;
    errno = 0;
    for (;;) {
      struct stat st {};
      const struct libsmb_file_info* fi = smbc_getFunctionReaddirPlus2(ctx)(ctx, d, &st);
      if (fi == nullptr) break;
      std::string name(fi->name);
      if (name == "." || name == "..") continue;
      // No number from a listing: a server that lists none (FAT and exFAT volumes) leaves the
      // library to make one from the path, unlike a look-up of the same file.
      Attr attr = attrOf(st);
      attr.id = 0;
      out.push_back(DirEntry{std::move(name), attr});
    }
    smbc_getFunctionClosedir(ctx)(ctx, d);
    return out;
  });
}

SmbResult<std::unique_ptr<SmbFile>> Smb::open(const std::string& path, int flags, mode_t mode) {
  auto once = [&]() -> SmbResult<std::unique_ptr<SmbFile>> {
    LEASE_OR_FAIL(l);
    SMBCFILE* f = smbc_getFunctionOpen(ctx)(ctx, url(path).c_str(), flags, mode);
    if (f == nullptr) return std::unexpected(fail(errno, "opening", path));
    return std::unique_ptr<SmbFile>(new SmbFile(l.slot, f, path, weak_from_this().lock(), flags & O_ACCMODE));
  };
  bool readOnly = (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_TRUNC)) == 0;
  return readOnly ? againIfBroken(once) : once();
}

SmbResult<std::unique_ptr<SmbFile>> Smb::openOn(const std::shared_ptr<Slot>& slot, const std::string& path,
                                                int accessMode) {
  std::lock_guard l(slot->mu);
  std::lock_guard g(libMu());
  SMBCCTX* ctx = slot->ctx;
  SMBCFILE* f = smbc_getFunctionOpen(ctx)(ctx, url(path).c_str(), accessMode, 0);
  if (f == nullptr) return std::unexpected(fail(errno, "opening", path));
  return std::unique_ptr<SmbFile>(new SmbFile(slot, f, path, nullptr, accessMode));
}

SmbStatus Smb::unlink(const std::string& path) {
  LEASE_OR_FAIL(l);
  if (smbc_getFunctionUnlink(ctx)(ctx, url(path).c_str()) < 0)
    return std::unexpected(fail(errno, "deleting", path));
  return {};
}

SmbStatus Smb::rename(const std::string& from, const std::string& to) {
  LEASE_OR_FAIL(l);
  if (smbc_getFunctionRename(ctx)(ctx, url(from).c_str(), ctx, url(to).c_str()) < 0)
    return std::unexpected(fail(errno, "renaming", from));
  return {};
}

SmbStatus Smb::mkdir(const std::string& path) {
  LEASE_OR_FAIL(l);
  if (smbc_getFunctionMkdir(ctx)(ctx, url(path).c_str(), 0755) < 0)
    return std::unexpected(fail(errno, "creating folder", path));
  return {};
}

SmbStatus Smb::rmdir(const std::string& path) {
  LEASE_OR_FAIL(l);
  if (smbc_getFunctionRmdir(ctx)(ctx, url(path).c_str()) < 0)
    return std::unexpected(fail(errno, "deleting folder", path));
  return {};
}

SmbStatus Smb::utimes(const std::string& path, const struct timespec times[2]) {
  LEASE_OR_FAIL(l);
  struct timeval tv[2];
  for (int i = 0; i < 2; ++i) tv[i] = timeval{times[i].tv_sec, times[i].tv_nsec / 1000};
  if (smbc_getFunctionUtimes(ctx)(ctx, url(path).c_str(), tv) < 0)
    return std::unexpected(fail(errno, "setting times of", path));
  return {};
}

SmbFile::~SmbFile() { (void)close(); }

SmbResult<size_t> SmbFile::readPart(uint64_t off, std::span<char> buf) {
  std::lock_guard l(slot_->mu);
  auto g = dataLock();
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

SmbStatus SmbFile::writePart(uint64_t off, std::span<const char> data) {
  std::lock_guard l(slot_->mu);
  auto g = dataLock();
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

// The handles a split transfer uses besides this one: handles on the account's other
// contexts, opened when first needed (fewer when the account has fewer contexts or one cannot
// be opened; the transfer then uses fewer parts, it never fails for it). Opening names a
// path, so the opens run one after another under the process-wide lock. Transfers on one
// file may overlap: each part holds only its own handle's context, so a second transfer's
// parts use the connections that the first one's parts have finished with.
std::vector<std::shared_ptr<SmbFile>> SmbFile::partHandles(size_t parts) {
  std::lock_guard h(helpersMu_);
  size_t want = std::min(parts, maxSlots()) - 1;
  if (helpers_.size() < want && !helpersFailed_) {
    if (auto slots = owner_->otherSlots(slot_.get(), want)) {
      for (size_t i = helpers_.size(); i < slots->size() && !helpersFailed_; ++i) {
        if (auto f = owner_->openOn((*slots)[i], path_, accessMode_)) {
          helpers_.push_back(std::shared_ptr<SmbFile>(std::move(*f)));
        } else {
          helpersFailed_ = true;
        }
      }
    }
  }
  return std::vector<std::shared_ptr<SmbFile>>(helpers_.begin(),
                                               helpers_.begin() + std::ptrdiff_t(std::min(want, helpers_.size())));
}

// Drops the other handles (after a failed part, and at close): each is closed once no
// transfer uses it any more; the next split transfer opens them again.
void SmbFile::dropHelpers() {
  std::vector<std::shared_ptr<SmbFile>> old;
  std::lock_guard h(helpersMu_);
  old.swap(helpers_);
}

namespace {
// Splits `size` bytes into at most `parts` pieces of at least kPartMin, in 64 KiB units.
std::vector<std::pair<size_t, size_t>> splitRanges(size_t size, size_t parts) {
  parts = std::max<size_t>(1, std::min(parts, size / kPartMin));
  size_t each = ((size + parts - 1) / parts + 0xFFFF) & ~size_t(0xFFFF);
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t at = 0; at < size; at += each) out.emplace_back(at, std::min(each, size - at));
  return out;
}

// Runs part 0 of `ranges` here and part i on helpers[i - 1] at the same time; returns the
// parts' results in order.
template <typename Part>
auto runParts(const std::vector<std::pair<size_t, size_t>>& ranges,
              const std::vector<std::shared_ptr<SmbFile>>& helpers, Part part) {
  using R = decltype(part((SmbFile*)nullptr, size_t(0), size_t(0)));
  std::vector<std::future<R>> rest;
  for (size_t i = 1; i < ranges.size(); ++i)
    rest.push_back(std::async(std::launch::async, [&part, f = helpers[i - 1], r = ranges[i]] {
      return part(f.get(), r.first, r.second);
    }));
  std::vector<R> out;
  out.push_back(part(nullptr, ranges[0].first, ranges[0].second));
  for (auto& f : rest) out.push_back(f.get());
  return out;
}
}  // namespace

SmbResult<size_t> SmbFile::pread(uint64_t off, std::span<char> buf) {
  if (buf.size() < kSplitMin || !owner_ || !threaded()) return readPart(off, buf);
  auto helpers = partHandles(buf.size() / kPartMin);
  auto ranges = splitRanges(buf.size(), helpers.size() + 1);
  if (ranges.size() < 2) return readPart(off, buf);
  auto got = runParts(ranges, helpers, [&](SmbFile* f, size_t at, size_t len) {
    return (f ? f : this)->readPart(off + at, buf.subspan(at, len));
  });
  size_t total = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!got[i]) {
      dropHelpers();
      return std::unexpected(got[i].error());
    }
    total += *got[i];
    if (*got[i] < ranges[i].second) break;  // the end of the file
  }
  return total;
}

SmbStatus SmbFile::pwrite(uint64_t off, std::span<const char> data) {
  if (data.size() < kSplitMin || !owner_ || !threaded()) return writePart(off, data);
  auto helpers = partHandles(data.size() / kPartMin);
  auto ranges = splitRanges(data.size(), helpers.size() + 1);
  if (ranges.size() < 2) return writePart(off, data);
  auto put = runParts(ranges, helpers, [&](SmbFile* f, size_t at, size_t len) {
    return (f ? f : this)->writePart(off + at, data.subspan(at, len));
  });
  for (auto& r : put) {
    if (!r) {
      dropHelpers();
      return std::unexpected(r.error());
    }
  }
  return {};
}

size_t SmbFile::lanes(size_t want) {
  if (!owner_ || !threaded() || want < 2) return 1;
  return partHandles(want).size() + 1;
}

SmbStatus SmbFile::pwriteLane(size_t lane, uint64_t off, std::span<const char> data) {
  std::shared_ptr<SmbFile> h;
  if (lane > 0) {
    std::lock_guard g(helpersMu_);
    if (lane - 1 < helpers_.size()) h = helpers_[lane - 1];
  }
  auto st = (h ? h.get() : this)->writePart(off, data);
  if (!st) dropHelpers();
  return st;
}

SmbStatus SmbFile::truncate(uint64_t size) {
  std::lock_guard l(slot_->mu);
  std::lock_guard g(libMu());
  SMBCCTX* ctx = slot_->ctx;
  auto* f = static_cast<SMBCFILE*>(file_);
  const Account* acct = &slot_->acct;
  if (f == nullptr) return std::unexpected(SmbFail{EBADF, "resizing \"" + path_ + "\": file closed"});
  if (smbc_getFunctionFtruncate(ctx)(ctx, f, off_t(size)) < 0)
    return std::unexpected(smbFail(errno, *acct, "resizing", path_));
  return {};
}

SmbStatus SmbFile::close() {
  dropHelpers();
  std::lock_guard l(slot_->mu);
  std::lock_guard g(libMu());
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

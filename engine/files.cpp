#include "engine/files.h"

#include "engine/buffers.h"
#include "engine/names.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>

#include "internal/core/json.h"

#include <spdlog/spdlog.h>

namespace engine {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Sizes of transfers. A sending keeps every connection of the account busy with one region
// each (one write request: smbd takes up to 8 MiB per request), each taking the next region
// as soon as its last one is written, so that a long round trip never leaves a connection
// waiting for the others. Reads go in pieces that the SMB layer splits over the connections;
// on loopback small first reads answer sooner, hence the adaptive read-ahead below.
constexpr size_t kRegion = 8 << 20;
// A file written from its start in order is sent early once this much of it is written.
constexpr uint64_t kStreamStart = 2 * kRegion;
constexpr size_t kChunk = 16 << 20;      // fetching the rest of a copy (background, before sending)
constexpr size_t kFillPiece = 4 << 20;   // fetching what a read or a write of a copy lacks
constexpr size_t kFillRead = 1 << 20;    // one NAS read of a fetch (see fill)
// A file up to this size is fetched whole when its copy is made: one read request, and the
// copy never lacks parts.
constexpr uint64_t kSmallFile = 256 << 10;
constexpr size_t kFirstRead = 1 << 20;   // first read of a read-only handle
constexpr size_t kReadDepth = 2;         // read-ahead pieces being fetched at once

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

// A region of a sending, and how much is ready to be sent after it.
struct Region {
  uint64_t off = 0;
  size_t len = 0;
  uint64_t waiting = 0;
};

// Sends regions of the local copy `fd` through `f`: each lane (one per handle) takes the next
// region from `claim` (nothing: the lane is done), reads it from the copy and writes it on its
// own handle, so regions arrive out of order. A second lane is added when a region took long
// enough that its connection mostly waited on the round trip, and more is waiting than one
// lane will soon take. Not more: smbd writes one file under one lock, so further connections
// to the same file only queue there (measured against smbd through a 20 ms delay: two lanes
// carry about 60 % more than one, four less than two; without a delay one lane is best). A
// small file goes out on one handle without the cost of opening another. A failure stops
// the other lane after its current region; the first one is returned.
constexpr size_t kMaxLanes = 2;
constexpr auto kWaitedRegion = std::chrono::milliseconds(20);

template <typename Claim>
SmbStatus sendLanes(Disk& disk, int fd, SmbFile& f, const std::string& path, Claim claim) {
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<SmbFail> fail;       // guarded by mu
  std::vector<std::jthread> others;  // guarded by mu
  size_t started = 1;                // guarded by mu
  bool opening = false;              // guarded by mu: the newest lane is opening its handle
  bool full = false;                 // guarded by mu: no handle for another lane
  bool slow = false;                 // guarded by mu: a region took kWaitedRegion or more
  auto failWith = [&](SmbFail f) {
    std::lock_guard g(mu);
    if (!fail) fail = std::move(f);
    failed = true;
  };
  std::function<void(size_t)> body;
  // Nothing thrown leaves a lane (it runs on a thread of its own): it fails the sending.
  std::function<void(size_t)> lane = [&](size_t i) {
    try {
      body(i);
    } catch (const std::exception& e) {
      failWith(SmbFail{EIO, "sending \"" + path + "\": " + e.what()});
    } catch (...) {
      failWith(SmbFail{EIO, "sending \"" + path + "\": an unknown failure"});
    }
  };
  body = [&](size_t i) {
    if (i > 0) {
      bool got = f.lanes(i + 1) > i;
      std::lock_guard g(mu);
      opening = false;
      if (!got) {
        full = true;
        return;
      }
    }
    struct Kept {
      Buffer b;
      ~Kept() { Buffer::give(std::move(b)); }
    } buf;
    while (!failed) {
      std::optional<Region> r = claim();
      if (!r) return;
      {
        std::lock_guard g(mu);
        if (!full && !opening && !failed && started < kMaxLanes && slow &&
            r->waiting >= 2 * uint64_t(kRegion) * started) {
          try {
            others.emplace_back(lane, started);
            opening = true;
            ++started;
          } catch (...) {
            full = true;  // no thread for another lane: this one goes on alone
          }
        }
      }
      if (buf.b.capacity() < r->len) buf.b = Buffer::take(std::max(r->len, kRegion));
      buf.b.resize(r->len);
      ssize_t n = disk.pread(fd, buf.b.data(), r->len, off_t(r->off));
      SmbStatus st;
      if (n < 0 || size_t(n) != r->len)
        st = std::unexpected(localFail(n < 0 ? errno : EIO, "reading", path));
      else {
        auto start = Clock::now();
        st = f.pwriteLane(i, r->off, std::span<const char>(buf.b.data(), r->len));
        if (Clock::now() - start >= kWaitedRegion) {
          std::lock_guard g(mu);
          slow = true;
        }
      }
      if (!st) {
        failWith(st.error());
        return;
      }
    }
  };
  lane(0);
  for (;;) {
    std::vector<std::jthread> done;
    {
      std::lock_guard g(mu);
      done.swap(others);
    }
    if (done.empty()) break;
    done.clear();  // joins; a lane still running may add another meanwhile
  }
  if (fail) return std::unexpected(*fail);
  return {};
}

// What the NAS held when a local copy started from it. A copy adopted from an earlier
// layer's record is sent over the file only while the NAS still holds that; otherwise
// someone else changed the file meanwhile (see checkResumed).
//
// Size and modification time alone miss a file replaced by another of the same size that
// kept the time (copied with its times, written beside and renamed over): the server's
// number for the file (Attr::id) tells them apart. It survives a rename of the file and of
// its folders, so this layer's own renames keep a copy on its base; a sending of the copy
// replaces the file by rename, and the copy's next base is looked up afresh. (A server whose
// numbers follow the path would make this layer's rename of a copy that lacks parts look like
// a replacement: the copy then goes beside the file as a conflicted copy, nothing lost.) The
// change time would not do: this layer's renames change it too, after its record names the
// base.
struct Base {
  enum Kind {
    Unknown,  // not known (a record of an earlier version, a copy changed again after it
              // was sent): no check
    New,      // created or emptied on the NAS by this layer, or not there: nothing of anyone's
    Known,    // an existing file of this size and modification time
  } kind = Unknown;
  uint64_t size = 0;
  timespec mtime{};
  uint64_t id = 0;  // Known: the file's number on the server (0: not known, not compared)
};

Base knownBase(const Attr& a) { return Base{Base::Known, a.size, a.mtime, a.id}; }

// Whether the NAS's file (nullopt: none) is still the one a copy started from. The file's
// number is compared when both sides have one (a record of an earlier version has none).
bool unchangedSince(const Base& b, const std::optional<Attr>& now) {
  if (b.kind == Base::Unknown || !now) return true;  // a deleted file takes nobody's version
  if (now->isDir) return false;
  if (b.kind == Base::New) return now->size == 0;
  if (b.id != 0 && now->id != 0 && b.id != now->id) return false;
  return now->size == b.size && now->mtime.tv_sec == b.mtime.tv_sec && now->mtime.tv_nsec == b.mtime.tv_nsec;
}

core::Json baseJson(const Base& b) {
  if (b.kind == Base::New) return "new";
  core::Json j{{"size", b.size}, {"mtime", b.mtime.tv_sec}, {"mtimeNsec", b.mtime.tv_nsec}};
  if (b.id != 0) j["id"] = b.id;
  return j;
}

// The times a record names ({"times": [[atime s, ns], [mtime s, ns]]}), when it names them well.
std::optional<std::pair<timespec, timespec>> timesFromJson(const core::Json& j) {
  if (!j.contains("times")) return std::nullopt;
  auto& t = j["times"];
  if (!t.is_array() || t.size() != 2) return std::nullopt;
  timespec out[2];
  for (size_t i = 0; i < 2; ++i) {
    auto& x = t[i];
    if (!x.is_array() || x.size() != 2 || !x[0].is_number_integer() || !x[1].is_number_integer()) return std::nullopt;
    int64_t ns = x[1].get<int64_t>();
    if (ns < 0 || ns > 999'999'999) return std::nullopt;
    out[i] = timespec{time_t(x[0].get<int64_t>()), long(ns)};
  }
  return std::make_pair(out[0], out[1]);
}

// A record without a readable base (written by an earlier version) gives Unknown; one whose
// base names no readable file number compares size and time alone.
Base baseFromJson(const core::Json& j) {
  if (j.is_string() && j.get<std::string>() == "new") return Base{Base::New};
  if (!j.is_object()) return {};
  auto num = [&](const char* k) { return j.contains(k) && j[k].is_number_integer(); };
  if (!num("size") || !num("mtime") || !num("mtimeNsec")) return {};
  Base b{Base::Known, j["size"].get<uint64_t>()};
  b.mtime.tv_sec = j["mtime"].get<int64_t>();
  b.mtime.tv_nsec = j["mtimeNsec"].get<int64_t>();
  if (j.contains("id") && j["id"].is_number_unsigned()) b.id = j["id"].get<uint64_t>();
  return b;
}

// "<stem> (conflicted copy 2026-12-15 201500)<ext>" beside `path`, local time; a second
// conflict in the same second gets " 2", " 3" and so on before the closing bracket.
std::string conflictName(const std::string& path, std::time_t when, int n) {
  std::string dir = path.substr(0, path.rfind('/') + 1), name = nameOf(path);
  size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  char stamp[32];
  struct tm tm {};
  ::localtime_r(&when, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &tm);
  std::string tag = " (conflicted copy " + std::string(stamp) + (n > 1 ? " " + std::to_string(n) : "") + ")";
  return dir + name.substr(0, dot) + tag + name.substr(dot);
}

// The name a copy is sent under before it replaces its file: hidden, recognisably a
// temporary file, one per copy.
std::string newTempName() {
  unsigned char r[8];
  std::random_device rd;
  for (auto& b : r) b = static_cast<unsigned char>(rd());
  static const char* hex = "0123456789abcdef";
  std::string out = ".brackenlow-";
  for (unsigned char b : r) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out + ".tmp";
}

bool isTempName(const std::string& n) {
  if (n.size() != 12 + 16 + 4 || !n.starts_with(".brackenlow-") || !n.ends_with(".tmp")) return false;
  for (size_t i = 12; i < 28; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(n[i]))) return false;
  return true;
}

// A permanent refusal by the NAS (the account may not change the file or its folder).
bool refusal(const SmbFail& f) { return f.err == EACCES || f.err == EPERM || f.err == EROFS; }
// Rounds in a row in which the NAS would not replace a file before it is reported.
constexpr int kNotReplacedRounds = 3;

// A set of byte ranges [first, second), disjoint and apart.
class Ranges {
 public:
  using Range = std::pair<uint64_t, uint64_t>;
  bool empty() const { return r_.empty(); }
  void add(uint64_t a, uint64_t b) {
    if (a >= b) return;
    auto it = r_.upper_bound(a);
    if (it != r_.begin()) {
      auto p = std::prev(it);
      if (p->second >= a) {
        a = p->first;
        b = std::max(b, p->second);
        r_.erase(p);
      }
    }
    for (it = r_.lower_bound(a); it != r_.end() && it->first <= b;) {
      b = std::max(b, it->second);
      it = r_.erase(it);
    }
    r_[a] = b;
  }
  void remove(uint64_t a, uint64_t b) {
    if (a >= b) return;
    auto it = r_.lower_bound(a);
    if (it != r_.begin()) {
      auto p = std::prev(it);
      if (p->second > a) {
        uint64_t e = p->second;
        p->second = a;
        if (e > b) {
          r_[b] = e;
          return;
        }
      }
    }
    while (it != r_.end() && it->first < b) {
      uint64_t e = it->second;
      it = r_.erase(it);
      if (e > b) {
        r_[b] = e;
        break;
      }
    }
  }
  // The parts that lie within [a, b), in order.
  std::vector<Range> within(uint64_t a, uint64_t b) const {
    std::vector<Range> out;
    auto it = r_.upper_bound(a);
    if (it != r_.begin() && std::prev(it)->second > a) --it;
    for (; it != r_.end() && it->first < b; ++it) out.emplace_back(std::max(a, it->first), std::min(b, it->second));
    return out;
  }
  std::vector<Range> all() const { return {r_.begin(), r_.end()}; }

 private:
  std::map<uint64_t, uint64_t> r_;  // first -> second
};

// Makes `dir` and the folders above it that are missing (as create_directories), each one
// durable in its parent: syncing the cache folder makes its records durable, but not the
// folder's own name, and a power cut that takes the name takes every record with it.
void makeFolders(Disk& disk, const std::string& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = fs::path(dir).lexically_normal(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    if (!p.has_filename()) {  // a trailing "/"
      if (p == p.parent_path()) break;
      continue;
    }
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (disk.mkdir(*it, 0777) != 0 && errno != EEXIST) return;
    if (disk.syncFolder(it->parent_path()) != 0)
      spdlog::warn("the new folder {} may not survive a crash: {}", it->string(), std::strerror(errno));
  }
}

// A file of the cache folder read whole (empty when it cannot be read).
std::string readWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes `file` in the folder `dir` as a record is written: beside it first, synced, renamed
// over it, and the folder synced. Returns 0 or the errno of the step that failed (nothing
// replaced then).
int putDurably(Disk& disk, const std::string& dir, const std::string& file, const std::string& text) {
  std::string tmp = file + ".tmp";
  int fd = disk.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno ? errno : EIO;
  int err = 0;
  ssize_t n = disk.pwrite(fd, text.data(), text.size(), 0);
  if (n != ssize_t(text.size())) err = n < 0 ? errno : ENOSPC;
  if (!err && disk.fsync(fd) != 0) err = errno;
  disk.close(fd);
  if (!err && disk.rename(tmp, file) != 0) err = errno;
  if (!err && disk.syncFolder(dir) != 0) err = errno ? errno : EIO;
  if (err) disk.unlink(tmp);
  return err;
}

// The name of a copy's files in the cache folder ("f<n>"), from its path there.
std::string stemOf(const std::string& localPath) { return fs::path(localPath).filename(); }

constexpr std::string_view kMoveNote = "move-";

}  // namespace

// A local copy. Its lock order: sendMu before fillMu before streamMu before FileLayer::mu_
// before mu; the path's lock last. Fields marked "guarded by
// FileLayer::mu_" belong to the layer's bookkeeping (the analysis cannot name another
// object's lock there).
struct FileLayer::Local {
  explicit Local(std::shared_ptr<Disk> d) : disk(std::move(d)) {}
  ~Local() {
    if (fd >= 0) disk->close(fd);
  }
  const std::shared_ptr<Disk> disk;  // where its files are
  core::Mutex sendMu;  // one sending at a time (held across it)
  // One fetch into the copy at a time (held across a piece's NAS reads; never with streamMu or
  // mu_ held).
  core::Mutex fillMu ACQUIRED_AFTER(sendMu);
  core::Mutex streamMu ACQUIRED_AFTER(sendMu, fillMu);  // see the lock rules in files.h
  // Requests that need the NAS's file with no fill's handle on it (see fill): while above
  // zero, fills give up fillMu at their next read and wait; notified when it drops.
  std::atomic<int> fillHold{0};
  core::Mutex mu ACQUIRED_AFTER(streamMu, fillMu);
  std::string localPath;  // fixed
  std::string recPath;    // fixed: the pending-upload record
  std::string tempName;   // fixed: the name it is sent under beside its file (newTempName)
  int fd = -1;            // fixed: open as long as this object lives, so that a look-up never
                          // meets a closed or reused descriptor
  bool discarded GUARDED_BY(mu) = false;  // the copy's files are gone
  bool fetched GUARDED_BY(mu) = false;    // holds content fetched from the NAS not yet synced
  // The parts of the NAS's file (as `base` names it) the copy does not hold yet: holes in the
  // local file, fetched when read and before sending. Only ever shrinks.
  Ranges missing GUARDED_BY(mu);
  // What the record on disk lists as missing: a write into any of it rewrites the record
  // before it returns, else a later layer would fetch the NAS's bytes over the written ones.
  Ranges recMissing GUARDED_BY(mu);
  bool sparse GUARDED_BY(mu) = false;         // started without the NAS's content (missing)
  bool rangesChanged GUARDED_BY(mu) = false;  // `missing` shrank since the record was written
  bool filling GUARDED_BY(mu) = false;        // a background fill task runs for it
  // The NAS's file went (deleted elsewhere) while the copy still lacked parts: it cannot be
  // completed, and is reported as a refused sending is.
  bool lost GUARDED_BY(mu) = false;
  // A fill found the NAS's file shorter than the copy's base: it changed on the NAS (logged once).
  bool shortOnNas GUARDED_BY(mu) = false;
  bool refused = false;   // guarded by FileLayer::mu_: the NAS refused its last sending
  int refs = 0;           // guarded by FileLayer::mu_
  bool queued = false;    // guarded by FileLayer::mu_: waiting for the upload task
  Clock::time_point nextTry;           // guarded by FileLayer::mu_
  std::chrono::milliseconds delay{0};  // guarded by FileLayer::mu_
  std::string lastError;               // guarded by FileLayer::mu_
  int notReplaced = 0;                 // guarded by FileLayer::mu_: rounds in a row (see uploadLoop)
  bool dirty GUARDED_BY(mu) = false;
  bool recorded GUARDED_BY(mu) = false;
  std::string recordedPath GUARDED_BY(mu);  // the path its record names
  bool replacing GUARDED_BY(mu) = false;    // a rename over it is under way: not recorded again
  core::CondVar replacedCv;                 // with mu: `replacing` went false
  bool deleted GUARDED_BY(mu) = false;
  bool unsynced GUARDED_BY(mu) = false;  // changed since its data was last made durable
  Base base GUARDED_BY(mu);               // what the NAS held when the copy started from it
  bool checkBase GUARDED_BY(mu) = false;  // adopted from a record; compare `base` before sending
  std::optional<std::pair<timespec, timespec>> times GUARDED_BY(mu);  // set after upload
  uint64_t timesSeq GUARDED_BY(mu) = 0;  // counts the times set on it (utimens)
  uint64_t version GUARDED_BY(mu) = 0;    // bumped by every change, before it is made
  // Early sending of a file written from its start in order (see streamLoop).
  bool seqOk GUARDED_BY(mu) = false;          // every write so far went to seqEnd
  uint64_t seqEnd GUARDED_BY(mu) = 0;
  uint64_t sentSeen GUARDED_BY(mu) = 0;       // `sent` as the stream task last reported it
  bool streamRunning GUARDED_BY(mu) = false;
  bool streamBad GUARDED_BY(mu) = false;      // early sending failed; send the whole copy
  bool streamFinish GUARDED_BY(mu) = false;   // a sending waits; the stream takes no more waits
  core::CondVar streamCv;                     // with mu: more was written, or the stream should end
  std::unique_ptr<SmbFile> stream GUARDED_BY(streamMu);  // the temporary file being sent early
  std::string streamPath GUARDED_BY(streamMu);           // the temporary file's path
  bool tempMade GUARDED_BY(streamMu) = false;            // a temporary file may be on the NAS
  // Bumped whenever the temporary file is made, emptied or removed: a sending renames only the
  // temporary file it filled itself.
  uint64_t tempGen GUARDED_BY(streamMu) = 0;
  // The version the complete temporary file holds; written with streamMu and mu held.
  std::optional<uint64_t> tempReady GUARDED_BY(mu);
  uint64_t sent GUARDED_BY(streamMu) = 0;  // bytes the stream holds

  std::string getPath() {
    std::lock_guard g(pathMu);
    return path;
  }
  void setPath(std::string p) {
    std::lock_guard g(pathMu);
    path = std::move(p);
  }

 private:
  std::mutex pathMu;
  std::string path;  // guarded by pathMu
};

struct FileLayer::Handle {
  core::Mutex mu;
  bool writable = false;
  std::shared_ptr<Local> local;        // cached handle
  std::unique_ptr<SmbFile> remote;     // direct handle; a read-only one is guarded by mu (detachReaders)
  std::string path;                    // guarded by FileLayer::mu_
  bool stale = false;                  // guarded by FileLayer::mu_: the NAS's file was replaced
  std::deque<std::pair<uint64_t, Buffer>> pieces;  // guarded by mu: (offset, data)
  uint64_t eofAt = UINT64_MAX;         // guarded by mu: the end of the file once seen
  uint64_t sizeHint = UINT64_MAX;      // guarded by mu: the size the layer knew at open
  struct Ahead {
    uint64_t off = 0;
    size_t size = 0;
    Clock::time_point start;
    std::future<SmbResult<Buffer>> data;
  };
  std::deque<Ahead> ahead;             // guarded by mu: pieces being read ahead, in file order
  size_t aheadSize = 1 << 20;          // guarded by mu: size of the next read-ahead
  double lastRate = 0;                 // guarded by mu: bytes per second of the last one
  // Waits for the pieces being fetched and hands their buffers back.
  void dropAhead() {
    for (auto& a : ahead)
      if (auto got = a.data.get()) Buffer::give(std::move(*got));
    ahead.clear();
  }
  // The same, and hands back the pieces kept for reading too.
  void dropPieces() {
    dropAhead();
    for (auto& [at, data] : pieces) Buffer::give(std::move(data));
    pieces.clear();
  }
  ~Handle() { dropPieces(); }
};

FileLayer::FileLayer(std::shared_ptr<Smb> smb, std::string base, FileLayerOptions opts)
    : smb_(std::move(smb)),
      base_(std::move(base)),
      opts_(std::move(opts)),
      disk_(opts_.disk ? opts_.disk : systemDisk()) {
  for (int i = 1; i <= 64 && lockFd_ < 0; ++i) {
    std::string d = i == 1 ? opts_.cacheDir : opts_.cacheDir + "." + std::to_string(i);
    makeFolders(*disk_, d);
    ::chmod(d.c_str(), 0700);
    int fd = disk_->open(d + "/lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      disk_->close(fd);
      continue;
    }
    lockFd_ = fd;
    dir_ = d;
  }
  if (lockFd_ < 0) dir_ = opts_.cacheDir;  // unlockable: still usable, just not shared safely
  try {
    resume();
  } catch (...) {
    if (lockFd_ >= 0) disk_->close(lockFd_);
    throw;
  }
  removeDeletedLeftovers();
  uploader_ = std::jthread([this](std::stop_token st) { uploadLoop(st); });
}

FileLayer::~FileLayer() {
  stopping_ = true;
  while (streams_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (uploader_.joinable()) {
    uploader_.request_stop();
    cv_.notify_all();
    uploader_.join();
  }
  core::MutexLock l(mu_);
  fillQueue_.clear();
  handles_.clear();
  for (auto& [p, loc] : locals_) {
    core::MutexLock g(loc->mu);
    if (!loc->dirty || loc->deleted) {
      disk_->unlink(loc->localPath);
      disk_->unlink(loc->recPath);
    }
  }
  locals_.clear();
  bool empty = true;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir_, ec))
    if (e.path().filename() != "lock") empty = false;
  if (empty) {
    disk_->unlink(dir_ + "/lock");
    fs::remove(dir_, ec);
  }
  if (lockFd_ >= 0) disk_->close(lockFd_);
}

namespace {

enum class MoveOutcome {
  Done,         // the NAS renamed
  NotDone,      // the NAS shows that it did not
  Unclear,      // cannot be told from what the NAS holds
  Unreachable,  // the NAS could not be asked
};
struct MoveFacts {
  MoveOutcome out;
  bool fromThere = false;  // the moved file is still at its old name
};

// Failures of a rename that say the NAS refused it (it did not rename); any other (a time-out,
// a dropped connection) may have lost the answer to a rename that was made.
bool refusal(int err) {
  switch (err) {
    case EACCES: case EPERM: case EEXIST: case ENOENT: case ENOTDIR: case EISDIR: case ENOTEMPTY:
    case EBUSY: case EINVAL: case EXDEV: case ENAMETOOLONG: case EROFS: case ENOSPC: case EDQUOT:
    case ELOOP: case EMLINK:
      return true;
    default:
      return false;
  }
}

// What the NAS shows of a rename noted in `note` (see FileLayer::settleMoves), from positive
// evidence only. `replaced`: the base of the changed copy the rename replaces, when one is
// recorded at the new name. The note names the moved file's number ("fromId") and what the
// new name held as the rename started ("toId", or "toAbsent"), or that the NAS was not asked
// yet ("asking"); notes of an earlier version name none of that, and then fewer outcomes can
// be told.
MoveFacts moveOutcome(Smb& smb, const std::string& base, const core::Json& note, const std::optional<Base>& replaced,
                      SmbFail* why) {
  auto absent = [](const SmbFail& f) { return f.err == ENOENT || f.err == ENOTDIR; };
  auto remote = [&](const std::string& p) { return base + p; };
  std::string from = note["from"], to = note["to"];
  auto num = [&](const char* k) {
    return note.contains(k) && note[k].is_number_unsigned() ? note[k].get<uint64_t>() : uint64_t{0};
  };
  // Written before the NAS was asked to rename: it did not.
  if (note.contains("asking")) return {MoveOutcome::NotDone, true};
  uint64_t fromId = num("fromId"), toId = num("toId");
  bool toWasAbsent = note.contains("toAbsent") && note["toAbsent"].is_boolean() && note["toAbsent"].get<bool>();
  auto fromNow = smb.stat(remote(from));
  if (!fromNow && !absent(fromNow.error())) {
    if (why) *why = fromNow.error();
    return {MoveOutcome::Unreachable};
  }
  auto toNow = smb.stat(remote(to));
  if (!toNow && !absent(toNow.error())) {
    if (why) *why = toNow.error();
    return {MoveOutcome::Unreachable};
  }
  // The moved file still at its old name: a rename takes it from there.
  bool fromThere = fromNow && (fromId == 0 || fromNow->id == 0 || fromNow->id == fromId);
  // The moved file at the new name, by its number.
  bool toIsMoved = toNow && fromId != 0 && toNow->id == fromId;
  if (toIsMoved) return {fromThere ? MoveOutcome::Unclear : MoveOutcome::Done, fromThere};
  if (!replaced) return {fromThere ? MoveOutcome::NotDone : MoveOutcome::Unclear, fromThere};
  // The new name still holds the very file the replaced copy started from (or nothing, as
  // when the rename started).
  bool toIsReplaced = false;
  if (!toNow) {
    toIsReplaced = toWasAbsent;
  } else if (!toNow->isDir) {
    std::optional<bool> sameNumber;
    if (toId != 0 && toNow->id != 0) sameNumber = toNow->id == toId;
    if (replaced->kind == Base::Known)
      toIsReplaced = unchangedSince(*replaced, *toNow) && sameNumber != false;
    else
      toIsReplaced = sameNumber == true && (replaced->kind != Base::New || toNow->size == 0);
  }
  return {fromThere && toIsReplaced ? MoveOutcome::NotDone : MoveOutcome::Unclear, fromThere};
}

}  // namespace

// A note names the rename's two paths ("from", "to"), the records of the copies it moves with
// the paths they named before ("moved": [[stem, path], ...]), the record of the changed copy
// it replaces ("replaced": stem, absent when none), when it was written ("made", for the order
// of several notes) and what the NAS held at both names as it started (moveOutcome). A rename
// is taken as not done only when the NAS shows it (the moved file still at its old name, the
// new name still the replaced file): the replaced record stands and the moved ones name their
// old paths. It is taken as done when the old name is gone and the new one holds the moved
// file: the moved records name the new paths and the replaced record goes. Otherwise nothing
// is lost: the moved records follow the file unless it is still at its old name, and the
// replaced copy goes beside the new name as a conflicted copy.
std::optional<SmbFail> FileLayer::settleMoves() {
  struct Note {
    std::string file;
    core::Json j;
    int64_t made = 0;
  };
  std::vector<Note> notes;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename();
    if (!name.starts_with(kMoveNote)) continue;
    if (name.ends_with(".tmp")) {
      disk_->unlink(e.path());
      continue;
    }
    auto j = core::Json::parse(readWhole(e.path()), nullptr, false);
    bool ok = j.is_object() && j.contains("from") && j["from"].is_string() && j.contains("to") &&
              j["to"].is_string() && j.contains("moved") && j["moved"].is_array();
    if (ok)
      for (auto& m : j["moved"])
        ok = ok && m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string();
    if (ok && j.contains("replaced")) ok = j["replaced"].is_string();
    if (!ok) {  // written beside and renamed in place when whole: never seen torn
      spdlog::warn("an unreadable note of a rename in {} is dropped", e.path().string());
      disk_->unlink(e.path());
      continue;
    }
    int64_t made = j.contains("made") && j["made"].is_number_integer() ? j["made"].get<int64_t>() : 0;
    notes.push_back({e.path(), std::move(j), made});
  }
  std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.made < b.made; });

  auto record = [&](const std::string& stem) {
    return core::Json::parse(readWhole(dir_ + "/" + stem + ".rec"), nullptr, false);
  };
  for (auto& n : notes) {
    std::string from = n.j["from"], to = n.j["to"];
    std::vector<std::pair<std::string, std::string>> moved;  // stem, path named before
    for (auto& m : n.j["moved"]) moved.emplace_back(m[0].get<std::string>(), m[1].get<std::string>());
    std::string replaced = n.j.contains("replaced") ? n.j["replaced"].get<std::string>() : "";
    // The notes after it are left too: they may build on its outcome.
    auto hold = [&](const SmbFail& why) {
      spdlog::warn("a rename of \"{}\" to \"{}\" was cut short and cannot be settled ({}); its changed files "
                   "wait on disk for the next mount",
                   from, to, why.text);
      return SmbFail{why.err ? why.err : EIO, "a rename of \"" + from + "\" to \"" + to +
                                                  "\" cut short earlier cannot be settled: " + why.text};
    };
    // The replaced record, while it still names the new name (else it moved on since).
    core::Json rep;
    std::optional<Base> repBase;
    if (!replaced.empty()) {
      rep = record(replaced);
      if (rep.is_object() && rep.contains("path") && rep["path"] == to)
        repBase = rep.contains("base") ? baseFromJson(rep["base"]) : Base{};
    }
    SmbFail why;
    auto [out, fromThere] = moveOutcome(*smb_, base_, n.j, repBase, &why);
    if (out == MoveOutcome::Unreachable) {
      return hold(why);
    }
    // The moved records follow the file unless it is still at its old name.
    bool follow = out == MoveOutcome::Done || (out == MoveOutcome::Unclear && !fromThere);
    int err = 0;
    for (auto& [stem, p] : moved) {
      auto r = record(stem);
      if (!r.is_object() || !r.contains("path") || !r["path"].is_string()) continue;  // sent since, or gone
      std::string moves = under(p, from) ? to + p.substr(from.size()) : p, want = follow ? moves : p;
      // A record that names neither path moved on since (a note kept by a failing disk).
      if (r["path"] == want || (r["path"] != p && r["path"] != moves)) continue;
      r["path"] = want;
      if (int e = putDurably(*disk_, dir_, dir_ + "/" + stem + ".rec", r.dump()); e && !err) err = e;
    }
    if (repBase && out == MoveOutcome::Done) {
      // The file the rename replaced is gone from the NAS: so is its record.
      if (disk_->unlink(dir_ + "/" + replaced + ".rec") != 0 && errno != ENOENT) err = errno;
      disk_->unlink(dir_ + "/" + replaced);
      if (!err && disk_->syncFolder(dir_) != 0) err = errno ? errno : EIO;
    } else if (repBase && out == MoveOutcome::Unclear && !err) {
      // Its changes go beside the new name, never over what the NAS holds there.
      std::string target;
      std::time_t when = std::time(nullptr);
      for (int k = 1; k <= 100 && target.empty(); ++k) {
        std::string name = conflictName(to, when, k);
        auto a = smb_->stat(remote(name));
        if (!a && a.error().err != ENOENT) {
          why = a.error();
          break;
        }
        if (!a) target = name;
      }
      if (target.empty()) {
        return hold(why.err ? why : SmbFail{EEXIST, "no free name for a conflicted copy of \"" + to + "\""});
      }
      rep["path"] = target;
      rep["base"] = baseJson(Base{Base::New});
      err = putDurably(*disk_, dir_, dir_ + "/" + replaced + ".rec", rep.dump());
      if (!err) spdlog::warn("the changes of \"{}\" go to \"{}\": a rename over it was cut short and its outcome cannot be told", to, target);
    }
    if (err) {
      return hold(localFail(err, "settling the rename of", from));
    }
    spdlog::info("a rename of \"{}\" to \"{}\" was cut short; it {}", from, to,
                 out == MoveOutcome::Done ? "is done" : out == MoveOutcome::NotDone ? "did not happen" : "cannot be told");
    if (disk_->unlink(n.file) == 0) (void)disk_->syncFolder(dir_);
  }
  return std::nullopt;
}

// Adopts the copies that an earlier layer on this folder recorded and could not send.
void FileLayer::resume() {
  // Renames cut short first: their records then say what the NAS holds.
  // A layer that cannot settle them does not start: the records they touch stay as they
  // are until a layer can ask the NAS.
  if (auto why = settleMoves()) throw FileLayerUnavailable(why->text);
  uint64_t firstFree = 1;
  std::map<std::string, std::pair<uint64_t, std::string>> newest;  // path -> (number, stem)
  std::vector<std::string> stems;
  std::map<std::string, Base> bases;  // stem -> base, for records that name one
  std::map<std::string, std::string> temps;  // stem -> temporary name, for records that name one
  std::map<std::string, Ranges> missings;    // stem -> what its copy lacks, for records that name it
  std::vector<std::string> unsure;           // stems whose list of what their copy lacks is unreadable
  std::map<std::string, std::pair<timespec, timespec>> timesOf;  // stem -> times set on it, for records that name them
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename();
    if (name.size() < 2 || name[0] != 'f') continue;
    std::string stem = name.substr(0, name.find('.'));
    uint64_t n = std::strtoull(stem.c_str() + 1, nullptr, 10);
    firstFree = std::max(firstFree, n + 1);
    if (name.ends_with(".tmp")) {
      disk_->unlink(e.path());
      continue;
    }
    if (!name.ends_with(".rec")) continue;
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    auto j = core::Json::parse(ss.str(), nullptr, false);
    std::string data = dir_ + "/" + stem;
    if (!j.is_object() || !j["path"].is_string() || !fs::exists(data, ec)) {
      disk_->unlink(e.path());
      continue;
    }
    std::string path = j["path"];
    if (j.contains("base")) bases[stem] = baseFromJson(j["base"]);
    if (j.contains("temp") && j["temp"].is_string() && isTempName(j["temp"])) temps[stem] = j["temp"];
    if (auto t = timesFromJson(j)) timesOf[stem] = *t;
    // A record without "missing" (or an earlier version's) names a copy that holds the whole file.
    if (j.contains("missing") && j["missing"].is_array()) {
      Ranges m;
      bool ok = true;
      for (auto& r : j["missing"]) {
        if (!r.is_array() || r.size() != 2 || !r[0].is_number_unsigned() || !r[1].is_number_unsigned()) {
          ok = false;
          break;
        }
        m.add(r[0].get<uint64_t>(), r[1].get<uint64_t>());
      }
      if (!ok) {
        unsure.push_back(stem);
      } else if (!m.empty()) {
        missings[stem] = std::move(m);
      }
    }
    auto it = newest.find(path);
    if (it != newest.end() && it->second.first > n) {
      stems.push_back(stem);  // an older record of the same file
      continue;
    }
    if (it != newest.end()) stems.push_back(it->second.second);
    newest[path] = {n, stem};
  }
  for (auto& stem : stems) {
    disk_->unlink(dir_ + "/" + stem);
    disk_->unlink(dir_ + "/" + stem + ".rec");
  }
  std::vector<std::shared_ptr<Local>> adopted;
  for (auto& [path, v] : newest) {
    auto loc = std::make_shared<Local>(disk_);
    loc->setPath(path);
    loc->localPath = dir_ + "/" + v.second;
    loc->recPath = loc->localPath + ".rec";
    loc->fd = disk_->open(loc->localPath, O_RDWR | O_CLOEXEC);
    if (loc->fd < 0) continue;
    {
      core::MutexLock s(loc->streamMu);
      core::MutexLock g(loc->mu);
      loc->dirty = loc->recorded = true;
      loc->recordedPath = path;
      if (auto b = bases.find(v.second); b != bases.end()) loc->base = b->second;
      loc->checkBase = loc->base.kind != Base::Unknown;
      if (auto t = timesOf.find(v.second); t != timesOf.end()) {
        loc->times = t->second;  // set on the NAS's file by its sending, as before
        ++loc->timesSeq;
      }
      if (std::find(unsure.begin(), unsure.end(), v.second) != unsure.end()) {
        // What the copy lacks is not known: its changes are kept, and go beside any file the
        // NAS holds there as a conflicted copy (what it lacked reads as zeros), never over it.
        loc->base = Base{Base::New};
        loc->sparse = true;
        loc->checkBase = true;
      } else if (auto m = missings.find(v.second); m != missings.end()) {
        // Completed from the NAS before it is sent, only while the NAS still holds its base.
        loc->missing = std::move(m->second);
        loc->recMissing = loc->missing;
        loc->sparse = true;
        loc->checkBase = true;
      }
      if (auto t = temps.find(v.second); t != temps.end()) {
        // An interrupted sending may have left it on the NAS: the next sending overwrites and
        // renames it, a deletion removes it.
        loc->tempName = t->second;
        loc->tempMade = true;
        loc->streamPath = tempOf(*loc, path);
      } else {
        // A record of an earlier version: the temporary name is recorded before it is used.
        loc->tempName = newTempName();
        if (!writeRecord(*loc)) continue;
      }
    }
    adopted.push_back(loc);
  }
  {
    core::MutexLock l(mu_);
    nextLocal_ = std::max(nextLocal_, firstFree);
    for (auto& loc : adopted) {
      loc->queued = true;
      loc->nextTry = Clock::now();
      loc->delay = opts_.retryFirst;
      locals_[loc->getPath()] = loc;
    }
  }
  // Copies without a record were clean when their layer ended.
  for (auto& e : fs::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename();
    if (name.size() >= 2 && name[0] == 'f' && name.find('.') == std::string::npos &&
        !fs::exists(e.path().string() + ".rec", ec))
      disk_->unlink(e.path());
  }
}

std::string FileLayer::tempOf(const Local& l, const std::string& path) const {
  std::string dir = parentOf(path);
  return (dir == "/" ? "" : dir) + "/" + l.tempName;
}

std::string FileLayer::remote(const std::string& path) const {
  return path == "/" || path.empty() ? base_ : base_ + path;
}

SmbFail FileLayer::badHandle() const { return SmbFail{EBADF, "unknown file handle"}; }

std::shared_ptr<FileLayer::Handle> FileLayer::handle(uint64_t h) {
  core::MutexLock l(mu_);
  auto it = handles_.find(h);
  return it == handles_.end() ? nullptr : it->second;
}

void FileLayer::invalidate(const std::string& path) {
  core::MutexLock l(mu_);
  ++changes_;
  attrs_.erase(path);
  listings_.erase(parentOf(path));
  listings_.erase(path);
}

void FileLayer::invalidateAll() {
  core::MutexLock l(mu_);
  ++changes_;
  attrs_.clear();
  listings_.clear();
}

namespace {
// The attributes of a file that has a local copy (open as fd): the copy's size and times.
SmbResult<Attr> copyAttr(Disk& disk, int fd, const std::string& path) {
  struct stat st {};
  if (disk.fstat(fd, &st) != 0) return std::unexpected(localFail(errno, "reading", path));
  Attr a;
  a.size = uint64_t(st.st_size);
  a.mtime = st.st_mtim;
  a.atime = st.st_atim;
  a.ctime = st.st_ctim;
  return a;
}
}  // namespace

SmbResult<Attr> FileLayer::getattr(const std::string& path) {
  std::shared_ptr<Local> local;
  uint64_t changes;
  {
    core::MutexLock l(mu_);
    changes = changes_;
    auto now = Clock::now();
    if (auto it = locals_.find(path); it != locals_.end()) local = it->second;
    if (!local) {
      if (auto kept = keptAttr(path, now)) return *kept;
    }
  }
  if (local) return copyAttr(*disk_, local->fd, path);
  auto r = smb_->stat(remote(path));
  core::MutexLock l(mu_);
  if (changes_ != changes) return r;  // may predate a change made meanwhile: not kept
  auto exp = Clock::now() + opts_.dirCacheTime;
  if (r) {
    attrs_[path] = Cached{*r, true, exp};
  } else if (r.error().err == ENOENT) {
    attrs_[path] = Cached{{}, false, exp};
  }
  return r;
}

std::optional<SmbResult<Attr>> FileLayer::keptAttr(const std::string& path, std::chrono::steady_clock::time_point now) {
  if (auto it = attrs_.find(path); it != attrs_.end() && it->second.expires > now) {
    if (!it->second.exists) return std::unexpected(SmbFail{ENOENT, "\"" + path + "\" does not exist"});
    return it->second.attr;
  }
  if (path != "/") {
    if (auto it = listings_.find(parentOf(path)); it != listings_.end() && it->second.expires > now) {
      auto& byName = it->second.byName;
      if (auto e = byName.find(nameOf(path)); e != byName.end()) return it->second.entries[e->second].attr;
      return std::unexpected(SmbFail{ENOENT, "\"" + path + "\" does not exist"});
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> FileLayer::knownSize(const std::string& path) {
  core::MutexLock l(mu_);
  if (auto kept = keptAttr(path, Clock::now()); kept && *kept) return (*kept)->size;
  return std::nullopt;
}

// The NAS's listing (kept for dirCacheTime), with files that have a local copy showing the
// copy's size and times, as getattr does: the kernel takes these attributes as the files'.
SmbResult<std::vector<DirEntry>> FileLayer::readdir(const std::string& path) {
  auto withCopies = [&](std::vector<DirEntry> entries) {
    // Temporary files being sent are the layer's own, never shown.
    std::erase_if(entries, [](const DirEntry& e) { return !e.attr.isDir && isTempName(e.name); });
    std::vector<std::pair<std::string, std::shared_ptr<Local>>> copies;
    {
      core::MutexLock l(mu_);
      for (auto& [p, loc] : locals_)
        if (p != path && parentOf(p) == path) copies.emplace_back(nameOf(p), loc);
    }
    for (auto& [name, loc] : copies) {
      auto a = copyAttr(*disk_, loc->fd, path + "/" + name);
      if (!a) continue;
      for (auto& e : entries)
        if (e.name == name && !e.attr.isDir) e.attr = *a;
    }
    return entries;
  };
  uint64_t changes;
  std::optional<std::vector<DirEntry>> kept;
  {
    core::MutexLock l(mu_);
    changes = changes_;
    if (auto it = listings_.find(path); it != listings_.end() && it->second.expires > Clock::now())
      kept = it->second.entries;
  }
  if (kept) return withCopies(std::move(*kept));
  auto r = smb_->list(remote(path));
  if (!r) return r;
  {
    core::MutexLock l(mu_);
    if (changes_ == changes) {  // else it may predate a change made meanwhile: not kept
      Listing& kept = listings_[path];
      kept.entries = *r;
      kept.byName.clear();
      for (size_t i = 0; i < kept.entries.size(); ++i) kept.byName.emplace(kept.entries[i].name, i);
      kept.expires = Clock::now() + opts_.dirCacheTime;
    }
  }
  return withCopies(std::move(*r));
}

// What a new copy starts from (it is not shared yet). A new file is the layer's own. A copy
// fetched from the NAS starts from the file as a look-up finds it just before the fetch (a
// change between the two makes the copy look older, never newer). A file opened to be
// emptied keeps the NAS's version until the copy is sent: the attributes the layer holds for
// it (the kernel's look-up has just asked) do, else a look-up. Without an answer from the NAS
// the base stays unknown.
void FileLayer::setBase(Local& l, const std::string& path, bool truncate, bool fresh) {
  auto set = [&](Base b) {
    core::MutexLock g(l.mu);
    l.base = b;
  };
  if (fresh) return set(Base{Base::New});
  if (truncate) {
    std::optional<Base> kept;
    {
      core::MutexLock g(mu_);
      if (auto it = attrs_.find(path); it != attrs_.end() && it->second.expires > Clock::now() && it->second.exists)
        kept = knownBase(it->second.attr);
    }
    if (kept) return set(*kept);
  }
  auto a = smb_->stat(remote(path));
  if (a) {
    set(knownBase(*a));
  } else if (a.error().err == ENOENT) {
    set(Base{Base::New});
  }
}

// A file opened for writing is opened for writing on the NAS first (and fetched through that
// handle), so that a file the NAS will not take changes to is refused at once (EACCES).
SmbResult<std::shared_ptr<FileLayer::Local>> FileLayer::acquireLocal(const std::string& path, bool truncate,
                                                                     bool fresh, bool writable) {
  std::shared_ptr<Local> have;
  uint64_t n;
  {
    core::MutexLock l(mu_);
    if (auto it = locals_.find(path); it != locals_.end()) {
      have = it->second;
      ++have->refs;
    }
    n = nextLocal_++;
  }
  if (have) {
    // The NAS is asked whether it takes writes to the file, as for a new copy; a copy whose
    // file is not (or no longer) on the NAS is this computer's own.
    if (writable && !fresh) {
      auto f = smb_->open(remote(path), truncate ? O_WRONLY : O_RDWR);
      if (!f && f.error().err != ENOENT) {
        dropLocal(have);
        return std::unexpected(f.error());
      }
      if (f) (void)(*f)->close();
    }
    if (truncate || fresh) {
      closeStream(*have);
      SmbStatus st;
      {
        core::MutexLock g(have->mu);
        if (fresh) {
          have->base = Base{Base::New};  // create() has just made the file on the NAS
          if (have->recorded) st = writeRecord(*have);
        }
        if (st) st = markDirty(*have);
        if (st && disk_->ftruncate(have->fd, 0) != 0) st = std::unexpected(localFail(errno, "emptying", path));
        if (st) st = dropMissing(*have, 0);
      }
      if (!st) {
        dropLocal(have);
        return std::unexpected(st.error());
      }
    }
    return have;
  }
  auto loc = std::make_shared<Local>(disk_);
  loc->setPath(path);
  loc->refs = 1;
  loc->localPath = dir_ + "/f" + std::to_string(n);
  loc->recPath = loc->localPath + ".rec";
  loc->tempName = newTempName();
  {
    core::MutexLock g(loc->mu);
    loc->seqOk = truncate || fresh;
  }
  loc->fd = disk_->open(loc->localPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (loc->fd < 0) return std::unexpected(localFail(errno, "creating", path));
  setBase(*loc, path, truncate, fresh);
  auto discard = [&] {
    core::MutexLock g(loc->mu);
    discardCopy(*loc);
  };
  if (!fresh) {
    // The NAS is asked whether it takes writes; nothing of a big file is fetched here. A copy
    // that keeps the file's content starts as a hole of the file's size (the base's), its
    // parts fetched when read, in the background, and before it is sent. A small file is
    // fetched through the handle that asked.
    int mode = !writable ? O_RDONLY : truncate ? O_WRONLY : O_RDWR;
    auto f = smb_->open(remote(path), mode);
    if (!f) {
      discard();
      return std::unexpected(f.error());
    }
    bool small;
    uint64_t looked = 0;  // the size the look-up gave
    {
      core::MutexLock g(loc->mu);
      small = !truncate && loc->base.kind == Base::Known && loc->base.size <= kSmallFile;
      looked = loc->base.size;
    }
    if (small) {
      // At most what the look-up said and one byte more, which shows whether the file still
      // ends there. A file that grew since the look-up (to any size by now) is not fetched
      // inside the open: what was fetched goes, and the copy starts as a hole of the size a
      // new look-up gives, as a big file's does (its parts fetched later, after that look-up).
      std::string buf(size_t(looked) + 1, '\0');
      uint64_t off = 0;
      while (off < buf.size()) {
        auto got = (*f)->pread(off, std::span(buf.data() + off, buf.size() - off));
        if (!got) {
          discard();
          return std::unexpected(got.error());
        }
        if (*got == 0) break;
        if (disk_->pwrite(loc->fd, buf.data() + off, *got, off_t(off)) != ssize_t(*got)) {
          int e = errno ? errno : EIO;
          discard();
          return std::unexpected(localFail(e, "writing", path));
        }
        off += *got;
      }
      if (off > looked) {
        small = false;
        auto a = smb_->stat(remote(path));
        if (a && a->isDir) a = std::unexpected(SmbFail{EISDIR, "\"" + path + "\" became a folder"});
        if (a && disk_->ftruncate(loc->fd, 0) != 0) a = std::unexpected(localFail(errno, "creating", path));
        if (!a) {
          discard();
          return std::unexpected(a.error());
        }
        core::MutexLock g(loc->mu);
        loc->base = knownBase(*a);
      } else {
        core::MutexLock g(loc->mu);
        loc->fetched = off > 0;
      }
    }
    (void)(*f)->close();
    if (!truncate && !small) {
      core::MutexLock g(loc->mu);
      if (loc->base.kind == Base::Unknown) {
        // The look-up before the open failed: what the copy would start from is not known.
        discardCopy(*loc);
        return std::unexpected(SmbFail{EIO, "opening \"" + path + "\": the NAS did not tell the file's size"});
      }
      // (New: the file was not there at the look-up; the copy starts empty.)
      if (disk_->ftruncate(loc->fd, off_t(loc->base.size)) != 0) {
        int e = errno;
        discardCopy(*loc);
        return std::unexpected(localFail(e, "creating", path));
      }
      loc->missing.add(0, loc->base.size);
      loc->sparse = true;
      // What it lacks comes from the NAS's file only while that is still the base; a copy
      // completed from another version goes beside it (checkResumed).
      loc->checkBase = true;
    }
  }
  std::shared_ptr<Local> other;
  {
    core::MutexLock l(mu_);
    if (auto it = locals_.find(path); it != locals_.end()) {
      // Another open made a copy meanwhile; share it.
      other = it->second;
      ++other->refs;
      core::MutexLock g(loc->mu);
      discardCopy(*loc);
    } else {
      locals_[path] = loc;
    }
  }
  if (!other && writable && !truncate && opts_.fillAhead) startFill(loc);
  auto& got = other ? other : loc;
  if (truncate) {
    SmbStatus st;
    {
      core::MutexLock g(got->mu);
      st = markDirty(*got);
      if (st && disk_->ftruncate(got->fd, 0) != 0) st = std::unexpected(localFail(errno, "emptying", path));
      if (st) st = dropMissing(*got, 0);
      // A copy another open made meanwhile may be sent early: what it sent is no longer the
      // copy's start, so the copy goes whole (as after truncate()). A new copy starts empty.
      if (st && other) {
        got->seqOk = false;
        got->streamCv.notify_all();
      }
    }
    if (!st) {
      dropLocal(got);
      return std::unexpected(st.error());
    }
  }
  return got;
}

// The record is written beside, made durable, and renamed over the old one; the folder is
// synced after the rename so that the record (and the copy it names, made in the same
// folder) is still there after a crash. A record that cannot be written leaves `recorded`
// unset and gives the system's reason.
SmbStatus FileLayer::writeRecord(Local& l) {
  l.mu.assertHeld();
  return writeRecordAs(l, l.getPath());
}

SmbStatus FileLayer::writeRecordAs(Local& l, const std::string& path) {
  l.mu.assertHeld();

  // The record names as held only what is on disk: content fetched from the NAS, and what was
  // written into a copy that lacks parts or that writes have completed since the record last
  // listed what it lacked, is synced first.
  if (l.fetched || (l.unsynced && (l.rangesChanged || !l.missing.empty()))) {
    if (disk_->fdatasync(l.fd) != 0) return std::unexpected(localFail(errno, "saving", path));
    l.fetched = false;
    l.unsynced = false;
  }
  std::string tmp = l.recPath + ".tmp";
  core::Json j{{"path", path}, {"temp", l.tempName}};
  if (l.base.kind != Base::Unknown) j["base"] = baseJson(l.base);
  if (l.times) {
    auto& [a, m] = *l.times;
    j["times"] = core::Json::array({core::Json::array({int64_t(a.tv_sec), int64_t(a.tv_nsec)}),
                                    core::Json::array({int64_t(m.tv_sec), int64_t(m.tv_nsec)})});
  }
  if (!l.missing.empty()) {
    core::Json m = core::Json::array();
    for (auto& [a, b] : l.missing.all()) m.push_back(core::Json::array({a, b}));
    j["missing"] = std::move(m);
  }
  std::string text = j.dump();
  int fd = disk_->open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(localFail(errno, "recording", path));
  int err = 0;
  ssize_t n = disk_->pwrite(fd, text.data(), text.size(), 0);
  if (n != ssize_t(text.size())) err = n < 0 ? errno : ENOSPC;
  if (!err && disk_->fsync(fd) != 0) err = errno;
  disk_->close(fd);
  if (!err && disk_->rename(tmp, l.recPath) != 0) err = errno;
  if (!err && disk_->syncFolder(dir_) != 0) err = errno ? errno : EIO;
  if (err) {
    disk_->unlink(tmp);
    return std::unexpected(localFail(err, "recording", path));
  }
  l.recorded = true;
  l.recordedPath = path;
  l.rangesChanged = false;
  l.recMissing = l.missing;
  return {};
}

// The first change of a copy records it; the copy's content is on disk before that record (a
// later layer adopts the copy as it finds it on disk, over the NAS version the record names):
// content fetched from the NAS, and content written before a sending that left the copy open
// (fsync), whose record names the version that sending made.
// Called before the change is made: when the record cannot be written the change is not made.
SmbStatus FileLayer::markDirty(Local& l) {
  l.mu.assertHeld();

  if (!l.recorded && !l.deleted && !l.replacing) {
    if (l.fetched || l.unsynced) {
      if (disk_->fdatasync(l.fd) != 0) return std::unexpected(localFail(errno, "saving", l.getPath()));
      l.fetched = false;
      l.unsynced = false;
    }
    if (auto st = writeRecord(l); !st) return st;
  }
  // Times set before this change no longer hold: the change gives the file its own time,
  // as the copy's descriptor already has it. A record that names them says so first.
  if (l.times) {
    auto had = l.times;
    l.times.reset();
    if (l.recorded && !l.deleted && !l.replacing) {
      if (auto st = writeRecord(l); !st) {
        l.times = had;
        return st;
      }
    }
  }
  ++l.version;
  l.dirty = true;
  l.unsynced = true;
  return {};
}

// After the copy was cut to `from` bytes (truncate, an open that empties it): what it lacked
// past its new end is no longer part of the file. When its record lists some of that as
// missing, the cut is made durable and the record rewritten before the caller returns:
// otherwise a later layer (after a crash, or a power cut once the cut reached the disk) would
// fetch the NAS's old bytes past the end back into the copy, and the file would grow again
// (or the zeros of a file made longer again would become old content).
SmbStatus FileLayer::dropMissing(Local& l, uint64_t from) {
  l.mu.assertHeld();
  if (!l.missing.empty()) {
    l.missing.remove(from, UINT64_MAX);
    l.rangesChanged = true;
  }
  if (!l.recorded || l.deleted || l.replacing || l.recMissing.within(from, UINT64_MAX).empty()) return {};
  if (disk_->fdatasync(l.fd) != 0) return std::unexpected(localFail(errno, "saving", l.getPath()));
  l.fetched = false;
  l.unsynced = false;
  return writeRecord(l);
}

namespace {
// A copy's fillMu for one piece of a fill; `wait` false: only when no other fill holds it.
// (fillMu guards no field: it only keeps fills of one copy apart.)
class PieceLock {
 public:
  PieceLock(core::Mutex& mu, bool wait) NO_THREAD_SAFETY_ANALYSIS : mu_(mu) {
    if (wait) {
      mu_.lock();
      held_ = true;
    } else {
      held_ = mu_.try_lock();
    }
  }
  ~PieceLock() NO_THREAD_SAFETY_ANALYSIS {
    if (held_) mu_.unlock();
  }
  PieceLock(const PieceLock&) = delete;
  PieceLock& operator=(const PieceLock&) = delete;
  bool held() const { return held_; }
  void unlock() NO_THREAD_SAFETY_ANALYSIS {
    mu_.unlock();
    held_ = false;
  }
  void lock() NO_THREAD_SAFETY_ANALYSIS {
    mu_.lock();
    held_ = true;
  }

 private:
  core::Mutex& mu_;
  bool held_ = false;
};

// Keeps the fills of some copies off the NAS's files (see fill) for its scope: raises each
// copy's fillHold, then takes their fillMu (in address order: `v` sorted), each once the fill
// under way has closed its NAS handle.
template <typename L>
class FillsHeld {
 public:
  FillsHeld() = default;
  FillsHeld(const FillsHeld&) = delete;
  FillsHeld& operator=(const FillsHeld&) = delete;
  ~FillsHeld() { release(); }
  void take(std::vector<L*> v) NO_THREAD_SAFETY_ANALYSIS {
    release();
    v_ = std::move(v);
    for (auto* l : v_) ++l->fillHold;
    for (auto* l : v_) l->fillMu.lock();
  }
  void release() NO_THREAD_SAFETY_ANALYSIS {
    for (auto it = v_.rbegin(); it != v_.rend(); ++it) {
      (*it)->fillMu.unlock();
      --(*it)->fillHold;
      (*it)->fillHold.notify_all();
    }
    v_.clear();
  }

 private:
  std::vector<L*> v_;
};
}  // namespace

// Each piece is fetched with fillMu held (taken anew for every piece, so that a read waits for
// one piece at most) and no other lock of the copy, through a NAS handle of its own; what
// arrived is written under mu, and only into the parts still missing then: a write made
// meanwhile has taken its bytes out of `missing`, so fetched data never overwrites it. A
// request that needs the NAS's file without a read handle on it (the server refuses to rename
// or delete a file held open, or to rename its folder) raises the copy's fillHold and takes
// fillMu: the fill closes its handle at its next read (reads are kFillRead at most), gives up
// fillMu until the hold ends, and goes on from the file's path then. A file found shorter than
// the copy's base changed on the NAS: nothing is made up for what lies past its end, which stays
// missing, and the fill fails (EIO; a read that needs that part fails with it); the sending
// then finds the change (checkResumed) and completes the copy from the NAS's version, which
// alone asks for zeros there (PastEnd::Zeros). At the layer's stop a fill fails (what it lacks
// stays recorded).
SmbStatus FileLayer::fill(Local& l, uint64_t off, uint64_t end, size_t piece, std::optional<uint64_t> version,
                          bool wait, PastEnd pastEnd, bool* foundShort) {
  {
    core::MutexLock g(l.mu);
    if (l.discarded || l.missing.within(off, end).empty()) return {};
  }
  struct Kept {
    Buffer b;
    ~Kept() {
      if (b) Buffer::give(std::move(b));
    }
  } buf;
  auto stopped = [&](const std::string& path) {
    return std::unexpected(SmbFail{EINTR, "fetching \"" + path + "\": the drive was stopped"});
  };
  for (uint64_t from = off;;) {
    PieceLock fg(l.fillMu, wait);
    if (!fg.held()) return {};
    uint64_t a, b;
    std::string path;
    {
      core::MutexLock g(l.mu);
      if (l.discarded || (version && l.version != *version)) return {};
      auto next = l.missing.within(from, end);
      if (next.empty()) return {};
      uint64_t p = next.front().first / piece * piece;
      auto want = l.missing.within(p, p + piece);
      a = want.front().first;
      b = want.back().second;
      from = p + piece;
      path = l.getPath();
    }
    size_t len = size_t(b - a), got = 0;
    if (buf.b.capacity() < len) {
      if (buf.b) Buffer::give(std::move(buf.b));
      buf.b = Buffer::take(std::max(len, piece));
    }
    buf.b.resize(len);
    std::unique_ptr<SmbFile> f;
    while (got < len) {
      if (l.fillHold.load() > 0) {
        if (f) (void)f->close();
        f.reset();
        fg.unlock();
        for (int v; (v = l.fillHold.load()) > 0;) l.fillHold.wait(v);
        fg.lock();
        core::MutexLock g(l.mu);
        if (l.discarded) return {};
        path = l.getPath();  // it may have been renamed meanwhile
        continue;
      }
      if (stopping_) return stopped(path);
      if (!f) {
        auto r = smb_->open(remote(path), O_RDONLY);
        if (!r) return std::unexpected(r.error());
        f = std::move(*r);
      }
      auto n = f->pread(a + got, std::span(buf.b.data() + got, std::min(len - got, kFillRead)));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      got += *n;
    }
    if (f) (void)f->close();
    if (got < len && pastEnd == PastEnd::Zeros) {
      std::memset(buf.b.data() + got, 0, len - got);
      got = len;
    }
    core::MutexLock g(l.mu);
    for (auto& [x, y] : l.missing.within(a, a + got)) {
      if (disk_->pwrite(l.fd, buf.b.data() + (x - a), size_t(y - x), off_t(x)) != ssize_t(y - x))
        return std::unexpected(localFail(errno ? errno : ENOSPC, "filling", path));
      l.missing.remove(x, y);
      l.fetched = true;
      l.rangesChanged = true;
    }
    if (got < len) {
      if (!l.shortOnNas) {
        l.shortOnNas = true;
        spdlog::warn("\"{}\" changed on the NAS: it now ends at byte {}, before parts this computer's copy of it "
                     "has not fetched yet; reads of those parts fail, and changes made here go beside the NAS's "
                     "version as a conflicted copy",
                     path, a + got);
      }
      if (foundShort) *foundShort = true;
      return std::unexpected(SmbFail{EIO, "fetching \"" + path + "\": the file changed on the NAS (it now ends at byte " +
                                              std::to_string(a + got) + ", before what is asked)"});
    }
  }
}

// Fetches the rest of a copy opened for writing in the background, so that the time in which
// the NAS's file can change under a copy that lacks parts stays short. At most fillsAtOnce
// tasks run, over all copies; a copy opened while they all have one waits its turn (in order),
// taken by the first task that is done with its own. Reads and the sending fetch what they
// need themselves meanwhile.
void FileLayer::startFill(const std::shared_ptr<Local>& lp) {
  {
    core::MutexLock g(lp->mu);
    if (lp->missing.empty() || lp->filling || stopping_) return;
    lp->filling = true;  // running or waiting
  }
  {
    core::MutexLock l(mu_);
    if (fills_ >= std::max<size_t>(opts_.fillsAtOnce, 1)) {
      fillQueue_.push_back(lp);
      return;
    }
    ++fills_;
  }
  ++streams_;
  try {
    std::thread([this, lp] { fillTask(lp); }).detach();
  } catch (...) {
    // No thread: reads and the sending fetch what they need (copies waiting are taken by the
    // tasks running, if any).
    {
      core::MutexLock l(mu_);
      --fills_;
    }
    core::MutexLock g(lp->mu);
    lp->filling = false;
    --streams_;
  }
}

// One background fetch task: the rest of its copy, one piece at a time, then of the next copy
// waiting, until none waits. It leaves a copy at its first failure and when the copy goes;
// at the layer's stop it ends at its next NAS read, and the copies waiting are not started.
void FileLayer::fillTask(std::shared_ptr<Local> lp) {
  while (lp) {
    Local& l = *lp;
    try {
      while (!stopping_) {
        uint64_t at;
        {
          core::MutexLock g(l.mu);
          auto all = l.missing.all();
          if (l.discarded || l.deleted || all.empty()) break;
          at = all.front().first;
        }
        if (!fill(l, at, at + kChunk, kChunk)) break;
      }
    } catch (const std::exception& e) {
      spdlog::warn("fetching the rest of \"{}\" failed: {}", l.getPath(), e.what());
    } catch (...) {
    }
    {
      core::MutexLock g(l.mu);
      l.filling = false;
    }
    lp.reset();
    core::MutexLock m(mu_);
    while (!lp && !stopping_ && !fillQueue_.empty()) {
      lp = fillQueue_.front().lock();  // nothing: the copy went meanwhile
      fillQueue_.pop_front();
    }
    if (!lp) --fills_;
  }
  --streams_;
}

// With l.sendMu held, before a sending: a copy that lacks parts is completed from the NAS,
// only while the NAS's file is still the one it started from (else checkResumed finds the
// change and completes it from the NAS's new version as a conflicted copy). checkResumed's
// look-up after this is the check after the fetch.
SmbStatus FileLayer::completeCopy(Local& l) {
  l.sendMu.assertHeld();
  std::string path;
  Base base;
  uint64_t version;
  {
    core::MutexLock g(l.mu);
    // A clean copy is not sent (fsync of an unchanged file): nothing to complete.
    if (!l.dirty || l.deleted || l.discarded) return {};
    if (l.missing.empty()) {
      // Completed by reads or the background fetch since its record last listed what it
      // lacked: the record says so before the copy is sent (as below).
      if (l.recorded && !l.recMissing.empty() && !l.replacing) return writeRecord(l);
      return {};
    }
    path = l.getPath();
    base = l.base;
    version = l.version;
  }
  auto now = smb_->stat(remote(path));
  if (!now && now.error().err != ENOENT) return std::unexpected(now.error());
  if (!now || !unchangedSince(base, *now)) return {};
  // A change (a rename of its folder waiting for this sending too) ends it after the piece
  // under way; the copy is completed by the next round.
  bool foundShort = false;
  if (auto st = fill(l, 0, UINT64_MAX, kChunk, version, true, PastEnd::Fail, &foundShort); !st) {
    // A file this fill found shorter than the base changed meanwhile: checkResumed finds that.
    // Any other failure (one of an earlier fill's finding aside) fails the sending, which is
    // then tried again after its back-off.
    if (foundShort) return {};
    return st;
  }
  // Complete: its record says so before the copy is sent. A later layer that finds the NAS
  // holding this copy (a crash after the sending's rename, before the record went) then takes
  // it for the interrupted sending it was, not for someone else's version.
  core::MutexLock g(l.mu);
  if (l.missing.empty() && l.recorded && !l.recMissing.empty() && !l.deleted && !l.replacing) return writeRecord(l);
  return {};
}

// With l.mu held: makes a changed copy's data durable once per round of changes. A clean
// copy (sent, or never changed) needs nothing.
SmbStatus FileLayer::syncCopy(Local& l) {
  l.mu.assertHeld();

  if (!l.dirty || !l.unsynced || l.deleted || l.discarded) return {};
  if (disk_->fdatasync(l.fd) != 0) return std::unexpected(localFail(errno, "saving", l.getPath()));
  l.unsynced = false;
  return {};
}

// The rename's NAS requests (the look-ups it notes, the rename, a second try, the look-ups that
// tell a lost answer's outcome) each end within the request limit.
SmbStatus FileLayer::recordAfterRename(core::MutexLock& g, Local& l) {
  l.mu.assertHeld();
  if (!l.replacing) return {};
  constexpr int kRenameRequests = 8;
  auto deadline = Clock::now() + kRenameRequests * operationTimeout() + std::chrono::seconds(5);
  while (l.replacing && Clock::now() < deadline) l.replacedCv.wait_until(g, deadline);
  if (l.replacing)
    return std::unexpected(SmbFail{ETIMEDOUT, "saving \"" + l.getPath() + "\": a rename over it has not ended"});
  // The rename failed (the copy is kept) or replaced it (deleted: nothing of it is sent).
  if (l.dirty && !l.deleted && !l.discarded && (!l.recorded || l.rangesChanged)) return writeRecord(l);
  return {};
}

void FileLayer::discardCopy(Local& l) {
  l.mu.assertHeld();

  l.discarded = true;
  disk_->unlink(l.localPath);
  disk_->unlink(l.recPath);
  l.recorded = false;
}

void FileLayer::dropLocal(const std::shared_ptr<Local>& loc) {
  core::MutexLock l(mu_);
  if (--loc->refs > 0) return;
  core::MutexLock g(loc->mu);
  if (loc->dirty && !loc->deleted) {
    if (!loc->queued) {
      loc->queued = true;
      loc->nextTry = Clock::now();
      loc->delay = opts_.retryFirst;
    }
    ++kick_;
    cv_.notify_all();
    return;
  }
  if (loc->queued) return;  // the upload task retires it
  if (auto it = locals_.find(loc->getPath()); it != locals_.end() && it->second == loc) locals_.erase(it);
  discardCopy(*loc);
}

// With l.sendMu held (one sending at a time). A round that met a change made meanwhile
// leaves the copy dirty: the upload task takes it again at once, fsync makes another round
// (a few at most: a file that never stops changing under it fails the fsync).
SmbStatus FileLayer::upload(Local& l, bool staysOpen) {
  core::MutexLock q(l.sendMu);
  {
    core::MutexLock g(l.mu);
    l.streamFinish = true;  // the stream sends what is written and leaves the rest to us
    l.streamCv.notify_all();
  }
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    if (auto st = completeCopy(l); !st) return st;
    auto checked = checkResumed(l);
    if (!checked) return std::unexpected(checked.error());
    std::string path;
    SmbResult<Round> r = Round::Again;
    if (*checked) {
      r = sendOnce(l, path);
      // A reader's handle on the NAS keeps the file from being replaced ("busy", or "exists"
      // when the server would not remove it): readers give theirs up (with no lock of the
      // copy held) and the complete temporary file is renamed again. Another open of the file
      // on this computer holds it open on the NAS for a moment (asking whether the NAS takes
      // writes, fetching it): the rename is tried a few more times, each a little later.
      for (int again = 0; again < 4 && !r && (r.error().err == EBUSY || r.error().err == EEXIST); ++again) {
        if (!detachReaders(path)) std::this_thread::sleep_for(std::chrono::milliseconds(10 << again));
        r = sendOnce(l, path);
      }
      // Still not replaced: another computer holds the file open, or the folder lets only the
      // file's owner replace it (a sticky folder; the library reports that as "exists").
      if (!r && (r.error().err == EBUSY || r.error().err == EEXIST))
        r = std::unexpected(SmbFail{EBUSY, "sending \"" + path +
                                               "\": the NAS would not replace the file (it may be open on another "
                                               "computer, or its folder may let only the file's owner replace it)"});
    }
    if (!path.empty()) invalidate(path);
    if (!r) return std::unexpected(r.error());
    if (*r == Round::Sent) {
      staleReaders(path);
      // A copy that stays open and changes again starts from the version now on the NAS,
      // which a look-up tells (unless a change recorded it meanwhile without one).
      if (staysOpen) {
        if (auto a = smb_->stat(remote(path))) {
          core::MutexLock g(l.mu);
          if (!l.recorded) l.base = knownBase(*a);
        }
      }
    }
    if (*r != Round::Again || !staysOpen) return {};
  }
  return std::unexpected(
      SmbFail{EIO, "sending \"" + l.getPath() + "\": the file kept changing while it was sent; it is sent later"});
}

// Whether the NAS's file at `path`, `size` bytes long, holds the start of the local copy (all
// of it at most). The copy may change meanwhile: the caller compares its version.
SmbResult<bool> FileLayer::holdsStartOf(Local& l, const std::string& path, uint64_t size) {
  struct stat st {};
  if (disk_->fstat(l.fd, &st) != 0) return std::unexpected(localFail(errno, "reading", path));
  if (size > uint64_t(st.st_size)) return false;
  if (size == 0) return true;
  auto f = smb_->open(remote(path), O_RDONLY);
  if (!f) return std::unexpected(f.error());
  std::string theirs(std::min<uint64_t>(size, kChunk), '\0'), ours(theirs.size(), '\0');
  for (uint64_t off = 0; off < size;) {
    size_t want = size_t(std::min<uint64_t>(size - off, theirs.size()));
    auto got = (*f)->pread(off, std::span(theirs.data(), want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (disk_->pread(l.fd, ours.data(), *got, off_t(off)) != ssize_t(*got)) return false;
    if (std::memcmp(theirs.data(), ours.data(), *got) != 0) return false;
    off += *got;
  }
  (void)(*f)->close();
  return true;
}

// Before a copy adopted from an earlier layer's record is sent: when the NAS no longer holds
// what the copy started from, someone else may have changed or created the file meanwhile.
// A file that holds only the start of this copy (what an interrupted sending of it left, or
// nothing at all) takes nobody's version. Otherwise their version stays; the copy moves to a
// conflict name beside it (as if renamed there, its record first) and is sent under that name.
// No lock of the copy is held while the NAS is asked.
SmbResult<bool> FileLayer::checkResumed(Local& l) {
  l.sendMu.assertHeld();
  std::string path;
  Base base;
  uint64_t version;
  bool sparse, partial;
  {
    core::MutexLock g(l.mu);
    if (!l.checkBase || !l.dirty || l.deleted || l.discarded) return true;
    path = l.getPath();
    base = l.base;
    version = l.version;
    sparse = l.sparse;
    partial = !l.missing.empty();
  }
  auto now = smb_->stat(remote(path));
  if (!now && now.error().err != ENOENT) return std::unexpected(now.error());
  {
    core::MutexLock g(l.mu);
    l.lost = !now && partial;
  }
  if (!now && partial)
    return std::unexpected(SmbFail{EIO, "sending \"" + path +
                                            "\": the file was deleted elsewhere before all of it could be fetched "
                                            "from the NAS; the changed copy is kept"});
  if (unchangedSince(base, now ? std::optional<Attr>(*now) : std::nullopt)) {
    return !partial;  // completeCopy met a change that is gone again: once more
  }
  if (partial && !now->isDir) {
    // Completed from their version: our changes go beside it whole, as a conflicted copy. A
    // change (a rename of its folder waiting for this sending too) ends it after the piece
    // under way; the copy is then not complete, and the next round completes it. Where their
    // version is shorter, what the copy lacks past its end stays a hole (zeros): the conflicted
    // copy keeps the size the file had here, and their file is left as it is.
    if (auto st = fill(l, 0, UINT64_MAX, kChunk, version, true, PastEnd::Zeros); !st)
      return std::unexpected(st.error());
  }
  if (!now->isDir && !sparse) {
    auto prefix = holdsStartOf(l, path, now->size);
    if (!prefix) return std::unexpected(prefix.error());
    if (*prefix) {
      core::MutexLock g(l.mu);
      return l.version == version;
    }
  }

  std::string target;
  std::time_t when = std::time(nullptr);
  for (int n = 1; n <= 100 && target.empty(); ++n) {
    std::string name = conflictName(path, when, n);
    auto a = smb_->stat(remote(name));
    if (!a && a.error().err != ENOENT) return std::unexpected(a.error());
    if (!a && !copyOf(name)) target = name;
  }
  if (target.empty())
    return std::unexpected(SmbFail{EEXIST, "sending \"" + path + "\": no free name for its conflicted copy"});
  auto changed = [&] { return std::unexpected(SmbFail{EAGAIN, "sending \"" + path + "\": the file changed while it was checked"}); };
  {
    core::MutexLock s(l.streamMu);
    core::MutexLock g(mu_);
    auto it = locals_.find(path);
    if (it == locals_.end() || it->second.get() != &l || locals_.count(target)) return changed();
    auto loc = it->second;
    core::MutexLock c(l.mu);
    if (!l.checkBase || l.deleted || l.getPath() != path) return changed();
    if (!l.missing.empty()) return changed();
    Base old = l.base;
    l.base = Base{Base::New};
    if (l.recorded) {
      if (auto st = writeRecordAs(l, target); !st) {
        l.base = old;
        return std::unexpected(st.error());
      }
    }
    l.sparse = false;
    locals_.erase(it);
    locals_[target] = loc;
    for (auto& [id, h] : handles_)
      if (h->local == loc) h->path = target;
    l.setPath(target);
  }
  invalidate(path);
  invalidate(target);
  spdlog::warn("\"{}\" was changed on the NAS while a change made on this computer waited to be sent; "
               "the NAS's version is kept and this computer's is sent as \"{}\"",
               path, target);
  return true;
}

void FileLayer::dropTemp(Local& l) {
  l.streamMu.assertHeld();
  if (l.tempMade && !l.streamPath.empty()) (void)smb_->unlink(remote(l.streamPath));
  ++l.tempGen;
  l.tempMade = false;
  l.streamPath.clear();
  core::MutexLock g(l.mu);
  l.tempReady.reset();
}

// One sending of the copy, with l.sendMu held. The copy goes to its temporary file beside
// `path` (a file sent early in order only needs its tail there), which then replaces the
// file: the NAS holds the old content or the new one, never a part. The copy is read with
// none of its locks held; a change made meanwhile (its version moved) ends the round without
// the rename (Again). The rename is made with streamMu held, so that a deletion or rename
// of the file is not overtaken by it. A temporary file that is complete but could not replace
// the file yet is renamed again without sending; should it be gone, it is sent again.
SmbResult<FileLayer::Round> FileLayer::sendOnce(Local& l, std::string& path) {
  l.sendMu.assertHeld();
  std::string temp, oldTemp;
  uint64_t version = 0, off = 0, end = 0, gen = 0;
  bool ready = false;
  std::unique_ptr<SmbFile> f, dropped;
  {
    core::MutexLock s(l.streamMu);
    core::MutexLock g(l.mu);
    if (!l.dirty || l.deleted || l.discarded) return Round::Idle;
    path = l.getPath();
    // Never a copy that lacks parts (completeCopy and checkResumed complete it first).
    if (!l.missing.empty())
      return std::unexpected(SmbFail{EAGAIN, "sending \"" + path + "\": the copy is not complete yet"});
    temp = tempOf(l, path);
    version = l.version;
    ready = l.tempReady && *l.tempReady == version && l.streamPath == temp && !l.stream;
    if (!ready) {
      if (l.stream && l.seqOk && !l.streamBad && l.streamPath == temp) {
        f = std::move(l.stream);
        off = l.sent;
      } else {
        dropped = std::move(l.stream);
        if (l.tempMade && !l.streamPath.empty() && l.streamPath != temp) oldTemp = l.streamPath;
        // Named before it is made: a deletion from here on removes it too.
        l.tempMade = true;
        l.streamPath = temp;
        ++l.tempGen;  // this round makes it anew
      }
      l.tempReady.reset();
      l.sent = l.sentSeen = 0;
      struct stat st {};
      if (disk_->fstat(l.fd, &st) != 0) return std::unexpected(localFail(errno, "reading", path));
      end = uint64_t(st.st_size);
    }
    l.seqOk = false;  // later writes through a handle still open go out whole
    gen = l.tempGen;
  }
  dropped.reset();
  auto changedOrGone = [&]() {
    core::MutexLock g(l.mu);
    return l.version != version || l.deleted || l.discarded;
  };
  // With l.streamMu held, once the copy was deleted or renamed meanwhile: this round's
  // temporary file goes (a deletion may have looked for it before this round made it).
  auto dropOwnTemp = [&]() {
    l.streamMu.assertHeld();
    (void)smb_->unlink(remote(temp));
    dropTemp(l);
  };
  auto failed = [&](SmbFail fail) -> SmbResult<Round> {
    f.reset();
    core::MutexLock s(l.streamMu);
    bool gone;
    {
      core::MutexLock g(l.mu);
      gone = l.deleted || l.discarded || l.getPath() != path;
    }
    if (gone) dropOwnTemp();
    return std::unexpected(std::move(fail));
  };
  if (!ready) {
    if (!oldTemp.empty()) (void)smb_->unlink(remote(oldTemp));  // left in a folder the file has left
    if (!f) {
      auto r = smb_->open(remote(temp), O_WRONLY | O_CREAT | O_TRUNC);
      if (!r) return failed(r.error());
      f = std::move(*r);
    }
    std::mutex claimMu;
    uint64_t next = off;   // guarded by claimMu
    bool stopped = false;  // guarded by claimMu
    bool changed = false;  // guarded by claimMu
    auto claim = [&]() -> std::optional<Region> {
      std::lock_guard g(claimMu);
      if (next >= end || changed) return std::nullopt;
      if (stopping_) {
        stopped = true;
        return std::nullopt;
      }
      if (changedOrGone()) {
        changed = true;
        return std::nullopt;
      }
      uint64_t at = next;
      next += std::min<uint64_t>(kRegion, end - at);
      return Region{at, size_t(next - at), end - next};
    };
    auto sent = sendLanes(*disk_, l.fd, *f, path, claim);
    // A copy shortened meanwhile reads short: that is a change, not a failure.
    if (!sent && !changedOrGone()) return failed(sent.error());
    if (stopped) return failed(SmbFail{EINTR, "sending \"" + path + "\": the drive was stopped"});
    if (sent && !changed) {
      // A file sent early may be longer on the NAS than the copy is now.
      if (off > 0 && off > end) {
        if (auto t = f->truncate(end); !t) return failed(t.error());
      }
      if (auto c = f->close(); !c) return failed(c.error());
    }
    f.reset();
  }

  core::MutexLock s(l.streamMu);
  std::optional<std::pair<timespec, timespec>> times;
  uint64_t timesSeq;
  {
    core::MutexLock g(l.mu);
    if (l.deleted || l.discarded) {
      g.unlock();
      dropOwnTemp();
      return Round::Idle;
    }
    if (l.getPath() != path) {
      // Renamed meanwhile: the temporary file is beside the old name.
      g.unlock();
      dropOwnTemp();
      return Round::Again;
    }
    if (l.version != version) return Round::Again;  // never renamed over the file; sent again
    // Someone else made, emptied or removed the temporary file since this round began: what it
    // holds is not this round's content.
    if (l.tempGen != gen) return Round::Again;
    l.tempReady = version;
    times = l.times;
    timesSeq = l.timesSeq;
  }
  if (times) {
    timespec ts[2] = {times->first, times->second};
    (void)smb_->utimes(remote(temp), ts);
  }
  if (auto r = smb_->rename(remote(temp), remote(path)); !r) {
    if (ready && r.error().err == ENOENT) {
      // Gone (an earlier rename whose answer was lost, or removed by someone): sent again.
      l.tempMade = false;
      core::MutexLock g(l.mu);
      l.tempReady.reset();
      return Round::Again;
    }
    return std::unexpected(r.error());
  }
  l.tempMade = false;
  l.streamPath.clear();
  core::MutexLock g(l.mu);
  l.tempReady.reset();
  // The NAS now holds this version of the copy, its own: nothing of anyone else's to compare.
  l.checkBase = false;
  l.base = {};
  if (l.version != version) return Round::Sent;  // changed during the rename: stays dirty
  // Times set after this round took them are set on the sent file; should that fail, the
  // copy is sent again with them.
  while (l.timesSeq != timesSeq && l.times) {
    timesSeq = l.timesSeq;
    timespec ts[2] = {l.times->first, l.times->second};
    g.unlock();
    bool set = bool(smb_->utimes(remote(path), ts));
    g.lock();
    if (l.version != version) return Round::Sent;
    if (!set) {
      ++l.version;
      return Round::Sent;
    }
  }
  l.dirty = false;
  disk_->unlink(l.recPath);
  l.recorded = false;
  return Round::Sent;
}

void FileLayer::staleReaders(const std::string& path) {
  core::MutexLock l(mu_);
  for (auto& [id, h] : handles_)
    if (!h->local && h->path == path) h->stale = true;
}

// Sends a file that is being written from its start in order while it is still open, whole
// regions as they are written, so that close and fsync only have the tail left. The lanes
// wait a little for the next region; once the writer pauses they end, and the next write that
// completes a region starts them again. Any write out of order, truncation, failure or stop
// ends early sending; the copy is then sent whole.
void FileLayer::streamLoop(std::shared_ptr<Local> lp) {
  Local& l = *lp;
  bool bad = false;
  try {
    core::MutexLock s(l.streamMu);
    std::string path = l.getPath();
    std::string temp = tempOf(l, path);
    // A task that starts late may find early sending no longer wanted: a sending of the whole
    // copy may be filling the temporary file, or the file went or moved. It then leaves the
    // temporary file alone (a sending, deletion and rename each end early sending under the
    // copy's lock first, and this task holds streamMu from the check to the open).
    bool wanted;
    {
      core::MutexLock g(l.mu);
      wanted = l.seqOk && !l.streamFinish && !l.streamBad && !l.deleted && !l.discarded && l.dirty && !stopping_;
    }
    bool skip = !wanted;
    if (!skip && !l.stream) {
      if (auto r = smb_->open(remote(temp), O_WRONLY | O_CREAT | O_TRUNC)) {
        l.stream = std::move(*r);
        l.streamPath = temp;
        l.tempMade = true;
        ++l.tempGen;
        l.sent = 0;
        core::MutexLock g(l.mu);
        l.tempReady.reset();
      } else {
        bad = true;
      }
    } else if (!skip && l.streamPath != temp) {
      bad = true;
    }
    if (!bad && !skip) {
      uint64_t next = l.sent;  // guarded by l.mu from here on
      auto claim = [&]() -> std::optional<Region> {
        core::MutexLock g(l.mu);
        for (bool waited = false;; waited = true) {
          if (stopping_ || !l.seqOk || l.streamBad || l.deleted || l.discarded || !l.dirty) return std::nullopt;
          if (l.seqEnd >= next + kRegion) {
            uint64_t at = next;
            next += kRegion;
            return Region{at, kRegion, (l.seqEnd - next) / kRegion * kRegion};
          }
          if (waited || l.streamFinish) return std::nullopt;
          l.streamCv.wait_for(g, std::chrono::milliseconds(50));
        }
      };
      bad = !sendLanes(*disk_, l.fd, *l.stream, path, claim);
      core::MutexLock g(l.mu);
      if (!bad) l.sent = next;
    }
  } catch (const std::exception& e) {
    spdlog::error("early sending of \"{}\" failed: {}", l.getPath(), e.what());
    bad = true;
  } catch (...) {
    bad = true;
  }
  {
    core::MutexLock s(l.streamMu);
    core::MutexLock g(l.mu);
    l.sentSeen = l.sent;
    l.streamRunning = false;
    l.streamBad = l.streamBad || bad;
  }
  lp.reset();
  --streams_;
}

void FileLayer::closeStream(Local& l) {
  {
    core::MutexLock g(l.mu);
    l.seqOk = false;
    l.streamCv.notify_all();
  }
  core::MutexLock s(l.streamMu);
  l.stream.reset();
}

void FileLayer::uploadLoop(std::stop_token st) {
  core::MutexLock l(mu_);
  while (!st.stop_requested()) {
    auto now = Clock::now();
    std::shared_ptr<Local> due;
    auto wake = Clock::time_point::max();
    for (auto& [p, loc] : locals_) {
      if (!loc->queued || (loc->refs > 0 && !closing_)) continue;
      if (loc->nextTry <= now) {
        due = loc;
        break;
      }
      wake = std::min(wake, loc->nextTry);
    }
    if (!leftovers_.empty()) {
      if (leftoverTry_ <= now) {
        // Files deleted while open whose removal failed at their last close.
        std::vector<std::string> paths(leftovers_.begin(), leftovers_.end());
        l.unlock();
        std::vector<std::string> gone;
        for (auto& p : paths) {
          try {
            auto r = smb_->unlink(remote(p));
            if (r || r.error().err == ENOENT) {
              noteDeleted(p, false);
              gone.push_back(p);
            }
          } catch (...) {
          }
        }
        l.lock();
        for (auto& p : gone) leftovers_.erase(p);
        leftoverDelay_ = std::min(std::max(leftoverDelay_ * 2, opts_.retryFirst), opts_.retryMax);
        leftoverTry_ = Clock::now() + leftoverDelay_;
        continue;
      }
      wake = std::min(wake, leftoverTry_);
    }
    if (!staleNotes_.empty()) {
      if (staleTry_ <= now) {
        std::vector<std::string> notes(staleNotes_.begin(), staleNotes_.end());
        l.unlock();
        bool synced = disk_->syncFolder(dir_) == 0;
        if (synced) {
          for (auto& n : notes) disk_->unlink(n);
          (void)disk_->syncFolder(dir_);  // a note that stays is settled as done
        }
        l.lock();
        if (synced)
          for (auto& n : notes) staleNotes_.erase(n);
        staleDelay_ = std::min(std::max(staleDelay_ * 2, opts_.retryFirst), opts_.retryMax);
        staleTry_ = Clock::now() + staleDelay_;
        continue;
      }
      wake = std::min(wake, staleTry_);
    }
    if (!due) {
      uint64_t k = kick_;
      if (wake == Clock::time_point::max()) {
        cv_.wait(l, st, [&]() REQUIRES(mu_) { return kick_ != k; });
      } else {
        cv_.wait_until(l, st, wake, [&]() REQUIRES(mu_) { return kick_ != k; });
      }
      continue;
    }
    l.unlock();
    SmbStatus r;
    try {
      r = upload(*due, false);
    } catch (const std::exception& e) {
      r = std::unexpected(SmbFail{EIO, "sending \"" + due->getPath() + "\": " + e.what()});
    } catch (...) {
      r = std::unexpected(SmbFail{EIO, "sending \"" + due->getPath() + "\": an unknown failure"});
    }
    l.lock();
    if (!r) {
      bool lost;
      {
        core::MutexLock g(due->mu);
        lost = due->lost;
      }
      // A file the NAS would not replace several rounds in a row is reported as a refusal is
      // (it may stay so: a sticky folder), and tried again all the same.
      due->notReplaced = r.error().err == EBUSY ? due->notReplaced + 1 : 0;
      if ((refusal(r.error()) || lost || due->notReplaced >= kNotReplacedRounds) && !due->refused) {
        // Kept here and reported (refused()) until the NAS takes it; tried again meanwhile.
        due->refused = true;
        spdlog::error("{} \"{}\"; it is kept in {}: {}",
                      lost ? "the change cannot be sent to" : "the NAS refused the change to", due->getPath(),
                      due->localPath, r.error().text);
      }
      due->lastError = r.error().text;
      due->delay = std::min(std::max(due->delay * 2, opts_.retryFirst), opts_.retryMax);
      due->nextTry = Clock::now() + due->delay;
      continue;
    }
    core::MutexLock g(due->mu);
    if (due->dirty && !due->deleted) continue;  // changed again while being sent: send again
    due->queued = false;
    due->refused = false;
    due->notReplaced = 0;
    due->lastError.clear();
    if (due->refs == 0 || closing_) {
      if (auto it = locals_.find(due->getPath()); it != locals_.end() && it->second == due) locals_.erase(it);
      discardCopy(*due);
    }
    cv_.notify_all();
  }
}

std::vector<Unsent> FileLayer::refused() {
  core::MutexLock l(mu_);
  std::vector<Unsent> out;
  for (auto& [p, loc] : locals_)
    if (loc->queued && loc->refused) out.push_back(Unsent{p, loc->localPath, loc->lastError});
  return out;
}

size_t FileLayer::pendingUploads() {
  core::MutexLock l(mu_);
  size_t n = 0;
  for (auto& [p, loc] : locals_) n += loc->queued ? 1 : 0;
  return n;
}

std::vector<Unsent> FileLayer::shutdown(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  std::vector<Unsent> out;
  {
    core::MutexLock l(mu_);
    closing_ = true;
    // Handles still open when the drive stopped never close: their copies go now.
    for (auto& [p, loc] : locals_) {
      core::MutexLock g(loc->mu);
      if (loc->dirty && !loc->deleted && !loc->queued) {
        loc->queued = true;
        loc->nextTry = Clock::now();
        loc->delay = opts_.retryFirst;
      }
    }
    ++kick_;
    cv_.notify_all();
    auto idle = [&]() REQUIRES(mu_) {
      for (auto& [p, loc] : locals_)
        if (loc->queued) return false;
      return true;
    };
    while (!idle() && Clock::now() < deadline) cv_.wait_until(l, deadline);
  }
  stopping_ = true;
  uploader_.request_stop();
  cv_.notify_all();
  uploader_.join();
  // Files deleted while open whose removal failed at their last close (the NAS was away then)
  // go now rather than at the next mount.
  if (Clock::now() < deadline) removeDeletedLeftovers();
  core::MutexLock l(mu_);
  for (auto& [p, loc] : locals_) {
    if (!loc->queued) continue;
    std::string why = loc->lastError.empty() ? "not sent in time" : loc->lastError;
    {
      // Kept for the next layer: on disk before the caller is told so, with a record that
      // lists as missing only what the copy still lacks.
      core::MutexLock g(loc->mu);
      auto st = syncCopy(*loc);
      if (st && loc->rangesChanged && loc->dirty && !loc->deleted && !loc->replacing) st = writeRecord(*loc);
      if (!st) why += "; " + st.error().text;
    }
    out.push_back(Unsent{p, loc->localPath, why});
  }
  return out;
}

SmbResult<uint64_t> FileLayer::open(const std::string& path, int flags) {
  auto h = std::make_shared<Handle>();
  h->path = path;
  h->writable = (flags & O_ACCMODE) != O_RDONLY;
  bool truncate = (flags & O_TRUNC) != 0 && h->writable;
  std::shared_ptr<Local> existing;
  {
    core::MutexLock l(mu_);
    if (auto it = locals_.find(path); it != locals_.end()) existing = it->second;
  }
  if (opts_.cacheMode == "writes" && (h->writable || existing)) {
    auto loc = acquireLocal(path, truncate, false, h->writable);
    if (!loc) return std::unexpected(loc.error());
    h->local = *loc;
  } else {
    int rflags = h->writable ? (flags & (O_ACCMODE | O_TRUNC | O_APPEND)) : O_RDONLY;
    auto f = smb_->open(remote(path), rflags);
    if (!f) return std::unexpected(f.error());
    h->remote = std::move(*f);
    if (auto size = knownSize(path)) h->sizeHint = *size;
    if (truncate) invalidate(path);
  }
  core::MutexLock l(mu_);
  uint64_t id = nextHandle_++;
  handles_[id] = h;
  return id;
}

// Whether the file exists is the NAS's answer, never a kept listing's: a new file is made with
// O_EXCL; an existing one is opened with the caller's own flags (emptied only when they say
// so), unless the caller asked for O_EXCL.
SmbResult<uint64_t> FileLayer::create(const std::string& path, int flags) {
  auto f = smb_->open(remote(path), O_CREAT | O_EXCL | O_RDWR);
  invalidate(path);
  if (!f && f.error().err == EEXIST && !(flags & O_EXCL)) return open(path, flags & ~(O_CREAT | O_EXCL));
  if (!f) return std::unexpected(f.error());
  auto h = std::make_shared<Handle>();
  h->path = path;
  h->writable = true;
  if (opts_.cacheMode == "writes") {
    (void)(*f)->close();
    auto loc = acquireLocal(path, false, true, true);
    if (!loc) return std::unexpected(loc.error());
    h->local = *loc;
  } else {
    h->remote = std::move(*f);
  }
  core::MutexLock l(mu_);
  uint64_t id = nextHandle_++;
  handles_[id] = h;
  return id;
}

// Serves reads of a read-only handle from the last few pieces fetched, while the next piece
// is fetched in the background once reading looks sequential. The kernel may hand over
// neighbouring reads out of order, so a read that falls into the piece being fetched waits
// for it instead of starting over.
SmbResult<size_t> FileLayer::readRemote(Handle& h, const std::string& path, uint64_t off, std::span<char> buf) {
  // A handle that gave up its NAS handle (detachReaders) opens the file again when it needs it.
  auto reopen = [&]() -> SmbStatus {
    if (h.remote) return {};
    auto f = smb_->open(remote(path), O_RDONLY);
    if (!f) return std::unexpected(f.error());
    h.remote = std::move(*f);
    return {};
  };
  auto install = [&](uint64_t at, Buffer data, size_t asked) {
    if (data.size() < asked) h.eofAt = at + data.size();
    h.pieces.emplace_back(at, std::move(data));
    while (h.pieces.size() > 2) {
      Buffer::give(std::move(h.pieces.front().second));
      h.pieces.pop_front();
    }
  };
  // Keeps up to kReadDepth pieces being fetched after `at`.
  auto prefetch = [&](uint64_t at) {
    if (!h.ahead.empty()) at = h.ahead.back().off + h.ahead.back().size;
    if (h.ahead.size() < kReadDepth && at < h.eofAt && !reopen()) return;
    while (h.ahead.size() < kReadDepth && at < h.eofAt) {
      Handle::Ahead a;
      a.off = at;
      a.size = h.aheadSize;
      // Up to just past the size known at open: a piece that would mostly ask past the end
      // costs a part handle (an open and a close) for nothing. Asking one byte more shows
      // the end without another request; a file grown since is read on as usual.
      if (at < h.sizeHint) a.size = size_t(std::min<uint64_t>(a.size, h.sizeHint - at + 1));
      a.start = Clock::now();
      SmbFile* f = h.remote.get();
      a.data = std::async(std::launch::async, [f, chunk = Buffer::take(a.size), at]() mutable -> SmbResult<Buffer> {
        auto got = f->pread(at, std::span(chunk.data(), chunk.size()));
        if (!got) return std::unexpected(got.error());
        chunk.resize(*got);
        return std::move(chunk);
      });
      at += a.size;
      h.ahead.push_back(std::move(a));
    }
  };
  // The read-ahead size climbs fourfold from 1 MiB (a long round trip reaches full pieces
  // after three) to opts_.readAhead while larger pieces do not arrive clearly slower, and
  // steps back only when they arrive at less than half the rate (a shared machine's noise
  // must not shrink it on a long round trip).
  auto adapt = [&](const Handle::Ahead& a, size_t bytes) {
    double secs = std::chrono::duration<double>(Clock::now() - a.start).count();
    if (bytes < a.size || secs <= 0) return;
    double rate = double(bytes) / secs;
    if (h.lastRate == 0 || rate > h.lastRate * 0.9) {
      h.aheadSize = std::min(h.aheadSize * 4, std::max(opts_.readAhead, kFirstRead));
    } else if (rate < h.lastRate * 0.5) {
      h.aheadSize = std::max(h.aheadSize / 2, kFirstRead);
    }
    h.lastRate = rate;
  };
  size_t done = 0;
  while (done < buf.size()) {
    uint64_t pos = off + done;
    if (pos >= h.eofAt) break;
    bool served = false;
    for (auto it = h.pieces.rbegin(); it != h.pieces.rend(); ++it) {
      auto& [at, data] = *it;
      if (pos >= at && pos < at + data.size()) {
        size_t n = std::min(buf.size() - done, size_t(at + data.size() - pos));
        std::memcpy(buf.data() + done, data.data() + (pos - at), n);
        done += n;
        served = true;
        if (it == h.pieces.rbegin()) prefetch(at + data.size());
        break;
      }
    }
    if (served) continue;
    if (!h.ahead.empty() && pos >= h.ahead.front().off) {
      uint64_t last = h.ahead.back().off + h.ahead.back().size;
      if (pos < last) {
        // Into the pieces being fetched: take them in order up to the one holding pos.
        auto a = std::move(h.ahead.front());
        h.ahead.pop_front();
        auto piece = a.data.get();
        if (!piece) {
          h.dropAhead();
          return std::unexpected(piece.error());
        }
        adapt(a, piece->size());
        install(a.off, std::move(*piece), a.size);
        if (h.eofAt != UINT64_MAX) h.dropAhead();
        continue;
      }
    }
    // Not where reading was heading: fetch what is asked, start reading ahead if it follows
    // a piece already read or starts the file. The pieces being fetched are not needed.
    h.dropAhead();
    bool follows = pos == 0;
    for (auto& [at, data] : h.pieces) follows = follows || at + data.size() == pos;
    size_t asked = std::max(buf.size() - done, kFirstRead);
    if (auto r = reopen(); !r) return std::unexpected(r.error());
    Buffer chunk = Buffer::take(asked);
    auto got = h.remote->pread(pos, std::span(chunk.data(), chunk.size()));
    if (!got) {
      Buffer::give(std::move(chunk));
      return std::unexpected(got.error());
    }
    chunk.resize(*got);
    if (*got == 0) {
      h.eofAt = pos;
      Buffer::give(std::move(chunk));
      break;
    }
    install(pos, std::move(chunk), asked);
    if (follows) prefetch(pos + *got);
  }
  return done;
}

// Every handle of a file reads its local copy while there is one (a reader opened before the
// first writer too), so that all of them see one content and one end.
SmbResult<size_t> FileLayer::read(uint64_t id, uint64_t off, std::span<char> buf) {
  std::shared_ptr<Handle> h;
  std::shared_ptr<Local> copy;
  std::string path;
  bool stale = false;
  {
    core::MutexLock l(mu_);
    auto it = handles_.find(id);
    if (it == handles_.end()) return std::unexpected(badHandle());
    h = it->second;
    path = h->path;
    stale = std::exchange(h->stale, false);
    if (!h->local && opts_.cacheMode == "writes") {
      if (auto c = locals_.find(path); c != locals_.end()) {
        copy = c->second;
        ++copy->refs;  // kept while it is read
      }
    }
  }
  if (h->local || copy) {
    Local& c = h->local ? *h->local : *copy;
    // What the copy lacks of the range is fetched first. A fill that failed may still have
    // fetched all the read needs (a piece that lies partly past the end of a file the NAS
    // shortened meanwhile): only a read that needs what could not be fetched fails.
    auto filled = fill(c, off, off + buf.size(), kFillPiece);
    if (!filled) {
      core::MutexLock g(c.mu);
      if (c.missing.within(off, off + buf.size()).empty()) filled = SmbStatus{};
    }
    ssize_t n = -1;
    int e = 0;
    if (filled) {
      n = disk_->pread(c.fd, buf.data(), buf.size(), off_t(off));
      e = errno;
    }
    if (copy) {
      dropLocal(copy);
      // What it read from the NAS before may be older than the copy.
      core::MutexLock g(h->mu);
      h->dropPieces();
      h->eofAt = h->sizeHint = UINT64_MAX;
    }
    if (!filled && filled.error().err == ENOENT)  // an open file's content is not "no such file"
      return std::unexpected(SmbFail{EIO, "reading \"" + path +
                                              "\": the file was deleted elsewhere before all of it could be "
                                              "fetched from the NAS"});
    if (!filled) return std::unexpected(filled.error());
    if (n < 0) return std::unexpected(localFail(e, "reading", path));
    return size_t(n);
  }
  core::MutexLock g(h->mu);
  if (h->writable) {
    auto got = h->remote->pread(off, buf);
    return got;
  }
  if (stale) {
    // A copy of the file replaced it on the NAS since this handle last read: what it read
    // (and where it saw the end) is older; the file is opened again by its name.
    h->dropPieces();
    h->eofAt = h->sizeHint = UINT64_MAX;
    if (h->remote) (void)h->remote->close();
    h->remote.reset();
  }
  return readRemote(*h, path, off, buf);
}

SmbResult<size_t> FileLayer::write(uint64_t id, uint64_t off, std::span<const char> data) {
  auto h = handle(id);
  if (!h) return std::unexpected(badHandle());
  if (!h->writable) return std::unexpected(SmbFail{EBADF, "file not open for writing"});
  if (h->local) {
    Local& l = *h->local;
    // A write into a part the copy lacks first fetches the rest of the piece(s) it lands in (in
    // one request, as a read does), so that the record is rewritten once per piece rather than
    // per write. Not when another fill holds the copy: the write is then recorded alone.
    // Should the fetch fail, the write is made and recorded all the same.
    bool lands;
    {
      core::MutexLock g(l.mu);
      lands = !l.missing.within(off, off + data.size()).empty();
    }
    if (lands) (void)fill(l, off, off + data.size(), kFillPiece, std::nullopt, false);
    core::MutexLock g(l.mu);
    if (auto st = markDirty(l); !st) return std::unexpected(st.error());
    ssize_t n = disk_->pwrite(l.fd, data.data(), data.size(), off_t(off));
    if (n < 0) return std::unexpected(localFail(errno, "writing", l.getPath()));
    if (n > 0 && !l.missing.empty()) {  // held now: nothing fetched goes over it
      l.missing.remove(off, off + uint64_t(n));
      l.rangesChanged = true;
    }
    // The record may list none of what the application wrote as missing: the data is made
    // durable and the record rewritten before the write returns.
    if (n > 0 && !l.recMissing.within(off, off + uint64_t(n)).empty() && !l.deleted && !l.replacing) {
      if (disk_->fdatasync(l.fd) != 0) return std::unexpected(localFail(errno, "saving", l.getPath()));
      l.fetched = false;
      l.unsynced = false;
      if (auto st = writeRecord(l); !st) return std::unexpected(st.error());
    }
    if (l.seqOk) {
      if (off == l.seqEnd) {
        l.seqEnd += uint64_t(n);
      } else {
        l.seqOk = false;
      }
    }
    if (l.streamRunning) {
      l.streamCv.notify_all();
    } else if (l.seqOk && !l.streamBad && !stopping_ && l.seqEnd >= l.sentSeen + kStreamStart) {
      l.streamRunning = true;
      l.streamFinish = false;
      ++streams_;
      try {
        std::thread([this, lp = h->local] { streamLoop(lp); }).detach();
      } catch (...) {
        // No thread for early sending: the copy goes whole after close; the write is made.
        l.streamRunning = false;
        l.streamBad = true;
        --streams_;
      }
    }
    return size_t(n);
  }
  if (auto w = h->remote->pwrite(off, data); !w) return std::unexpected(w.error());
  invalidate(h->path);
  return data.size();
}

SmbStatus FileLayer::flush(uint64_t id) {
  // Close: the data is in the local copy and recorded; once it is on disk too, the upload
  // task sends it.
  auto h = handle(id);
  if (!h) return std::unexpected(badHandle());
  if (h->local && h->writable) {
    Local& l = *h->local;
    core::MutexLock g(l.mu);
    // A copy is called kept only with its record, written once the data it adopts is on disk;
    // the record names what the copy holds now.
    if (auto st = syncCopy(l); !st) return st;
    // A change made while a rename over the file waits for the NAS is recorded once the
    // rename's outcome is known (the note names the record the file had as it started).
    if (l.dirty && (!l.recorded || l.rangesChanged) && !l.deleted && l.replacing) return recordAfterRename(g, l);
    if (l.dirty && (!l.recorded || l.rangesChanged) && !l.deleted) return writeRecord(l);
    return {};
  }
  return {};
}

SmbStatus FileLayer::fsync(uint64_t id) {
  auto h = handle(id);
  if (!h) return std::unexpected(badHandle());
  // Pending changes are sent whichever handle asks (a read-only one too).
  std::shared_ptr<Local> loc = h->local;
  if (!loc) {
    core::MutexLock l(mu_);
    if (auto it = locals_.find(h->path); it != locals_.end()) loc = it->second;
  }
  if (!loc) return {};
  auto st = upload(*loc, true);
  if (st) {
    // Sent: a refusal of an earlier sending no longer holds (the upload task, which clears it
    // otherwise, leaves open copies alone).
    core::MutexLock l(mu_);
    core::MutexLock g(loc->mu);
    if (!loc->dirty) {
      loc->refused = false;
      loc->notReplaced = 0;
      loc->lastError.clear();
    }
  }
  return st;
}

SmbStatus FileLayer::release(uint64_t id) {
  std::shared_ptr<Handle> h;
  {
    core::MutexLock l(mu_);
    auto it = handles_.find(id);
    if (it == handles_.end()) return std::unexpected(badHandle());
    h = it->second;
    handles_.erase(it);
  }
  SmbStatus st;
  if (h->local) {
    dropLocal(h->local);
  } else if (h->remote) {
    core::MutexLock g(h->mu);
    h->dropPieces();
    st = h->remote->close();
  }
  return st;
}

// The kernel hands over the release of a closed file after close has returned, and the
// release of a file waits while that file is being deleted or renamed; so an application that
// closes a file and deletes or renames it at once finds its own handle still open on the NAS,
// which then refuses ("busy"). Read-only handles under `path` give up their handle on the NAS
// for it (a later read opens the file again by its name, now the new one). True when there
// was one.
bool FileLayer::detachReaders(const std::string& path) {
  std::vector<std::shared_ptr<Handle>> readers;
  {
    core::MutexLock l(mu_);
    for (auto& [id, h] : handles_)
      if (!h->writable && !h->local && under(h->path, path)) readers.push_back(h);
  }
  bool any = false;
  for (auto& h : readers) {
    core::MutexLock g(h->mu);
    if (!h->remote) continue;
    h->dropAhead();
    (void)h->remote->close();
    h->remote.reset();
    any = true;
  }
  return any;
}

SmbStatus FileLayer::truncate(const std::string& path, uint64_t size) {
  std::shared_ptr<Local> loc;
  {
    core::MutexLock l(mu_);
    if (auto it = locals_.find(path); it != locals_.end()) {
      loc = it->second;
      ++loc->refs;
    }
  }
  if (loc) {
    int e = 0;
    {
      core::MutexLock g(loc->mu);
      if (auto st = markDirty(*loc); !st) {
        e = st.error().err;
      } else if (disk_->ftruncate(loc->fd, off_t(size)) != 0) {
        e = errno;
      } else {
        loc->seqOk = false;
        // A longer file holds zeros past the old end. A cut of what the record lists as
        // missing, made while a rename over the file waits, is recorded once it ended.
        bool recordLater = loc->replacing && loc->recorded && !loc->deleted &&
                           !loc->recMissing.within(size, UINT64_MAX).empty();
        if (auto cut = dropMissing(*loc, size); !cut) {
          e = cut.error().err;
        } else if (recordLater) {
          if (auto st = recordAfterRename(g, *loc); !st) e = st.error().err;
        }
      }
    }
    dropLocal(loc);
    if (e) return std::unexpected(localFail(e, "resizing", path));
    return {};
  }
  auto f = smb_->open(remote(path), O_WRONLY);
  if (!f) return std::unexpected(f.error());
  auto st = (*f)->truncate(size);
  auto c = (*f)->close();
  invalidate(path);
  if (!st) return st;
  return c;
}

std::shared_ptr<FileLayer::Local> FileLayer::copyOf(const std::string& path) {
  core::MutexLock l(mu_);
  auto it = locals_.find(path);
  return it == locals_.end() ? nullptr : it->second;
}

SmbStatus FileLayer::unlink(const std::string& path) {
  // The copy's streamMu makes the deletion and the end of a sending one step: a sending
  // either replaced the file before, or finds the copy deleted and renames nothing.
  auto loc = copyOf(path);
  if (loc) closeStream(*loc);
  // No fill holds the file open on the NAS meanwhile (the server would refuse the deletion).
  FillsHeld<Local> fills;
  if (loc) fills.take({loc.get()});
  auto remove = [&]() -> SmbStatus {
    if (!loc) return smb_->unlink(remote(path));
    core::MutexLock s(loc->streamMu);
    auto st = smb_->unlink(remote(path));
    // A file that someone else deleted on the NAS while this computer held a copy of it: the
    // copy is all there is of it, and deleting the file deletes the copy.
    if (!st && st.error().err == ENOENT) st = {};
    if (st) {
      {
        core::MutexLock g(loc->mu);
        loc->deleted = true;
        disk_->unlink(loc->recPath);
        loc->recorded = false;
      }
      dropTemp(*loc);
    }
    return st;
  };
  auto st = remove();
  // Readers give up their NAS handles with no copy's lock held.
  if (!st && st.error().err == EBUSY && detachReaders(path)) st = remove();
  fills.release();
  invalidate(path);
  if (!st && isDeletedOpenName(nameOf(path)) && st.error().err != ENOENT) {
    // The last close of a file deleted while open (the NAS away, or refusing): the upload
    // task removes it later, so that it does not stay on the NAS, seen by others, until the
    // drive stops.
    core::MutexLock l(mu_);
    if (leftovers_.insert(path).second) {
      leftoverDelay_ = opts_.retryFirst;
      leftoverTry_ = Clock::now() + leftoverDelay_;
      ++kick_;
      cv_.notify_all();
    }
  }
  if (!st) return st;
  // The record's removal is durable before the deletion is reported: after a power cut the
  // file is not sent again.
  if (loc) (void)disk_->syncFolder(dir_);
  if (loc) {
    core::MutexLock l(mu_);
    if (auto it = locals_.find(path); it != locals_.end() && it->second == loc) locals_.erase(it);
    loc->queued = false;
    core::MutexLock g(loc->mu);
    if (loc->refs == 0) discardCopy(*loc);
  }
  if (isDeletedOpenName(nameOf(path))) noteDeleted(path, false);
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
  if (isDeletedOpenName(nameOf(to))) return hideDeleted(from, to);
  if (noReplace) {
    // The NAS decides (a kept listing may predate another computer's file).
    auto a = smb_->stat(remote(to));
    invalidate(to);
    if (a) return std::unexpected(SmbFail{EEXIST, "renaming \"" + from + "\": \"" + to + "\" already exists"});
    if (a.error().err != ENOENT) return std::unexpected(a.error());
  }
  if (from == to) return {};
  // The NAS does not rename a folder while a file in it is open there, as a sending's temporary
  // file is: the sendings of copies inside a renamed folder are ended (their copies are sent
  // again, under the new path) and none starts again until the rename is done.
  struct Sendings {
    std::vector<std::shared_ptr<Local>> v;  // sorted by address, each sendMu held
    void take(const std::shared_ptr<Local>& loc) NO_THREAD_SAFETY_ANALYSIS {
      if (!loc->sendMu.try_lock()) {
        {
          core::MutexLock g(loc->mu);
          ++loc->version;  // the round under way stops at its next piece and renames nothing
        }
        loc->sendMu.lock();
      }
      v.push_back(loc);
    }
    ~Sendings() NO_THREAD_SAFETY_ANALYSIS {
      for (auto it = v.rbegin(); it != v.rend(); ++it) (*it)->sendMu.unlock();
    }
  } sendings;
  {
    std::vector<std::shared_ptr<Local>> inside;
    {
      core::MutexLock l(mu_);
      for (auto& [p, loc] : locals_)
        if (p != from && under(p, from)) inside.push_back(loc);
    }
    std::sort(inside.begin(), inside.end(), [](const auto& a, const auto& b) { return a.get() < b.get(); });
    for (auto& loc : inside) sendings.take(loc);
  }
  // Copies under the old name are not sent first: their records are rewritten to name the new
  // path before the NAS moves anything (a crash in between sends them under the new name), and
  // they are sent later under it. Their streamMu (and the replaced copy's) is held across the
  // NAS's rename, so that no sending renames a temporary file over the old or the new name
  // meanwhile. The copies are looked up, their streamMu taken in address order, and the
  // look-up checked again: a copy made or moved there meanwhile makes it start over.
  // Their fills are held off the NAS's files first (the server refuses to rename a file held
  // open, or a folder with a file in it held open), up to the same point.
  struct Held {
    std::vector<Local*> v;  // sorted by address, each streamMu held
    FillsHeld<Local> fills;
    void take() NO_THREAD_SAFETY_ANALYSIS {
      fills.take(v);
      for (auto* l : v) l->streamMu.lock();
    }
    void release() NO_THREAD_SAFETY_ANALYSIS {
      for (auto it = v.rbegin(); it != v.rend(); ++it) (*it)->streamMu.unlock();
      v.clear();
      fills.release();
    }
    bool holds(const Local* l) const { return std::binary_search(v.begin(), v.end(), l); }
    ~Held() { release(); }
  } hold;
  std::vector<std::shared_ptr<Local>> moving;
  std::shared_ptr<Local> target;
  constexpr int kTries = 20;
  for (int attempt = 1;; ++attempt) {
    moving.clear();
    {
      core::MutexLock l(mu_);
      for (auto& [p, loc] : locals_)
        if (under(p, from)) moving.push_back(loc);
      auto it = locals_.find(to);
      target = it == locals_.end() ? nullptr : it->second;
    }
    std::vector<Local*> set;
    for (auto& loc : moving) {
      closeStream(*loc);
      set.push_back(loc.get());
    }
    if (target) {
      closeStream(*target);
      set.push_back(target.get());
    }
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    hold.v = std::move(set);
    hold.take();
    bool complete = true;
    {
      core::MutexLock l(mu_);
      for (auto& [p, loc] : locals_)
        if ((under(p, from) || p == to) && !hold.holds(loc.get())) complete = false;
      auto it = locals_.find(to);
      target = it == locals_.end() ? nullptr : it->second;
    }
    if (complete) break;
    hold.release();
    if (attempt == kTries)
      return std::unexpected(SmbFail{EBUSY, "renaming \"" + from + "\": its files kept being opened meanwhile"});
  }
  // A copy moved to a conflict name before its lock was taken is not under the old name any more.
  std::erase_if(moving, [&](const std::shared_ptr<Local>& loc) { return !under(loc->getPath(), from); });

  // The rename is noted first, durably, when it touches a record: a crash from here on leaves
  // the next layer a note to settle it by (settleMoves), as the NAS will then show it done or
  // not, and never two records of one path that both get sent. The replaced copy keeps its
  // record until the NAS has renamed; until the NAS answers, no change of it records it anew.
  std::string note;
  core::Json noted;  // the note's content
  {
    core::Json moved = core::Json::array();
    for (auto& loc : moving) {
      core::MutexLock g(loc->mu);
      if (loc->recorded && !loc->deleted) moved.push_back(core::Json::array({stemOf(loc->localPath), loc->getPath()}));
    }
    core::Json j{{"from", from}, {"to", to}, {"moved", std::move(moved)}};
    if (target) {
      core::MutexLock g(target->mu);
      if (target->recorded && !target->deleted) j["replaced"] = stemOf(target->localPath);
    }
    if (!j["moved"].empty() || j.contains("replaced")) {
      j["made"] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
      // Until the NAS's numbers are added, the NAS has not been asked to rename.
      j["asking"] = true;
      note = dir_ + "/" + std::string(kMoveNote) + newTempName().substr(12, 16);
      if (int e = putDurably(*disk_, dir_, note, j.dump()))
        return std::unexpected(localFail(e, "noting the rename of", from));
      noted = std::move(j);
    }
  }
  // Removed once the records say what the NAS answered (kept when they may not: the next
  // layer settles it then).
  auto dropNote = [&] {
    if (!note.empty() && disk_->unlink(note) == 0) (void)disk_->syncFolder(dir_);
  };
  auto restoreTarget = [&] {
    if (!target) return;
    core::MutexLock g(target->mu);
    target->replacing = false;
    target->replacedCv.notify_all();
    // Changes made meanwhile were not recorded: a first change, a write into what the record
    // lists as missing, a cut.
    if (target->dirty && !target->deleted && (!target->recorded || target->rangesChanged) && !writeRecord(*target))
      target->recorded = false;
  };
  if (target) {
    core::MutexLock g(target->mu);
    target->replacing = true;
  }

  auto newPath = [&](const std::string& p) { return to + p.substr(from.size()); };
  // Puts back the records rewritten so far; one that cannot be is written again at the next
  // change or close (recorded unset).
  std::vector<std::pair<std::shared_ptr<Local>, std::string>> rewritten;
  auto putBack = [&] {
    bool all = true;
    for (auto& [loc, old] : rewritten) {
      core::MutexLock g(loc->mu);
      if (!writeRecordAs(*loc, old)) loc->recorded = all = false;
    }
    restoreTarget();
    if (all) dropNote();
  };
  for (auto& loc : moving) {
    core::MutexLock g(loc->mu);
    if (!loc->recorded || loc->deleted) continue;
    std::string old = loc->getPath();
    if (auto st = writeRecordAs(*loc, newPath(old)); !st) {
      g.unlock();
      putBack();
      return st;
    }
    rewritten.emplace_back(loc, old);
  }

  if (!note.empty()) {
    // What the NAS holds at both names as the rename starts, by the files' numbers, is added
    // to the note: what a settling tells the outcome by. Asked once the records are rewritten
    // (a note still "asking" tells that the NAS was not asked to rename yet).
    auto absent = [](const SmbFail& f) { return f.err == ENOENT || f.err == ENOTDIR; };
    auto fromWas = smb_->stat(remote(from));
    SmbStatus asked;
    if (!fromWas && !absent(fromWas.error())) asked = std::unexpected(fromWas.error());
    noted.erase("asking");
    if (fromWas && fromWas->id != 0) noted["fromId"] = fromWas->id;
    auto toWas = asked ? smb_->stat(remote(to)) : SmbResult<Attr>(std::unexpected(asked.error()));
    if (asked && !toWas && !absent(toWas.error())) asked = std::unexpected(toWas.error());
    if (!toWas && absent(toWas.error())) noted["toAbsent"] = true;
    if (toWas && toWas->id != 0) noted["toId"] = toWas->id;
    if (asked)
      if (int e = putDurably(*disk_, dir_, note, noted.dump())) asked = std::unexpected(localFail(e, "noting the rename of", from));
    if (!asked) {
      putBack();
      return asked;
    }
  }
  auto st = smb_->rename(remote(from), remote(to));
  // Readers give up their NAS handles with no copy's lock held (a reader of the file being
  // replaced makes the server answer "exists": it would not remove that file).
  bool busy = !st && (st.error().err == EBUSY || (st.error().err == EEXIST && !noReplace));
  if (busy && (detachReaders(from) | detachReaders(to))) st = smb_->rename(remote(from), remote(to));
  invalidateAll();
  // A failure that is no refusal may have lost the answer to a rename that was made (a
  // time-out, a dropped connection; a connection made anew then finds `from` gone): the NAS
  // is asked which outcome it holds, as a settling would.
  bool unsure = false;
  if (!st && !note.empty() && (!refusal(st.error().err) || st.error().err == ENOENT)) {
    std::optional<Base> repBase;
    if (target) {
      core::MutexLock g(target->mu);
      if (noted.contains("replaced")) repBase = target->base;
    }
    SmbFail why;
    auto [out, fromThere] = moveOutcome(*smb_, base_, noted, repBase, &why);
    invalidateAll();
    if (out == MoveOutcome::Done) {
      spdlog::warn("renaming \"{}\" to \"{}\" failed ({}), yet the NAS shows it done", from, to, st.error().text);
      st = {};
    } else if (out != MoveOutcome::NotDone) {
      spdlog::warn("renaming \"{}\" to \"{}\" failed ({}) and whether the NAS renamed cannot be told{}", from, to,
                   st.error().text, out == MoveOutcome::Unreachable ? " (" + why.text + ")" : "");
      unsure = true;
    }
  }
  if (!st && st.error().err == ENOENT) {
    // A file with pending changes that is not on the NAS (it went meanwhile) moves here alone,
    // when its copy holds the whole file: one that lacks parts could only be completed from
    // the file it started from, which is gone (not from whatever the new name holds).
    auto own = std::find_if(moving.begin(), moving.end(), [&](auto& loc) { return loc->getPath() == from; });
    if (own != moving.end()) {
      core::MutexLock g((*own)->mu);
      if ((*own)->dirty && !(*own)->deleted && (*own)->missing.empty()) st = {};
    }
  }
  if (!st) {
    putBack();
    if (unsure && target) {
      // The records name the old paths, and the replaced copy never goes over what the new
      // name holds: a whole copy goes beside any file there as a conflicted copy; one that
      // lacks parts does so unless the NAS still holds its base there.
      core::MutexLock g(target->mu);
      if (target->missing.empty()) target->base = Base{Base::New};
      target->checkBase = true;
      if (target->recorded && !target->deleted && !writeRecord(*target)) target->recorded = false;
    }
    return st;
  }
  std::shared_ptr<Local> replaced;
  std::vector<std::shared_ptr<Local>> moved;
  {
    core::MutexLock l(mu_);
    if (auto it = locals_.find(to); it != locals_.end()) {
      replaced = it->second;
      locals_.erase(it);
      replaced->queued = false;
    }
    std::map<std::string, std::shared_ptr<Local>> next;
    for (auto& [p, loc] : locals_) {
      if (under(p, from)) {
        std::string np = newPath(p);
        loc->setPath(np);
        // A temporary file inside a renamed folder moved with it.
        if (hold.holds(loc.get())) {
          loc->streamMu.assertHeld();
          if (!loc->streamPath.empty() && under(loc->streamPath, from)) loc->streamPath = newPath(loc->streamPath);
        }
        next[np] = loc;
        moved.push_back(loc);
      } else {
        next[p] = loc;
      }
    }
    locals_ = std::move(next);
    for (auto& [id, h] : handles_)
      if (under(h->path, from)) h->path = newPath(h->path);
    std::vector<std::shared_ptr<Local>> gones;
    if (target) gones.push_back(target);
    if (replaced && replaced != target) gones.push_back(replaced);
    for (auto& gone : gones) {
      core::MutexLock g(gone->mu);
      gone->deleted = true;
      gone->replacing = false;
      gone->replacedCv.notify_all();
      disk_->unlink(gone->recPath);
      gone->recorded = false;
      if (gone->refs == 0 && gone == replaced) discardCopy(*gone);
    }
  }
  // A change made while the records were rewritten (a first change records the copy) may
  // have named the old path: such a record names the new one before the rename returns.
  for (auto& loc : moved) {
    core::MutexLock g(loc->mu);
    if (loc->recorded && !loc->deleted && loc->recordedPath != loc->getPath() && !writeRecord(*loc))
      loc->recorded = false;
  }
  // Files deleted while open that were under the old name keep their hidden names there on
  // the NAS until removed: a retry of a failed removal, and the note a later layer removes
  // them by, name where they are now.
  moveDeleted(from, to);
  // Replaced: nothing of it is sent any more, its temporary file goes, and its record's
  // removal is durable.
  if (target) {
    target->streamMu.assertHeld();
    dropTemp(*target);
  }
  if (replaced && replaced != target) {
    // Made after the locks were taken: its own lock is taken with no other copy's held.
    hold.release();
    core::MutexLock s(replaced->streamMu);
    dropTemp(*replaced);
  }
  // The replaced records' removal is durable before the note goes.
  if ((target || replaced) && !note.empty() && disk_->syncFolder(dir_) != 0) {
    core::MutexLock l(mu_);
    staleNotes_.insert(note);
    staleDelay_ = opts_.retryFirst;
    staleTry_ = Clock::now() + staleDelay_;
    ++kick_;
    cv_.notify_all();
    return {};
  }
  dropNote();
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
    core::MutexLock l(mu_);
    if (auto it = locals_.find(path); it != locals_.end()) loc = it->second;
  }
  if (loc) {
    core::MutexLock g(loc->mu);
    ::futimens(loc->fd, ts);
    if (loc->dirty) {
      // Set on the NAS's file by the sending (one under way that took earlier times sets
      // these after its rename, without sending the content again).
      loc->times = std::make_pair(ts[0], ts[1]);
      ++loc->timesSeq;
      // Recorded with the change, so that a later layer sets them too when it sends it.
      if (loc->recorded && !loc->deleted && !loc->replacing) {
        if (auto st = writeRecord(*loc); !st) return st;
      }
      return {};
    }
  }
  // Only the file's time changes, not its content: a copy that lacks parts of it still starts
  // from it, with the new time, when the NAS's file was still its base just before and shows
  // the time set just after (else someone else's file would become its base).
  std::optional<Attr> before;
  if (loc) {
    if (auto a = smb_->stat(remote(path))) before = *a;
  }
  auto st = smb_->utimes(remote(path), ts);
  invalidate(path);
  if (st && loc && before) {
    auto a = smb_->stat(remote(path));
    // The NAS keeps microseconds, or whole seconds.
    bool timeSet = a && a->mtime.tv_sec == ts[1].tv_sec &&
                   (a->mtime.tv_nsec / 1000 == ts[1].tv_nsec / 1000 || a->mtime.tv_nsec == 0);
    core::MutexLock g(loc->mu);
    // The same file (its number) before and after, with the time set: its new base.
    if (timeSet && !loc->dirty && loc->sparse && loc->base.kind == Base::Known && unchangedSince(loc->base, before) &&
        a->size == loc->base.size && a->id == before->id)
      loc->base = knownBase(*a);
  }
  return st;
}

SmbResult<struct statvfs> FileLayer::statfs() { return smb_->statvfs(base_); }

std::optional<std::string> FileLayer::pathOf(uint64_t id) {
  core::MutexLock l(mu_);
  auto it = handles_.find(id);
  if (it == handles_.end()) return std::nullopt;
  return it->second->path;
}

// As unlink, but the NAS file is renamed, not deleted: a handle that reads it from the NAS
// goes on reading it under the new name. Its local copy (if any) stays under the new name for
// its handles, marked deleted so that it is never sent, and goes at its last release.
SmbStatus FileLayer::hideDeleted(const std::string& from, const std::string& to) {
  noteDeleted(to, true);  // before the NAS holds it, so that a crash leaves no file unnoted
  // As unlink: the copy's streamMu keeps a sending from replacing the file meanwhile, and from
  // here on nothing of the file is sent any more.
  auto loc = copyOf(from);
  if (loc) closeStream(*loc);
  FillsHeld<Local> fills;  // as unlink
  if (loc) fills.take({loc.get()});
  auto move = [&]() -> SmbStatus {
    if (!loc) return smb_->rename(remote(from), remote(to));
    core::MutexLock s(loc->streamMu);
    auto st = smb_->rename(remote(from), remote(to));
    if (st) {
      {
        core::MutexLock g(loc->mu);
        loc->deleted = true;
        disk_->unlink(loc->recPath);
        loc->recorded = false;
      }
      dropTemp(*loc);
    }
    return st;
  };
  auto st = move();
  // Readers give up their NAS handles with no copy's lock held.
  if (!st && st.error().err == EBUSY && detachReaders(from)) st = move();
  fills.release();
  invalidate(from);
  invalidate(to);
  if (!st) {
    noteDeleted(to, false);
    return st;
  }
  if (loc) (void)disk_->syncFolder(dir_);  // the record's removal is durable (see unlink)
  core::MutexLock l(mu_);
  if (loc) {
    if (auto it = locals_.find(from); it != locals_.end() && it->second == loc) locals_.erase(it);
    loc->queued = false;
    core::MutexLock g(loc->mu);
    if (loc->refs == 0) {
      discardCopy(*loc);
    } else {
      loc->setPath(to);
      locals_[to] = loc;
    }
  }
  for (auto& [id, h] : handles_)
    if (h->path == from) h->path = to;
  return {};
}

namespace {
std::string deletedNote(const std::string& dir, const std::string& path) {
  char name[32];
  std::snprintf(name, sizeof name, "deleted-%016zx", std::hash<std::string>{}(path));
  return dir + "/" + name;
}
}  // namespace

void FileLayer::noteDeleted(const std::string& path, bool note) {
  std::string file = deletedNote(dir_, path);
  if (!note) {
    disk_->unlink(file);
    core::MutexLock l(mu_);
    deletedNoted_.erase(path);
    return;
  }
  {
    core::MutexLock l(mu_);
    deletedNoted_.insert(path);
  }
  // Durable before the NAS holds the hidden name: after a power cut it is still removed.
  int fd = disk_->open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = disk_->pwrite(fd, path.data(), path.size(), 0) == ssize_t(path.size());
  ok = disk_->fsync(fd) == 0 && ok;
  disk_->close(fd);
  if (!ok || disk_->syncFolder(dir_) != 0) spdlog::warn("the note of \"{}\", deleted while open, may not survive a crash", path);
}

void FileLayer::removeDeletedLeftovers() {
  std::error_code ec;
  std::vector<std::string> notes;
  for (auto& e : fs::directory_iterator(dir_, ec))
    if (e.path().filename().string().starts_with("deleted-")) notes.push_back(e.path());
  for (auto& n : notes) {
    std::ifstream f(n, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string path = ss.str();
    if (!path.starts_with('/') || !isDeletedOpenName(nameOf(path))) {
      disk_->unlink(n);
      continue;
    }
    auto st = smb_->unlink(remote(path));
    core::MutexLock l(mu_);
    if (st || st.error().err == ENOENT) {
      disk_->unlink(n);
      deletedNoted_.erase(path);
    } else {
      deletedNoted_.insert(path);
    }
  }
}

void FileLayer::moveDeleted(const std::string& from, const std::string& to) {
  auto newPath = [&](const std::string& p) { return to + p.substr(from.size()); };
  std::set<std::string> noted;
  {
    core::MutexLock l(mu_);
    for (auto& p : deletedNoted_)
      if (under(p, from)) noted.insert(p);
    std::vector<std::string> retried;
    for (auto& p : leftovers_)
      if (under(p, from)) retried.push_back(p);
    for (auto& p : retried) {
      leftovers_.erase(p);
      leftovers_.insert(newPath(p));
      noted.insert(p);  // noted again even if a retry under the old name removed its note meanwhile
    }
  }
  // The new note is durable before the old one goes.
  for (auto& p : noted) {
    noteDeleted(newPath(p), true);
    noteDeleted(p, false);
  }
}

}  // namespace engine

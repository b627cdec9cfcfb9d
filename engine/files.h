// The caching file layer between the drive presentation and the SMB layer, for one mounted
// share. Paths are "/"-rooted inside the share.
//
// - Metadata: attributes and folder listings are kept for `dirCacheTime`; a fresh listing
//   also answers "no such file" for names it lacks. Every change made through this layer
//   drops the entries it touches.
// - Cache mode "writes": a file opened for writing (alone or with reading) is copied into a
//   local file, changed there, and sent back to the NAS when a handle to it is flushed
//   (close) or released, and again by flushAll (unmount). A file opened only for reading is
//   read from the NAS with read-ahead. Cache mode "off": every read and write goes to the NAS.
// - A local copy that could not be sent stays on disk; flushAll names it.
//
// Thread-safe: the maps are guarded by mu_, a local copy by its own lock, a handle's
// read-ahead buffer by the handle's lock; no lock of the layer is held across an SMB call
// except a local copy's own lock during its upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/smb.h"

namespace engine {

struct FileLayerOptions {
  std::string cacheMode = "writes";  // "writes" or "off"
  std::chrono::nanoseconds dirCacheTime = std::chrono::seconds(30);
  std::string cacheDir;  // folder for local copies; made when missing
  size_t readAhead = 1 << 20;
};

struct Unsent {
  std::string path;       // path in the share
  std::string localCopy;  // the kept local file
  std::string why;
};

class FileLayer {
 public:
  // `base` is "share" or "share/sub/folder": the remote folder shown as the root.
  FileLayer(std::shared_ptr<Smb> smb, std::string base, FileLayerOptions opts);
  ~FileLayer();
  FileLayer(const FileLayer&) = delete;
  FileLayer& operator=(const FileLayer&) = delete;

  SmbResult<Attr> getattr(const std::string& path);
  SmbResult<std::vector<DirEntry>> readdir(const std::string& path);
  // flags as for open(2); returns a handle number.
  SmbResult<uint64_t> open(const std::string& path, int flags);
  SmbResult<uint64_t> create(const std::string& path, int flags);
  SmbResult<size_t> read(uint64_t h, uint64_t off, std::span<char> buf);
  SmbResult<size_t> write(uint64_t h, uint64_t off, std::span<const char> data);
  SmbStatus flush(uint64_t h);
  SmbStatus release(uint64_t h);
  SmbStatus truncate(const std::string& path, uint64_t size);
  SmbStatus unlink(const std::string& path);
  SmbStatus mkdir(const std::string& path);
  SmbStatus rmdir(const std::string& path);
  // noReplace: fail with EEXIST when `to` exists.
  SmbStatus rename(const std::string& from, const std::string& to, bool noReplace);
  // times[0] access, times[1] modification; tv_nsec may be UTIME_NOW or UTIME_OMIT.
  SmbStatus utimens(const std::string& path, const struct timespec times[2]);
  SmbResult<struct statvfs> statfs();

  // Sends every changed local copy; returns the ones that could not be sent.
  std::vector<Unsent> flushAll();

 private:
  struct Local;
  struct Handle;
  struct Cached {
    Attr attr;
    bool exists = false;
    std::chrono::steady_clock::time_point expires;
  };
  struct Listing {
    std::vector<DirEntry> entries;
    std::chrono::steady_clock::time_point expires;
  };

  std::string remote(const std::string& path) const;
  SmbResult<std::shared_ptr<Local>> acquireLocal(const std::string& path, bool truncate, bool fresh);
  SmbStatus upload(Local& l);
  void dropLocal(const std::shared_ptr<Local>& l);
  std::shared_ptr<Handle> handle(uint64_t h);
  void invalidate(const std::string& path);
  void invalidateAll();
  SmbFail badHandle() const;

  std::shared_ptr<Smb> smb_;
  std::string base_;
  FileLayerOptions opts_;

  std::mutex mu_;
  std::map<std::string, Cached> attrs_;                   // guarded by mu_
  std::map<std::string, Listing> listings_;               // guarded by mu_
  std::map<std::string, std::shared_ptr<Local>> locals_;  // guarded by mu_
  std::map<uint64_t, std::shared_ptr<Handle>> handles_;   // guarded by mu_
  uint64_t nextHandle_ = 1;                               // guarded by mu_
  uint64_t nextLocal_ = 1;                                // guarded by mu_
};

}  // namespace engine

// A Disk for tests that shows what a power cut would leave of one folder (the file layer's
// cache folder). Every call goes through to the real files, so the layer works as on the
// local disk; beside that the disk keeps the state a power cut at this moment would leave,
// and cut() writes that state into a new folder, on which a test then starts a new layer.
//
// What it models (what POSIX promises, and no more than ext4 with its default options gives):
// - A file's content survives as of its last successful fsync or fdatasync (both make the
//   data and the size durable); nothing written or truncated after that survives, also when
//   the file is closed. A file never synced survives empty.
// - The folder's names (which name leads to which file) survive as of its last successful
//   folder sync: a file made, renamed or removed after it is back as it was then. Names lead
//   to files, not to contents: a file synced and renamed, with the folder synced after the
//   rename, keeps its synced content under the new name; a removed or replaced name whose
//   removal was not made durable comes back with the content its file last synced, even
//   though that file is gone on the real disk.
// - Not credited (ext4 does some of this in practice, nothing promises it): a file's fsync
//   making its name durable, data flushed before a rename that replaces a file
//   (auto_da_alloc), writes reaching the disk in order.
// - Not modelled: a cut keeps none of the name changes made since the folder's last sync. A
//   journalling file system may also have committed some of them by itself (in order: any
//   earlier part of them), and POSIX would allow any of them alone; so a folder sync whose
//   only job is to order two name changes is not checked, and a state where only the first
//   of two such changes survived is not produced.
// Only the folder given is modelled (its direct entries, and its own name in its parent);
// other paths just go through. What the folder held when the disk was made counts as durable;
// a folder made later survives once its parent is synced after it was made (else a cut leaves
// no folder at all).
//
// Faults can be set: a call of one kind on a file of the folder whose name ends in a given
// text fails with a given errno (and does nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/disk.h"

namespace engine {

class PowerCutDisk final : public Disk {
 public:
  explicit PowerCutDisk(std::string folder);

  // Writes the state a power cut now would leave of the folder into `dest` (made; empty), or
  // leaves `dest` alone when the folder itself would not survive.
  void cut(const std::string& dest);

  // Sync: fsync; DataSync: fdatasync.
  // Arms a power cut at a step: just before the `n`-th call from now (from 1; every call that
  // makes, changes, removes or syncs something of the folder counts) the state is cut into
  // `dest`, and `then` runs (in the calling thread, before the call goes on; e.g. to stop the
  // NAS). The call and everything after it still go to the real files. cutDone(): it happened.
  void cutBefore(int n, std::string dest, std::function<void()> then);
  bool cutDone() const;

  enum class Op { Open, Write, Truncate, Sync, DataSync, Rename, Unlink, SyncFolder };
  // From now on every `op` on a file of the folder whose name ends in `suffix` fails with
  // `err` (for Rename: the name renamed from; for SyncFolder: any suffix matches). Clear with
  // heal().
  void fail(Op op, std::string suffix, int err);
  void heal();

  int open(const std::string& path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t pread(int fd, void* buf, size_t n, off_t off) override;
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) override;
  int ftruncate(int fd, off_t size) override;
  int fstat(int fd, struct stat* st) override;
  int fsync(int fd) override;
  int fdatasync(int fd) override;
  int rename(const std::string& from, const std::string& to) override;
  int unlink(const std::string& path) override;
  int mkdir(const std::string& path, mode_t mode) override;
  int syncFolder(const std::string& dir) override;

 private:
  struct Fault {
    Op op;
    std::string suffix;
    int err;
  };
  // The name in the folder that `path` is (empty: not an entry of the folder).
  std::string entry(const std::string& path) const;
  // With mu_ held: the errno a fault sets for `op` on `name`, or 0.
  int faultFor(Op op, const std::string& name) const;
  int sync(int fd, bool dataOnly);
  void cutLocked(const std::string& dest);  // with mu_ held
  void step();                              // with mu_ held: counts a step towards the cut

  const std::string folder_;  // normalised
  mutable std::recursive_mutex mu_;  // recursive: a cut's callback may set a fault
  // Guarded by mu_:
  uint64_t nextFile_ = 1;
  std::map<uint64_t, std::string> synced_;   // file -> its content as of its last sync
  std::map<std::string, uint64_t> names_;    // name -> file, as the folder is now
  std::map<std::string, uint64_t> durable_;  // name -> file, as of the last folder sync
  std::map<int, std::pair<uint64_t, std::string>> fds_;  // open descriptor -> (file, name)
  std::vector<Fault> faults_;
  bool folderKept_ = false;  // the folder's own name survives
  int cutAt_ = 0;            // the step to cut before (0: none armed)
  int steps_ = 0;            // steps since arming
  std::string cutDest_;
  std::function<void()> then_;
  bool cutDone_ = false;
};

}  // namespace engine

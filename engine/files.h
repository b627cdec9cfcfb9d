// The caching file layer between the drive presentation and the SMB layer, for one mounted
// share. Paths are "/"-rooted inside the share.
//
// - Metadata: attributes and folder listings are kept for `dirCacheTime`; a fresh listing
//   also answers "no such file" for names it lacks. Every change made through this layer
//   drops the entries it touches.
// - Cache mode "writes": a file opened for writing (alone or with reading) is changed in a
//   local copy. The copy of a big file starts as a hole of the NAS file's size: open fetches
//   none of it (a file the look-up found no bigger than 256 KiB is fetched whole at open, at
//   most that size and a byte; one found bigger by then starts as a hole too). The
//   parts it lacks are fetched (in aligned pieces, one fetch at a time per copy) when they are
//   read, by a background task started at open (fillsAtOnce at a time over all copies, the
//   others waiting their turn), and before the copy is sent; bytes written
//   are the copy's own and never fetched over. A write into a part the copy lacks fetches the
//   rest of the piece(s) it lands in first (unless another fetch of the copy is under way);
//   its record never lists as missing a byte the application wrote (below). A copy that lacks
//   parts is completed only from the NAS file it started from (size, modification time and
//   the server's number for the file, checked before and after; the number survives renames,
//   so a file replaced by another of the same size and time is seen, this layer's renames not):
//   should that have changed, the copy is completed from the new version and sent beside it
//   as a conflicted copy (below; past the end of a shorter new version it keeps zeros). A NAS
//   file found shorter than that while parts are fetched has changed: nothing is made up for
//   what lies past its end, and a read that needs it fails with EIO.
//   Its record lists what it still lacks ("missing"); a record
//   without that names a copy that holds the whole file. The first change records the copy
//   as a pending upload in the cache folder (a "<copy>.rec" file naming the path), so that a
//   write the application was told succeeded survives a failing NAS, an unmount and the end
//   of the process. Once its
//   last handle is released the copy is sent by the layer's upload task, retried with
//   back-off (retryFirst doubling up to retryMax) until it succeeds; the record goes when the
//   NAS holds the content. Close succeeds as soon as the data is in the local copy; fsync
//   sends the copy before it returns. A new or emptied file written from its start in order
//   is sent in large pieces while it is being written, so only its tail is left at close.
//   A record whose list of what its copy lacks cannot be read keeps the copy: it is sent
//   beside any file the NAS holds there as a conflicted copy.
//   A layer made on a cache folder that holds records (an earlier mount of the same share,
//   in this process or an earlier one) sends them again. A record also keeps what the NAS
//   held when its copy started from it (the file's size, modification time and number, or "new"
//   for a file this layer created or emptied on the NAS); a record without it (an earlier
//   version's) is sent as before. Before sending an adopted copy the layer compares: when
//   someone else changed or created the file meanwhile (it neither matches nor holds just
//   the start of the copy, as an interrupted sending leaves it), their version stays and
//   the copy is sent beside it as "<stem> (conflicted copy YYYY-MM-DD HHMMSS)<ext>" and
//   logged. Within one layer's life a changed copy simply replaces the NAS's file (one that
//   started without the file's content is compared as an adopted one).
// - On disk: when the application is told that its data is kept (close of a changed copy,
//   a copy left unsent at unmount) the copy's data has been synced; a record is synced, with
//   its folder, when it is written. Writes themselves and clean copies cause no sync, except
//   a write into what the copy's record lists as missing: the copy is synced and its record
//   rewritten before that write returns (once per piece, as the piece is fetched first); so
//   are they by a truncation (or an open that empties the file) that cuts away what the
//   record lists as missing, and before a copy completed from the NAS is sent. An
//   unmount that leaves a copy unsent rewrites its record when what it lacks shrank.
//   Every call on the cache folder's files goes through the options' Disk (disk.h).
//   A file opened only for reading is read from the NAS in large pieces, the next piece
//   fetched in the background while the current one is read (the piece size adapts between
//   1 MiB and readAhead). Cache mode "off": every read and write goes to the NAS.
// - One layer at a time owns a cache folder (an advisory lock on "<folder>/lock"); a second
//   layer given the same folder takes "<folder>.2", "<folder>.3", and so on.
//
// - Sending: a copy goes to a hidden temporary file beside its file (".brackenlow-<16 hex>.tmp",
//   one name per copy, named in the record before the first change), which then replaces the
//   file by rename: the NAS holds the old content or the new one, never a part. A later layer
//   sends an adopted copy to the temporary name its record gives (overwriting what an
//   interrupted sending left); deleting the file removes it.
// - A file opened for writing is opened for writing on the NAS first (EACCES when refused).
//   A sending the NAS refuses later keeps the copy, is logged once and listed by refused();
//   so is a changed copy that lacks parts of a file deleted on the NAS meanwhile (it can never
//   be completed: reads of what it lacks and fsync fail with EIO). A rename of such a copy's
//   file fails with ENOENT; a whole copy of a file gone from the NAS moves alone; deleting
//   the file deletes the copy.
// - A change is made only once its record is durable (else it fails with the system's errno);
//   content fetched from the NAS is synced before that record. While a file has a local copy,
//   every handle of it reads the copy.
//
// - Sending never holds a lock that a request takes for longer than one NAS request: the copy
//   is read while it may still change, and its version (bumped by every change) decides: a
//   sending that met a change leaves its temporary file unrenamed and the copy is sent again;
//   a copy is marked clean only when the version sent is still its version. No request waits
//   for a sending (fsync, which sends, aside).
// - A rename of a file with pending changes moves its record (rewritten first) and the NAS's
//   file (when there is one); the copy is sent later under its new name. The record of a
//   changed file it replaces goes (durably) once the NAS has renamed. A note of the rename in
//   the cache folder, durable before any record changes and removed after, lets the next layer
//   finish a rename a crash cut short either way: when the NAS still holds the old name (or
//   the replaced file as its record names it), the rename did not happen and the moved records
//   name their old paths again; otherwise the replaced record goes. Never are two records for
//   one path both sent; a layer that cannot ask the NAS leaves the note and its records alone.
//
// Thread-safe. Locks and what they guard:
// - mu_: the layer's maps, counters and the upload queue (fields marked below), and a copy's
//   refs/queued/nextTry/delay/lastError/refused and a handle's path/stale.
// - a copy's sendMu: one sending at a time (held across a whole sending; taken by the upload
//   task and fsync, and by the rename of a folder for the copies inside it, which ends their
//   sendings first: the server does not rename a folder on a connection that holds a file in
//   it open, and elsewhere it would move the temporary file from under the sending).
// - a copy's streamMu: the early sending's handle and the temporary file's state; held across
//   the one NAS request that replaces, removes or renames the copy's file or temporary file
//   (so a deletion or rename and the end of a sending are one step each), and across the early
//   sending's SMB calls, which end within a region once told to.
// - a copy's fillMu: one fetch into the copy at a time; held across the NAS reads of one piece
//   of a fill (taken anew for each piece). A deletion or rename of the copy's file, of the file
//   it replaces, or of a folder the file is in raises the copy's fillHold and takes its fillMu
//   before the NAS request and until it is done: the server refuses these while a fill holds the
//   file open, so a fill closes its NAS handle and gives fillMu up at its next read (1 MiB at
//   most) while the hold is raised, and goes on from the file's path once it ends.
// - a copy's mu: its content and state; never held across a NAS request.
// - a handle's mu: its NAS handle and read-ahead.
// - a copy's path lock: its path (a leaf).
// Order: a copy's sendMu before its fillMu before its streamMu before mu_ before a copy's mu
// (fillMu is never taken with streamMu or mu_ held); copies' sendMu, their fillMu, and their
// streamMu, among themselves by address; no layer lock is taken with a handle's lock held.
// The compiler checks the marked fields (scripts/thread-safety.sh).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/disk.h"
#include "engine/smb.h"
#include "internal/core/thread_annotations.h"

namespace engine {

struct FileLayerOptions {
  std::string cacheMode = "writes";  // "writes" or "off"
  std::chrono::nanoseconds dirCacheTime = std::chrono::seconds(30);
  std::string cacheDir;  // folder for local copies and pending-upload records; made when missing
  size_t readAhead = 32 << 20;  // largest read-ahead piece of a read-only file
  // Fetch the rest of a copy opened for writing in the background (else only as it is read,
  // and before it is sent).
  bool fillAhead = true;
  // Background fetches running at once, over all copies (at least one); the copies of further
  // files opened for writing wait their turn.
  size_t fillsAtOnce = 2;
  std::chrono::milliseconds retryFirst = std::chrono::seconds(1);
  std::chrono::milliseconds retryMax = std::chrono::seconds(30);
  std::shared_ptr<Disk> disk;  // the cache folder's file calls; nothing: the local disk
};

struct Unsent {
  std::string path;       // path in the share
  std::string localCopy;  // the kept local file
  std::string why;
};

// Thrown by FileLayer's constructor when it cannot start: a rename an earlier layer on the
// same cache folder was cut short in cannot be settled now (the NAS cannot be asked). The
// changed files it touches stay on disk as they are; a later start (once the NAS answers)
// settles it and sends them.
struct FileLayerUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class FileLayer {
 public:
  // `base` is "share" or "share/sub/folder": the remote folder shown as the root. Throws
  // FileLayerUnavailable when it cannot start.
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
  SmbStatus fsync(uint64_t h);
  SmbStatus release(uint64_t h);
  SmbStatus truncate(const std::string& path, uint64_t size);
  SmbStatus unlink(const std::string& path);
  SmbStatus mkdir(const std::string& path);
  SmbStatus rmdir(const std::string& path);
  // noReplace: fail with EEXIST when `to` exists.
  // A rename to a name for which isDeletedOpenName holds (names.h) is the deletion of a file
  // that is still open: the file is kept on the NAS under that name for the handles open on
  // it (nothing of it is sent any more) and removed by the unlink of that name at its last
  // close; should that never come (the process ended), the next layer on the cache folder
  // removes it.
  SmbStatus rename(const std::string& from, const std::string& to, bool noReplace);
  // times[0] access, times[1] modification; tv_nsec may be UTIME_NOW or UTIME_OMIT.
  SmbStatus utimens(const std::string& path, const struct timespec times[2]);
  SmbResult<struct statvfs> statfs();
  // The path an open handle acts on now (it follows renames); nothing for an unknown handle.
  std::optional<std::string> pathOf(uint64_t h);

  // For unmount, after the presentation has stopped: sends every changed copy (open ones
  // too), waiting at most `wait`, then stops the upload task. Returns the copies not sent;
  // they stay recorded in the cache folder for the next layer on it.
  std::vector<Unsent> shutdown(std::chrono::milliseconds wait);
  // Copies waiting to be sent (tests and unmount).
  size_t pendingUploads();
  // Changed files whose sending the NAS refused (no permission), or that lack parts of a file
  // deleted on the NAS meanwhile: kept here and tried again, to be shown to the user.
  std::vector<Unsent> refused();
  // The cache folder in use (see the folder rule above).
  const std::string& cacheDir() const { return dir_; }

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
    std::map<std::string, size_t, std::less<>> byName;  // entry index by name
    std::chrono::steady_clock::time_point expires;
  };

  std::string remote(const std::string& path) const;
  SmbResult<std::shared_ptr<Local>> acquireLocal(const std::string& path, bool truncate, bool fresh, bool writable);
  void setBase(Local& l, const std::string& path, bool truncate, bool fresh);
  // staysOpen: the copy may change again after this (fsync), so what the NAS then holds is
  // looked up as its new base, and a sending that met a change is made again.
  SmbStatus upload(Local& l, bool staysOpen);
  // With l.sendMu held: false when the copy changed while it was checked.
  SmbResult<bool> checkResumed(Local& l);
  SmbResult<bool> holdsStartOf(Local& l, const std::string& path, uint64_t size);
  // Fetches what the copy lacks of [off, end) from the NAS, in aligned pieces of `piece`
  // bytes; takes l.fillMu for each piece (no other lock of the copy held, sendMu aside). With
  // `version`: stops (without failing) once the copy's version is another. `wait` false: stops
  // (without failing) when another fill of the copy holds fillMu. The part of a piece past the
  // end of a NAS file found shorter than the copy's base (it changed on the NAS) stays missing
  // and the fill fails with EIO (Fail), or is given zeros (Zeros: the completion of a conflicted
  // copy from the NAS's version). `foundShort` (when given) is set when it failed so.
  enum class PastEnd { Fail, Zeros };
  SmbStatus fill(Local& l, uint64_t off, uint64_t end, size_t piece, std::optional<uint64_t> version = std::nullopt,
                 bool wait = true, PastEnd pastEnd = PastEnd::Fail, bool* foundShort = nullptr);
  void startFill(const std::shared_ptr<Local>& l);  // the background fetch of the rest
  void fillTask(std::shared_ptr<Local> l);  // one background fetch task (see startFill)
  SmbStatus completeCopy(Local& l);  // with l.sendMu held
  // With l.mu held: the copy was cut to end at `from`; its record follows before it returns.
  SmbStatus dropMissing(Local& l, uint64_t from);
  enum class Round { Idle, Sent, Again };
  // With l.sendMu held: one sending of the copy (`path`: the path it was sent for).
  SmbResult<Round> sendOnce(Local& l, std::string& path);
  // Removes the copy's temporary file from the NAS, with l.streamMu held.
  void dropTemp(Local& l);
  // Read-only handles of `path` that read the NAS forget what they read (the file was replaced).
  void staleReaders(const std::string& path);
  // Releases one reference; the last one queues a changed copy or removes a clean one.
  void dropLocal(const std::shared_ptr<Local>& l);
  SmbStatus markDirty(Local& l);  // with l.mu held, before the change
  SmbStatus writeRecord(Local& l);  // with l.mu held
  SmbStatus writeRecordAs(Local& l, const std::string& path);  // the same, naming `path`
  // The temporary file beside `path` that the copy is sent to.
  std::string tempOf(const Local& l, const std::string& path) const;
  SmbStatus syncCopy(Local& l);  // with l.mu held
  // With l.mu held through `g`: a change made while a rename over the copy waits for the NAS
  // is not recorded meanwhile; this waits (bounded) for the rename to end, then makes sure the
  // record names the copy as it is. Fails when the rename does not end in time.
  SmbStatus recordAfterRename(core::MutexLock& g, Local& l);
  void discardCopy(Local& l);  // with l.mu held: removes the copy and its record
  void resume();
  // A rename that moves or replaces recorded copies notes itself in the cache folder before it
  // touches a record (a "move-<16 hex>" file: the two paths, the moved copies' records with
  // the paths they named, the replaced copy's record); the note goes once the NAS answered and
  // the records say what it answered. settleMoves (in resume) decides each note an earlier
  // layer left from what the NAS holds, and makes the records agree. Returns why it could not
  // (the NAS could not be asked, the disk failed): that note and the later ones stay.
  std::optional<SmbFail> settleMoves();
  void uploadLoop(std::stop_token st);
  void streamLoop(std::shared_ptr<Local> l);
  void closeStream(Local& l);  // with no lock of the copy held
  SmbResult<size_t> readRemote(Handle& h, const std::string& path, uint64_t off, std::span<char> buf);
  std::shared_ptr<Handle> handle(uint64_t h);
  // The rename of a file deleted while open (see rename).
  SmbStatus hideDeleted(const std::string& from, const std::string& to);
  // Notes in the cache folder of files deleted while open, kept on the NAS under a hidden
  // name until their last close: `note` adds one (false: removes it). The layer removes
  // the files of notes an earlier layer left (removeDeletedLeftovers, at its start), those
  // whose removal at their last close failed while the drive runs (the upload task, with the
  // sendings' back-off: removeLeftovers), and what is left of them at shutdown.
  void noteDeleted(const std::string& path, bool note);
  // A rename of `from` to `to` moved such files still on the NAS: their notes and retries
  // follow them (with no lock held).
  void moveDeleted(const std::string& from, const std::string& to);
  void removeDeletedLeftovers();
  bool detachReaders(const std::string& path);
  // With mu_ held: what the kept attributes or the parent's kept listing say of `path`
  // (nothing, its attributes, or ENOENT), without asking the NAS.
  std::optional<SmbResult<Attr>> keptAttr(const std::string& path, std::chrono::steady_clock::time_point now)
      REQUIRES(mu_);
  // The size the layer holds for a file, without asking the NAS.
  std::optional<uint64_t> knownSize(const std::string& path);
  std::shared_ptr<Local> copyOf(const std::string& path);
  void invalidate(const std::string& path);
  void invalidateAll();
  SmbFail badHandle() const;

  std::shared_ptr<Smb> smb_;
  std::string base_;
  FileLayerOptions opts_;
  std::shared_ptr<Disk> disk_;  // fixed

  core::Mutex mu_;
  std::map<std::string, Cached> attrs_ GUARDED_BY(mu_);
  std::map<std::string, Listing> listings_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Local>> locals_ GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<Handle>> handles_ GUARDED_BY(mu_);
  uint64_t nextHandle_ GUARDED_BY(mu_) = 1;
  uint64_t nextLocal_ GUARDED_BY(mu_) = 1;
  bool closing_ GUARDED_BY(mu_) = false;
  uint64_t changes_ GUARDED_BY(mu_) = 0;  // bumped by every invalidation
  uint64_t kick_ GUARDED_BY(mu_) = 0;     // bumped on queue changes
  // Files deleted while open whose removal from the NAS failed at their last close, and when
  // the upload task tries them again.
  std::set<std::string> leftovers_ GUARDED_BY(mu_);
  std::set<std::string> deletedNoted_ GUARDED_BY(mu_);  // the paths whose note is in the cache folder
  std::chrono::steady_clock::time_point leftoverTry_ GUARDED_BY(mu_);
  std::chrono::milliseconds leftoverDelay_ GUARDED_BY(mu_){0};
  // Notes of renames that the NAS made whose records' rewrite is not yet known durable (a
  // folder sync failed): removed after the next successful sync of the cache folder, which
  // the upload task tries again.
  std::set<std::string> staleNotes_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point staleTry_ GUARDED_BY(mu_);
  std::chrono::milliseconds staleDelay_ GUARDED_BY(mu_){0};
  std::condition_variable_any cv_;        // upload queue changes, with mu_
  std::string dir_;
  int lockFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> streams_{0};  // early-sending and background fetch tasks still running
  std::deque<std::weak_ptr<Local>> fillQueue_ GUARDED_BY(mu_);  // copies waiting for a background fetch
  size_t fills_ GUARDED_BY(mu_) = 0;                            // background fetch tasks running
  std::jthread uploader_;
};

}  // namespace engine

// The SMB layer on libsmbclient. One Smb per account (host, port, user, password) while it is
// used; its libsmbclient contexts are pooled and reused, each keeping its own server
// connections, until the last user lets the Smb go.
// Calls into libsmbclient are serialised process-wide, except the reads and writes of open
// files: libsmbclient is given pthread functions at first use, so those move on several
// contexts at once (where that is not possible, they are serialised too). Transfers of 16 MiB
// or more are split into parts of at least 8 MiB sent at once on the account's other
// contexts, each through its own handle on the file. Every operation has a time limit
// (operationTimeout), so a dead route makes calls fail within seconds instead of hanging.
// Once a call of an account that names a path ran out of time, its server counts as not
// answering: such calls fail at once (they would otherwise each wait out the limit, one after
// another behind the process-wide lock), except one call at a time that tries the server
// again, at most once per probeInterval after the last try; any answer ends it.
//
// Logins use NTLM with the domain "WORKGROUP"; Kerberos and the silent fall-back to an
// anonymous login are off. Paths are "share/dir/file" ("" is the server itself).
//
// Failures carry the errno for the file layer and a text for callers that classify it:
// a refused logon holds "LOGON_FAILURE", a refused share or file "ACCESS_DENIED", a missing
// path "not exist". Thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace engine {

struct SmbFail {
  int err = 0;        // errno value for the file layer
  std::string text;   // text for callers
  core::Error error() const { return core::Error(text); }
};
template <typename T>
using SmbResult = std::expected<T, SmbFail>;
using SmbStatus = std::expected<void, SmbFail>;

// Whether a connection asks the server for SMB3 encryption. Requested by default: the route
// to the NAS passes the relay server or a peer that is not verified. Off is for measuring what
// the encryption costs on a trusted link (the benches), never a default.
enum class Encryption { request, off };

struct Account {
  std::string host;
  int port = 0;  // 0: the default SMB port
  std::string user;
  std::string password;
  Encryption encryption = Encryption::request;  // accounts differing only here get separate sessions
  friend auto operator<=>(const Account&, const Account&) = default;
};

struct Attr {
  bool isDir = false;
  uint64_t size = 0;
  struct timespec mtime {};
  struct timespec atime {};
  struct timespec ctime {};
  // The server's number for the file (0: not told). It names the file itself, not its path: a
  // rename of the file or of a folder above it keeps it, and a file that replaces another (a
  // new file renamed over it) has its own (the inode on a Unix server). For a server that
  // gives none, libsmbclient may make one from the path, which a rename changes. Look-ups
  // give it; listings do not (some servers list none where a look-up gives one).
  uint64_t id = 0;
};

struct DirEntry {
  std::string name;
  Attr attr;
};

// The time limit of every SMB request (default 10 seconds). Takes effect for contexts made
// afterwards.
void setOperationTimeout(std::chrono::milliseconds t);
std::chrono::milliseconds operationTimeout();

class Smb;

// An open remote file. Operations lock the context that it was opened on; a split transfer
// also the contexts of its parts' handles, one at a time per part. Calls on one SmbFile may
// come from several threads, transfers at once included.
class SmbFile {
 public:
  ~SmbFile();
  SmbResult<size_t> pread(uint64_t off, std::span<char> buf);
  SmbStatus pwrite(uint64_t off, std::span<const char> data);
  // The handles that transfers on this file can keep busy at once, up to `want`: this one and
  // a handle on each of the account's other contexts (opened on first use). pwriteLane writes
  // on one of them without splitting; a lane whose handle was dropped after a failure writes
  // on this one.
  size_t lanes(size_t want);
  SmbStatus pwriteLane(size_t lane, uint64_t off, std::span<const char> data);
  SmbStatus truncate(uint64_t size);
  SmbStatus close();

 private:
  friend class Smb;
  struct Slot;
  SmbFile(std::shared_ptr<Slot> slot, void* file, std::string path, std::shared_ptr<Smb> owner, int accessMode)
      : slot_(std::move(slot)), file_(file), path_(std::move(path)), owner_(std::move(owner)),
        accessMode_(accessMode) {}
  SmbResult<size_t> readPart(uint64_t off, std::span<char> buf);
  SmbStatus writePart(uint64_t off, std::span<const char> data);
  // The other handles for a transfer in `parts` parts (at most parts - 1).
  std::vector<std::shared_ptr<SmbFile>> partHandles(size_t parts);
  void dropHelpers();

  std::shared_ptr<Slot> slot_;
  void* file_;  // SMBCFILE*, nullptr once closed; guarded by slot_->mu
  std::string path_;
  std::shared_ptr<Smb> owner_;  // null for a part's handle: it never splits
  int accessMode_;
  std::mutex helpersMu_;
  std::vector<std::shared_ptr<SmbFile>> helpers_;  // guarded by helpersMu_
  bool helpersFailed_ = false;                     // guarded by helpersMu_
};

class Smb : public std::enable_shared_from_this<Smb> {
 public:
  // The shared instance for an account: made on first use and kept while anything holds it
  // (a mounted drive, an open file, a call under way); with the last holder it goes, and
  // its contexts' server connections close.
  static std::shared_ptr<Smb> forAccount(const Account& a);
  explicit Smb(Account a) : acct_(std::move(a)) {}
  ~Smb();

  const Account& account() const { return acct_; }

  // The server's share names, without names that end in "$".
  SmbResult<std::vector<std::string>> shares();
  // f_bsize and f_frsize both hold the real block size.
  SmbResult<struct statvfs> statvfs(const std::string& path);
  SmbResult<Attr> stat(const std::string& path);
  SmbResult<std::vector<DirEntry>> list(const std::string& path);
  SmbResult<std::unique_ptr<SmbFile>> open(const std::string& path, int flags, mode_t mode = 0644);
  SmbStatus unlink(const std::string& path);
  SmbStatus rename(const std::string& from, const std::string& to);
  SmbStatus mkdir(const std::string& path);
  SmbStatus rmdir(const std::string& path);
  SmbStatus utimes(const std::string& path, const struct timespec times[2]);

  // Whether a call is trying this account's server again after it stopped answering.
  bool probing();

 private:
  friend class SmbFile;
  using Slot = SmbFile::Slot;
  // A context lent to one operation; locked for the lease's life.
  // Ends a call that tried a server taken as not answering (see lease).
  struct ProbeEnd {
    uint64_t timeoutsBefore;
    void operator()(Smb* s) const { s->probeEnded(timeoutsBefore); }
  };
  struct Lease {
    std::unique_ptr<Smb, ProbeEnd> probe;  // set for a call that tries the server again
    std::shared_ptr<Slot> slot;
    std::unique_lock<std::mutex> lock;    // the context's
    std::unique_lock<std::mutex> global;  // the process-wide lock (see smb.cpp)
  };
  // A context for a call that names a path; fails at once while the server is taken as not
  // answering, except for the one call that tries it again.
  SmbResult<Lease> lease();
  SmbResult<Lease> leaseSlot();
  SmbFail notAnswering() const;
  // The failure of a call on this account; a timeout marks the server as not answering.
  SmbFail fail(int err, std::string_view op, const std::string& path);
  void probeEnded(uint64_t timeoutsBefore);
  SmbResult<std::vector<std::string>> listShares();
  SmbResult<std::shared_ptr<Slot>> makeSlot();
  // Up to n contexts other than `own` (made when the account has fewer than its limit).
  SmbResult<std::vector<std::shared_ptr<Slot>>> otherSlots(const Slot* own, size_t n);
  SmbResult<std::unique_ptr<SmbFile>> openOn(const std::shared_ptr<Slot>& slot, const std::string& path,
                                            int accessMode);
  std::string url(const std::string& path) const;

  Account acct_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> slots_;  // guarded by mu_
  size_t next_ = 0;                           // guarded by mu_
  std::mutex downMu_;
  bool down_ = false;      // guarded by downMu_: not answering
  bool probing_ = false;   // guarded by downMu_: a call is trying it again
  uint64_t timeouts_ = 0;  // guarded by downMu_
  std::chrono::steady_clock::time_point nextProbe_;  // guarded by downMu_
};


// How soon after the last timeout a call may try a server that did not answer (default 1 s).
void setProbeInterval(std::chrono::milliseconds t);
// Moves the clock of that interval forward (tests: no sleeping through the interval).
void advanceProbeClock(std::chrono::milliseconds d);

// The text of a failure of operation `op` on `path` with errno `err` (exposed for tests).
SmbFail smbFail(int err, const Account& a, std::string_view op, const std::string& path);

}  // namespace engine

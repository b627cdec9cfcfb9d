// A real SMB server for tests: Samba's smbd started from a generated smb.conf in a temporary
// folder (its own private, lock, state, cache and pid folders, a tdbsam password database),
// listening only on 127.0.0.1 at a port the OS picked. Needs root: the accounts are Unix
// users that the fixture creates when they are missing, and each share's folder is owned by
// its first account so that writes work.
//
// One Smbd owns its process and its folder; destruction stops the server and removes both.
// Methods are not thread-safe; call them from the test's own thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace testbed {

struct SmbAccount {
  std::string user;      // Unix and SMB name; created with useradd when missing
  std::string password;  // SMB password in the tdbsam database
};

struct SmbShare {
  std::string name;
  bool readOnly = false;
  // Accounts allowed on the share; empty means every account.
  std::vector<std::string> validUsers;
};

struct SmbdOptions {
  std::vector<SmbAccount> accounts{{"blsmbtest", "s3cret pass"}};
  std::vector<SmbShare> shares{{"files"}};
};

class Smbd {
 public:
  // Starts samba-dcerpcd and smbd in a process group of their own and waits (at most 20
  // seconds) until the server lists its shares.
  static core::Result<std::unique_ptr<Smbd>> start(SmbdOptions opts = {});
  ~Smbd();
  Smbd(const Smbd&) = delete;
  Smbd& operator=(const Smbd&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string addr() const;
  const SmbdOptions& options() const { return opts_; }
  // The server-side folder of a share (empty text for an unknown share).
  std::string sharePath(const std::string& share) const;
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return smbdPid_; }

  // Kills the main smbd process and every child it forked (SIGKILL), so that established
  // connections are cut. Idempotent.
  void kill();
  // Freezes (SIGSTOP) or thaws (SIGCONT) the server and its children: connections stay open
  // but nothing answers, as through a dead tunnel.
  void freeze();
  void thaw();
  // Starts the server again after kill(), with the same configuration, folders, accounts and
  // port; waits as start() does. Does nothing while the server runs.
  core::Status restart();

 private:
  Smbd() = default;
  void signalAll(int sig);
  core::Status launch();

  SmbdOptions opts_;
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;      // samba-dcerpcd, leader of the process group
  pid_t smbdPid_ = -1;
  bool frozen_ = false;
};

}  // namespace testbed

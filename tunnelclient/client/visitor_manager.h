// The visitor Manager of one Control: makes and runs the configured visitors, retries the
// ones that could not start every checkInterval, and closes them all with the Control.
// Thread-safe: mu_ guards the maps; the keep-running task is joined by the destructor.
#pragma once

#include <condition_variable>
#include <map>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "tunnelclient/client/visitor/visitor.h"

namespace tunnelclient::client {

inline constexpr core::Duration kVisitorCheckInterval = std::chrono::seconds(10);

class Manager {
 public:
  // helper's TransferConn is replaced by this Manager's.
  Manager(const ClientCommonConfig& common, visitor::Helper helper,
          core::Duration checkInterval = kVisitorCheckInterval);
  // Closes the visitors, stops the keep-running task and joins it and the visitors' tasks.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void UpdateAll(const std::vector<visitor::VisitorConfig>& cfgs);
  core::Status TransferConn(const std::string& name, core::ConnPtr c);
  void Close();

  // Names of the running visitors (for tests and logs).
  std::vector<std::string> running() const;

 private:
  void startVisitorLocked(const visitor::VisitorConfig& cfg);
  void keepVisitorsRunning();

  const ClientCommonConfig common_;
  visitor::Helper helper_;
  const core::Duration checkInterval_;

  mutable std::shared_mutex mu_;
  std::map<std::string, visitor::VisitorConfig> cfgs_;       // guarded by mu_
  std::vector<std::string> order_;                           // configuration order; guarded by mu_
  std::map<std::string, visitor::VisitorPtr> visitors_;      // guarded by mu_
  std::vector<visitor::VisitorPtr> retired_;                 // closed, joined at destruction; guarded by mu_
  bool closed_ = false;                                      // guarded by mu_

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;  // guarded by stopMu_
  std::once_flag keepRunningOnce_;
  std::jthread keepRunning_;
};

}  // namespace tunnelclient::client

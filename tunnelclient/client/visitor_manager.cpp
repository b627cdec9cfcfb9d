/*
 * Keeps the running visitors in step with the configured list. UpdateAll compares the new list
 * with cfgs_, closes what is gone or changed and starts what is new. A visitor that fails to start
 * stays in cfgs_ without an entry in visitors_, and the background task looks for that gap at each
 * interval to try again. Closed visitors move to retired_, so the destructor can join their tasks
 * without holding mu_. stopMu_ covers just the flag that ends the background task.
 */
#include "tunnelclient/client/visitor_manager.h"

#include <spdlog/spdlog.h>

namespace tunnelclient::client {

namespace {
std::string joinNames(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); i++) s += (i ? " " : "") + names[i];
  return s + "]";
}
}  // namespace

Manager::Manager(const ClientCommonConfig& common, visitor::Helper helper, core::Duration checkInterval)
    : common_(common), helper_(std::move(helper)), checkInterval_(checkInterval) {
  // The lambda keeps a bare this, so visitors made with helper_ must end before the Manager does;
  // the destructor sees to that.
  helper_.TransferConn = [this](const std::string& name, core::ConnPtr c) { return TransferConn(name, c); };
}

Manager::~Manager() {
  Close();
  // Not joinable if no non-empty list ever came. The join happens without mu_, because the task
  // takes mu_ itself and holding it here could deadlock.
  if (keepRunning_.joinable()) keepRunning_.join();
  std::vector<visitor::VisitorPtr> all;
  {
    std::unique_lock lk(mu_);
    all.swap(retired_);
    for (auto& [_, v] : visitors_) all.push_back(v);
    visitors_.clear();
  }
  all.clear();  // the visitors' destructors join their tasks
}

void Manager::UpdateAll(const std::vector<visitor::VisitorConfig>& cfgs) {
  if (!cfgs.empty()) {
    std::call_once(keepRunningOnce_, [this] { keepRunning_ = std::jthread([this] { keepVisitorsRunning(); }); });
  }
  std::map<std::string, visitor::VisitorConfig> next;
  for (const auto& c : cfgs) next[c.name] = c;

  std::unique_lock lk(mu_);
  std::vector<std::string> removed;
  for (auto it = cfgs_.begin(); it != cfgs_.end();) {
    auto n = next.find(it->first);
    // A changed configuration counts as removed too, so the loop further down finds its name free
    // and starts a new visitor with the new settings.
    if (n == next.end() || !(n->second == it->second)) {
      removed.push_back(it->first);
      if (auto v = visitors_.find(it->first); v != visitors_.end()) {
        v->second->Close();
        retired_.push_back(v->second);
        visitors_.erase(v);
      }
      std::erase(order_, it->first);
      it = cfgs_.erase(it);
    } else {
      ++it;
    }
  }
  if (!removed.empty()) spdlog::info("visitor removed: {}", joinNames(removed));

  std::vector<std::string> added;
  for (const auto& c : cfgs) {
    if (cfgs_.contains(c.name)) continue;
    cfgs_[c.name] = c;
    order_.push_back(c.name);
    added.push_back(c.name);
    // After Close the configuration is still recorded, but no visitor is started for it.
    if (!closed_) startVisitorLocked(c);
  }
  if (!added.empty()) spdlog::info("visitor added: {}", joinNames(added));
}

void Manager::startVisitorLocked(const visitor::VisitorConfig& cfg) {
  auto v = visitor::NewVisitor(common_, cfg, helper_);
  if (!v) {
    spdlog::warn("[{}] new visitor error: {}", cfg.name, v.error().text());
    return;
  }
  if (auto st = (*v)->Run(); !st) {
    spdlog::warn("[{}] start error: {}", cfg.name, st.error().text());
    (*v)->Close();
    return;
  }
  visitors_[cfg.name] = *v;
  spdlog::info("[{}] start visitor success", cfg.name);
}

void Manager::keepVisitorsRunning() {
  std::unique_lock slk(stopMu_);
  for (;;) {
    // True means stopped_ was set; false means a whole interval passed and it is time for a check.
    if (stopCv_.wait_for(slk, checkInterval_, [this] { return stopped_; })) break;
    // Released during the starts, so that Close can set stopped_ without waiting for stopMu_.
    slk.unlock();
    {
      std::unique_lock lk(mu_);
      for (const auto& name : order_) {
        if (closed_ || visitors_.contains(name)) continue;
        spdlog::info("try to start visitor [{}]", name);
        startVisitorLocked(cfgs_[name]);
      }
    }
    slk.lock();
  }
  spdlog::info("gracefully shutdown visitor manager");
}

core::Status Manager::TransferConn(const std::string& name, core::ConnPtr c) {
  visitor::VisitorPtr v;
  {
    std::shared_lock lk(mu_);
    auto it = visitors_.find(name);
    if (it == visitors_.end()) return core::fail("visitor [" + name + "] not found");
    // The copied pointer keeps the visitor alive once the lock is gone, so AcceptConn runs without
    // holding up UpdateAll or Close.
    v = it->second;
  }
  return v->AcceptConn(std::move(c));
}

void Manager::Close() {
  {
    std::unique_lock lk(mu_);
    // Set under the same lock as the sweep below, so no visitor can start after it. A second Close
    // finds visitors_ empty.
    closed_ = true;
    for (auto& [_, v] : visitors_) {
      v->Close();
      retired_.push_back(v);
    }
    visitors_.clear();
  }
  std::lock_guard slk(stopMu_);
  stopped_ = true;
  stopCv_.notify_all();
}

std::vector<std::string> Manager::running() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : visitors_) out.push_back(name);
  return out;
}

}  // namespace tunnelclient::client

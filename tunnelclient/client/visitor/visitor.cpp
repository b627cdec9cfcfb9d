/*
 * Fills in visitor configurations, picks a maker by type and runs the accept loops that visitors
 * share. startServing starts one loop on the TCP listener, if there is a port, and one on the
 * hand-over queue; both give each connection to the same handler on its own task. Close shuts both
 * sources, which ends the loops, and closeAndJoin then waits for the tasks, so it has to run
 * before anything the handler uses is destroyed.
 */
#include "tunnelclient/client/visitor/visitor.h"

#include <spdlog/spdlog.h>

#include <map>

namespace tunnelclient::visitor {

void CompleteVisitor(VisitorConfig& c, const std::string& user) {
  std::string prefix = user.empty() ? "" : user + ".";
  // Not repeatable: with user "ann", the name "nas" becomes "ann.nas", and a second call would
  // make it "ann.ann.nas".
  c.name = prefix + c.name;
  if (!c.serverUser.empty())
    c.serverName = c.serverUser + "." + c.serverName;
  else
    c.serverName = prefix + c.serverName;
  if (c.bindAddr.empty()) c.bindAddr = "127.0.0.1";
  if (c.type == "xtcp") {
    if (c.protocol.empty()) c.protocol = "quic";
    if (c.maxRetriesAnHour <= 0) c.maxRetriesAnHour = 8;
    if (c.minRetryInterval <= 0) c.minRetryInterval = 90;
    if (c.fallbackTimeoutMs <= 0) c.fallbackTimeoutMs = 1000;
  }
}

void TaskGroup::spawn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // Erasing a Task joins its thread, so only those whose flag is set may go: they have nothing
  // left to run. A task that calls spawn still has its own flag false and so cannot try to join
  // itself here.
  tasks_.remove_if([](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

void TaskGroup::joinAll() {
  // A task may start another while the first ones are joined; repeat until none is left.
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    // Done without mu_, because a task being joined may itself be waiting for that lock in spawn.
    all.clear();  // joins
  }
}

BaseVisitor::~BaseVisitor() { closeAndJoin(); }

void BaseVisitor::closeAndJoin() {
  Close();
  tasks_.joinAll();
}

core::Status BaseVisitor::AcceptConn(core::ConnPtr c) {
  if (internalLn_.closed()) return core::fail("put conn error: listener is closed");
  if (!internalLn_.trySend(c)) {
    if (internalLn_.closed()) return core::fail("put conn error: listener is closed");
    // The caller still gets ok in this case; an error is returned only for a closed queue.
    c->close();  // the queue is full
  }
  return core::ok();
}

void BaseVisitor::Close() {
  core::ListenerPtr l;
  {
    std::lock_guard lk(mu_);
    l = l_;
  }
  if (l) l->close();
  internalLn_.close();
}

core::Status BaseVisitor::startServing(const std::string& addr, int port, const std::string& kind,
                                       std::function<void(core::ConnPtr)> handle) {
  if (port > 0) {
    auto l = core::listenTCP(core::joinHostPort(addr, static_cast<uint16_t>(port)));
    if (!l) return core::fail(l.error());
    std::lock_guard lk(mu_);
    l_ = *l;
  }
  core::ListenerPtr l;
  {
    std::lock_guard lk(mu_);
    l = l_;
  }
  if (l) {
    tasks_.spawn([this, l, kind, handle] {
      for (;;) {
        auto c = l->accept();
        if (!c) break;
        tasks_.spawn([handle, c = *c] { handle(c); });
      }
      spdlog::info("[{}] {} local listener closed", name_, kind);
    });
  }
  tasks_.spawn([this, kind, handle] {
    for (;;) {
      auto c = internalLn_.recv();
      if (!c) break;
      tasks_.spawn([handle, c = *c] { handle(c); });
    }
    spdlog::info("[{}] {} internal listener closed", name_, kind);
  });
  return core::ok();
}

namespace {
std::mutex gKindsMu;
std::map<std::string, VisitorMaker>& kinds() {
  // Never freed, so the map outlives static objects that might still use it during exit.
  static auto* m = new std::map<std::string, VisitorMaker>();
  return *m;
}
}  // namespace

void RegisterVisitorKind(const std::string& type, VisitorMaker maker) {
  std::lock_guard lk(gKindsMu);
  kinds()[type] = std::move(maker);
}

VisitorMaker stcpMaker();
#ifdef BRACKENLOW_HAVE_NATHOLE
VisitorMaker xtcpMaker();
#endif

core::Result<VisitorPtr> NewVisitor(const client::ClientCommonConfig& common, const VisitorConfig& cfg, Helper helper) {
  VisitorMaker maker;
  if (cfg.type == "stcp") {
    maker = stcpMaker();
#ifdef BRACKENLOW_HAVE_NATHOLE
  } else if (cfg.type == "xtcp") {
    maker = xtcpMaker();
#endif
  } else {
    std::lock_guard lk(gKindsMu);
    auto it = kinds().find(cfg.type);
    // Copied under the lock and called after its release, so a maker may itself register kinds.
    if (it != kinds().end()) maker = it->second;
  }
  if (!maker) return core::fail("visitor type [" + cfg.type + "] is not available");
  return maker(common, cfg, std::move(helper));
}

}  // namespace tunnelclient::visitor

/*
 * Keeps the methods the page may call and the program's hooks behind one mutex, and turns a call
 * message from the page into a JSON reply. Setters replace what was there, and getters return
 * copies, so that program code is run without the lock held. handleCall follows the same pattern:
 * it checks the message, copies the method out of the table, runs it and packs its result or
 * error.
 */
#include "shell/shell.h"

#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>

namespace shell {

struct Shell::Hooks {
  mutable std::mutex mu;
  std::map<std::string, Method, std::less<>> methods;         // guarded by mu
  std::function<void(const core::Context&)> startup;          // guarded by mu
  std::function<void()> shutdown;                             // guarded by mu
  std::function<CloseAction()> close;                         // guarded by mu
  std::function<void()> trayClick;                            // guarded by mu
};

Shell::Shell() : ctx_(core::Context::background().child()), hooks_(std::make_unique<Hooks>()) {}
// Defined here because the unique_ptr can destroy Hooks only where that type is complete.
Shell::~Shell() = default;

// A second bind of a name replaces the first. Binding an empty Method makes the name count as
// unknown.
void Shell::bind(std::string name, Method method) {
  std::lock_guard lk(hooks_->mu);
  hooks_->methods[std::move(name)] = std::move(method);
}

void Shell::onStartup(std::function<void(const core::Context&)> hook) {
  std::lock_guard lk(hooks_->mu);
  hooks_->startup = std::move(hook);
}
void Shell::onShutdown(std::function<void()> hook) {
  std::lock_guard lk(hooks_->mu);
  hooks_->shutdown = std::move(hook);
}
void Shell::onClose(std::function<CloseAction()> hook) {
  std::lock_guard lk(hooks_->mu);
  hooks_->close = std::move(hook);
}
void Shell::onTrayClick(std::function<void()> hook) {
  std::lock_guard lk(hooks_->mu);
  hooks_->trayClick = std::move(hook);
}

// The copy is empty when no hook was set, so it must be tested before it is called. A hook
// replaced later does not affect a copy already taken.
std::function<void(const core::Context&)> Shell::startupHook() const {
  std::lock_guard lk(hooks_->mu);
  return hooks_->startup;
}
std::function<void()> Shell::shutdownHook() const {
  std::lock_guard lk(hooks_->mu);
  return hooks_->shutdown;
}
std::function<CloseAction()> Shell::closeHook() const {
  std::lock_guard lk(hooks_->mu);
  return hooks_->close;
}
std::function<void()> Shell::trayClickHook() const {
  std::lock_guard lk(hooks_->mu);
  return hooks_->trayClick;
}

// Each failure becomes a reply too. For {"id":7,"method":"x"} with no "x" bound, the reply has id
// 7 and the error "unknown method x"; until a valid id has been read, the id is null.
std::string Shell::handleCall(std::string_view message) const {
  core::OJson reply;
  reply["id"] = nullptr;
  auto failWith = [&](const std::string& text) {
    reply["error"] = text;
    return core::marshal(reply);
  };
  auto parsed = core::parseWhole(message);
  if (!parsed) return failWith("bad call: " + parsed.error().text());
  const core::Json& msg = *parsed;
  if (!msg.is_object()) return failWith("bad call: not an object");
  // The id is read before the method and the params, so that errors about those still carry it and
  // the page can match them to its call.
  if (auto it = msg.find("id"); it != msg.end()) {
    if (!it->is_number() && !it->is_string()) return failWith("bad call: id must be a number or a text");
    reply["id"] = *it;
  } else {
    return failWith("bad call: no id");
  }
  auto m = msg.find("method");
  if (m == msg.end() || !m->is_string()) return failWith("bad call: no method name");
  core::Json params = core::Json::array();
  if (auto p = msg.find("params"); p != msg.end() && !p->is_null()) {
    if (!p->is_array()) return failWith("bad call: params must be an array");
    params = *p;
  }
  const std::string& name = m->get_ref<const std::string&>();
  Method method;
  {
    // Only the lookup is locked. The method runs on the copy, so it may itself call bind or take
    // long without holding up others.
    std::lock_guard lk(hooks_->mu);
    auto it = hooks_->methods.find(name);
    if (it != hooks_->methods.end()) method = it->second;
  }
  if (!method) return failWith("unknown method " + name);
  core::Result<core::Json> result = core::fail("no result");
  // An exception from the method is turned into an error reply here, so it does not travel on into
  // the code that delivered the message.
  try {
    result = method(params);
  } catch (const std::exception& e) {
    return failWith(std::string("internal error: ") + e.what());
  } catch (...) {
    return failWith("internal error");
  }
  if (!result) return failWith(result.error().text());
  reply["result"] = *result;
  return core::marshal(reply);
}

bool autostartRequested(std::span<const std::string> args) {
  // Starts at 1 to pass over the program's name; an empty list gives false.
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--autostart") return true;
  }
  return false;
}

bool autostartRequested(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return autostartRequested(args);
}

}  // namespace shell

/*
 * Turns typed requests about a NAS into engine calls that carry JSON text both ways. A Client
 * builds its location string with remote and passes it to rpc, which serialises the parameters,
 * calls the engine and sorts the reply into a JSON object or an error. The methods then pick the
 * one member they need from that object. The engine is the in-process one unless setEngine has
 * installed a replacement, which all clients share.
 */
#include <charconv>
#include <mutex>

#include "engine/engine.h"
#include "internal/mount/mount.h"

namespace mount {
namespace {

std::mutex gEngineMu;
Engine gEngine;  // guarded by gEngineMu; empty: the in-process engine

std::pair<std::string, int> callEngine(std::string_view call, std::string_view params) {
  Engine e;
  {
    // The lock covers only the copy. The call itself runs without it, so a slow engine does not
    // hold up other callers, and a replacement may call setEngine itself without deadlock.
    std::lock_guard l(gEngineMu);
    e = gEngine;
  }
  if (e) return e(call, params);
  static std::once_flag once;
  // Start-up waits for the first call that really needs the in-process engine, so a process that
  // only uses a replacement never pays for it.
  std::call_once(once, [] { engine::initialize(); });
  auto r = engine::call(call, params);
  return {std::move(r.text), r.status};
}

}  // namespace

void setEngine(Engine e) {
  std::lock_guard l(gEngineMu);
  gEngine = std::move(e);
}

std::string shortened(std::string_view reply) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = reply.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  reply = reply.substr(b, reply.find_last_not_of(ws) - b + 1);
  // The limit counts bytes after trimming: 300 pass whole, 301 become the first 300 and an
  // ellipsis. The cut can fall inside a multi-byte character.
  if (reply.size() > 300) return std::string(reply.substr(0, 300)) + "\u2026";
  return std::string(reply);
}

core::Result<core::Json> rpc(const std::string& call, const core::Json& params) {
  std::string text;
  try {
    // dump throws when a string is not valid UTF-8; that becomes an ordinary error, and the engine
    // is not called.
    text = params.dump();
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
  auto [reply, status] = callEngine(call, text);
  auto out = core::parseWhole(reply);
  // This comes before the status check, so even a 200 reply fails when it is not a JSON object.
  if (!out || !out->is_object()) return core::fail(call + ": " + shortened(reply));
  if (status == 200) return std::move(*out);
  if (auto it = out->find("error"); it != out->end() && it->is_string()) return core::fail(it->get<std::string>());
  return core::fail(call + ": " + shortened(reply));
}

std::string Client::remote(const std::string& path) const {
  std::string_view addr = Addr;
  size_t colon = addr.find(':');
  std::string_view host = addr.substr(0, colon);
  int port = 0;
  if (colon != std::string_view::npos) {
    std::string_view rest = addr.substr(colon + 1);
    int v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // The port counts only when the whole rest is a number: ":014461" gives 14461, while ":http",
    // a bare ":" or no colon leaves 0.
    if (ec == std::errc() && p == rest.data() + rest.size() && !rest.empty()) port = v;
  }
  return engine::formatLocation(host, port, User, engine::protectPassword(Password), path);
}

core::Result<std::vector<std::string>> Client::Shares(const core::Context&) const {
  auto r = rpc("list", {{"fs", remote("")}, {"remote", ""}, {"dirsOnly", true}});
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> out;
  auto it = r->find("list");
  // A missing or mistyped list means no shares, not a failure.
  if (it == r->end() || !it->is_array()) return out;
  for (auto& e : *it) {
    if (!e.is_object()) continue;
    auto p = e.find("path");
    if (p == e.end() || !p->is_string() || p->get_ref<const std::string&>().empty()) continue;
    out.push_back(p->get<std::string>());
  }
  return out;
}

core::Status Client::CheckLogin(const core::Context& ctx) const {
  auto r = Shares(ctx);
  if (r) return core::ok();
  const std::string& t = r.error().text();
  // Tested before ACCESS_DENIED, so a text naming both is reported as a wrong login. The match is
  // case-sensitive, and other texts pass through unchanged.
  if (t.find("LOGON_FAILURE") != std::string::npos || t.find("authentication") != std::string::npos)
    return core::fail("wrong username or password");
  if (t.find("ACCESS_DENIED") != std::string::npos)
    return core::fail("this account has no file access on the NAS");
  return core::fail(r.error());
}

core::Result<int64_t> Client::Capacity(const core::Context&, const std::string& share) const {
  auto r = rpc("size", {{"fs", remote(share)}});
  if (!r) return std::unexpected(r.error());
  auto it = r->find("total");
  // Written as a negated "greater than" so that a NaN would be refused along with zero and
  // negative totals.
  if (it == r->end() || !it->is_number() || !(it->get<double>() > 0))
    return core::fail("the NAS did not report a size");
  // Integers are taken directly, because a double cannot hold every value above 2^53; a fraction
  // is cut off, 1234.9 giving 1234.
  if (it->is_number_integer()) return it->get<int64_t>();
  return int64_t(it->get<double>());
}

}  // namespace mount

/*
 * Builds the table through which a named call with JSON arguments becomes a call on App. Each
 * entry is a lambda that reads the arguments it needs by position, gives up before touching App if
 * one is missing or of the wrong type, and turns App's answer into JSON. Operations with no value
 * to give answer null on success, and App's own error text is passed on unchanged. The lambdas
 * capture App by reference and keep no state between calls.
 */
#include "app/bridge.h"

namespace app {

namespace {

using core::fail;
using core::Json;

// Reads argument i of the expected JSON type; a page that sends something else gets a
// failure instead of a guess.
Result<std::string> str(const Json& p, size_t i) {
  // The shape and the length are tested before p[i], so a missing argument ends as a failure and
  // not as an access past the end. Extra elements are ignored: ["a", "b"] read with i = 0 gives
  // "a".
  if (!p.is_array() || p.size() <= i || !p[i].is_string()) return fail("invalid arguments");
  return p[i].get<std::string>();
}
Result<bool> flag(const Json& p, size_t i) {
  // Nothing is converted: 0, 1 and "true" all fail here.
  if (!p.is_array() || p.size() <= i || !p[i].is_boolean()) return fail("invalid arguments");
  return p[i].get<bool>();
}

Result<Json> none(const Status& st) {
  if (!st) return fail(st.error());
  return Json(nullptr);
}
Result<Json> list(const Result<std::vector<std::string>>& r) {
  if (!r) return fail(r.error());
  return Json(*r);
}

}  // namespace

std::vector<std::pair<std::string, BridgeMethod>> bridgeMethods(App& a) {
  std::vector<std::pair<std::string, BridgeMethod>> m;
  // Adds the prefix in one place, so the entries below give only the bare operation name.
  auto add = [&](const char* name, BridgeMethod f) { m.emplace_back(std::string("app.App.") + name, std::move(f)); };
  add("State", [&a](const Json&) -> Result<Json> { return Json::parse(core::marshal(toJson(a.State()))); });
  add("CheckID", [&a](const Json& p) -> Result<Json> {
    auto id = str(p, 0);
    if (!id) return fail(id.error());
    return none(a.CheckID(*id));
  });
  add("SignIn", [&a](const Json& p) -> Result<Json> {
    // All arguments are read before any is tested, so SignIn runs with three good values or not at
    // all.
    auto u = str(p, 0);
    auto pw = str(p, 1);
    auto r = flag(p, 2);
    if (!u || !pw || !r) return fail("invalid arguments");
    return list(a.SignIn(*u, *pw, *r));
  });
  add("SignOut", [&a](const Json&) -> Result<Json> {
    a.SignOut();
    return Json(nullptr);
  });
  add("Shares", [&a](const Json&) -> Result<Json> { return list(a.Shares()); });
  add("FreeDrives", [&a](const Json&) -> Result<Json> { return Json(a.FreeDrives()); });
  add("AddDrive", [&a](const Json& p) -> Result<Json> {
    auto s = str(p, 0);
    auto mp = str(p, 1);
    if (!s || !mp) return fail("invalid arguments");
    return none(a.AddDrive(*s, *mp));
  });
  add("MapDrive", [&a](const Json& p) -> Result<Json> {
    auto s = str(p, 0);
    auto mp = str(p, 1);
    if (!s || !mp) return fail("invalid arguments");
    return none(a.MapDrive(*s, *mp));
  });
  add("RemoveDrive", [&a](const Json& p) -> Result<Json> {
    auto mp = str(p, 0);
    if (!mp) return fail(mp.error());
    return none(a.RemoveDrive(*mp));
  });
  add("OpenDrive", [&a](const Json& p) -> Result<Json> {
    auto mp = str(p, 0);
    if (!mp) return fail(mp.error());
    return none(a.OpenDrive(*mp));
  });
  add("AutostartEnabled", [&a](const Json&) -> Result<Json> { return Json(a.AutostartEnabled()); });
  add("SetAutostart", [&a](const Json& p) -> Result<Json> {
    auto on = flag(p, 0);
    if (!on) return fail(on.error());
    return none(a.SetAutostart(*on));
  });
  add("OpenDSM", [&a](const Json&) -> Result<Json> { return none(a.OpenDSM()); });
  add("OpenHomepage", [&a](const Json&) -> Result<Json> { return none(a.OpenHomepage()); });
  add("OpenSupport", [&a](const Json&) -> Result<Json> { return none(a.OpenSupport()); });
  add("UpdateAvailable", [&a](const Json&) -> Result<Json> { return Json(a.UpdateAvailable()); });
  add("CheckUpdate", [&a](const Json&) -> Result<Json> {
    auto v = a.CheckUpdate();
    if (!v) return fail(v.error());
    return Json(*v);
  });
  add("InstallUpdate", [&a](const Json&) -> Result<Json> { return none(a.InstallUpdate()); });
  return m;
}

}  // namespace app

#include "engine/engine.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "engine/presenter.h"
#include "engine/smb.h"
#include "internal/core/codec.h"
#include "internal/core/json.h"
#include "internal/platform/paths.h"

#include <openssl/sha.h>

namespace engine {
namespace {
namespace fs = std::filesystem;
using core::Json;

struct Mounted {
  std::shared_ptr<FileLayer> layer;
  std::unique_ptr<Presentation> presentation;
  bool chosenByEngine = false;
};

std::mutex gMountMu;                      // serialises mount and unmount bookkeeping
std::map<std::string, Mounted> gMounts;   // guarded by gMountMu
std::set<std::string> gUnmounting;        // guarded by gMountMu: still taken while they stop
std::once_flag gInit;

Reply ok(const Json& j) { return Reply{j.dump(), 200}; }
Reply err(int status, const std::string& text) { return Reply{Json{{"error", text}}.dump(), status}; }

std::mutex gSettingsMu;
std::string gCacheRoot;                                        // guarded by gSettingsMu
std::chrono::milliseconds gUnmountWait = std::chrono::seconds(15);  // guarded by gSettingsMu
std::chrono::milliseconds gRetryFirst = std::chrono::seconds(1);    // guarded by gSettingsMu
std::chrono::milliseconds gRetryMax = std::chrono::seconds(30);     // guarded by gSettingsMu

// Without a state folder the cache goes to the temporary folder, which other users share:
// only a folder of this user's own that no one else may enter is used there.
core::Result<std::string> cacheRoot() {
  {
    std::lock_guard l(gSettingsMu);
    if (!gCacheRoot.empty()) return gCacheRoot;
  }
  if (auto st = platform::stateDir()) return *st + "/cache";
  return privateFolder(platform::tempDir() + "/brackenlow-cache-" + std::to_string(::getuid()));
}

// One folder per share (scope or server address, account, share path), so that a later
// mount of the same share finds the uploads an earlier one left pending.
std::string shareKey(const Location& loc, const std::string& scope) {
  std::string id = scope.empty() ? loc.host + "\n" + std::to_string(loc.port)
                                 : "scope\n" + scope;
  id += "\n" + loc.user + "\n" + loc.path;
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), md);
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(md), 16));
}

std::string iso(const timespec& t) {
  char b[32];
  struct tm tm {};
  time_t s = t.tv_sec;
  ::gmtime_r(&s, &tm);
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

struct Parsed {
  Location loc;
  std::shared_ptr<Smb> smb;
};

core::Result<Parsed> openFs(const Json& p) {
  auto it = p.find("fs");
  if (it == p.end() || !it->is_string()) return core::fail("the call names no SMB location (\"fs\")");
  auto loc = parseLocation(it->get<std::string>());
  if (!loc) return std::unexpected(loc.error());
  // Surrounding slashes carry no meaning in a path inside the server.
  auto& path = loc->path;
  while (path.starts_with('/')) path.erase(0, 1);
  while (path.ends_with('/')) path.pop_back();
  Account a{loc->host, loc->port, loc->user, loc->password};
  // SMB3 encryption is requested unless the call switches it off (benches on a trusted link).
  if (auto e = p.find("encryption"); e != p.end() && !e->is_null()) {
    std::string v = e->is_string() ? e->get<std::string>() : std::string();
    if (v != "request" && v != "off") return core::fail("\"encryption\" must be \"request\" or \"off\"");
    if (v == "off") a.encryption = Encryption::off;
  }
  return Parsed{std::move(*loc), Smb::forAccount(a)};
}

core::Result<int64_t> nanos(const Json& p, const char* key, int64_t dflt) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return dflt;
  if (!it->is_number() || it->get<double>() < 0) return core::fail(std::string("\"") + key + "\" must be a number of nanoseconds");
  return it->get<int64_t>();
}

Reply doList(const Json& p) {
  auto fsr = openFs(p);
  if (!fsr) return err(400, fsr.error().text());
  std::string remote = p.value("remote", std::string());
  while (remote.starts_with('/')) remote.erase(0, 1);
  bool dirsOnly = p.value("dirsOnly", false);
  std::string path = fsr->loc.path;
  if (!remote.empty()) path = path.empty() ? remote : path + "/" + remote;
  Json list = Json::array();
  if (path.empty()) {
    auto shares = fsr->smb->shares();
    if (!shares) return err(500, shares.error().text);
    for (auto& s : *shares) list.push_back(Json{{"path", s}, {"name", s}, {"isDir", true}, {"size", 0}});
  } else {
    auto entries = fsr->smb->list(path);
    if (!entries) return err(500, entries.error().text);
    for (auto& e : *entries) {
      if (dirsOnly && !e.attr.isDir) continue;
      list.push_back(Json{{"path", remote.empty() ? e.name : remote + "/" + e.name},
                          {"name", e.name},
                          {"isDir", e.attr.isDir},
                          {"size", e.attr.size},
                          {"modTime", iso(e.attr.mtime)}});
    }
  }
  return ok(Json{{"list", list}});
}

Reply doSize(const Json& p) {
  auto fsr = openFs(p);
  if (!fsr) return err(400, fsr.error().text());
  if (fsr->loc.path.empty()) return ok(Json::object());
  auto st = fsr->smb->statvfs(fsr->loc.path);
  if (!st) return err(500, st.error().text);
  uint64_t bs = st->f_bsize ? st->f_bsize : st->f_frsize;
  return ok(Json{{"total", bs * st->f_blocks}, {"used", bs * (st->f_blocks - st->f_bfree)}, {"free", bs * st->f_bavail}});
}

Reply doMount(const Json& p) {
  auto fsr = openFs(p);
  if (!fsr) return err(400, fsr.error().text());
  if (fsr->loc.path.empty()) return err(400, "name a share to mount; the whole server cannot be mounted");
  auto attr = nanos(p, "attrTimeout", 30'000'000'000);
  auto dirCache = nanos(p, "dirCacheTime", 30'000'000'000);
  if (!attr) return err(400, attr.error().text());
  if (!dirCache) return err(400, dirCache.error().text());
  std::string mode = p.value("cacheMode", std::string("writes"));
  if (mode != "writes" && mode != "off") return err(400, "cache mode \"" + mode + "\" is not supported");
  std::string requested = p.value("mountPoint", std::string());
  auto scopeIt = p.find("cacheScope");
  if (scopeIt != p.end() && !scopeIt->is_string()) return err(400, "cacheScope must be a text");
  std::string scope = scopeIt != p.end() ? scopeIt->get<std::string>() : std::string();
  std::string label = cleanLabel(p.value("volumeName", std::string()));
  if (label.empty()) label = cleanLabel(fsr->loc.path.substr(0, fsr->loc.path.find('/')));

  // Reaching the share first gives the SMB layer's own refusal (logon, access, missing).
  auto root = fsr->smb->stat(fsr->loc.path);
  if (!root) return err(500, root.error().text);
  if (!root->isDir) return err(400, "\"" + fsr->loc.path + "\" is not a folder");

  std::lock_guard l(gMountMu);
  auto point = chooseMountPoint(requested, label,
                                [](const std::string& m) { return gMounts.count(m) > 0 || gUnmounting.count(m) > 0; });
  if (!point) return err(409, point.error().text());
  FileLayerOptions fo;
  fo.cacheMode = mode;
  fo.dirCacheTime = std::chrono::nanoseconds(*dirCache);
  auto cache = cacheRoot();
  if (!cache) return err(500, cache.error().text());
  fo.cacheDir = *cache + "/" + shareKey(fsr->loc, scope);
  {
    std::lock_guard s(gSettingsMu);
    fo.retryFirst = gRetryFirst;
    fo.retryMax = gRetryMax;
  }
  std::shared_ptr<FileLayer> layer;
  try {
    layer = std::make_shared<FileLayer>(fsr->smb, fsr->loc.path, fo);
  } catch (const FileLayerUnavailable& e) {
    // Nothing is lost: the changes wait on this computer until a mount can settle them.
    if (requested.empty()) {
      std::error_code ec;
      fs::remove(*point, ec);
    }
    return err(503, std::string(e.what()) + "; the drive can be mapped once the NAS answers again");
  }
  PresentOptions po{*point, label, std::chrono::nanoseconds(*attr)};
  auto pres = present(layer, po);
  if (!pres) {
    std::error_code ec;
    if (requested.empty()) fs::remove(*point, ec);
    return err(500, pres.error().text());
  }
  gMounts[*point] = Mounted{layer, std::move(*pres), requested.empty()};
  return ok(Json{{"mountPoint", *point}});
}

Reply doUnmount(const Json& p) {
  std::string point = p.value("mountPoint", std::string());
  if (point.size() > 1 && point.ends_with('/')) point.pop_back();
  Mounted m;
  {
    std::lock_guard l(gMountMu);
    auto it = gMounts.find(point);
    if (it == gMounts.end()) return err(404, "mount not found");
    m = std::move(it->second);
    gMounts.erase(it);
    gUnmounting.insert(point);
  }
  // Drives stop side by side: neither the stop (which may wait for a request to the NAS)
  // nor the wait for pending uploads holds the engine's lock, so unmounting several drives
  // of a dead NAS at once takes one wait, not one per drive. The drive goes away even when
  // the NAS is gone, so a dead route never leaves a stuck mount behind; what could not be
  // sent is kept on disk and reported.
  m.presentation->stop();
  std::chrono::milliseconds wait;
  {
    std::lock_guard s(gSettingsMu);
    wait = gUnmountWait;
  }
  auto unsent = m.layer->shutdown(wait);
  m.layer.reset();
  m.presentation.reset();
  {
    std::lock_guard l(gMountMu);
    if (m.chosenByEngine) {
      std::error_code ec;
      fs::remove(point, ec);
    }
    gUnmounting.erase(point);
  }
  if (!unsent.empty()) {
    // The drive is gone all the same: the reply succeeds and names what was kept.
    std::string text = "the drive was removed, but " + std::to_string(unsent.size()) +
                       (unsent.size() == 1 ? " changed file" : " changed files") +
                       " could not be sent to the NAS yet and " + (unsent.size() == 1 ? "is" : "are") +
                       " kept on this computer until the share is mounted again:";
    Json list = Json::array();
    for (auto& u : unsent) {
      text += " \"" + u.path + "\" in " + u.localCopy + " (" + u.why + ");";
      list.push_back(Json{{"path", u.path}, {"localCopy", u.localCopy}, {"why", u.why}});
    }
    text.pop_back();
    return ok(Json{{"unsent", list}, {"notice", text}});
  }
  return ok(Json::object());
}

// Each mounted drive with the changed files whose sending the NAS refused.
Reply doStatus() {
  std::vector<std::pair<std::string, std::shared_ptr<FileLayer>>> layers;
  {
    std::lock_guard l(gMountMu);
    for (auto& [point, m] : gMounts) layers.emplace_back(point, m.layer);
  }
  Json drives = Json::array();
  for (auto& [point, layer] : layers) {
    Json refused = Json::array();
    for (auto& r : layer->refused()) refused.push_back({{"path", r.path}, {"localCopy", r.localCopy}, {"why", r.why}});
    drives.push_back({{"mountPoint", point}, {"refused", refused}});
  }
  return ok(Json{{"drives", drives}});
}

}  // namespace

std::string cleanLabel(std::string_view label) {
  std::string s(label);
  for (char& c : s)
    if (c == ':' || c == '/') c = ' ';
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  s = s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
  if (s.size() > 32) {
    size_t n = 32;
    while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) --n;  // s[n] starts the cut-off part
    s.resize(n);
  }
  return s;
}

core::Result<std::string> privateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return core::fail("cannot create the folder " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return core::fail("cannot read the folder " + path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return core::fail(path + " is not a private folder of this user's own; it is not used");
  return path;
}

void setCacheRoot(std::string dir) {
  std::lock_guard l(gSettingsMu);
  gCacheRoot = std::move(dir);
}

void setUnmountWait(std::chrono::milliseconds wait) {
  std::lock_guard l(gSettingsMu);
  gUnmountWait = wait;
}

void setUploadRetry(std::chrono::milliseconds first, std::chrono::milliseconds max) {
  std::lock_guard l(gSettingsMu);
  gRetryFirst = first;
  gRetryMax = max;
}

void initialize() {
  std::call_once(gInit, [] {
    (void)protectPassword("");  // makes the process key
  });
}

Reply call(std::string_view name, std::string_view params) {
  initialize();
  auto p = core::parseWhole(params);
  if (!p || !p->is_object()) return err(400, "the parameters of " + std::string(name) + " are not a JSON object");
  if (name == "list") return doList(*p);
  if (name == "size") return doSize(*p);
  if (name == "mount") return doMount(*p);
  if (name == "unmount") return doUnmount(*p);
  if (name == "status") return doStatus();
  return err(404, "unknown call " + std::string(name));
}

}  // namespace engine

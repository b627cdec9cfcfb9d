/*
 * Keeps one session as JSON in session.json inside the program's state folder. Saving encodes the
 * session, writes it to a temporary file beside the target and renames that over it, so a reader
 * finds either the old or the new content. Loading reads and decodes the file, and any failure on
 * the way counts as having no session. Saving, loading and clearing all get the file's path from
 * one helper, which creates the folder when it is missing.
 */
#include "internal/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/core/json.h"
#include "internal/platform/paths.h"

namespace state {

namespace {

core::Error sysError(std::string_view op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  // Lower-cases the first letter so that the text reads on after the colon: "open /a/b: permission
  // denied".
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return core::Error(std::string(op) + " " + path + ": " + msg);
}

// Creates dir and its missing parents with mode 700.
core::Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::ok();
    return core::fail(sysError("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  // Parents come first: for "/a/b/c" the calls go down to "/a", whose slash at position 0 ends the
  // recursion.
  if (slash != std::string::npos && slash > 0) {
    auto parent = makeDirs(dir.substr(0, slash));
    if (!parent) return parent;
  }
  // Another process may create the folder between the check above and this call, so EEXIST is no
  // failure.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return core::fail(sysError("mkdir", dir, errno));
  return core::ok();
}

core::Result<std::string> path() {
  auto dir = Dir();
  if (!dir) return dir;
  return *dir + "/session.json";
}

core::Status writeAll(int fd, const std::string& data, const std::string& name) {
  size_t off = 0;
  while (off < data.size()) {
    // A write may take only part of the data, so the loop goes on from the offset reached; an
    // interrupted one is repeated.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(sysError("write", name, errno));
    }
    off += static_cast<size_t>(n);
  }
  return core::ok();
}

core::Result<std::string> readFile(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(sysError("open", name, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may change errno.
      int e = errno;
      ::close(fd);
      return core::fail(sysError("read", name, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

core::Result<std::string> Dir() {
  auto dir = platform::stateDir();
  if (!dir) return dir;
  auto made = makeDirs(*dir);
  if (!made) return core::fail(made.error());
  return dir;
}

std::string encode(const Session& s) {
  core::OJson j;
  j["nasId"] = s.NasID;
  j["domain"] = s.Domain;
  j["user"] = s.User;
  j["password"] = s.Password;
  if (s.Mounts.empty()) {
    // No mounts are written as null, not as an empty array; decode() reads both as an empty list.
    j["mounts"] = nullptr;
  } else {
    core::OJson list = core::OJson::array();
    for (const auto& m : s.Mounts) {
      core::OJson e;
      e["share"] = m.Share;
      e["mountPoint"] = m.MountPoint;
      list.push_back(std::move(e));
    }
    j["mounts"] = std::move(list);
  }
  return core::marshalIndent(j, 2);
}

core::Result<Session> decode(std::string_view text) {
  auto v = core::parseWhole(text);
  if (!v) return core::fail(v.error());
  Session s;
  // A bare null is valid and gives an empty session, which Load() then turns down for its empty
  // NasID.
  if (v->is_null()) return s;
  if (auto st = core::requireObject(*v, "state.Session"); !st) return core::fail(st.error());
  for (auto [key, out] : {std::pair{"nasId", &s.NasID}, std::pair{"domain", &s.Domain},
                          std::pair{"user", &s.User}, std::pair{"password", &s.Password}}) {
    if (auto st = core::readString(*v, "Session", key, *out); !st) return core::fail(st.error());
  }
  auto it = v->find("mounts");
  if (it != v->end() && !it->is_null()) {
    if (!it->is_array())
      return core::fail("json: cannot unmarshal " + std::string(it->type_name()) +
                        " into field Session.mounts of type []state.Mount");
    for (const auto& e : *it) {
      Mount m;
      // A null entry still adds a mount, with both fields empty.
      if (!e.is_null()) {
        if (auto st = core::requireObject(e, "state.Mount"); !st) return core::fail(st.error());
        if (auto st = core::readString(e, "Mount", "share", m.Share); !st)
          return core::fail(st.error());
        if (auto st = core::readString(e, "Mount", "mountPoint", m.MountPoint); !st)
          return core::fail(st.error());
      }
      s.Mounts.push_back(std::move(m));
    }
  }
  return s;
}

core::Status Save(const Session& s) {
  auto p = path();
  if (!p) return core::fail(p.error());
  std::string text = encode(s);

  // In the same folder as the target, because rename() cannot cross file systems.
  std::string tmpl = *p + ".XXXXXX";
  // Replaces the X's in place, so from here on tmpl is the real file name.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 600
  if (fd < 0) return core::fail(sysError("open", tmpl, errno));
  auto done = writeAll(fd, text, tmpl);
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (done && ::fsync(fd) != 0) done = core::fail(sysError("sync", tmpl, errno));
  // The file is closed whatever happened before, but an earlier error is the one reported.
  if (::close(fd) != 0 && done) done = core::fail(sysError("close", tmpl, errno));
  if (done && ::rename(tmpl.c_str(), p->c_str()) != 0)
    done = core::fail(sysError("rename", tmpl, errno));
  // On failure the previous session file stays and only the temporary one goes.
  if (!done) ::unlink(tmpl.c_str());
  return done;
}

std::optional<Session> Load() {
  auto p = path();
  if (!p) return std::nullopt;
  auto text = readFile(*p);
  if (!text) return std::nullopt;
  auto s = decode(*text);
  // Text that decodes but names no NAS counts as no session.
  if (!s || s->NasID.empty()) return std::nullopt;
  return std::move(*s);
}

void Clear() {
  auto p = path();
  if (!p) return;
  ::unlink(p->c_str());
}

}  // namespace state

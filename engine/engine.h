// The mounting engine: an in-process facility that speaks SMB, keeps a caching file layer
// and presents shares as drives. It is driven by four named calls, each taking a JSON object
// and giving back a JSON text and a status (200 for success; otherwise the object's "error"
// is a text):
//
//   list     {"fs": location, "remote": folder, "dirsOnly": bool}
//            -> {"list": [{"path", "name", "isDir", "size", "modTime"}]}; at the server
//               itself the shares (names ending in "$" left out), each with its name as path
//   size     {"fs": location}      -> {"total", "used", "free"} in bytes for a share; {} at
//                                     the server itself
//   mount    {"fs": location naming a share, "mountPoint", "volumeName",
//             "attrTimeout": ns, "cacheMode": "writes"|"off", "dirCacheTime": ns,
//             "cacheScope": text (optional)}
//            -> {"mountPoint": the place used}. Linux: an empty mount point lets the engine
//               choose ~/Brackenlow/<label>.
//   unmount  {"mountPoint"} -> {}; an unknown mount point gives "mount not found"
//   status   {} -> {"drives": [{"mountPoint", "refused": [{"path", "localCopy", "why"}]}]}:
//               each mounted drive with the changed files the NAS refused to take (kept on
//               this computer and tried again until it takes them)
//
// Every call that takes "fs" also takes "encryption": "request" (the default: each connection
// asks the server for SMB3 encryption) or "off" (none asked; for measuring its cost on a
// trusted link). Connections are shared only between calls with the same setting.
//
// A mounted share keeps its local copies and pending uploads in a folder of its own, found
// again by the next mount of the same share. With a "cacheScope" (the NAS's own identity)
// that folder belongs to the scope, account and share, whatever address the server is
// reached at, so pending uploads follow the NAS across routes and never reach another NAS
// that happens to sit behind the same local address. Without one it belongs to the server
// address, account and share.
//
// Locations are made by formatLocation (location.h). Calls are synchronous and may come
// from any thread; the engine serialises its own bookkeeping of mounts and unmounts, while
// unmounts of different drives stop and wait for their uploads side by side.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "engine/location.h"
#include "internal/core/error.h"

namespace engine {

struct Reply {
  std::string text;
  int status = 200;
};

// Settings, for tests and the program's own shutdown; each takes effect for later mounts.
// The folder under which each mounted share keeps its local copies and pending uploads
// (default: the state folder's "cache").
void setCacheRoot(std::string dir);
// How long one unmount waits for pending uploads before leaving them recorded (default
// 15 s); unmounts made at the same time wait at the same time.
void setUnmountWait(std::chrono::milliseconds wait);
// Back-off of a failed upload: the first pause, doubled up to `max` (default 1 s to 30 s).
void setUploadRetry(std::chrono::milliseconds first, std::chrono::milliseconds max);

// A folder only this user may enter, for a place that other users share (the temporary
// folder): made with mode 0700 when missing; an existing one is used only when it is a real
// folder (not a link) owned by this user that no one else may enter. Otherwise a failure.
core::Result<std::string> privateFolder(const std::string& path);

// Prepares the engine; later calls do nothing. Thread-safe.
void initialize();
Reply call(std::string_view name, std::string_view params);

}  // namespace engine

/*
 * Asks the release service whether a newer version exists, and fetches an installer into a private
 * folder, giving out its path only once it is proven. Check turns the reply into a release, an
 * empty optional or an error. Download opens a Sink first and lets the HTTPS layer feed it body
 * pieces, so the file and its SHA-256 grow together. It then closes the file, passes the finished
 * digest to verify and only after that makes the file executable where the platform needs it.
 * Failures after the folder exists remove it again.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/config/config.h"
#include "internal/config/settings.h"
#include "internal/core/https.h"
#include "internal/installid/installid.h"
#include "internal/platform/paths.h"
#include "internal/update/update.h"

namespace update {

namespace {

// Takes the error number as a value, since later calls may overwrite errno. The first letter is
// lowered so that the text reads on after the colon, as in "open /x/y: no such file or directory".
core::Error sysError(std::string_view op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return core::Error(std::string(op) + " " + path + ": " + msg);
}

void removeAll(const std::string& dir) {
  std::error_code ec;
  // The error_code overload does not throw, and its result is dropped so that the caller's first
  // error is the one reported.
  std::filesystem::remove_all(dir, ec);
}

// The installer file being written, with its running SHA-256.
class Sink {
 public:
  ~Sink() {
    if (fd_ >= 0) ::close(fd_);
    EVP_MD_CTX_free(md_);
  }

  core::Status open(const std::string& path) {
    path_ = path;
    md_ = EVP_MD_CTX_new();
    if (!md_ || EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1)
      return core::fail("sha256: no digest");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return core::fail(sysError("open", path, errno));
    return core::ok();
  }

  core::Status write(core::ByteSpan data) {
    EVP_DigestUpdate(md_, data.data(), data.size());
    size_t off = 0;
    // A write may take fewer bytes than offered, so off moves by what was accepted: of 100 bytes
    // with 60 taken, the next round offers the last 40. An interrupted call is repeated from the
    // same place.
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::fail(sysError("write", path_, errno));
      }
      off += static_cast<size_t>(n);
    }
    return core::ok();
  }

  core::Status close() {
    int fd = fd_;
    // Cleared before the call so that the destructor does not close the same descriptor again,
    // even when this close reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return core::fail(sysError("close", path_, errno));
    return core::ok();
  }

  std::array<uint8_t, 32> digest() {
    std::array<uint8_t, 32> d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, d.data(), &len);
    return d;
  }

 private:
  std::string path_;
  int fd_ = -1;
  EVP_MD_CTX* md_ = nullptr;
};

}  // namespace

core::Result<std::optional<Release>> Check(const core::Context& ctx, std::string_view baseURL,
                                           std::string_view version, core::Duration timeout) {
  core::https::Request req;
  req.url = checkURL(baseURL, version, installid::Get());
  req.timeout = timeout;
  req.caPem = config::trustPool();
  auto resp = core::https::send(ctx, req);
  if (!resp) return core::fail(resp.error());
  if (resp->status == 404) return std::optional<Release>();
  if (resp->status != 200)
    return core::fail("update check failed with status " + std::to_string(resp->status));
  auto r = decodeRelease(resp->body);
  if (!r) return core::fail(r.error());
  // The decoder leaves absent fields as empty strings, so a reply of {} or null is stopped here.
  // Notes, minimum version and notice may be empty.
  if (r->Version.empty() || r->URL.empty() || r->SHA256.empty() || r->Signature.empty()) {
    return core::fail("incomplete release information");
  }
  if (!Newer(r->Version, version)) return std::optional<Release>();
  return std::optional<Release>(std::move(*r));
}

core::Result<std::string> Download(const core::Context& ctx, const Release& r) {
  return Download(ctx, r, config::kReleaseKey);
}

core::Result<std::string> Download(const core::Context& ctx, const Release& r,
                                   std::string_view releaseKeyHex, core::Duration timeout) {
  // The folder and file are made before the request so that the body goes straight to disk;
  // a failure to make them is reported after the reply's status, as the status comes first.
  std::optional<core::Error> setupErr;
  // mkdtemp overwrites the six X characters in place, so dir holds the real folder name
  // afterwards.
  std::string dir = platform::tempDir() + "/brackenlow-updateXXXXXX";
  std::string file;
  Sink sink;
  if (!::mkdtemp(dir.data())) {  // mode 700
    setupErr = sysError("mkdir", dir, errno);
    // An empty dir tells cleanup that there is nothing to remove.
    dir.clear();
  } else {
    file = dir + "/" + installerName(r.Version);
    if (auto st = sink.open(file); !st) {
      setupErr = st.error();
      removeAll(dir);
      dir.clear();
    }
  }
  auto cleanup = [&] {
    if (!dir.empty()) removeAll(dir);
  };

  core::https::Request req;
  req.url = r.URL;
  req.timeout = timeout;
  req.caPem = config::trustPool();
  if (setupErr) {
    // The request is still sent, because its status takes precedence over the setup error, but
    // there is no file to receive the body.
    req.skipBody = true;
  } else {
    req.onBody = [&sink](core::ByteSpan b) { return sink.write(b); };
  }
  auto resp = core::https::send(ctx, req);
  if (!resp) {
    cleanup();
    return core::fail(resp.error());
  }
  if (resp->status != 200) {
    cleanup();
    return core::fail("download failed with status " + std::to_string(resp->status));
  }
  // No cleanup is needed: both branches that set setupErr have already left dir empty.
  if (setupErr) return core::fail(*setupErr);
  // Closed before the check, since a delayed write error may only show up here.
  if (auto st = sink.close(); !st) {
    cleanup();
    return core::fail(st.error());
  }
  auto digest = sink.digest();
  if (auto st = verify(core::ByteSpan(digest), r, releaseKeyHex); !st) {
    cleanup();
    return core::fail(st.error());
  }
#ifndef _WIN32
  // Executable only once proven.
  if (::chmod(file.c_str(), 0700) != 0) {
    // Saved first, because removing the folder may change errno.
    int e = errno;
    cleanup();
    return core::fail(sysError("chmod", file, e));
  }
#endif
  return file;
}

}  // namespace update

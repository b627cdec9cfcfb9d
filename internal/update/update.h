// Self-update: the release check against the maker's service, the installer download with
// its proof (SHA-256 checksum, Ed25519 signature over the checksum against the built-in
// release key), and the start of the verified installer. Every call is safe from any thread;
// nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/conn.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace update {

// A release as the maker's service describes it.
struct Release {
  std::string Version;      // "version", required
  std::string URL;          // "url", required: where the installer is downloaded from
  std::string SHA256;       // "sha256", required: 64 hexadecimal digits, either case
  std::string Signature;    // "signature", required: Ed25519 over the checksum's raw bytes, Base64
  std::string Notes;        // "notes"
  std::string MinVersion;   // "minVersion"
  std::string Notice;       // "notice"
  std::string NoticeLevel;  // "noticeLevel"
  friend bool operator==(const Release&, const Release&) = default;
};

inline constexpr core::Duration kCheckTimeout = core::seconds(20);
inline constexpr core::Duration kDownloadTimeout = core::seconds(600);

// Asks <base>/api/v1/app/latest for a release of this system newer than version. None when
// the service has none (404) or its release is not newer. Failures: the HTTPS failure,
// "update check failed with status %d", the decoder's failure, "incomplete release information".
core::Result<std::optional<Release>> Check(const core::Context& ctx, std::string_view baseURL,
                                           std::string_view version,
                                           core::Duration timeout = kCheckTimeout);

// True when version a is newer than version b (numeric fields, see parts).
bool Newer(std::string_view a, std::string_view b);

// Downloads the installer into a new private folder under the temporary folder, checks it
// against the release and the release key (hexadecimal, the build setting; by default the
// built-in one) and gives its path. On every failure the folder is removed, so nothing of a
// failed download can be started.
core::Result<std::string> Download(const core::Context& ctx, const Release& r);
core::Result<std::string> Download(const core::Context& ctx, const Release& r,
                                   std::string_view releaseKeyHex,
                                   core::Duration timeout = kDownloadTimeout);

// Starts the installer with its quiet flag as the single argument and returns once it runs;
// does not wait for it. Windows: "/S", elevated through the system's prompt. Linux:
// "--quiet", detached in its own session, argument vector, no shell; when the installer ends
// with an error, the old program is started again (after a pause in which this one quits).
// Fails with the system's text when it cannot be started.
core::Status Apply(const std::string& path);

#ifndef _WIN32
// What the Linux installer's watcher starts when the installer fails: by default the
// running program (without arguments) after 5 seconds.
struct Restart {
  std::vector<std::string> argv;
  std::chrono::milliseconds pause{5000};
};
core::Status Apply(const std::string& path, const Restart& restart);
#endif

// Numeric fields of a version: cut at "." and "-", read from the left until the first field
// that is not a whole number.
std::vector<int64_t> parts(std::string_view version);

// "brackenlow-<version>" plus the system's installer suffix, every character of the version
// other than ASCII letters, digits, "-" and "." replaced by "-".
std::string installerName(std::string_view version);
std::string installerName(std::string_view version, std::string_view suffix);
extern const std::string_view kInstallerSuffix;  // ".exe" on Windows, ".run" on Linux

// Accepts a downloaded file whose SHA-256 digest is `digest` when it matches the release's
// checksum and the signature over that checksum verifies under the key (hexadecimal).
core::Status verify(core::ByteSpan digest, const Release& r, std::string_view releaseKeyHex);

// The first JSON value of a reply body as a Release.
core::Result<Release> decodeRelease(std::string_view body);

// The address the release check asks: the running system as config::kOS and config::kArch
// name it, the version and install identifier escaped as query components.
std::string checkURL(std::string_view baseURL, std::string_view version,
                     std::string_view installID);

}  // namespace update

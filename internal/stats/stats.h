// Connection reports: one fire-and-forget POST per route choice to the management service
// that the NAS names. Nothing here ever fails visibly; every failure is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/context.h"

namespace stats {

inline constexpr core::Duration kSendTimeout = core::seconds(8);

// The report address for a management base address: trimmed, one trailing "/" removed,
// "https://" put in front when it has no scheme, then "/api/v1/stat/connection".
// "" when nothing is left or the address is not https (no report: the report carries the
// client token, which never travels in clear).
std::string Endpoint(std::string_view manager);

// The report's body, written compactly with the keys in this order:
// {"id","mode","elapsed_ms","app_ver","os","iid"}; "<", ">" and "&" as \u003c, \u003e, \u0026.
struct payload {
  std::string ID;
  std::string Mode;  // "direct", "relay" or "failed"
  int64_t ElapsedMS = 0;
  std::string AppVer;
  std::string OS;
  std::string IID;  // the install identifier, "" when none
};
std::string encode(const payload& p);

// One report's sender. Copyable; Send may run on any thread.
struct Reporter {
  std::string Endpoint;     // full report address; empty or not https: no report
  std::string NasID;        // Connection.ID
  std::string ClientToken;  // Connection.ClientToken, the bearer token; empty: no report
  std::string AppVersion;   // the program's Version
  std::string InstallID;    // the install identifier, "" when none
  core::Duration Limit = kSendTimeout;  // the request's time limit under ctx

  // Posts the report (mode, elapsed time in nanoseconds, rounded down to whole
  // milliseconds) and returns when a reply arrived, or the time limit or ctx ended it.
  // The reply is not read.
  void Send(const core::Context& ctx, std::string_view mode, int64_t elapsedNs) const;
};

}  // namespace stats

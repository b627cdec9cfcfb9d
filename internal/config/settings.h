// Built-in settings. The outside addresses may be replaced through the environment for the
// demo and tests; nothing that decides security can be (the release key is fixed at build
// time through the CMake cache setting BRACKENLOW_RELEASE_KEY).
//
//   BRACKENLOW_SERVICE_URL   replaces the maker's service base address
//   BRACKENLOW_HOMEPAGE_URL  replaces the maker's homepage
//   BRACKENLOW_STUN_SERVER   replaces the STUN server ("host:port")
//   BRACKENLOW_CA_FILE       a PEM file trusted in addition to the system store and the
//                            built-in roots, and the relay's trusted CA file
//   BRACKENLOW_CONNECT_TO    read by the HTTPS client (internal/core/https.h)
#pragma once

#include <string>
#include <string_view>

namespace config {

// The program's version text, fixed at build time ("1.3.2").
extern const std::string_view Version;

extern const std::string_view kServiceURL;    // the maker's package service base address
extern const std::string_view kHomepageURL;   // the maker's homepage
extern const std::string_view kReleaseKey;    // Ed25519 public key of releases, 64 hex digits
extern const std::string_view kStunServer;    // "host:3478"

// The system and architecture names the maker's services are told: "windows" or
// "linux", and "amd64" (or "arm64").
extern const std::string_view kOS;
extern const std::string_view kArch;

// The effective values: the environment's when set and not empty, else the built-in ones.
std::string serviceURL();
std::string homepageURL();
std::string stunServer();
// The extra CA file; "" when none.
std::string caFile();

}  // namespace config

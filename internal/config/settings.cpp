/*
 * Holds values fixed at compile time and getters that look at the environment on each call before
 * falling back to them. Compilation stops unless the build defines both the version and the
 * release key.
 */
#include "internal/config/settings.h"

#include <cstdlib>

#ifndef BRACKENLOW_VERSION
#error "BRACKENLOW_VERSION must be defined by the build"
#endif
#ifndef BRACKENLOW_RELEASE_KEY
#error "BRACKENLOW_RELEASE_KEY must be defined by the build"
#endif

namespace config {

// The header's extern declaration gives these constants external linkage; a plain namespace-scope
// const would be private to this file.
const std::string_view Version = BRACKENLOW_VERSION;

const std::string_view kServiceURL = "https://app.brackenlow.com";
const std::string_view kHomepageURL = "https://www.brackenlow.com";
const std::string_view kReleaseKey = BRACKENLOW_RELEASE_KEY;
const std::string_view kStunServer = "stun.brackenlow.com:3478";

#ifdef _WIN32
// Chosen by the compile target, not by asking the running machine.
const std::string_view kOS = "windows";
#else
const std::string_view kOS = "linux";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
const std::string_view kArch = "arm64";
#else
const std::string_view kArch = "amd64";
#endif

namespace {

// A variable set to nothing counts as unset.
std::string fromEnv(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string serviceURL() { return fromEnv("BRACKENLOW_SERVICE_URL", kServiceURL); }
std::string homepageURL() { return fromEnv("BRACKENLOW_HOMEPAGE_URL", kHomepageURL); }
std::string stunServer() { return fromEnv("BRACKENLOW_STUN_SERVER", kStunServer); }
std::string caFile() { return fromEnv("BRACKENLOW_CA_FILE", ""); }

}  // namespace config

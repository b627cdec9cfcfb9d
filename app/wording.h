// Plain words for failures: the note shown after the NAS ID when the NAS does not answer
// (customerNote, plain) and the health of a drive whose listing or mapping failed (classify).
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"

namespace app {

// The system whose failure texts classify reads: the file listing's texts differ (Windows says
// "cannot find", Linux "no such file").
enum class System { windows, linux };
#ifdef _WIN32
inline constexpr System kSystem = System::windows;
#else
inline constexpr System kSystem = System::linux;
#endif

// Failures of the application's own making, recognised by identity through any wrapping.
extern const core::Error errNoMountPoint;  // "no mount point": a wanted drive has no mount point
extern const core::Error errTimeout;       // "timeout": a drive's listing did not finish in time

// plain() of the lower-cased text, followed by a space and the first "(TL-nn)" support code
// found in the original text when there is one; empty when there is no failure.
std::string customerNote(const std::optional<core::Error>& err);

// The sentence of the first rule with a trigger inside lowered (already in lower case).
std::string plain(std::string_view lowered);

// The health state ("reconnecting" or "error") and the detail for a failed drive; online says
// whether the NAS answered its probe.
std::pair<std::string, std::string> classify(const core::Error& err, bool online,
                                             System sys = kSystem);

// For a sign-in failure that trying again with the same account cannot cure (the account was
// refused; remote access or the NAS's package needs someone's hand): the note that says so and
// what to do. Empty for any other failure, which a later try may cure.
std::string lastingSignInNote(const core::Error& err);

// The detail of a drive whose changes to some files the NAS refused (paths in the share).
std::string refusedText(const std::vector<std::string>& paths);

}  // namespace app

// Handing an address or a folder to the desktop: the user's default browser or mail program
// for an address, the file manager for a folder. The program is started with an argument
// vector (no command shell), detached from this process, and not waited for; its exit is
// collected so that no zombie is left. Thread-safe.
#pragma once

#include <string_view>

#include "internal/core/error.h"

namespace platform {

// Opens a web or mail address ("https://...", "mailto:...") with the default program.
// Fails when the opener cannot be started or for an address that starts with "-" (it would
// be read as an option).
core::Status openURL(std::string_view url);

// Opens a folder (on Windows a drive such as "Z:") in the file manager. Linux: the folder
// must be an absolute path.
core::Status openInFileManager(std::string_view folder);

}  // namespace platform

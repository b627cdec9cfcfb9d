// Per-user folders. The state folder is where the program keeps what outlives a run (the
// session file, the install identifier, the sealing key file); the temporary folder is where
// logs and downloads go. Neither call creates anything. Thread-safe (reads the environment).
#pragma once

#include <string>

#include "internal/core/error.h"

namespace platform {

// The user's configuration folder: on Linux $XDG_CONFIG_HOME when it holds an absolute path,
// else $HOME/.config (the password database's home when $HOME is empty); on Windows %AppData%.
// Fails when no such folder can be named.
core::Result<std::string> configDir();

// configDir() joined with "Brackenlow".
core::Result<std::string> stateDir();

// The system's folder for temporary files: $TMPDIR when set, else /tmp (Windows: %TEMP%).
std::string tempDir();

}  // namespace platform

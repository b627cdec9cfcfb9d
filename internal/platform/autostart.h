// Starting the program at the user's logon. The entry is named after the application
// (autostartKey) and starts the program by its full path with the given arguments; on Linux
// it is an XDG autostart entry "<key>.desktop" in the user's autostart folder
// (configDir()/autostart), on Windows a value under HKCU\...\CurrentVersion\Run.
//
// The program counts as registered when some entry there starts a program whose path is
// exactly this program's path (case-blind on Windows), so an entry left behind by a copy of
// the program in another folder does not count. Disabled entries (Linux: Hidden=true or
// X-GNOME-Autostart-enabled=false) do not count either.
//
// Failures carry these texts, with the cause after them: "autostart: get executable path",
// "autostart: open autostart folder", "autostart: list autostart entries", "autostart: write
// autostart entry", "autostart: delete autostart entry"; on Windows "autostart: get executable
// path", "autostart: open registry key", "autostart: list registry values", "autostart: write
// registry value", "autostart: delete registry value". Objects are immutable and every
// call is safe from any thread; concurrent enable/disable calls race like two users would.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace platform {

// The entry name for an application name: ASCII capitals lower-cased; lower-case letters,
// digits, "-", "." and "_" kept; each space or tab becomes "-"; everything else dropped;
// then "-", "." and "_" trimmed from both ends. "Brackenlow Client" -> "brackenlow-client".
std::string autostartKey(std::string_view appName);

struct AutostartOptions {
  std::string appName = "Brackenlow Client";
  std::string description = "Mount your NAS as a drive";
  // Where the entries live; empty: the user's autostart folder. Windows: a key under
  // HKEY_CURRENT_USER; empty: Software\Microsoft\Windows\CurrentVersion\Run.
  std::string folder;
  // The program that counts as this one; empty: this process's executable, symbolic links
  // resolved.
  std::string programPath;
};

class Autostart {
 public:
  explicit Autostart(AutostartOptions options = {});

  // Whether an entry starts this very program. A missing folder is no failure (false).
  core::Result<bool> registered() const;
  // Writes the entry that starts this program with `args`, after deleting entries under
  // other names that start this program.
  core::Status enable(std::span<const std::string> args) const;
  // Deletes every entry that starts this program; none at all is no failure.
  core::Status disable() const;

 private:
  AutostartOptions o_;
};

}  // namespace platform

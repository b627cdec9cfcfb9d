// Small facts about the running system. Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Whether the program runs with administrator rights: on Linux an effective user id of 0
// (mounts made by root are not visible to the desktop user); on Windows an elevated token.
bool runsAsAdministrator();

// The drive letters free for a new mount ("D:" ... "Z:" on Windows). Linux has no drive
// letters: the list is empty and the mounting engine chooses the mount folder itself.
std::vector<std::string> freeDriveLetters();

}  // namespace platform

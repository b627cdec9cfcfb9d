// The session file: one remembered NAS sign-in and the drives the user wants, kept as
// "session.json" in the state folder. Load reads the file afresh on every call and never
// reports an error (anything unreadable is no session); Save replaces the whole file at once
// (a temporary file in the same folder, then a rename), so a reader never sees half a file and
// two saves at the same moment leave one of them whole. No lock is taken; every call is safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace state {

// One wanted drive.
struct Mount {
  std::string Share;       // "share": the NAS's shared folder
  std::string MountPoint;  // "mountPoint": unique within a session
  friend bool operator==(const Mount&, const Mount&) = default;
};

// The one record of the file. Password holds the sealed password (Base64) or is empty.
struct Session {
  std::string NasID;          // "nasId": empty counts as no session
  std::string Domain;         // "domain"
  std::string User;           // "user"
  std::string Password;       // "password"
  std::vector<Mount> Mounts;  // "mounts": written as null when empty
  friend bool operator==(const Session&, const Session&) = default;
};

// The state folder, created (octal 700) with any missing parents.
core::Result<std::string> Dir();

// Writes the session file (octal 600). The error is for the caller to ignore or not.
core::Status Save(const Session& s);

// The saved session, or none when there is no file, it cannot be read or decoded, or its
// NAS ID is empty.
std::optional<Session> Load();

// Deletes the session file; every failure is ignored.
void Clear();

// The session file's exact text for s: two-space indentation, keys in record order, "<", ">"
// and "&" escaped, no newline at the end.
std::string encode(const Session& s);
// Decodes one JSON object (white space only around it); unknown keys are ignored.
core::Result<Session> decode(std::string_view text);

}  // namespace state

// Sealing of the saved NAS password to the current user. Seal gives self-contained standard
// Base64 text that only the same user on the same machine can Open again; neither call ever
// asks the user anything. Both may run on any thread at once.
//
// Windows: the Data Protection API under the user's key. Linux: AES-256-GCM under a random
// per-user key kept in the Secret Service, or in an owner-only key file in the state folder
// when no Secret Service answers.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace creds {

// Fails with "could not protect the password: <system text>".
core::Result<std::string> Seal(std::string_view password);

// Text that is not standard Base64 fails with the decoder's own message; anything else that
// cannot be opened fails with "could not read the saved password: <system text>".
core::Result<std::string> Open(std::string_view sealed);

}  // namespace creds

/*
 * Answers from the effective user id; the letter list is constant.
 */
#include "internal/platform/system.h"

#include <unistd.h>

namespace platform {

bool runsAsAdministrator() { return geteuid() == 0; }

std::vector<std::string> freeDriveLetters() { return {}; }

}  // namespace platform

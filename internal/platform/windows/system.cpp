#include "internal/platform/system.h"

#include <windows.h>

#include "internal/platform/rules.h"
#include "internal/platform/windows/win.h"

namespace platform {

namespace {

// wmic answers within a second or two; the limit only guards against one that hangs.
constexpr DWORD kWmicTimeoutMs = 30000;

}  // namespace

bool runsAsAdministrator() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  auto elevated = win::tokenElevated(token);
  CloseHandle(token);
  return elevated.value_or(false);
}

std::vector<std::string> freeDriveLetters() {
  // wmic lives in the system folder's "wbem" folder; it is started by its full path so that
  // no program of that name elsewhere on the search path is taken instead.
  static const std::string kArgs[] = {"logicaldisk", "get", "name"};
  auto out = win::runCaptured(win::systemDir() + L"\\wbem\\wmic.exe", kArgs, kWmicTimeoutMs);
  // A wmic that is missing or fails marks no letter as used.
  return freeLettersFromWmic(out ? *out : std::string());
}

}  // namespace platform

#include "internal/platform/paths.h"

#include <windows.h>

#include "internal/platform/wintext.h"

namespace platform {

namespace {

std::wstring env(const wchar_t* name) {
  std::wstring buf(256, L'\0');
  for (int i = 0; i < 4; i++) {
    DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);  // n counts the terminating zero when the buffer was too small
  }
  return {};
}

}  // namespace

core::Result<std::string> configDir() {
  std::wstring dir = env(L"AppData");
  if (dir.empty()) return core::fail("%AppData% is not defined");
  return narrow(dir);
}

core::Result<std::string> stateDir() {
  auto dir = configDir();
  if (!dir) return dir;
  return *dir + "\\Brackenlow";
}

std::string tempDir() {
  // GetTempPathW reads %TMP%, then %TEMP%, then the user's profile, then the Windows folder.
  std::wstring buf(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  if (n > buf.size()) {
    buf.resize(n);
    n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  }
  buf.resize(n < buf.size() ? n : 0);
  // "C:\Temp\" becomes "C:\Temp"; a drive's root keeps its backslash.
  if (buf.size() > 3 && buf.back() == L'\\') buf.pop_back();
  return narrow(buf);
}

}  // namespace platform

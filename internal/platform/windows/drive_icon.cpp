#include "internal/platform/drive_icon.h"

#include <windows.h>

#include <string>

#include "internal/platform/windows/win.h"

namespace platform {

namespace {

// The letter's own key, or empty when the mount point is not one letter with an optional
// colon (anything else would name a different key).
std::wstring driveKey(std::string_view mountPoint) {
  if (mountPoint.ends_with(":")) mountPoint.remove_suffix(1);
  if (mountPoint.size() != 1) return {};
  char l = mountPoint[0];
  if (!((l >= 'A' && l <= 'Z') || (l >= 'a' && l <= 'z'))) return {};
  return std::wstring(L"Software\\Classes\\Applications\\Explorer.exe\\Drives\\") + static_cast<wchar_t>(l);
}

}  // namespace

void setDriveIcon(std::string_view mountPoint) {
  std::wstring key = driveKey(mountPoint);
  if (key.empty()) return;
  auto program = win::modulePath();
  if (!program) return;
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, (key + L"\\DefaultIcon").c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      &k, nullptr) != ERROR_SUCCESS) {
    return;
  }
  std::wstring value = *program + L",0";
  RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}

void clearDriveIcon(std::string_view mountPoint) {
  std::wstring key = driveKey(mountPoint);
  if (key.empty()) return;
  RegDeleteKeyW(HKEY_CURRENT_USER, (key + L"\\DefaultIcon").c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
}

}  // namespace platform

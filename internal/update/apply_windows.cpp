#include <shellapi.h>
#include <windows.h>

#include <string>

#include "internal/update/update.h"

namespace update {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf) {
    int len =
        WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  }
  if (buf) LocalFree(buf);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) out = "Winapi error #" + std::to_string(code);
  return out;
}

}  // namespace

core::Status Apply(const std::string& path) {
  std::wstring file = widen(path);
  // "runas" asks for administrator rights through the system's elevation prompt.
  HINSTANCE h = ShellExecuteW(nullptr, L"runas", file.c_str(), L"/S", nullptr, SW_HIDE);
  if (reinterpret_cast<INT_PTR>(h) <= 32) return core::fail(systemText(GetLastError()));
  return core::ok();
}

}  // namespace update

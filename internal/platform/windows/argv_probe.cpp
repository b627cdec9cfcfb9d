// A child program for the process tests: reports the arguments that CommandLineToArgvW
// reads from its command line, one per line (UTF-8), to the file named by BL_PROBE_OUT or
// else to its standard output. BL_PROBE_SLEEP (milliseconds) delays it, BL_PROBE_EXIT sets
// its exit status.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "internal/platform/wintext.h"

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buf[1024];
  DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  return n > 0 && n < 1024 ? std::wstring(buf, n) : std::wstring();
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string text;
  for (int i = 1; argv && i < argc; i++) text += platform::narrow(argv[i]) + "\n";
  if (argv) LocalFree(argv);

  if (auto go = env(L"BL_PROBE_WAIT_FOR"); !go.empty()) {
    for (int i = 0; i < 600 && GetFileAttributesW(go.c_str()) == INVALID_FILE_ATTRIBUTES; i++) Sleep(50);
  }
  if (auto ms = env(L"BL_PROBE_SLEEP"); !ms.empty()) Sleep(static_cast<DWORD>(std::wcstoul(ms.c_str(), nullptr, 10)));

  DWORD written = 0;
  if (auto out = env(L"BL_PROBE_OUT"); !out.empty()) {
    // Written beside the file and renamed, so that a reader never sees half of it.
    std::wstring tmp = out + L".tmp";
    HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 90;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
    if (!MoveFileExW(tmp.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING)) return 91;
  } else {
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  auto code = env(L"BL_PROBE_EXIT");
  return code.empty() ? 0 : static_cast<int>(std::wcstol(code.c_str(), nullptr, 10));
}

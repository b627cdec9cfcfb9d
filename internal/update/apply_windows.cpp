#include <windows.h>
#include <shellapi.h>

#include <string>

#include "internal/platform/wintext.h"
#include "internal/update/update.h"

namespace update {

core::Status Apply(const std::string& path) {
  std::wstring file = platform::widen(path);
  // "runas" asks for administrator rights through the system's elevation prompt. The
  // extended call is used because it reports its failure through the last error (a declined
  // prompt is ERROR_CANCELLED); the plain one only returns a small code.
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = L"runas";
  sei.lpFile = file.c_str();
  sei.lpParameters = L"/S";
  sei.lpDirectory = nullptr;
  sei.nShow = SW_HIDE;
  if (!ShellExecuteExW(&sei)) return core::fail(platform::systemText(GetLastError()));
  return core::ok();
}

}  // namespace update

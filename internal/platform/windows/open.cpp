#include "internal/platform/open.h"

#include <string>

#include "internal/platform/windows/win.h"

namespace platform {

core::Status openURL(std::string_view url) {
  if (url.starts_with("-")) return core::fail("refusing to open an address that starts with \"-\"");
  // url.dll hands the address to the default program for its scheme (browser, mail program).
  const std::string args[] = {"url.dll,FileProtocolHandler", std::string(url)};
  return win::startProgram(win::systemDir() + L"\\rundll32.exe", args);
}

core::Status openInFileManager(std::string_view folder) {
  // "Z:" names the drive's current folder; its root is "Z:\".
  std::string root(folder);
  if (root.empty() || root.back() != '\\') root += '\\';
  const std::string args[] = {root};
  return win::startProgram(win::windowsDir() + L"\\explorer.exe", args);
}

}  // namespace platform

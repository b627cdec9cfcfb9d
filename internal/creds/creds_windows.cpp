#include <windows.h>

#include <cstring>
#include <string>

#include "internal/core/codec.h"
#include "internal/creds/creds.h"
#include "internal/platform/wintext.h"

namespace creds {

namespace {

// The system's DATA_BLOB: a byte count, then the bytes.
struct dataBlob {
  DWORD cbData;
  BYTE* pbData;
};

constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;

using ProtectFn = BOOL(WINAPI*)(dataBlob* in, LPCWSTR description, dataBlob* entropy, PVOID reserved,
                                PVOID prompt, DWORD flags, dataBlob* out);
using UnprotectFn = BOOL(WINAPI*)(dataBlob* in, LPWSTR* description, dataBlob* entropy, PVOID reserved,
                                  PVOID prompt, DWORD flags, dataBlob* out);

struct Crypt32 {
  ProtectFn protect = nullptr;
  UnprotectFn unprotect = nullptr;
  DWORD loadError = 0;  // why the lookup failed, when it did
};

// Looked up by name on first use, from the system folder only (never from the program's
// folder or the search path); kept for the process. A function-local static is initialised
// once even when two first calls meet.
const Crypt32& crypt32() {
  static const Crypt32 c = [] {
    Crypt32 c;
    HMODULE dll = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) {
      c.loadError = GetLastError();
      return c;
    }
    c.protect = reinterpret_cast<ProtectFn>(reinterpret_cast<void*>(GetProcAddress(dll, "CryptProtectData")));
    c.unprotect = reinterpret_cast<UnprotectFn>(reinterpret_cast<void*>(GetProcAddress(dll, "CryptUnprotectData")));
    if (!c.protect || !c.unprotect) c.loadError = GetLastError();
    return c;
  }();
  return c;
}

// An empty input is a count of 0 with a valid pointer: DPAPI implementations refuse a null
// pointer ("Invalid data"), which would leave an empty password unsealable.
dataBlob blobOf(std::string_view bytes) {
  static const char kNothing = 0;
  if (bytes.empty()) return {0, reinterpret_cast<BYTE*>(const_cast<char*>(&kNothing))};
  return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Copies the system's output into our own memory and releases the system's buffer.
std::string take(dataBlob& out) {
  std::string bytes;
  if (out.pbData) {
    bytes.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    out.pbData = nullptr;
  }
  return bytes;
}

core::Error systemError(std::string_view context, DWORD code) {
  return core::wrap(context, core::Error(platform::systemText(code)));
}

}  // namespace

core::Result<std::string> Seal(std::string_view password) {
  constexpr std::string_view kFailed = "could not protect the password";
  const Crypt32& c = crypt32();
  if (!c.protect) return core::fail(systemError(kFailed, c.loadError));
  dataBlob in = blobOf(password);
  dataBlob out{0, nullptr};
  if (!c.protect(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return core::fail(systemError(kFailed, GetLastError()));
  }
  return core::base64Encode(take(out));
}

core::Result<std::string> Open(std::string_view sealed) {
  constexpr std::string_view kFailed = "could not read the saved password";
  auto bytes = core::base64Decode(sealed);
  if (!bytes) return std::unexpected(bytes.error());
  const Crypt32& c = crypt32();
  if (!c.unprotect) return core::fail(systemError(kFailed, c.loadError));
  dataBlob in = blobOf(*bytes);
  dataBlob out{0, nullptr};
  if (!c.unprotect(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return core::fail(systemError(kFailed, GetLastError()));
  }
  return take(out);
}

}  // namespace creds

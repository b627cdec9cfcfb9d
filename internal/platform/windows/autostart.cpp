/*
 * Keeps the program's autostart entry as a text value under a registry key of the current user.
 * Each public operation first has locate() settle the key and the program path, then opens the key
 * and reads its text values through listValues(). An entry counts as this program's when the path
 * in its command matches, whatever the value is called. So enable() can clear entries left under
 * other names before writing its own, and disable() removes every match. Nothing is cached between
 * calls; the registry holds the state.
 */
#include "internal/platform/autostart.h"

#include <windows.h>

#include <vector>

#include "internal/platform/rules.h"
#include "internal/platform/windows/win.h"
#include "internal/platform/wintext.h"

namespace platform {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Registry functions return their error code instead of setting the last error, so the caller
// passes it in.
core::Error regError(const char* what, LSTATUS code) {
  return core::wrap(what, core::Error(systemText(static_cast<unsigned long>(code))));
}

// Closes the key on every return path. It owns the handle, so a copy would close it twice.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

struct Target {
  std::wstring key;      // under HKEY_CURRENT_USER
  std::wstring program;  // the program file that counts as this one
};

// An empty folder selects the Run key. A given program path is used as it stands, while the
// running program's own path first goes through win::resolveLinks().
core::Result<Target> locate(const AutostartOptions& o) {
  Target t;
  t.key = o.folder.empty() ? std::wstring(kRunKey) : widen(o.folder);
  if (!o.programPath.empty()) {
    t.program = widen(o.programPath);
    return t;
  }
  auto p = win::modulePath();
  if (!p) return core::fail(core::wrap("autostart: get executable path", p.error()));
  t.program = win::resolveLinks(*p);
  return t;
}

// Ordinal comparison with TRUE ignores case without depending on the locale, so "C:\B\B.EXE"
// equals "c:\b\b.exe".
bool sameText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

struct Value {
  std::wstring name;
  std::wstring data;
};

// The text values of the key (REG_SZ and REG_EXPAND_SZ, the latter unexpanded).
core::Result<std::vector<Value>> listValues(HKEY k) {
  std::vector<Value> out;
  DWORD maxName = 0, maxData = 0;
  LSTATUS rc = RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData,
                                nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return core::fail(regError("autostart: list registry values", rc));
  // The reported name length leaves out the terminator, hence the extra character.
  std::vector<wchar_t> name(maxName + 1);
  std::vector<BYTE> data(maxData + sizeof(wchar_t));
  int retries = 0;
  // The index moves on only after a successful read, so a retry with larger buffers asks for the
  // same value again. After eight retries the error is returned.
  for (DWORD i = 0;;) {
    // Both lengths are overwritten by the call and must be reset each time; the name is counted in
    // characters, the data in bytes.
    DWORD nameLen = static_cast<DWORD>(name.size());
    DWORD dataLen = static_cast<DWORD>(data.size());
    DWORD type = 0;
    rc = RegEnumValueW(k, i, name.data(), &nameLen, nullptr, &type, data.data(), &dataLen);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA && retries++ < 8) {  // a value grew meanwhile
      name.resize(name.size() * 2 + 256);
      data.resize(data.size() * 2 + 1024);
      continue;
    }
    if (rc != ERROR_SUCCESS) return core::fail(regError("autostart: list registry values", rc));
    i++;
    if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
    // Registry text may be stored with or without a terminator, so the length comes from the data
    // and trailing nulls are then removed.
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), dataLen / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    out.push_back({std::wstring(name.data(), nameLen), std::move(text)});
  }
  return out;
}

// Arguments play no part: "C:\B\b.exe --autostart" and "C:\B\b.exe" both match the program
// C:\B\b.exe.
bool startsProgram(const Value& v, const std::wstring& program) {
  return sameText(widen(commandProgram(narrow(v.data))), program);
}

core::Status deleteValue(HKEY k, const std::wstring& name) {
  LSTATUS rc = RegDeleteValueW(k, name.c_str());
  // A value that has already gone, perhaps removed by another process since the listing, counts as
  // deleted.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return core::fail(regError("autostart: delete registry value", rc));
  }
  return core::ok();
}

}  // namespace

Autostart::Autostart(AutostartOptions options) : o_(std::move(options)) {}

core::Result<bool> Autostart::registered() const {
  auto t = locate(o_);
  if (!t) return std::unexpected(t.error());
  Key k;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, t->key.c_str(), 0, KEY_QUERY_VALUE, &k.h);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return core::fail(regError("autostart: open registry key", rc));
  auto values = listValues(k.h);
  if (!values) return std::unexpected(values.error());
  for (const auto& v : *values) {
    if (startsProgram(v, t->program)) return true;
  }
  return false;
}

core::Status Autostart::enable(std::span<const std::string> args) const {
  auto t = locate(o_);
  if (!t) return std::unexpected(t.error());
  std::wstring name = widen(autostartKey(o_.appName));
  if (name.empty()) return core::fail("autostart: the application has no usable name");
  Key k;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, t->key.c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                               nullptr, &k.h, nullptr);
  if (rc != ERROR_SUCCESS) return core::fail(regError("autostart: open registry key", rc));
  auto values = listValues(k.h);
  if (!values) return std::unexpected(values.error());
  // Works on a copied list, so deleting values can't shift the indexes of a running enumeration.
  for (const auto& v : *values) {
    // The value with our own name is left alone here because the write below replaces it, whatever
    // program it names.
    if (sameText(v.name, name) || !startsProgram(v, t->program)) continue;
    if (auto st = deleteValue(k.h, v.name); !st) return st;
  }
  std::wstring data = widen(windowsCommandLine(narrow(t->program), args));
  // The size is in bytes and includes the terminator: 10 characters are written as 22 bytes.
  rc = RegSetValueExW(k.h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return core::fail(regError("autostart: write registry value", rc));
  return core::ok();
}

core::Status Autostart::disable() const {
  auto t = locate(o_);
  if (!t) return std::unexpected(t.error());
  Key k;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, t->key.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &k.h);
  // With no key there is nothing to remove, so a repeated call succeeds too.
  if (rc == ERROR_FILE_NOT_FOUND) return core::ok();
  if (rc != ERROR_SUCCESS) return core::fail(regError("autostart: open registry key", rc));
  auto values = listValues(k.h);
  if (!values) return std::unexpected(values.error());
  for (const auto& v : *values) {
    if (!startsProgram(v, t->program)) continue;
    // The first failure ends the loop, and matching entries after it stay in place.
    if (auto st = deleteValue(k.h, v.name); !st) return st;
  }
  return core::ok();
}

}  // namespace platform

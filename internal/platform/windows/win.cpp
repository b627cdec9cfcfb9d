/*
 * Wraps the Windows calls for finding folders and the program's own path, starting child processes
 * and querying a token. Failures of system calls mostly travel back as the system's error text,
 * while the folder helpers give an empty string and resolveLinks() gives its input back. Both ways
 * of starting a program share one quoting step; capturing output adds a pipe, a detached reader
 * thread and a time limit.
 */
#include "internal/platform/windows/win.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "internal/platform/rules.h"
#include "internal/platform/wintext.h"

namespace platform::win {

namespace {

// Call it straight after the failing call, before anything else can overwrite the thread's last
// error.
core::Error lastError() { return core::Error(systemText(GetLastError())); }

// Output beyond this is read and dropped, so a runaway program cannot fill memory.
constexpr size_t kMaxOutput = 1 << 20;

// Both calls return the length without the terminating zero on success, but the needed size
// including it when the buffer is too small. So n >= size means one more try; failure gives an
// empty string.
std::wstring folder(UINT (*get)(LPWSTR, UINT)) {
  std::wstring buf(MAX_PATH, L'\0');
  UINT n = get(buf.data(), static_cast<UINT>(buf.size()));
  if (n >= buf.size()) {
    buf.resize(n);
    n = get(buf.data(), static_cast<UINT>(buf.size()));
  }
  buf.resize(n < buf.size() ? n : 0);
  return buf;
}

// The system functions use the WINAPI calling convention, so these wrappers give folder() plain
// function pointers on every target.
UINT systemDirectory(LPWSTR b, UINT n) { return GetSystemDirectoryW(b, n); }
UINT windowsDirectory(LPWSTR b, UINT n) { return GetSystemWindowsDirectoryW(b, n); }

// CreateProcessW may write into the command line, so it gets a zero-terminated buffer of its own.
std::vector<wchar_t> commandLine(const std::wstring& app, std::span<const std::string> args) {
  std::wstring line = widen(windowsCommandLine(narrow(app), args));
  std::vector<wchar_t> out(line.begin(), line.end());
  out.push_back(L'\0');
  return out;
}

// Closes on every way out. Do not copy one that is open: both copies would close the same handle.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() { close(); }
  void close() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

}  // namespace

core::Result<std::wstring> modulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (int i = 0; i < 8; i++) {
    // A cut-short path returns the full buffer size, so only n < size is complete. Eight rounds
    // grow the buffer from 260 to 33280 characters, past the longest path Windows allows.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return core::fail(lastError());
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);  // cut short: try again with more room
  }
  return core::fail(core::Error(systemText(ERROR_INSUFFICIENT_BUFFER)));
}

std::wstring resolveLinks(const std::wstring& path) {
  Handle f;
  // FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened too.
  f.h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return path;
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(f.h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(f.h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= buf.size()) return path;
  buf.resize(n);
  // Test the longer prefix first: "\\?\UNC\srv\a" becomes "\\srv\a", while the shorter rule would
  // leave "UNC\srv\a".
  if (buf.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + buf.substr(8);
  if (buf.starts_with(L"\\\\?\\")) return buf.substr(4);
  return buf;
}

std::wstring systemDir() { return folder(systemDirectory); }
std::wstring windowsDir() { return folder(windowsDirectory); }

core::Status startProgram(const std::wstring& app, std::span<const std::string> args, DWORD creationFlags) {
  auto line = commandLine(app, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, creationFlags, nullptr, nullptr, &si,
                      &pi)) {
    return core::fail(lastError());
  }
  // Closing these handles does not end the child; it only gives up our hold on it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return core::ok();
}

core::Result<std::string> runCaptured(const std::wstring& app, std::span<const std::string> args, DWORD timeoutMs) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  Handle readEnd, writeEnd, nul;
  if (!CreatePipe(&readEnd.h, &writeEnd.h, &sa, 0)) return core::fail(lastError());
  // Only the child's ends are inherited.
  if (!SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0)) return core::fail(lastError());
  nul.h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                      0, nullptr);
  if (nul.h == INVALID_HANDLE_VALUE) return core::fail(lastError());

  auto line = commandLine(app, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nul.h;  // a program that reads its input (wmic does) sees its end at once
  si.hStdOutput = writeEnd.h;
  si.hStdError = nul.h;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    return core::fail(lastError());
  }
  Handle process, thread;
  process.h = pi.hProcess;
  thread.h = pi.hThread;
  // Our copies must go, or the pipe never reports its end.
  writeEnd.close();
  nul.close();

  // The pipe is drained on a thread of its own while this one keeps the time limit. The
  // reader owns the read end; when something that inherited the pipe keeps it open past the
  // limit, the reader is left behind with its state rather than blocking this call.
  struct Reader {
    HANDLE pipe;
    std::string out;
    std::promise<void> done;
  };
  auto r = std::make_shared<Reader>();
  r->pipe = readEnd.h;
  // The reader thread closes the pipe now; without this the Handle would close it a second time.
  readEnd.h = nullptr;
  auto finished = r->done.get_future();
  std::thread([r] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(r->pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
      // Reading goes on past the limit so that the child never blocks on a full pipe. The check
      // precedes the append, so the text can exceed the limit by up to 4095 bytes.
      if (r->out.size() < kMaxOutput) r->out.append(buf, n);
    }
    CloseHandle(r->pipe);
    r->done.set_value();
  }).detach();

  if (WaitForSingleObject(process.h, timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.h, 1);
    WaitForSingleObject(process.h, 5000);
    return core::fail("did not end within " + std::to_string(timeoutMs) + " ms");
  }
  DWORD status = 0;
  if (!GetExitCodeProcess(process.h, &status)) return core::fail(lastError());
  // The process has ended, but its last output may still be in the pipe, or a child of its own may
  // hold the pipe open.
  if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    return core::fail("its output did not end");
  }
  if (status != 0) return core::fail("exit status " + std::to_string(status));
  // The reader has signalled and no longer touches the text, so it can be moved out.
  return std::move(r->out);
}

core::Result<bool> tokenElevated(HANDLE token) {
  TOKEN_ELEVATION e{};
  DWORD len = 0;
  if (!GetTokenInformation(token, TokenElevation, &e, sizeof e, &len)) return core::fail(lastError());
  return e.TokenIsElevated != 0;
}

}  // namespace platform::win

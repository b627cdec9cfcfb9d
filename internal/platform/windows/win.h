// Windows only, inside this module: the process and token calls that the facilities share.
// Every call is thread-safe and releases what it opened on every way out.
#pragma once

#include <windows.h>

#include <span>
#include <string>

#include "internal/core/error.h"

namespace platform::win {

// The full path of this process's program file. Fails with the system's text.
core::Result<std::wstring> modulePath();

// The path with symbolic links and junctions resolved, as a plain drive or UNC path; the
// path unchanged when the file cannot be opened or resolved.
std::wstring resolveLinks(const std::wstring& path);

// The system folder ("C:\Windows\System32") and the Windows folder ("C:\Windows").
std::wstring systemDir();
std::wstring windowsDir();

// Starts the program file `app` with the arguments, each quoted for CommandLineToArgvW, no
// command shell, no handles inherited, and does not wait for it.
core::Status startProgram(const std::wstring& app, std::span<const std::string> args, DWORD creationFlags = 0);

// Runs `app` with the arguments, hidden and without a console window (CREATE_NO_WINDOW),
// standard input and error on NUL, and gives what it wrote to its standard output once it
// has ended. Fails when it cannot be started, runs longer than timeoutMs (it is then ended)
// or ends with a status other than 0 ("exit status N").
core::Result<std::string> runCaptured(const std::wstring& app, std::span<const std::string> args, DWORD timeoutMs);

// Whether the access token is elevated (TokenElevation).
core::Result<bool> tokenElevated(HANDLE token);

}  // namespace platform::win

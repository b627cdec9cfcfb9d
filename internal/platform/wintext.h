// Windows only: text between UTF-8 (the program's) and UTF-16 (the system's), and the
// system's own wording of an error code. Thread-safe.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

namespace platform {

// Invalid sequences become U+FFFD.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

// The system's message for a Win32 error code, without its line break, in the user's
// language ("Access is denied."); "Winapi error #<code>" when the system has no message.
std::string systemText(unsigned long code);

}  // namespace platform

#endif  // _WIN32

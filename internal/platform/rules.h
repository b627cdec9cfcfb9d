// The pure rules of the per-system facilities: text in, text out, no system calls. They are
// built on every system so that every build tests them. Thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One argument of a Windows command line, written so that CommandLineToArgvW (and the C
// runtime) read it back unchanged: as it is when it is not empty and holds no space, tab or
// double quote; otherwise in double quotes, each quote escaped with a backslash and the
// backslashes in front of a quote, or of the closing quote, doubled.
std::string quoteWindowsArg(std::string_view arg);

// The program, then each argument, quoted by quoteWindowsArg and joined with single spaces.
std::string windowsCommandLine(std::string_view program, std::span<const std::string> args);

// The program path of a command as the Run key holds it: the text between the first pair of
// double quotes when the command starts with a double quote (to its end when the second
// quote is missing), otherwise the text up to the first space or tab.
std::string commandProgram(std::string_view command);

// The letters to offer for a new drive, from the output of "wmic logicaldisk get name":
// every line (split at "\n", white space trimmed) of two or more bytes whose second byte is
// ":" marks its first byte as used; the letters "Z:" down to "D:" that are not marked come
// back in that order. Output in UTF-16LE (with its byte-order mark, as wmic writes to a
// file or a pipe on some systems) is read as the same text. Empty output marks nothing.
std::vector<std::string> freeLettersFromWmic(std::string_view output);

}  // namespace platform

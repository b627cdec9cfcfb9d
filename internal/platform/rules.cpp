/*
 * Turns text into text for the Windows facilities: a registry value name from an application name,
 * a command line from arguments, a program path back out of a command, and free drive letters from
 * a tool's output. windowsCommandLine() and commandProgram() fit together: a path without double
 * quotes that goes into the first comes back out of the second. No state is kept between calls,
 * and odd input gives some result, not an error.
 */
#include "internal/platform/rules.h"

#include "internal/platform/autostart.h"

namespace platform {

// Bytes outside the kept set are dropped, and "-", "." and "_" are trimmed from the ends only. The
// result can be empty, which Autostart::enable() refuses.
std::string autostartKey(std::string_view appName) {
  std::string out;
  for (char c : appName) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_') {
      out += c;
    } else if (c == ' ' || c == '\t') {
      out += '-';
    }
  }
  auto trim = [](char c) { return c == '-' || c == '.' || c == '_'; };
  size_t b = 0, e = out.size();
  while (b < e && trim(out[b])) b++;
  while (e > b && trim(out[e - 1])) e--;
  return out.substr(b, e - b);
}

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    if (c == '"') {
      // Two backslashes for each one waiting, plus one for the quote itself: a single backslash
      // before a quote comes out as three.
      out.append(2 * slashes + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so that the last one can't escape the closing quote.
  out.append(2 * slashes, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(std::string_view program, std::span<const std::string> args) {
  std::string out = quoteWindowsArg(program);
  for (const auto& a : args) {
    out += ' ';
    out += quoteWindowsArg(a);
  }
  return out;
}

std::string commandProgram(std::string_view command) {
  if (!command.empty() && command.front() == '"') {
    std::string_view rest = command.substr(1);
    return std::string(rest.substr(0, rest.find('"')));
  }
  return std::string(command.substr(0, command.find_first_of(" \t")));
}

namespace {

// UTF-16LE text of ASCII characters as bytes; other characters become "?", which no rule
// below looks at.
std::string narrowUTF16(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 2);
  // Two bytes make one unit, low byte first; an odd last byte is ignored.
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    unsigned unit = static_cast<unsigned char>(in[i]) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<std::string> freeLettersFromWmic(std::string_view output) {
  std::string text;
  if (output.size() >= 2 && output[0] == '\xff' && output[1] == '\xfe') {
    text = narrowUTF16(output.substr(2));
  } else if (output.size() >= 2 && output[0] != '\0' && output[1] == '\0') {
    text = narrowUTF16(output);
  } else {
    text = std::string(output);
  }

  bool used[256] = {};
  size_t pos = 0;
  // The text after the last "\n" is a line too, so a final "M:" without a line end still counts.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(pos, end - pos);
    while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    if (line.size() >= 2 && line[1] == ':') used[static_cast<unsigned char>(line[0])] = true;
    pos = end + 1;
  }

  std::vector<std::string> out;
  for (char l = 'Z'; l >= 'D'; l--) {
    if (!used[static_cast<unsigned char>(l)]) out.push_back(std::string{l, ':'});
  }
  return out;
}

}  // namespace platform

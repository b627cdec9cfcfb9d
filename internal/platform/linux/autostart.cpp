/*
 * Manages the user's autostart entries as .desktop files. Each public call lets locate() settle
 * the folder and the program path, lists the entries there and picks those whose Exec starts that
 * path; the file name does not decide ownership. A command is written through two layers, Exec
 * quoting first and the file's string escapes second, and reading undoes them in reverse order, so
 * a change to one side needs its counterpart. Nothing is kept between calls except the options:
 * the folder is read anew each time.
 */
#include "internal/platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "internal/platform/paths.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Bounds what readEntry takes into memory; lines beyond the first 64 KiB of a file are not seen.
constexpr size_t kMaxEntrySize = 64 * 1024;

core::Error sysError(int err) { return core::Error(std::strerror(err)); }
core::Error sysError(const std::error_code& ec) { return core::Error(ec.message()); }

core::Result<std::string> thisProgram() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return core::fail(core::wrap("autostart: get executable path", sysError(errno)));
  return std::string(buf.data(), static_cast<size_t>(n));
}

// One argument of an Exec line: always in double quotes, with the characters that stay
// special inside them escaped, and "%" doubled (field codes).
std::string quoteArg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    // The backslash goes in before the character itself: a$b becomes "a\$b". A percent sign is
    // doubled instead, so 100% becomes "100%%".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// An argument after the program: quoted only when it holds a reserved character.
std::string execArg(std::string_view arg) {
  // An empty argument needs its quotes, or it would vanish between two spaces and the program
  // would get one argument fewer.
  if (arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos) {
    return quoteArg(arg);
  }
  std::string out;
  for (char c : arg) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A value of the desktop entry file: the string escapes, which apply before Exec's quoting.
std::string escapeValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      // Backslashes that quoteArg added are doubled again here: b\c is b\\c after quoting and
      // b\\\\c in the file.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  // A leading space would be taken as white space around "=".
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

// Reverses escapeValue. An unknown escape keeps both characters, so a hand-written \$ reaches
// execProgram intact and is resolved there; a lone backslash at the end is kept as well.
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char n = v[++i];
    switch (n) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += n;
    }
  }
  return out;
}

// The program path of an Exec command: the first argument, quoted (escapes removed) or up
// to the first space or tab, with "%%" read as "%".
std::string execProgram(std::string_view exec) {
  size_t i = 0;
  while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) i++;
  // Decides what ends the argument: the closing quote, or a space or tab. Without a closing quote
  // it runs to the end of the text.
  bool quoted = i < exec.size() && exec[i] == '"';
  if (quoted) i++;
  std::string out;
  for (; i < exec.size(); i++) {
    char c = exec[i];
    if (quoted ? c == '"' : (c == ' ' || c == '\t')) break;
    // Taking the next character here keeps an escaped quote from ending the argument: "a\"b" --x
    // gives a"b. In the other branch only the index moves, so one "%" of the pair is kept.
    if (quoted && c == '\\' && i + 1 < exec.size()) c = exec[++i];
    else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') i++;
    out += c;
  }
  return out;
}

// Without an Exec line program stays empty. Of several Exec lines the last one wins, while one
// disabling line is enough, as nothing sets the flag back.
struct EntryInfo {
  std::string program;  // from Exec
  bool disabled = false;
};

// Reads the [Desktop Entry] group of one file; nullopt when it cannot be read.
std::optional<EntryInfo> readEntry(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxEntrySize, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer makes read() fail at its end, so the count of bytes read is
  // what matters, not the stream's state.
  text.resize(static_cast<size_t>(in.gcount()));
  EntryInfo info;
  bool inGroup = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Every group header sets this anew, so keys of later groups, such as an action's own Exec,
      // are left out.
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    // Splits at the first "=", so a value may contain more of them, as in Exec=/bin/a --x=1.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string_view raw = std::string_view(line).substr(eq + 1);
    while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
    // Runs after the leading spaces are stripped, so a space written as "\s" survives, and before
    // execProgram, which expects the string escapes to be gone.
    std::string value = unescapeValue(raw);
    if (key == "Exec") {
      info.program = execProgram(value);
    } else if (key == "Hidden" && value == "true") {
      info.disabled = true;
    } else if (key == "X-GNOME-Autostart-enabled" && value == "false") {
      info.disabled = true;
    }
  }
  return info;
}

struct Folder {
  fs::path dir;
  std::string program;
};

// Folder and program are settled independently, so either option may be given alone. A given
// programPath is used as it stands, without resolving links, and must match an entry's path
// character by character. Nothing is created here.
core::Result<Folder> locate(const AutostartOptions& o) {
  Folder f;
  if (!o.programPath.empty()) {
    f.program = o.programPath;
  } else {
    // This error already carries its "autostart:" text and is passed on as it is, unlike the one
    // from configDir() below.
    auto p = thisProgram();
    if (!p) return std::unexpected(p.error());
    f.program = *p;
  }
  if (!o.folder.empty()) {
    f.dir = o.folder;
  } else {
    auto cfg = configDir();
    if (!cfg) return core::fail(core::wrap("autostart: open autostart folder", cfg.error()));
    f.dir = fs::path(*cfg) / "autostart";
  }
  return f;
}

// The .desktop files of the folder; a missing folder has none.
core::Result<std::vector<fs::path>> listEntries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // Before the first enable() there may be no folder, which means no entries; other errors are
    // reported.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return core::fail(core::wrap("autostart: list autostart entries", sysError(ec)));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::fail(core::wrap("autostart: list autostart entries", sysError(ec)));
    // Temporary files of enable() end in ".tmp-" and six characters, so they do not pass as
    // entries. Collecting the paths first lets callers delete files without disturbing the
    // iteration.
    if (it->path().extension() == ".desktop") out.push_back(it->path());
  }
  return out;
}

// A file that cannot be read never matches, so it is neither counted nor deleted. registered()
// passes false for countDisabled; enable() and disable() pass true, so that disabled entries for
// this program are removed too.
bool startsProgram(const fs::path& file, const std::string& program, bool countDisabled) {
  auto e = readEntry(file);
  return e && e->program == program && (countDisabled || !e->disabled);
}

}  // namespace

Autostart::Autostart(AutostartOptions options) : o_(std::move(options)) {}

core::Result<bool> Autostart::registered() const {
  auto f = locate(o_);
  if (!f) return std::unexpected(f.error());
  auto entries = listEntries(f->dir);
  if (!entries) return std::unexpected(entries.error());
  for (auto& e : *entries) {
    if (startsProgram(e, f->program, false)) return true;
  }
  return false;
}

core::Status Autostart::enable(std::span<const std::string> args) const {
  auto f = locate(o_);
  if (!f) return std::unexpected(f.error());
  std::string key = autostartKey(o_.appName);
  // Checked before the disk is touched; an empty key would give a file named just ".desktop".
  if (key.empty()) return core::fail("autostart: the application has no usable name");
  std::error_code ec;
  fs::create_directories(f->dir, ec);
  if (ec) return core::fail(core::wrap("autostart: open autostart folder", sysError(ec)));
  auto entries = listEntries(f->dir);
  if (!entries) return std::unexpected(entries.error());
  fs::path own = f->dir / (key + ".desktop");
  for (auto& e : *entries) {
    // Our own file is skipped even when it starts this program, because the rename below replaces
    // it whatever it holds.
    if (e == own || !startsProgram(e, f->program, true)) continue;
    if (!fs::remove(e, ec) && ec) {
      return core::fail(core::wrap("autostart: delete autostart entry", sysError(ec)));
    }
  }

  // The program is always quoted, arguments only where needed: /opt/B C/x with 50% gives "/opt/B
  // C/x" 50%%. The string escapes are applied once, to the finished command.
  std::string exec = quoteArg(f->program);
  for (auto& a : args) exec += " " + execArg(a);
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" +
                     escapeValue(o_.appName) + "\n";
  if (!o_.description.empty()) text += "Comment=" + escapeValue(o_.description) + "\n";
  text += "Exec=" + escapeValue(exec) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";

  // Written beside the entry and renamed over it, so that a reader never sees half a file.
  std::string tmp = own.string() + ".tmp-XXXXXX";
  // mkstemp replaces the six X in tmp itself, so the rename and unlink below use the real name.
  int fd = mkstemp(tmp.data());
  if (fd < 0) return core::fail(core::wrap("autostart: write autostart entry", sysError(errno)));
  const char* p = text.data();
  size_t left = text.size();
  // Holds the first failure; the later steps, apart from close, run only while it is 0.
  int err = 0;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // mkstemp gives mode 0600; fchmod sets 0644 regardless of the umask.
  if (!err && fchmod(fd, 0644) != 0) err = errno;
  // Flushed before the rename, so that a crash does not leave the entry's name on content that
  // never reached the disk.
  if (!err && fsync(fd) != 0) err = errno;
  // Closed on every path to free the descriptor, but its error counts only when nothing failed
  // earlier.
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(tmp.c_str(), own.c_str()) != 0) err = errno;
  if (err) {
    // The failure was saved in err, so unlink may change errno. The entry that was there before
    // stays as it was.
    unlink(tmp.c_str());
    return core::fail(core::wrap("autostart: write autostart entry", sysError(err)));
  }
  return core::ok();
}

core::Status Autostart::disable() const {
  auto f = locate(o_);
  if (!f) return std::unexpected(f.error());
  auto entries = listEntries(f->dir);
  if (!entries) return std::unexpected(entries.error());
  for (auto& e : *entries) {
    // An entry under our own file name that starts another path is left alone.
    if (!startsProgram(e, f->program, true)) continue;
    std::error_code ec;
    // A file that is already gone counts as deleted. Any other error ends the loop, and the
    // entries after it stay.
    if (!fs::remove(e, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      return core::fail(core::wrap("autostart: delete autostart entry", sysError(ec)));
    }
  }
  return core::ok();
}

}  // namespace platform

// The Windows facilities against the real system calls (run under Wine here): the current
// user's registry, the process token, wmic, child processes and the user's folders.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/autostart.h"
#include "internal/platform/drive_icon.h"
#include "internal/platform/open.h"
#include "internal/platform/paths.h"
#include "internal/platform/rules.h"
#include "internal/platform/system.h"
#include "internal/platform/windows/win.h"
#include "internal/platform/wintext.h"

namespace platform {
namespace {

// The tests remove single values from this key and leave the key itself alone, since other
// programs of the user register here too.
constexpr wchar_t kRun[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Must match the path that driveKey() builds, less the letter at its end.
constexpr wchar_t kDrives[] = L"Software\\Classes\\Applications\\Explorer.exe\\Drives";

// Sets or clears one environment variable for the life of a scope.
class EnvVar {
 public:
  // A null value removes the variable, which is how a test makes it undefined. An old value of
  // length 0 looks the same as a missing one here and is put back as undefined. 32767 characters
  // is the most a variable can hold, so one call is enough.
  EnvVar(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    wchar_t buf[32767];
    DWORD n = GetEnvironmentVariableW(name, buf, 32767);
    if (n > 0 && n < 32767) old_ = std::wstring(buf, n);
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~EnvVar() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  // Kept as a pointer, not a copy, so the name must outlive the object; the tests pass literals.
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// Every text value of a key under HKEY_CURRENT_USER, by name; none when the key is missing.
std::optional<std::vector<std::pair<std::wstring, std::wstring>>> values(const std::wstring& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return std::nullopt;
  std::vector<std::pair<std::wstring, std::wstring>> out;
  // The index runs up until the call fails, which is how the end of the list shows itself.
  for (DWORD i = 0;; i++) {
    wchar_t name[512];
    BYTE data[8192];
    // Both lengths are read and overwritten by the call, so they must be set anew in each round.
    // The name's length is in characters, the data's in bytes.
    DWORD nameLen = 512, dataLen = sizeof data - 2, type = 0;
    if (RegEnumValueW(k, i, name, &nameLen, nullptr, &type, data, &dataLen) != ERROR_SUCCESS) break;
    // Bytes to UTF-16 units: 8 bytes are 4 units. The stored length usually counts the terminating
    // zero, which is stripped next so that the text compares equal to a plain literal.
    std::wstring text(reinterpret_cast<wchar_t*>(data), dataLen / 2);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    out.emplace_back(std::wstring(name, nameLen), text);
  }
  RegCloseKey(k);
  return out;
}

// A missing key and a missing name give the same empty answer. The empty name stands for the key's
// default value, which the drive icon tests read.
std::optional<std::wstring> value(const std::wstring& key, const std::wstring& name) {
  auto all = values(key);
  if (!all) return std::nullopt;
  for (auto& [n, v] : *all) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Returns void because ASSERT_EQ needs it; a failed assertion leaves only this helper, and the
// calling test goes on.
void setValue(const std::wstring& key, const std::wstring& name, const std::wstring& data) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the terminating zero, as REG_SZ data expects.
  RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                 static_cast<DWORD>((data.size() + 1) * 2));
  RegCloseKey(k);
}

bool keyExists(const std::wstring& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// The system returns the array and its strings as one block, so a single LocalFree releases it
// after the copies are made. A null result gives an empty list.
std::vector<std::wstring> argvOf(const std::wstring& line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> out;
  for (int i = 0; argv && i < argc; i++) out.emplace_back(argv[i]);
  if (argv) LocalFree(argv);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Autostart: the Run value of the current user.

class AutostartTest : public ::testing::Test {
 protected:
  // Cleaning before as well as after keeps values left by an aborted run from changing the result.
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  void clean() {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
      // These are the value names the tests write under kRun; a test that uses another name must
      // add it here.
      for (auto n : {L"brackenlow-client", L"Brackenlow", L"OtherApp"}) RegDeleteValueW(k, n);
      RegCloseKey(k);
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\BrackenlowTest");
  }
  // Each call builds a new object, so what registered() reports after enable() has to come from
  // the registry and not from the object's memory. With an empty key the values land under kRun.
  static Autostart at(const std::string& program, const std::string& key = {}) {
    AutostartOptions o;
    o.programPath = program;
    o.folder = key;
    return Autostart(o);
  }
  const std::vector<std::string> args_ = {"--autostart"};
};

// This path has blanks and must be quoted in the registry; kMoved has none and shows the unquoted
// form.
const std::string kOld = R"(C:\Program Files\Brackenlow Client\brackenlow.exe)";
const std::string kMoved = R"(D:\Apps\Brackenlow\brackenlow.exe)";

TEST_F(AutostartTest, WritesTheQuotedPathAndArgumentUnderTheApplicationsName) {
  ASSERT_TRUE(at(kOld).enable(args_));
  EXPECT_EQ(value(kRun, L"brackenlow-client"), widen("\"" + kOld + "\" --autostart"));
  EXPECT_EQ(at(kOld).registered(), true);
  // The program path is compared without regard to case.
  EXPECT_EQ(at(R"(c:\PROGRAM FILES\brackenlow client\BRACKENLOW.EXE)").registered(), true);

  // A path without blanks is written as it is.
  ASSERT_TRUE(at(kMoved).enable(args_));
  EXPECT_EQ(value(kRun, L"brackenlow-client"), widen(kMoved + " --autostart"));
}

// Both paths share one value name, so enabling the moved program overwrites the old entry, and the
// old path then no longer counts as registered.
TEST_F(AutostartTest, AMovedProgramIsNoLongerRegisteredAndReplacesTheOldValue) {
  ASSERT_TRUE(at(kOld).enable(args_));
  EXPECT_EQ(at(kMoved).registered(), false);
  ASSERT_TRUE(at(kMoved).enable(args_));
  EXPECT_EQ(at(kMoved).registered(), true);
  EXPECT_EQ(at(kOld).registered(), false);
  EXPECT_EQ(value(kRun, L"brackenlow-client"), widen(kMoved + " --autostart"));
}

// The program is recognised by the path inside the data, not by the value's name. Enabling must
// leave a single entry, or the program would be started twice at logon, and must not touch another
// program's entry.
TEST_F(AutostartTest, AValueOfThisProgramUnderAnotherNameIsReplaced) {
  setValue(kRun, L"Brackenlow", widen("\"" + kOld + "\" --autostart"));
  setValue(kRun, L"OtherApp", L"\"C:\\Other\\other.exe\" /min");
  ASSERT_EQ(at(kOld).registered(), true) << "another name still counts";
  ASSERT_TRUE(at(kOld).enable(args_));
  EXPECT_EQ(value(kRun, L"Brackenlow"), std::nullopt);
  EXPECT_EQ(value(kRun, L"brackenlow-client"), widen("\"" + kOld + "\" --autostart"));
  EXPECT_EQ(value(kRun, L"OtherApp"), L"\"C:\\Other\\other.exe\" /min");
}

TEST_F(AutostartTest, SwitchingOffRemovesEveryValueOfThisProgramOnly) {
  ASSERT_TRUE(at(kOld).enable(args_));
  // Lower case and without the argument, so the match has to rest on the path alone.
  setValue(kRun, L"Brackenlow", L"\"c:\\program files\\brackenlow client\\brackenlow.exe\"");
  setValue(kRun, L"OtherApp", L"C:\\Other\\other.exe");
  ASSERT_TRUE(at(kOld).disable());
  EXPECT_EQ(value(kRun, L"brackenlow-client"), std::nullopt);
  EXPECT_EQ(value(kRun, L"Brackenlow"), std::nullopt);
  EXPECT_EQ(value(kRun, L"OtherApp"), L"C:\\Other\\other.exe");
  EXPECT_EQ(at(kOld).registered(), false);
  EXPECT_TRUE(at(kOld).disable()) << "nothing left to remove is no failure";
}

// The three calls treat a missing key differently: asking answers false, switching off succeeds
// without creating it, and only switching on creates it.
TEST_F(AutostartTest, AMissingKeyIsNoFailure) {
  const std::string key = R"(Software\BrackenlowTest\Run)";
  ASSERT_FALSE(keyExists(widen(key)));
  EXPECT_EQ(at(kOld, key).registered(), false);
  EXPECT_TRUE(at(kOld, key).disable());
  EXPECT_FALSE(keyExists(widen(key))) << "switching off creates nothing";
  ASSERT_TRUE(at(kOld, key).enable(args_));
  EXPECT_EQ(value(widen(key), L"brackenlow-client"), widen("\"" + kOld + "\" --autostart"));
}

TEST_F(AutostartTest, TheDefaultProgramIsThisProgramFile) {
  ASSERT_TRUE(Autostart().enable(args_));
  auto data = value(kRun, L"brackenlow-client");
  ASSERT_TRUE(data);
  // The path may or may not need quotes, depending on where the test runs, so the value is split
  // as the system would split it rather than compared as text.
  auto argv = argvOf(*data);
  ASSERT_EQ(argv.size(), 2u) << narrow(*data);
  EXPECT_EQ(argv[1], L"--autostart");
  // The same file as the one this process runs from (links resolved, so compare identities).
  auto identity = [](const std::wstring& path) -> std::optional<std::pair<DWORD, ULONGLONG>> {
    // Asking only for attributes and sharing everything lets the file be opened while it is
    // running as this process.
    HANDLE f = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = GetFileInformationByHandle(f, &info);
    CloseHandle(f);
    if (!ok) return std::nullopt;
    // Volume serial number and file index together identify a file whatever path led to it. The
    // index comes in two halves: high 1 and low 2 make 0x100000002.
    return std::make_pair(info.dwVolumeSerialNumber, (ULONGLONG(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
  };
  auto self = win::modulePath();
  ASSERT_TRUE(self);
  auto want = identity(*self);
  ASSERT_TRUE(want);
  EXPECT_EQ(identity(argv[0]), want) << narrow(argv[0]);
  EXPECT_EQ(Autostart().registered(), true);
  ASSERT_TRUE(Autostart().disable());
  EXPECT_EQ(value(kRun, L"brackenlow-client"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Command-line quoting as the system reads it back.

TEST(WindowsCommandLine, ReadsBackThroughCommandLineToArgvW) {
  const std::string program = R"(C:\Program Files\Brackenlow Client\brackenlow.exe)";
  // Each argument strains one quoting rule: inner quotes, a backslash right before the closing
  // quote, backslashes before an inner quote, an empty argument that must not vanish, a tab, and
  // text outside ASCII.
  const std::vector<std::string> args = {
      "--autostart",
      R"(C:\Users\Ann "Quotes" Lee\Brackenlow Client\brackenlow.exe)",
      R"(C:\dir with space\)",
      R"(trailing\\)",
      R"(a\\"b)",
      "",
      "tab\tand space",
      "https://example.invalid/?a=1&b=\"2\"",
      "Zoë 密码",
  };
  auto argv = argvOf(widen(windowsCommandLine(program, args)));
  // One more than the arguments, because the program's path comes first.
  ASSERT_EQ(argv.size(), args.size() + 1);
  EXPECT_EQ(narrow(argv[0]), program);
  for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(narrow(argv[i + 1]), args[i]) << args[i];
}

// ---------------------------------------------------------------------------------------------
// Drive icons.

TEST(DriveIcon, SetsTheProgramPathWithIconIndexAndRemovesBothKeys) {
  const std::wstring letterKey = std::wstring(kDrives) + L"\\Q";
  // A key left from an earlier run would hide a setDriveIcon() that wrote nothing.
  RegDeleteTreeW(HKEY_CURRENT_USER, letterKey.c_str());
  setDriveIcon("Q:");
  wchar_t self[MAX_PATH * 4];
  // Asked of the system directly, because setDriveIcon() gets its path from win::modulePath() and
  // an error there would otherwise cancel out.
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(value(letterKey + L"\\DefaultIcon", L""), std::wstring(self, n) + L",0");

  clearDriveIcon("Q:");
  EXPECT_FALSE(keyExists(letterKey + L"\\DefaultIcon"));
  EXPECT_FALSE(keyExists(letterKey));
  clearDriveIcon("Q:");  // nothing left: still quiet
}

// RegDeleteKeyW refuses to delete a key that still has subkeys; clearDriveIcon() relies on that to
// spare the letter's key here. Setting with "R" and clearing with "R:" also shows that both forms
// reach the same key.
TEST(DriveIcon, TheLettersKeyStaysWhileItHoldsOtherSubkeys) {
  const std::wstring letterKey = std::wstring(kDrives) + L"\\R";
  setValue(letterKey + L"\\DefaultLabel", L"", L"kept");
  setDriveIcon("R");
  EXPECT_TRUE(keyExists(letterKey + L"\\DefaultIcon"));
  clearDriveIcon("R:");
  EXPECT_FALSE(keyExists(letterKey + L"\\DefaultIcon"));
  EXPECT_EQ(value(letterKey + L"\\DefaultLabel", L""), L"kept");
  RegDeleteTreeW(HKEY_CURRENT_USER, letterKey.c_str());
}

TEST(DriveIcon, MountPointsThatAreNotOneLetterTouchNothing) {
  // The whole branch goes first, so if it exists after the loop, one of these mount points created
  // it.
  RegDeleteTreeW(HKEY_CURRENT_USER, kDrives);
  // Only one colon is cut from the end: "Q::" becomes "Q:", which is still two characters and is
  // refused. "Q:\" does not end in a colon, and "1:" leaves a character that is no letter.
  for (const char* mp : {"", ":", "QR:", "Q::", "..\\..\\Run", "Q:\\", "1:"}) setDriveIcon(mp);
  EXPECT_FALSE(keyExists(kDrives));
}

// ---------------------------------------------------------------------------------------------
// Elevation, drive letters, child processes, folders.

TEST(Elevation, AnswersAndAgreesWithTheTokensElevationType) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  auto elevated = win::tokenElevated(token);
  TOKEN_ELEVATION_TYPE type{};
  DWORD len = 0;
  bool typeKnown = GetTokenInformation(token, TokenElevationType, &type, sizeof type, &len);
  CloseHandle(token);
  ASSERT_TRUE(elevated) << elevated.error().text();
  // Only the two halves of a split token say for certain whether it is elevated. The default type
  // occurs with and without elevation, so nothing is checked for it.
  if (typeKnown && type == TokenElevationTypeFull) {
    EXPECT_TRUE(*elevated);
  }
  if (typeKnown && type == TokenElevationTypeLimited) {
    EXPECT_FALSE(*elevated);
  }
  EXPECT_EQ(runsAsAdministrator(), *elevated);

  // A null token makes the system call fail, and the system's own text for that error must come
  // through unchanged.
  auto bad = win::tokenElevated(nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), systemText(ERROR_INVALID_HANDLE));
}

TEST(FreeDriveLetters, LeavesOutTheLettersTheSystemUses) {
  DWORD used = GetLogicalDrives();
  auto free = freeDriveLetters();
  std::vector<std::string> want;
  // The expected list runs from Z: down to D:, and the comparison below is sensitive to that
  // order.
  for (char l = 'Z'; l >= 'D'; l--) {
    // Bit 0 is A:, so D: is bit 3. With C: and Z: in use the mask is 0x2000004 and the list starts
    // at "Y:".
    if (!(used & (1u << (l - 'A')))) want.push_back(std::string{l, ':'});
  }
  // The mask drops A:, B: and C:, which are never in the list. freeDriveLetters() marks nothing as
  // used when wmic fails, so without a drive from D: on, the comparison would pass even then.
  ASSERT_NE(used & ~0x7u, 0u) << "the system reports no drive from D: on; nothing to compare";
  EXPECT_EQ(free, want);
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto self = win::modulePath();
    ASSERT_TRUE(self);
    // The helper program must lie beside the test program; cutting after the last backslash keeps
    // the folder with its separator.
    probe_ = self->substr(0, self->find_last_of(L'\\') + 1) + L"argv_probe.exe";
    ASSERT_NE(GetFileAttributesW(probe_.c_str()), INVALID_FILE_ATTRIBUTES) << narrow(probe_);
  }
  std::wstring probe_;
};

TEST_F(ProcessTest, StartsTheProgramWithEachArgumentIntactAndDoesNotWait) {
  wchar_t tmp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, tmp), 0u);
  // The process id keeps test runs that share the temporary folder out of each other's files.
  const std::wstring base = std::wstring(tmp) + L"bl-probe-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring out = base + L".txt", go = base + L".go";
  DeleteFileW(out.c_str());
  DeleteFileW(go.c_str());
  // The second argument holds a blank, quotes and a final backslash, the third ends in a
  // backslash; both come back changed if the quoting is wrong.
  const std::vector<std::string> args = {"url.dll,FileProtocolHandler", "https://nas.example/?a=1&b=\"x y\"\\",
                                         "Z:\\"};
  {
    // The child holds its report back until the go file exists, so a start that waited for
    // the child would come back only after the report was written.
    EnvVar o(L"BL_PROBE_OUT", out), w(L"BL_PROBE_WAIT_FOR", go);
    // The child receives its copy of the environment when it is created, so both variables can be
    // restored as soon as this returns.
    ASSERT_TRUE(win::startProgram(probe_, args));
  }
  // Must come before the go file is written, since from then on the report may appear at any time.
  EXPECT_EQ(GetFileAttributesW(out.c_str()), INVALID_FILE_ATTRIBUTES) << "waited for the program";
  std::ofstream(narrow(go)) << "go";
  std::string got;
  for (int i = 0; i < 300 && got.empty(); i++) {  // up to 30 s: Wine may be slow to start it
    std::ifstream in(narrow(out), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    got = ss.str();
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  DeleteFileW(out.c_str());
  DeleteFileW(go.c_str());
  // The probe reports one argument per line, without its own path.
  EXPECT_EQ(got, args[0] + "\n" + args[1] + "\n" + args[2] + "\n");

  auto missing = win::startProgram(probe_.substr(0, probe_.find_last_of(L'\\') + 1) + L"no-such-program.exe", args);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), systemText(ERROR_FILE_NOT_FOUND));
}

TEST_F(ProcessTest, CapturesTheOutputAndReportsStatusAndTimeLimit) {
  const std::vector<std::string> args = {"logicaldisk", "get", "name with space"};
  auto out = win::runCaptured(probe_, args, 30000);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "logicaldisk\nget\nname with space\n");
  {
    // Lives only for this block, so the next run of the probe does not inherit the status.
    EnvVar e(L"BL_PROBE_EXIT", L"3");
    auto failed = win::runCaptured(probe_, args, 30000);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "exit status 3");
  }
  {
    // Makes the child outlast the 500 ms limit, so the call has to end it and say so.
    EnvVar s(L"BL_PROBE_SLEEP", L"20000");
    auto slow = win::runCaptured(probe_, args, 500);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().text(), "did not end within 500 ms");
  }
  EXPECT_FALSE(win::runCaptured(L"C:\\no\\such\\program.exe", args, 1000));
}

TEST(OpenURL, RefusesAnAddressThatLooksLikeAnOption) { EXPECT_FALSE(openURL("-x")); }

TEST(Paths, AppDataAndTheTemporaryFolder) {
  {
    // The letter outside ASCII shows that the value passes through UTF-16 and comes back as UTF-8.
    EnvVar a(L"AppData", L"C:\\Users\\Zoë\\AppData\\Roaming");
    EXPECT_EQ(configDir(), "C:\\Users\\Zoë\\AppData\\Roaming");
    EXPECT_EQ(stateDir(), "C:\\Users\\Zoë\\AppData\\Roaming\\Brackenlow");
  }
  {
    EnvVar a(L"AppData", std::nullopt);
    auto dir = configDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), "%AppData% is not defined");
    // stateDir() builds on configDir() and hands its failure on.
    EXPECT_FALSE(stateDir());
  }
  {
    // TMP is looked at before TEMP, so the other folder must not show up, and the final backslash
    // is cut.
    EnvVar t(L"TMP", L"C:\\Temp Files\\"), e(L"TEMP", L"C:\\Other");
    EXPECT_EQ(tempDir(), "C:\\Temp Files");
  }
}

}  // namespace
}  // namespace platform

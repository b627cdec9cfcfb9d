// The installer start through the shell (run under Wine here), with a child program that
// reports the arguments it was given.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/platform/wintext.h"
#include "internal/update/update.h"

namespace {

// Keeps the program's own path up to and including its last backslash and appends name, so the
// result does not depend on the working directory. Without a backslash, find_last_of gives npos,
// npos + 1 wraps to 0, and name stands alone.
std::wstring besideThisProgram(const wchar_t* name) {
  wchar_t self[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

TEST(Apply, StartsTheInstallerWithTheSilentFlagAndDoesNotWait) {
  std::wstring probe = besideThisProgram(L"argv_probe.exe");
  ASSERT_NE(GetFileAttributesW(probe.c_str()), INVALID_FILE_ATTRIBUTES);
  wchar_t tmp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, tmp), 0u);
  std::wstring out = std::wstring(tmp) + L"bl-apply-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  DeleteFileW(out.c_str());
  // The child learns where to write through its inherited environment, so this must be set before
  // Apply. It is cleared before the assertion, which may leave the test early.
  SetEnvironmentVariableW(L"BL_PROBE_OUT", out.c_str());
  auto st = update::Apply(platform::narrow(probe));
  SetEnvironmentVariableW(L"BL_PROBE_OUT", nullptr);
  ASSERT_TRUE(st) << st.error().text();

  std::string got;
  for (int i = 0; i < 300 && got.empty(); i++) {  // up to 30 s
    // A file that does not exist yet and one that is still empty both read as "", and either means
    // another round.
    std::ifstream in(platform::narrow(out), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    got = ss.str();
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  DeleteFileW(out.c_str());
  EXPECT_EQ(got, "/S\n");
}

TEST(Apply, ReportsTheSystemsTextWhenTheInstallerCannotStart) {
  auto st = update::Apply(platform::narrow(besideThisProgram(L"no-such-installer.exe")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), platform::systemText(ERROR_FILE_NOT_FOUND));
}

}  // namespace

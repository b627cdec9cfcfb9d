/*
 * Tests the openers by really starting them, against a fake xdg-open script placed first on PATH.
 * The script records its session id and arguments in a file, which waitForRun() polls for, reads
 * and deletes, so the next case can't read an old result. The fixture changes PATH for the whole
 * process, and TearDown() puts the text back.
 */
#include "internal/platform/open.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Puts a stand-in xdg-open first on PATH: it writes its session id and its arguments, one a
// line, to a file.
class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("open-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    out_ = dir_ / "args";
    // Field 6 of the stat line is the session id. The output is renamed into place once complete,
    // so waitForRun() can't read a half-written file.
    std::ofstream(dir_ / "bin" / "xdg-open")
        << "#!/bin/sh\n"
        << "{ cut -d' ' -f6 /proc/$$/stat; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
        << out_.string() << ".tmp' && mv '" << out_.string() << ".tmp' '" << out_.string() << "'\n";
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms(0755));
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The old PATH stays behind the fake's folder because setsid, cut and mv are still looked up
    // there.
    setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // The lines the stand-in wrote, waiting (bounded) for it to run.
  std::vector<std::string> waitForRun() {
    // At most 500 waits of 10 ms, about 5 seconds; after that the result is empty and the caller's
    // size check fails.
    for (int i = 0; i < 500 && !fs::exists(out_); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(out_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    fs::remove(out_);
    return lines;
  }

  fs::path dir_, out_;
  std::string oldPath_;
};

TEST_F(OpenTest, HandsTheTargetOverAsOneArgumentInItsOwnSession) {
  const std::string sid = std::to_string(getsid(0));
  struct Case {
    bool url;
    std::string target;
  } cases[] = {
      {true, "https://smith-family.example.com"},
      {true, "mailto:help@example.com"},
      {true, "https://x.example/a b?c=1&d=$(touch pwned);e `id` 'q' \"r\""},
      {false, "/root/Brackenlow/Photos & Music"},
  };
  for (auto& c : cases) {
    auto st = c.url ? openURL(c.target) : openInFileManager(c.target);
    ASSERT_TRUE(st) << c.target << ": " << st.error().text();
    auto lines = waitForRun();
    ASSERT_EQ(lines.size(), 2u) << c.target;
    EXPECT_NE(lines[0], sid) << "the opener runs detached, in a session of its own";
    EXPECT_EQ(lines[1], c.target);
  }
  // The third target contains $(touch pwned), so a shell interpreting it would have created this
  // file.
  EXPECT_FALSE(fs::exists("pwned"));
  // Nothing is left to collect: the helper's exit was reaped, the opener is not our child.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(OpenTest, RefusesWhatCouldBeReadAsAnOptionOrIsNoFolder) {
  EXPECT_FALSE(openURL("--help"));
  EXPECT_FALSE(openURL(""));
  EXPECT_FALSE(openInFileManager("relative/folder"));
  EXPECT_FALSE(openInFileManager("-x"));
  // Gives a wrongly started script time to write its file; checking at once would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(out_)) << "nothing may have been started";
}

TEST_F(OpenTest, MissingOpenerIsAFailure) {
  // This folder was not created, so the lookup fails before anything is spawned.
  setenv("PATH", (dir_ / "empty").string().c_str(), 1);
  auto st = openURL("https://example.com");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cannot start xdg-open: not found");
}

}  // namespace
}  // namespace platform

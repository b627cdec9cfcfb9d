/*
 * Checks the identifier's text rules and its life on disk. The fixture gives each of its tests a
 * fresh temporary folder as the configuration home, so files are prepared with put and inspected
 * with contents without touching a real installation. Most cases call read(), which looks at the
 * file anew each time; Get is used in a single test because its value lasts for the whole process.
 */
#include "internal/installid/installid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class InstallIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "installid-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string's own buffer, so tmpl holds the real
    // folder name only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }
  fs::path file() const { return root_ / "Brackenlow" / "install-id"; }
  void put(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string contents() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
};

bool isID(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The refused texts with 32 characters matter most: one ends in "g", and one has 16 digits, a
// space and 15 digits. Both pass the length check and must fail on the character, which also shows
// that only outer white space is removed.
TEST(Clean, Cases) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {id, id},
      {"0123456789ABCDEF0123456789ABCDEF", id},
      {"  " + id + "\r\n", id},
      {"\t" + id + " ", id},
      {id.substr(1), ""},
      {id + "0", ""},
      {id.substr(1) + "g", ""},
      {"0123456789abcdef 0123456789abcde", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(installid::clean(c.in), c.want) << "[" << c.in << "]";
}

TEST_F(InstallIDTest, FirstRunWritesAndLaterRunsReadTheSame) {
  std::string first = installid::read();
  ASSERT_TRUE(isID(first)) << first;
  EXPECT_EQ(contents(), first + "\n");
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The file did not exist before, so its mode comes from the creating open; a usual umask takes
  // nothing away from 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(installid::read(), first);
  EXPECT_EQ(contents(), first + "\n");
}

TEST_F(InstallIDTest, AcceptedFilesAreNotRewritten) {
  const std::string upper = "  0123456789ABCDEF0123456789ABCDEF\r\n";
  put(upper);
  EXPECT_EQ(installid::read(), "0123456789abcdef0123456789abcdef");
  // The file keeps its upper case, spaces and line ending: read() normalises only the value it
  // returns.
  EXPECT_EQ(contents(), upper);
}

TEST_F(InstallIDTest, RefusedFilesAreReplaced) {
  // Lengths 31 and 33 sit on either side of the valid 32; the third text has the right length but
  // a wrong digit.
  const std::string bad[] = {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g",
                             ""};
  for (const auto& content : bad) {
    put(content);
    std::string id = installid::read();
    ASSERT_TRUE(isID(id)) << content;
    EXPECT_NE(id, installid::clean(content));
    EXPECT_EQ(contents(), id + "\n");
  }
}

TEST_F(InstallIDTest, EmptyWhenNothingCanBeStored) {
  // The file's place is taken by a folder, so it can be neither read nor written.
  fs::create_directories(file());
  EXPECT_EQ(installid::read(), "");
  // No state folder at all.
  fs::path blocker = root_ / "blocker";
  std::ofstream(blocker) << "x";
  // A plain file now stands where the configuration folder should be, so no folder can be made
  // beneath it.
  setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  EXPECT_EQ(installid::read(), "");
}

// No other test here may call Get before this one in the same process: the identifier would then
// already be fixed from another test's folder, and contents() would not match it.
TEST_F(InstallIDTest, GetGivesEveryCallerTheOneValueAndWritesOnce) {
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++)
    threads.emplace_back([&, i] { got[i] = installid::Get(); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(isID(got[0]));
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(contents(), got[0] + "\n");
  // The value is fixed for the run, even when the file changes.
  fs::remove(file());
  EXPECT_EQ(installid::Get(), got[0]);
  // Still absent, so the second Get answered from memory and did not run read() again.
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace

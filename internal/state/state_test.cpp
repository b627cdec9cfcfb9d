/*
 * Checks the session file against real files. The fixture sets XDG_CONFIG_HOME to a fresh
 * temporary folder before a test body runs, so Save, Load, Clear and Dir work there and not on the
 * user's own session. put and read go round the state functions: put hands Load raw text that Save
 * would not write, and read shows the exact bytes that Save left. The last test runs four writers
 * against one reader to show that a save replaces the file whole.
 */
#include "internal/state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Points the configuration folder at a fresh temporary folder.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template must be a writable string, and root_ is
    // taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "state-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    // An earlier value that was unset or empty ends up unset; another one is put back, so later
    // tests in the process see the environment they started with.
    if (old_.empty()) {
      unsetenv("XDG_CONFIG_HOME");
    } else {
      setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    }
    fs::remove_all(root_);
  }
  fs::path file() const { return root_ / "Brackenlow" / "session.json"; }
  // Makes the folder itself, because a test may call this before any Save. The stream is a
  // temporary, so it is closed and the text written out before put returns.
  void put(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // A missing file reads as empty text, not as an error, so a search that finds nothing does not
  // prove that the file exists.
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
  std::string old_;
};

TEST_F(StateTest, SaveWritesTheExactLayoutAndLoadReadsItBack) {
  state::Session s{"smith-family",
                   "example.net",
                   "anna",
                   "c2VhbGVk",
                   {{"Photos & Films", "Z:"}, {"<docs>", "Y:"}}};
  ASSERT_TRUE(state::Save(s));
  EXPECT_EQ(read(),
            "{\n"
            "  \"nasId\": \"smith-family\",\n"
            "  \"domain\": \"example.net\",\n"
            "  \"user\": \"anna\",\n"
            "  \"password\": \"c2VhbGVk\",\n"
            "  \"mounts\": [\n"
            "    {\n"
            "      \"share\": \"Photos \\u0026 Films\",\n"
            "      \"mountPoint\": \"Z:\"\n"
            "    },\n"
            "    {\n"
            "      \"share\": \"\\u003cdocs\\u003e\",\n"
            "      \"mountPoint\": \"Y:\"\n"
            "    }\n"
            "  ]\n"
            "}");
  auto back = state::Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  // No wanted drives: null, and it reads back as an empty list.
  s.Mounts.clear();
  s.Password.clear();
  ASSERT_TRUE(state::Save(s));
  // The searched text runs from the password key to the closing brace, so it shows that an empty
  // password keeps its key, that the list is null and that no newline sits between.
  EXPECT_NE(read().find("\"password\": \"\",\n  \"mounts\": null\n}"), std::string::npos) << read();
  back = state::Load();
  ASSERT_TRUE(back) << "a session without a password is still a session";
  EXPECT_EQ(*back, s);
}

TEST_F(StateTest, SavePermissionsAndNoLeftovers) {
  ASSERT_TRUE(state::Save({"nas1", "d", "u", "", {}}));
  struct stat st {};
  ASSERT_EQ(stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means that only session.json is left; a temporary file that outlived its rename
  // would make the count two.
  int entries = 0;
  for (auto& e : fs::directory_iterator(file().parent_path())) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(StateTest, LoadCases) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    std::optional<state::Session> want;
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"empty file", "", std::nullopt},
      {"empty nasId", R"({"nasId":"","user":"u","password":"p","mounts":null})", std::nullopt},
      {"no nasId", R"({"user":"u"})", std::nullopt},
      {"text after the value", R"({"nasId":"n"} x)", std::nullopt},
      {"second value", R"({"nasId":"n"}{})", std::nullopt},
      {"not an object", R"(["n"])", std::nullopt},
      {"wrong type", R"({"nasId":"n","user":5})", std::nullopt},
      {"mounts not a list", R"({"nasId":"n","mounts":"Z:"})", std::nullopt},
      {"broken JSON", R"({"nasId":"n")", std::nullopt},
      {"white space around", " \n{\"nasId\":\"n\"}\n\t ", state::Session{"n", "", "", "", {}}},
      {"keys of its own",
       R"({"nasId":"n","theme":"dark","mounts":[{"share":"s","mountPoint":"Z:","x":1}]})",
       state::Session{"n", "", "", "", {{"s", "Z:"}}}},
      {"escaped and plain ampersand",
       R"({"nasId":"n","mounts":[{"share":"a\u0026b","mountPoint":"Z:"},{"share":"c&d","mountPoint":"Y:"}]})",
       state::Session{"n", "", "", "", {{"a&b", "Z:"}, {"c&d", "Y:"}}}},
      {"older drive without share",
       R"({"nasId":"n","domain":"d","mounts":[{"share":"","mountPoint":"Z:"}]})",
       state::Session{"n", "d", "", "", {{"", "Z:"}}}},
  };
  for (const auto& c : cases) {
    // Removes the previous case's file, so that a case without text really runs with no file.
    // Where nothing exists yet, remove just returns false.
    fs::remove(file());
    if (c.text) put(*c.text);
    EXPECT_EQ(state::Load(), c.want) << c.name;
  }
}

TEST_F(StateTest, UnknownKeysAreGoneAfterTheNextSave) {
  put(R"({"nasId":"n","extra":{"a":1},"mounts":null})");
  auto s = state::Load();
  ASSERT_TRUE(s);
  ASSERT_TRUE(state::Save(*s));
  EXPECT_EQ(read().find("extra"), std::string::npos);
  // Equality with the first load also proves that the file is there, since the search above would
  // pass on a missing file too.
  EXPECT_EQ(state::Load(), s);
}

TEST_F(StateTest, ClearRemovesTheFileAndIgnoresFailures) {
  state::Clear();  // no folder yet, no file
  ASSERT_TRUE(state::Save({"n", "", "", "", {}}));
  state::Clear();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(state::Load());
  // Here the folder exists but the file does not, unlike the first call, where both are missing.
  state::Clear();
}

TEST_F(StateTest, UnusableConfigFolder) {
  // The configuration folder is a plain file, so the state folder cannot exist.
  fs::path blocker = root_ / "blocker";
  std::ofstream(blocker) << "x";
  setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  EXPECT_FALSE(state::Dir());
  auto saved = state::Save({"n", "", "", "", {}});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find("mkdir"), std::string::npos) << saved.error().text();
  EXPECT_FALSE(state::Load());
  state::Clear();
  // Clear must leave what stands in the folder's place untouched.
  EXPECT_TRUE(fs::is_regular_file(blocker));
}

TEST_F(StateTest, ConcurrentSavesNeverLeaveAHalfWrittenFile) {
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0}, broken{0};
  std::thread reader([&] {
    while (!stop) {
      // Nothing deletes the file during this test, so once it exists a Load without a session can
      // only come from a bad read, and counts as broken.
      if (fs::exists(file())) {
        if (state::Load()) {
          seen++;
        } else {
          broken++;
        }
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++) {
    writers.emplace_back([w] {
      for (int i = 0; i < 50; i++) {
        // The password length marks the writer (100, 200, 300 or 400 characters) and the round
        // sets one to five mounts, so the texts differ in length and a mix of two saves would
        // show.
        state::Session s{"nas" + std::to_string(w), "d", "u", std::string(100 * (w + 1), 'p'), {}};
        for (int m = 0; m <= i % 5; m++)
          s.Mounts.push_back({"share" + std::to_string(m), std::to_string(m) + ":"});
        ASSERT_TRUE(state::Save(s));
      }
    });
  }
  // The writers are joined before stop is set, so the reader keeps loading until the last save is
  // done.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(broken, 0);
  auto last = state::Load();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Password.size() % 100, 0u);
}

}  // namespace

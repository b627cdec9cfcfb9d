/*
 * Runs Autostart against real files in a temporary folder and checks autostartKey by a table of
 * names. The fixture builds objects for made-up program paths, so no such program has to exist,
 * and it plants hand-written entries to see which ones count. Written entries are read back as
 * plain text, through registered(), and through GLib, which knows nothing of the writer's code and
 * so checks its quoting independently. The last test leaves the options at their defaults and
 * redirects the configuration folder by environment variable instead.
 */
#include "internal/platform/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

// After SetUp root_ exists, but folder_ is only a path until enable() or writeEntry() creates it.
// The tests of a missing folder and of a folder below a plain file rely on that.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep apart tests that run at the same time.
    root_ = fs::path(::testing::TempDir()) /
            ("autostart-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left; a path that does not exist is
    // no error here.
    fs::remove_all(root_);
    fs::create_directories(root_);
    folder_ = (root_ / "autostart").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  // appName keeps its default, so objects made for different programs all write
  // brackenlow-client.desktop. That lets the tests have two paths compete for one file.
  Autostart at(const std::string& program) {
    AutostartOptions o;
    o.folder = folder_;
    o.programPath = program;
    return Autostart(o);
  }
  // The stream is a temporary and closes at the end of its statement, so the body is on disk when
  // this returns.
  void writeEntry(const std::string& name, const std::string& body) {
    fs::create_directories(folder_);
    std::ofstream(fs::path(folder_) / name) << body;
  }
  std::string read(const std::string& name) {
    std::ifstream in(fs::path(folder_) / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // What GLib makes of the entry: its key-file reader unescapes the value, its argument
  // parser applies the quoting (the same rules inside double quotes), and "%%" is a "%".
  std::vector<std::string> glibArgv(const std::string& name) {
    // A file that does not load yields "<unreadable>", while a missing Exec or one GLib cannot
    // split yields an empty list, so a failed comparison tells the two apart.
    std::string file = (fs::path(folder_) / name).string();
    GKeyFile* kf = g_key_file_new();
    std::vector<std::string> out;
    if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
      char* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
      int argc = 0;
      char** argv = nullptr;
      if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
        for (int i = 0; i < argc; i++) {
          std::string a = argv[i];
          // Searching on from p + 1 keeps the "%" just produced out of the next pair: "%%%%"
          // becomes "%%", not "%".
          for (size_t p = a.find("%%"); p != std::string::npos; p = a.find("%%", p + 1)) a.erase(p, 1);
          out.push_back(a);
        }
        g_strfreev(argv);
      }
      g_free(exec);
    } else {
      out.push_back("<unreadable>");
    }
    g_key_file_unref(kf);
    return out;
  }

  fs::path root_;
  std::string folder_;
};

TEST(AutostartKey, FromApplicationName) {
  // In the third name the bytes of the accented letters and the "&" are dropped, but both spaces
  // around the "&" become "-", hence the double hyphen inside "ncode--co". Only the ends are
  // trimmed, and a name of nothing but trimmed characters gives an empty key, which enable()
  // refuses.
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"Brackenlow Client", "brackenlow-client"},
      {"  My\tApp 2.0 ", "my-app-2.0"},
      {"--Ünïcode & Co._", "ncode--co"},
      {"._-", ""},
      {"A_B.c-D", "a_b.c-d"},
  };
  for (auto& c : cases) EXPECT_EQ(autostartKey(c.name), c.key) << c.name;
}

TEST_F(AutostartTest, EnableWritesAnEntryThatStartsThisProgram) {
  const std::string program = "/opt/Brackenlow Client/brackenlow-client";
  Autostart a = at(program);
  // No folder yet: not registered, and switching off is no failure.
  auto r = a.registered();
  // The result is dereferenced only after this check, since a failed one holds no bool.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
  ASSERT_TRUE(a.disable());

  std::vector<std::string> args = {"--autostart"};
  ASSERT_TRUE(a.enable(args));
  EXPECT_TRUE(*a.registered());
  std::string text = read("brackenlow-client.desktop");
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Brackenlow Client\n"), std::string::npos) << text;
  // The program is quoted whatever it contains; "--autostart" has no reserved character and stays
  // bare.
  EXPECT_NE(text.find("\nExec=\"/opt/Brackenlow Client/brackenlow-client\" --autostart\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(glibArgv("brackenlow-client.desktop"),
            (std::vector<std::string>{program, "--autostart"}));
  // mkstemp creates its file with mode 0600, so 0644 shows that enable() set the mode itself.
  EXPECT_EQ(fs::status(fs::path(folder_) / "brackenlow-client.desktop").permissions() &
                fs::perms::all,
            fs::perms(0644));

  // Enabling again leaves one entry; disabling removes it.
  ASSERT_TRUE(a.enable(args));
  // This counts every file in the folder, so a temporary file left by either enable() would fail
  // it too.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "brackenlow-client.desktop"));
  EXPECT_FALSE(*a.registered());
}

TEST_F(AutostartTest, ProgramPathsWithSpecialCharactersRoundTrip) {
  // The first path holds each character that quoteArg escapes or doubles. Its single backslash
  // passes both layers: Exec quoting makes it two, the value escapes make those four. The second
  // path has a real tab, which the file must hold as "\t".
  for (std::string program : {std::string("/home/a/it's \"my\" $HOME `x` 100%/b\\c"),
                              std::string("/tmp/semi;colon|pipe&amp/tab\there"),
                              std::string("/x/ leading-space-dir/y")}) {
    Autostart a = at(program);
    // These take the three ways through execArg: bare, quoted for the space, and bare with the
    // percent sign doubled ("50%%").
    std::vector<std::string> args = {"--autostart", "two words", "50%"};
    ASSERT_TRUE(a.enable(args)) << program;
    EXPECT_TRUE(*a.registered()) << program;
    EXPECT_EQ(glibArgv("brackenlow-client.desktop"),
              (std::vector<std::string>{program, "--autostart", "two words", "50%"}))
        << read("brackenlow-client.desktop");
    // A program whose path differs by one character is another program.
    EXPECT_FALSE(*at(program + "x").registered()) << program;
    ASSERT_TRUE(a.disable());
  }
}

TEST_F(AutostartTest, OnlyEntriesForThisVeryProgramCount) {
  const std::string oldPath = "/old/place/brackenlow-client";
  const std::string newPath = "/new/place/brackenlow-client";
  // The program moved: the old entry under our name does not count for the new path.
  ASSERT_TRUE(at(oldPath).enable(std::vector<std::string>{"--autostart"}));
  EXPECT_FALSE(*at(newPath).registered());
  EXPECT_FALSE(*at("/OLD/PLACE/BRACKENLOW-CLIENT").registered()) << "paths are case-sensitive";
  // Switching on writes the new path under the same name, replacing the old entry.
  ASSERT_TRUE(at(newPath).enable(std::vector<std::string>{"--autostart"}));
  EXPECT_TRUE(*at(newPath).registered());
  // Both paths share one file name, so enabling the new path also ended the registration of the
  // old one.
  EXPECT_FALSE(*at(oldPath).registered());

  // An entry under another name that starts this program is replaced by ours; other
  // programs' entries and unrelated files stay.
  writeEntry("old-name.desktop", "[Desktop Entry]\nType=Application\nExec=" + newPath + " --x\n");
  writeEntry("editor.desktop", "[Desktop Entry]\nType=Application\nExec=/usr/bin/editor\n");
  // This names the program but lacks the .desktop extension, so it is never read as an entry.
  writeEntry("notes.txt", "Exec=" + newPath + "\n");
  ASSERT_TRUE(at(newPath).enable(std::vector<std::string>{"--autostart"}));
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "old-name.desktop"));
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "editor.desktop"));
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "notes.txt"));

  // An unquoted entry under another name counts as registered, and disable removes every
  // entry that starts this program and nothing else.
  writeEntry("second.desktop", "[Desktop Entry]\nExec=" + newPath + "\n");
  ASSERT_TRUE(at(newPath).disable());
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "second.desktop"));
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "brackenlow-client.desktop"));
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "editor.desktop"));
  EXPECT_FALSE(*at(newPath).registered());
}

TEST_F(AutostartTest, DisabledOrForeignGroupEntriesDoNotCount) {
  const std::string program = "/usr/bin/brackenlow-client";
  // The second body checks that spaces around "=" and quotes around the path are accepted. The
  // last one begins with the program's path but goes on, so a match by prefix would wrongly count
  // it.
  struct Case {
    const char* body;
    bool counts;
  } cases[] = {
      {"[Desktop Entry]\nExec=/usr/bin/brackenlow-client --autostart\n", true},
      {"[Desktop Entry]\nExec = \"/usr/bin/brackenlow-client\"\n", true},
      {"[Desktop Entry]\nExec=/usr/bin/brackenlow-client\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/brackenlow-client\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Other Group]\nExec=/usr/bin/brackenlow-client\n", false},
      {"[Desktop Entry]\nTryExec=/usr/bin/brackenlow-client\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/brackenlow-client-beta\n", false},
  };
  for (auto& c : cases) {
    // Each case starts with x.desktop as the only entry, so the answer comes from that body alone.
    fs::remove_all(folder_);
    writeEntry("x.desktop", c.body);
    auto r = at(program).registered();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.counts) << c.body;
  }
}

TEST_F(AutostartTest, FailuresCarryTheirTexts) {
  // The autostart folder cannot exist below a plain file.
  std::ofstream(root_ / "file") << "x";
  AutostartOptions o;
  // Opening a folder below a plain file gives "Not a directory", which unlike a missing folder is
  // reported as a failure.
  o.folder = (root_ / "file" / "autostart").string();
  o.programPath = "/usr/bin/brackenlow-client";
  Autostart a(o);
  auto r = a.registered();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "autostart: list autostart entries: Not a directory");
  auto e = a.enable(std::vector<std::string>{"--autostart"});
  ASSERT_FALSE(e);
  // enable() creates the folder before it lists it, so it fails with another text than
  // registered() does. Only the beginning is compared, leaving the system's cause open.
  EXPECT_EQ(e.error().text().rfind("autostart: open autostart folder: ", 0), 0u) << e.error().text();
  EXPECT_FALSE(a.disable());
}

TEST_F(AutostartTest, DefaultsUseTheConfigFolderAndThisProgram) {
  // Copied into a string because setenv may invalidate the pointer getenv returned. Unset and
  // empty look the same here, and both end as unset below.
  std::string old = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  Autostart a;
  ASSERT_TRUE(a.enable(std::vector<std::string>{"--autostart"}));
  EXPECT_TRUE(*a.registered());
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // glibArgv reads from folder_, which is root_/autostart, so this also shows that the default
  // folder followed XDG_CONFIG_HOME.
  EXPECT_EQ(glibArgv("brackenlow-client.desktop"), (std::vector<std::string>{self, "--autostart"}));
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(*a.registered());
  if (old.empty()) {
    unsetenv("XDG_CONFIG_HOME");
  } else {
    setenv("XDG_CONFIG_HOME", old.c_str(), 1);
  }
}

}  // namespace
}  // namespace platform

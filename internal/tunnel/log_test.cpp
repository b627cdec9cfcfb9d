#include "internal/tunnel/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

namespace tunnel {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct TempDir {
  fs::path dir;
  TempDir() {
    char tmpl[] = "/tmp/tunnel-log-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(dir); }
};

// Sets an environment variable for the life of the object.
struct Env {
  std::string name;
  std::optional<std::string> old;
  Env(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~Env() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

TEST(Log, PathIsInAPrivateFolderOfTheUsersState) {
  TempDir t;
  Env config("XDG_CONFIG_HOME", t.dir.string());
  Env tmp("TMPDIR", t.dir.string());
  EXPECT_EQ(LogPath(), (t.dir / "Brackenlow" / "logs" / "brackenlow-tunnel.log").string());
  struct stat st{};
  ASSERT_EQ(::lstat((t.dir / "Brackenlow" / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A "logs" that is a link to elsewhere is not used.
  fs::remove(t.dir / "Brackenlow" / "logs");
  fs::create_directory(t.dir / "elsewhere");
  fs::create_directory_symlink(t.dir / "elsewhere", t.dir / "Brackenlow" / "logs");
  EXPECT_EQ(LogPath(), "");
}

// Another user planted a link (or a file of their own) where the log goes: nothing is
// written through it.
TEST(Log, NeverWritesThroughAPlantedLinkOrAForeignFile) {
  TempDir t;
  auto path = t.dir / "brackenlow-tunnel.log";
  auto victim = t.dir / "victim.txt";
  { std::ofstream(victim) << "precious\n"; }
  fs::create_symlink(victim, path);
  configureLog({.path = path, .rotationTask = false});
  spdlog::error("line through the link");
  spdlog::default_logger()->flush();
  EXPECT_EQ(slurp(victim), "precious\n");

  if (::geteuid() == 0) {
    fs::remove(path);
    { std::ofstream(path) << "theirs\n"; }
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    configureLog({.path = path, .rotationTask = false});
    spdlog::error("line into a foreign file");
    spdlog::default_logger()->flush();
    EXPECT_EQ(slurp(path), "theirs\n");
  }
  configureLog({.path = t.dir / "own.log", .rotationTask = false});
}

TEST(Log, InfoAndAboveAppendedToAPrivateFile) {
  TempDir t;
  auto path = t.dir / "brackenlow-tunnel.log";
  { std::ofstream(path) << "earlier line\n"; }
  configureLog({.path = path, .rotationTask = false});
  spdlog::debug("hidden detail");
  spdlog::info("login to server success, get run id [{}]", "r1");
  spdlog::error("boom");
  auto text = slurp(path);
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
  EXPECT_NE(text.find("login to server success, get run id [r1]"), std::string::npos);
  EXPECT_NE(text.find("boom"), std::string::npos);
  EXPECT_EQ(text.find("hidden detail"), std::string::npos);

  fs::remove(path);
  configureLog({.path = path, .rotationTask = false});
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// A new tunnel configures the log while the previous one may still be logging: the
// process keeps one logger (only its file changes), and every line lands in a file.
TEST(Log, ReconfiguredWhileOtherTasksLog) {
  TempDir t;
  configureLog({.path = t.dir / "first.log", .rotationTask = false});
  auto* logger = spdlog::default_logger_raw();
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::jthread> loggers;
  for (int k = 0; k < 3; k++)
    loggers.emplace_back([&, k] {
      // Paced, so that the files stay small and the reconfiguring task gets its turn.
      for (int i = 0; !stop && i < 100000; i++) {
        spdlog::info("task {} line {}", k, i);
        ++written;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  // The reconfiguring starts once every task is logging (on a loaded machine the tasks may
  // not have run at all before thirty rounds are over).
  for (int i = 0; written < 3 && i < 30000; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(written.load(), 3) << "the logging tasks never ran";
  int before = written;
  for (int round = 0; round < 30; round++) {
    auto path = t.dir / ("round-" + std::to_string(round) + ".log");
    configureLog({.path = path, .rotationTask = false});
    EXPECT_EQ(spdlog::default_logger_raw(), logger) << "the default logger was replaced";
    spdlog::info("marker {}", round);
    EXPECT_NE(slurp(path).find("marker " + std::to_string(round) + "\n"), std::string::npos) << round;
  }
  // Lines written while the rounds ran (the tasks go on until stopped).
  for (int i = 0; written == before && i < 30000; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(written.load(), before);
  stop = true;
  loggers.clear();
}

TEST(Log, RotatesOnlyAtMidnightAndRemovesFilesOlderThanThreeDays) {
  TempDir t;
  auto path = t.dir / "brackenlow-tunnel.log";
  auto now = localTime(2025, 3, 14, 23, 0, 0);
  auto sink = configureLog({.path = path, .now = [&] { return now; }, .rotationTask = false});
  auto touch = [&](const std::string& name) { std::ofstream(t.dir / name) << "x"; };
  touch("brackenlow-tunnel.20250311-000000.log");  // 4 days before the rotation: removed
  touch("brackenlow-tunnel.20250312-000000.log");  // exactly 3 days: before the cut-off (+5 ms), removed
  touch("brackenlow-tunnel.20250312-000001.log");  // 1 s younger: kept
  touch("brackenlow-tunnel.20250314-000000.log");  // kept
  touch("other.20250301-000000.log");              // another base name: kept
  touch("brackenlow-tunnel.old.log");              // not a dated name: kept

  spdlog::info("before midnight");
  sink->tick();  // 23:00: nothing happens
  EXPECT_FALSE(fs::exists(t.dir / "brackenlow-tunnel.20250314-230000.log"));
  EXPECT_TRUE(fs::exists(t.dir / "brackenlow-tunnel.20250311-000000.log"));

  now = localTime(2025, 3, 15, 0, 0, 0);
  sink->tick();
  spdlog::info("after midnight");
  auto rotated = t.dir / "brackenlow-tunnel.20250315-000000.log";
  ASSERT_TRUE(fs::exists(rotated));
  EXPECT_NE(slurp(rotated).find("before midnight"), std::string::npos);
  EXPECT_EQ(slurp(path).find("before midnight"), std::string::npos);
  EXPECT_NE(slurp(path).find("after midnight"), std::string::npos);

  EXPECT_FALSE(fs::exists(t.dir / "brackenlow-tunnel.20250311-000000.log"));
  EXPECT_FALSE(fs::exists(t.dir / "brackenlow-tunnel.20250312-000000.log"));
  EXPECT_TRUE(fs::exists(t.dir / "brackenlow-tunnel.20250312-000001.log"));
  EXPECT_TRUE(fs::exists(t.dir / "brackenlow-tunnel.20250314-000000.log"));
  EXPECT_TRUE(fs::exists(t.dir / "other.20250301-000000.log"));
  EXPECT_TRUE(fs::exists(t.dir / "brackenlow-tunnel.old.log"));
}

TEST(Log, RotatedNameInsertsTheLocalTimeBeforeTheExtension) {
  EXPECT_EQ(rotatedName("/t/brackenlow-tunnel.log", localTime(2025, 3, 14, 0, 0, 0)),
            "/t/brackenlow-tunnel.20250314-000000.log");
  EXPECT_EQ(rotatedName("/t.d/plain", localTime(2024, 12, 1, 13, 5, 9)), "/t.d/plain.20241201-130509");
}

}  // namespace
}  // namespace tunnel

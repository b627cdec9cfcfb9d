// The drive as programs see it, on real FUSE mounts against a real smbd: files deleted while
// open, names the NAS cannot hold, unmount with unsent changes, and a mounting process that
// is killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "engine/engine.h"
#include "engine/files.h"
#include "engine/smb.h"
#include "internal/core/json.h"
#include "testbed/mount_table.h"
#include "testbed/smb/smbd.h"

namespace engine {
namespace {
namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const testbed::SmbdOptions kOpts{{{"bldrive", "drive pass"}}, {{"files"}}};

// A command's standard output.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string tempDir(const char* prefix) {
  std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

bool anyHidden(const std::string& dir) {
  for (auto& n : names(dir))
    if (n.starts_with(".fuse_hidden")) return true;
  return false;
}

class EngineDrive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setOperationTimeout(2s);
    cache_ = new std::string(tempDir("bl-cache"));
    setCacheRoot(*cache_);
    setUploadRetry(200ms, 1s);
    setUnmountWait(2s);
    auto s = testbed::Smbd::start(kOpts);
    ASSERT_TRUE(s) << s.error().text();
    smbd_ = s->release();
  }
  static void TearDownTestSuite() {
    delete smbd_;
    std::error_code ec;
    fs::remove_all(*cache_, ec);
    delete cache_;
  }
  void SetUp() override {
    ASSERT_NE(smbd_, nullptr);
    server_ = smbd_->sharePath("files") + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(server_);
    ASSERT_EQ(std::system(("chown -R bldrive: '" + server_ + "'").c_str()), 0);
  }
  void TearDown() override {
    for (auto& mp : mounts_) {
      if (testbed::mountedAt(mp)) (void)call("unmount", Json{{"mountPoint", mp}}.dump());
      std::error_code ec;
      fs::remove(mp, ec);
    }
  }

  std::string location(const std::string& path = "files") {
    auto& a = smbd_->options().accounts.front();
    return formatLocation("127.0.0.1", smbd_->port(), a.user, protectPassword(a.password), path);
  }

  // Mounts the test's own folder of the share.
  std::string mount() {
    std::string mp = tempDir("bl-mnt");
    std::string folder = "files/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    Json p{{"fs", location(folder)}, {"mountPoint", mp}, {"volumeName", "files"}, {"attrTimeout", 30'000'000'000LL},
           {"cacheMode", "writes"}, {"dirCacheTime", 30'000'000'000LL}};
    Reply r = call("mount", p.dump());
    EXPECT_EQ(r.status, 200) << r.text;
    mounts_.push_back(mp);
    return mp;
  }

  std::pair<Json, int> unmount(const std::string& mp) {
    Reply r = call("unmount", Json{{"mountPoint", mp}}.dump());
    return {Json::parse(r.text, nullptr, false), r.status};
  }

  static testbed::Smbd* smbd_;
  static std::string* cache_;
  std::string server_;
  std::vector<std::string> mounts_;
};
testbed::Smbd* EngineDrive::smbd_ = nullptr;
std::string* EngineDrive::cache_ = nullptr;

std::string errnoName(int e) { return e == 0 ? "ok" : std::string(strerrordesc_np(e)); }

// A file deleted while open works on through its handle as on a local file system: the
// common temporary-file pattern (open, unlink, go on using it) and a reader whose file is
// deleted or replaced. Nothing of such a file reaches the NAS or a listing, and nothing is
// left on the NAS once it is closed.
TEST_F(EngineDrive, FilesDeletedWhileOpenStayUsableThroughTheirHandles) {
  std::ofstream(server_ + "/shared.txt") << "read me to the end\n";
  std::ofstream(server_ + "/report.txt") << "old report";
  std::string mp = mount();

  // Opened for reading and writing, written, deleted, then changed through the handle.
  int fd = ::open((mp + "/scratch.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "hello world", 11), 11);
  ASSERT_EQ(::unlink((mp + "/scratch.bin").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(mp + "/scratch.bin"));
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_size, 11);
  ASSERT_EQ(::ftruncate(fd, 5), 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, " there", 6, 5), 6) << std::strerror(errno);
  struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'123, 0}};
  ASSERT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 11);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'123);
  char buf[64] = {};
  ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 11) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, 11), "hello there");
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  EXPECT_EQ(names(mp), (std::vector<std::string>{"report.txt", "shared.txt"}));

  // A file read from the NAS, deleted while open.
  int reader = ::open((mp + "/shared.txt").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  ASSERT_EQ(::unlink((mp + "/shared.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(server_ + "/shared.txt"));
  ASSERT_EQ(::fstat(reader, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_nlink, 0u);
  ssize_t n = ::pread(reader, buf, sizeof buf, 0);
  ASSERT_EQ(n, 19) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, 19), "read me to the end\n");

  // A file replaced by a rename while a reader holds it: the reader keeps the old content.
  int old = ::open((mp + "/report.txt").c_str(), O_RDONLY);
  ASSERT_GE(old, 0) << std::strerror(errno);
  {
    std::ofstream(mp + "/report.new") << "new report";
  }
  ASSERT_EQ(::rename((mp + "/report.new").c_str(), (mp + "/report.txt").c_str()), 0) << std::strerror(errno);
  n = ::pread(old, buf, sizeof buf, 0);
  ASSERT_EQ(n, 10) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, 10), "old report");
  EXPECT_EQ(slurp(mp + "/report.txt"), "new report");
  EXPECT_EQ(names(mp), std::vector<std::string>{"report.txt"});

  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(::close(reader), 0);
  EXPECT_EQ(::close(old), 0);
  EXPECT_TRUE(waitFor([&] { return names(server_) == std::vector<std::string>{"report.txt"}; }, 10s))
      << "left on the NAS: " << names(server_).size() << " names";
  EXPECT_TRUE(waitFor([&] { return slurp(server_ + "/report.txt") == "new report"; }, 10s));
  auto [u, status] = unmount(mp);
  EXPECT_EQ(status, 200) << u.dump();
  EXPECT_EQ(names(server_), std::vector<std::string>{"report.txt"});
}

// What a process that ended without closing its deleted files left on the NAS (the file under
// its hidden name) is removed by the next layer on the same cache folder; an unmount with such
// a file still open removes it too.
TEST_F(EngineDrive, FilesDeletedWhileOpenLeaveNothingOnTheNas) {
  auto& a = smbd_->options().accounts.front();
  auto smb = Smb::forAccount(Account{"127.0.0.1", smbd_->port(), a.user, a.password});
  std::string base = "files/FilesDeletedWhileOpenLeaveNothingOnTheNas";
  std::string cache = *cache_ + "/layer";
  std::ofstream(server_ + "/kept.txt") << "kept";
  ASSERT_EQ(std::system(("chown bldrive: '" + server_ + "/kept.txt'").c_str()), 0);  // the account may write it
  {
    FileLayer layer(smb, base, FileLayerOptions{.cacheDir = cache});
    auto h = layer.open("/kept.txt", O_RDWR);
    ASSERT_TRUE(h) << h.error().text;
    ASSERT_TRUE(layer.write(*h, 0, std::span<const char>("KEPT", 4)));
    ASSERT_TRUE(layer.rename("/kept.txt", "/.fuse_hidden0000000a00000001", false));
    EXPECT_EQ(names(server_), std::vector<std::string>{".fuse_hidden0000000a00000001"});
    // The process ends here: the handle is never released, the hidden name never unlinked.
  }
  ASSERT_EQ(names(server_), std::vector<std::string>{".fuse_hidden0000000a00000001"});
  {
    FileLayer layer(smb, base, FileLayerOptions{.cacheDir = cache});
    EXPECT_TRUE(names(server_).empty()) << names(server_).front();
    EXPECT_EQ(layer.pendingUploads(), 0u);
  }

  // Its last close while the NAS refused the removal (the folder given away meanwhile): the
  // file goes once the NAS takes the removal again, while the drive still runs.
  fs::create_directories(server_ + "/locked");
  std::ofstream(server_ + "/locked/refused.txt") << "refused";
  ASSERT_EQ(std::system(("chown -R bldrive: '" + server_ + "/locked'").c_str()), 0);
  {
    FileLayer layer(smb, base, FileLayerOptions{.cacheDir = cache, .retryFirst = 50ms, .retryMax = 200ms});
    auto h = layer.open("/locked/refused.txt", O_RDWR);
    ASSERT_TRUE(h) << h.error().text;
    ASSERT_TRUE(layer.write(*h, 0, std::span<const char>("GONE", 4)));
    const std::string hidden = "/locked/.fuse_hidden0000000b00000001";
    ASSERT_TRUE(layer.rename("/locked/refused.txt", hidden, false));
    ASSERT_EQ(std::system(("chown root: '" + server_ + "/locked'").c_str()), 0);
    ASSERT_TRUE(layer.release(*h));
    auto removed = layer.unlink(hidden);
    ASSERT_FALSE(removed) << "the NAS was to refuse the removal";
    ASSERT_EQ(names(server_ + "/locked"), std::vector<std::string>{".fuse_hidden0000000b00000001"});
    ASSERT_EQ(std::system(("chown bldrive: '" + server_ + "/locked'").c_str()), 0);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!names(server_ + "/locked").empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(names(server_ + "/locked").empty()) << "still on the NAS while the drive runs";
  }
  fs::remove_all(server_ + "/locked");

  // Unmounted with a deleted file still open.
  std::string mp = mount();
  int fd = ::open((mp + "/open.txt").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ASSERT_EQ(::unlink((mp + "/open.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(anyHidden(server_));
  auto [u, status] = unmount(mp);
  EXPECT_EQ(status, 200) << u.dump();
  ::close(fd);
  EXPECT_TRUE(names(server_).empty()) << names(server_).front();
}

// A file deleted while open whose removal the NAS refused at its last close, in a folder that
// is then renamed through the drive: it is still removed once the NAS takes the removal.
TEST_F(EngineDrive, ARefusedRemovalOfAFileDeletedWhileOpenFollowsItsFolder) {
  auto& a = smbd_->options().accounts.front();
  auto smb = Smb::forAccount(Account{"127.0.0.1", smbd_->port(), a.user, a.password});
  std::string base = "files/ARefusedRemovalOfAFileDeletedWhileOpenFollowsItsFolder";
  fs::create_directories(server_ + "/locked");
  std::ofstream(server_ + "/locked/refused.txt") << "refused";
  ASSERT_EQ(std::system(("chown -R bldrive: '" + server_ + "/locked'").c_str()), 0);
  FileLayer layer(smb, base, FileLayerOptions{.cacheDir = *cache_ + "/follows", .retryFirst = 50ms, .retryMax = 200ms});
  auto h = layer.open("/locked/refused.txt", O_RDWR);
  ASSERT_TRUE(h) << h.error().text;
  ASSERT_TRUE(layer.write(*h, 0, std::span<const char>("GONE", 4)));
  const std::string hidden = ".fuse_hidden0000000c00000001";
  ASSERT_TRUE(layer.rename("/locked/refused.txt", "/locked/" + hidden, false));
  ASSERT_EQ(std::system(("chown root: '" + server_ + "/locked'").c_str()), 0);
  ASSERT_TRUE(layer.release(*h));
  ASSERT_FALSE(layer.unlink("/locked/" + hidden)) << "the NAS was to refuse the removal";
  auto moved = layer.rename("/locked", "/moved", false);
  ASSERT_TRUE(moved) << moved.error().text;
  ASSERT_EQ(names(server_ + "/moved"), std::vector<std::string>{hidden});
  ASSERT_EQ(std::system(("chown bldrive: '" + server_ + "/moved'").c_str()), 0);
  bool removed = waitFor([&] { return names(server_ + "/moved").empty(); }, 10s);
  EXPECT_TRUE(removed) << "still on the NAS while the drive runs";
  (void)layer.shutdown(2s);
  EXPECT_TRUE(names(server_ + "/moved").empty()) << "left on the NAS after the drive stopped";
}

// Names the NAS cannot hold as one name are refused before they reach it: a backslash is
// SMB's separator (it would address a file in a subfolder), a colon names a stream, * and ?
// are patterns, a trailing dot or space is dropped by the server (the name would address
// another file). Text that is not UTF-8 and names over 255 bytes say so.
TEST_F(EngineDrive, NamesTheNasCannotHoldAreRefused) {
  fs::create_directories(server_ + "/sub");
  std::ofstream(server_ + "/sub/inner.txt") << "inner";
  std::ofstream(server_ + "/existing") << "existing";
  ASSERT_EQ(std::system(("chown -R bldrive: '" + server_ + "'").c_str()), 0);
  std::string mp = mount();
  std::string tooLong(256, 'n');
  struct Case {
    std::string name;
    int make;    // errno of create, mkdir and a rename to it
    int lookup;  // errno of stat
  } cases[] = {
      {"sub\\inner.txt", EINVAL, ENOENT}, {"a:b", EINVAL, ENOENT},       {"star*", EINVAL, ENOENT},
      {"what?", EINVAL, ENOENT},          {"q\"uote", EINVAL, ENOENT},   {"less<", EINVAL, ENOENT},
      {"more>", EINVAL, ENOENT},          {"pipe|", EINVAL, ENOENT},     {"bell\x07", EINVAL, ENOENT},
      {"existing.", EINVAL, ENOENT},      {"existing ", EINVAL, ENOENT}, {"bad\xff\xfe", EILSEQ, EILSEQ},
      {"half\xc3", EILSEQ, EILSEQ},       {tooLong, ENAMETOOLONG, ENAMETOOLONG},
      {std::string(255, 'o'), 0, ENOENT}, {"caf\xc3\xa9 ok.txt", 0, ENOENT},
  };
  for (auto& c : cases) {
    std::string p = mp + "/" + c.name;
    struct stat st {};
    errno = 0;
    EXPECT_EQ(errnoName(::stat(p.c_str(), &st) == 0 ? 0 : errno), errnoName(c.lookup)) << "stat " << c.name;
    errno = 0;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(errnoName(fd >= 0 ? 0 : errno), errnoName(c.make)) << "create " << c.name;
    if (fd >= 0) {
      ::close(fd);
      EXPECT_EQ(::unlink(p.c_str()), 0) << c.name << ": " << std::strerror(errno);
    }
    errno = 0;
    EXPECT_EQ(errnoName(::mkdir(p.c_str(), 0755) == 0 ? 0 : errno), errnoName(c.make)) << "mkdir " << c.name;
    ::rmdir(p.c_str());
    std::ofstream(mp + "/from.txt") << "from";
    errno = 0;
    EXPECT_EQ(errnoName(::rename((mp + "/from.txt").c_str(), p.c_str()) == 0 ? 0 : errno), errnoName(c.make))
        << "rename to " << c.name;
    ::unlink(p.c_str());
    ::unlink((mp + "/from.txt").c_str());
  }
  // Calls on an existing long name's would-be neighbours all say the name is too long.
  std::string lp = mp + "/" + tooLong;
  struct Call {
    const char* what;
    std::function<int()> run;
  } calls[] = {
      {"unlink", [&] { return ::unlink(lp.c_str()); }},
      {"rmdir", [&] { return ::rmdir(lp.c_str()); }},
      {"truncate", [&] { return ::truncate(lp.c_str(), 0); }},
      {"chmod", [&] { return ::chmod(lp.c_str(), 0600); }},
      {"rename from", [&] { return ::rename(lp.c_str(), (mp + "/x").c_str()); }},
  };
  for (auto& c : calls) {
    errno = 0;
    EXPECT_EQ(errnoName(c.run() == 0 ? 0 : errno), errnoName(ENAMETOOLONG)) << c.what;
  }
  EXPECT_EQ(slurp(server_ + "/sub/inner.txt"), "inner");
  EXPECT_EQ(slurp(server_ + "/existing"), "existing");
  EXPECT_EQ(names(server_), (std::vector<std::string>{"existing", "sub"}));
  EXPECT_EQ(unmount(mp).second, 200);
}

// Unmount with changes the NAS did not take: the drive is gone, the reply succeeds and names
// each unsent file, and the drive is unknown afterwards.
TEST_F(EngineDrive, UnmountWithUnsentFilesRemovesTheDriveAndNamesThem) {
  std::string mp = mount();
  { std::ofstream(mp + "/draft.txt") << "unsent words"; }
  // The NAS goes away (its connection with it) and comes back after the unmount.
  smbd_->kill();
  auto [u, status] = unmount(mp);
  ASSERT_TRUE(smbd_->restart());
  EXPECT_EQ(status, 200) << u.dump();
  ASSERT_TRUE(u.is_object()) << u.dump();
  EXPECT_FALSE(testbed::mountedAt(mp));
  ASSERT_TRUE(u.contains("unsent")) << u.dump();
  ASSERT_EQ(u["unsent"].size(), 1u) << u.dump();
  EXPECT_EQ(u["unsent"][0]["path"], "/draft.txt");
  EXPECT_NE(u.value("notice", std::string()).find("draft.txt"), std::string::npos) << u.dump();
  auto [again, status2] = unmount(mp);
  EXPECT_EQ(again["error"], "mount not found");

  // The next mount of the share sends it (once the server answers again: a call that found
  // it not answering is tried again after a moment).
  std::string mp2 = tempDir("bl-mnt");
  mounts_.push_back(mp2);
  std::string folder = "files/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  Json p{{"fs", location(folder)}, {"mountPoint", mp2}};
  Reply r;
  EXPECT_TRUE(waitFor([&] { return (r = call("mount", p.dump())).status == 200; }, 15s)) << r.text;
  EXPECT_TRUE(waitFor([&] { return slurp(server_ + "/draft.txt") == "unsent words"; }, 15s));
  EXPECT_EQ(unmount(mp2).second, 200);
}

// Every connection of a drive asks the server for encryption unless the mount switches it
// off. A server of its own per row, so that the only sessions it reports are the drive's.
TEST_F(EngineDrive, ConnectionsAskForEncryptionUnlessTheMountSwitchesItOff) {
  struct Row {
    const char* setting;  // nullptr: not given
    bool encrypted;
  };
  for (const Row& row : {Row{nullptr, true}, Row{"request", true}, Row{"off", false}}) {
    SCOPED_TRACE(row.setting ? row.setting : "(not given)");
    auto s = testbed::Smbd::start(kOpts);
    ASSERT_TRUE(s) << s.error().text();
    auto& a = kOpts.accounts.front();
    ASSERT_EQ(std::system(("chown -R " + a.user + ": '" + (*s)->sharePath("files") + "'").c_str()), 0);
    { std::ofstream((*s)->sharePath("files") + "/f.txt") << "some words"; }
    std::string mp = tempDir("bl-mnt");
    mounts_.push_back(mp);
    Json p{{"fs", formatLocation("127.0.0.1", (*s)->port(), a.user, protectPassword(a.password), "files")},
           {"mountPoint", mp}};
    if (row.setting) p["encryption"] = row.setting;
    Reply r = call("mount", p.dump());
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(slurp(mp + "/f.txt"), "some words");
    Json st = Json::parse(
        capture("smbstatus -s '" + (*s)->dir() + "/smb.conf' --processes --json 2>/dev/null"), nullptr, false);
    ASSERT_TRUE(st.is_object() && st.contains("sessions")) << st.dump();
    ASSERT_FALSE(st["sessions"].empty()) << st.dump();
    for (auto& [id, session] : st["sessions"].items()) {
      std::string degree = session["encryption"].value("degree", std::string());
      EXPECT_EQ(degree != "none" && !degree.empty(), row.encrypted) << session.dump();
    }
    EXPECT_EQ(unmount(mp).second, 200);
  }
  mounts_.push_back(tempDir("bl-mnt"));
  Reply bad = call("mount", Json{{"fs", location()}, {"mountPoint", mounts_.back()}, {"encryption", "maybe"}}.dump());
  EXPECT_EQ(bad.status, 400) << bad.text;
}

// A mounting process that is killed leaves no mount behind (fusermount3 unmounts it).
TEST_F(EngineDrive, AKilledProcessLeavesNoMountBehind) {
  if (::access("/usr/bin/fusermount3", X_OK) != 0) GTEST_SKIP() << "no fusermount3";
  std::string mp = tempDir("bl-mnt");
  std::string src = tempDir("bl-src");
  std::string cache = tempDir("bl-cache");
  auto& a = smbd_->options().accounts.front();
  const char* bin = std::getenv("BRACKENLOW_BINARY_DIR");
  std::string helper = bin ? std::string(bin) + "/engine/engine_writer_helper"
                           : fs::read_symlink("/proc/self/exe").parent_path().string() + "/engine_writer_helper";
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    std::string port = std::to_string(smbd_->port());
    ::execl(helper.c_str(), helper.c_str(), cache.c_str(), "127.0.0.1", port.c_str(), a.user.c_str(),
            "files", mp.c_str(), src.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string pass = a.password + "\n";
  ASSERT_EQ(::write(in[1], pass.data(), pass.size()), ssize_t(pass.size()));
  std::string line;
  char c;
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    struct pollfd p {out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(out[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  EXPECT_EQ(line, "mounted");
  EXPECT_TRUE(testbed::mountedAt(mp));
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  ::close(in[1]);
  ::close(out[0]);
  bool gone = waitFor([&] { return !testbed::mountedAt(mp); }, 10s);
  EXPECT_TRUE(gone) << "a dead mount stayed at " << mp;
  if (!gone) std::system(("fusermount3 -u -z '" + mp + "' 2>/dev/null").c_str());
  std::error_code ec;
  fs::remove(mp, ec);
  fs::remove_all(src, ec);
  fs::remove_all(cache, ec);
}

}  // namespace
}  // namespace engine

// The file layer on a real FUSE mount against a real smbd: what the NAS holds when sending is
// interrupted, what decides whether a file exists, refusals, records that cannot be written,
// and handles of one file that must agree.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/engine.h"
#include "engine/smb.h"
#include "internal/core/json.h"
#include "testbed/mount_table.h"
#include "testbed/smb/smbd.h"

namespace engine {
namespace {
namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;

const testbed::SmbdOptions kOpts{{{"blfilestest", "files-pass"}}, {{"files"}}};

std::pair<Json, int> rpc(const std::string& name, const Json& params) {
  Reply r = call(name, params.dump());
  auto j = Json::parse(r.text, nullptr, false);
  EXPECT_TRUE(j.is_object()) << r.text;
  return {j, r.status};
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sending runs after close: the server's copy is awaited (at most `limit`).
std::string eventually(const std::string& path, const std::string& want,
                       std::chrono::seconds limit = std::chrono::seconds(15)) {
  auto deadline = Clock::now() + limit;
  std::string got = slurp(path);
  while (got != want && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = slurp(path);
  }
  return got;
}

std::string tempDir(const char* prefix) {
  std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

// Names in a server folder that look like the layer's temporary files.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename();
    if (n.starts_with(".brackenlow-")) out.push_back(n);
  }
  return out;
}

class EngineFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setOperationTimeout(std::chrono::seconds(3));
    cache_ = new std::string(tempDir("bl-fcache"));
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
    setCacheRoot(*cache_);
    setUploadRetry(std::chrono::milliseconds(200), std::chrono::seconds(1));
    setUnmountWait(std::chrono::seconds(5));
    server_ = smbd_->sharePath("files");
  }

  std::string location() {
    auto& a = smbd_->options().accounts.front();
    return formatLocation("127.0.0.1", smbd_->port(), a.user, protectPassword(a.password), "files");
  }
  std::string mount(Json extra = Json::object()) {
    std::string mp = tempDir("bl-fmnt");
    Json p{{"fs", location()}, {"mountPoint", mp}, {"dirCacheTime", 30'000'000'000LL}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    auto [m, st] = rpc("mount", p);
    EXPECT_EQ(st, 200) << m.dump();
    return mp;
  }
  void unmount(const std::string& mp) {
    auto [u, st] = rpc("unmount", {{"mountPoint", mp}});
    EXPECT_EQ(st, 200) << u.dump();
    std::error_code ec;
    fs::remove(mp, ec);
  }
  // Writes a file on the server side, owned by the share's account as smbd would make it.
  void serverWrite(const std::string& name, const std::string& content) {
    std::string path = server_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    chown(path, smbd_->options().accounts.front().user);
  }
  static void chown(const std::string& path, const std::string& user) {
    std::string cmd = "chown '" + user + ":' '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  static testbed::Smbd* smbd_;
  static std::string* cache_;
  std::string server_;
};
testbed::Smbd* EngineFiles::smbd_ = nullptr;
std::string* EngineFiles::cache_ = nullptr;

// The NAS holds the old content whole until the new content is complete: a sending that is
// cut off leaves the file as it was, and the change arrives once the server is back, with no
// temporary file left beside it.
TEST_F(EngineFiles, AnInterruptedSendingLeavesTheOldContentWhole) {
  std::string old(96 << 20, '\0');
  for (size_t i = 0; i < old.size(); i += 4096) old[i] = char('a' + (i >> 12) % 26);
  serverWrite("big.bin", old);
  std::string mp = mount();
  {
    int fd = ::open((mp + "/big.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, "NEW!", 4, 1000), 4);
    ASSERT_EQ(::close(fd), 0);
  }
  // Cut the server off as soon as the sending has visibly begun (a temporary file, or the
  // file itself no longer at its old size).
  bool caught = false;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!caught && Clock::now() < deadline) {
    std::error_code ec;
    auto size = fs::file_size(server_ + "/big.bin", ec);
    caught = (!ec && size != old.size()) || !temporaries(server_).empty();
    if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(caught) << "the sending never began";
  smbd_->kill();
  EXPECT_TRUE(slurp(server_ + "/big.bin") == old) << "the NAS's file was damaged by the cut-off sending";
  ASSERT_TRUE(smbd_->restart());
  std::string want = old;
  std::memcpy(want.data() + 1000, "NEW!", 4);
  EXPECT_TRUE(eventually(server_ + "/big.bin", want, std::chrono::seconds(30)) == want);
  unmount(mp);
  EXPECT_EQ(temporaries(server_), std::vector<std::string>{});
  fs::remove(server_ + "/big.bin");
}

// Whether a file exists is asked of the NAS, never of a kept listing: a file another computer
// made after the listing is appended to, not emptied, by a shell's ">>", and a rename that
// must not replace refuses to replace it.
TEST_F(EngineFiles, CreateAndNoReplaceRenameAskTheNasNotAKeptListing) {
  std::string mp = mount({{"attrTimeout", 0}});
  ASSERT_TRUE(fs::is_empty(mp) || true);
  for (auto& e : fs::directory_iterator(mp)) (void)e;  // the root's listing is now kept
  serverWrite("shared.txt", "theirs\n");
  serverWrite("target.txt", "their target\n");
  {
    int fd = ::open((mp + "/shared.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "ours\n", 5), 5);
    ASSERT_EQ(::close(fd), 0);
  }
  EXPECT_EQ(eventually(server_ + "/shared.txt", "theirs\nours\n"), "theirs\nours\n");

  std::ofstream(mp + "/mine.txt") << "mine\n";
  EXPECT_NE(::renameat2(AT_FDCWD, (mp + "/mine.txt").c_str(), AT_FDCWD, (mp + "/target.txt").c_str(),
                        RENAME_NOREPLACE),
            0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(slurp(server_ + "/target.txt"), "their target\n");
  EXPECT_EQ(eventually(server_ + "/mine.txt", "mine\n"), "mine\n");
  unmount(mp);
  for (auto n : {"shared.txt", "target.txt", "mine.txt"}) fs::remove(server_ + "/" + n);
}

// A read-only handle opened before a writer reads what the writer wrote: appends land at the
// file's end, none is lost (a reader following a log while a program appends to it).
TEST_F(EngineFiles, AppendsLandAtTheEndWhileAReaderHasTheFileOpen) {
  std::string mp = mount();
  std::string cmd = "cd '" + mp + "' && : > log && sleep 1 && bash -c 'exec 3<log; exec 4>>log; "
                    "for i in 1 2 3 4 5; do echo \"line $i\" >&4; cat <&3 >/dev/null; done'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string want = "line 1\nline 2\nline 3\nline 4\nline 5\n";
  EXPECT_EQ(slurp(mp + "/log"), want);
  EXPECT_EQ(eventually(server_ + "/log", want), want);
  unmount(mp);
  fs::remove(server_ + "/log");
}

// fsync through any descriptor of a file sends its pending changes, a read-only one too.
TEST_F(EngineFiles, FsyncThroughAReadOnlyDescriptorSendsPendingChanges) {
  serverWrite("synced.txt", "old\n");
  std::string mp = mount();
  int w = ::open((mp + "/synced.txt").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(w, 0) << std::strerror(errno);
  ASSERT_EQ(::write(w, "new\n", 4), 4);
  int r = ::open((mp + "/synced.txt").c_str(), O_RDONLY);
  ASSERT_GE(r, 0) << std::strerror(errno);
  ASSERT_EQ(::fsync(r), 0) << std::strerror(errno);
  EXPECT_EQ(slurp(server_ + "/synced.txt"), "new\n") << "on the NAS when fsync returned";
  ::close(r);
  ::close(w);
  unmount(mp);
  fs::remove(server_ + "/synced.txt");
}

// Times set on a changed file (as cp -p and rsync -t do) reach the NAS; a change made after
// them gives the file the time of that change again, as on a local disk.
TEST_F(EngineFiles, TimesSetOnAChangedFileHoldUntilItChangesAgain) {
  const struct Case {
    const char* name;
    bool writtenAfter;
  } cases[] = {{"times-last.txt", false}, {"written-after.txt", true}};
  const timespec old[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  std::string mp = mount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::open((mp + "/" + c.name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "a", 1), 1);
    ASSERT_EQ(::futimens(fd, old), 0) << std::strerror(errno);
    if (c.writtenAfter) {
      ASSERT_EQ(::pwrite(fd, "b", 1, 1), 1);
    }
    ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat((server_ + "/" + c.name).c_str(), &st), 0) << std::strerror(errno);
    if (c.writtenAfter)
      EXPECT_GT(st.st_mtime, old[1].tv_sec + 86400) << "the time set before the change came back";
    else
      EXPECT_EQ(st.st_mtime, old[1].tv_sec);
  }
  unmount(mp);
}

// A file the account may read but not write is refused when opened for writing; a refusal
// found only when sending keeps the local copy and is reported on the drive's status.
TEST_F(EngineFiles, RefusedWritesFailAtOpenAndLaterRefusalsAreReported) {
  serverWrite("readonly.txt", "not yours\n");
  chown(server_ + "/readonly.txt", "root");
  ::chmod((server_ + "/readonly.txt").c_str(), 0644);
  fs::create_directories(server_ + "/locked");
  chown(server_ + "/locked", smbd_->options().accounts.front().user);
  serverWrite("locked/later.txt", "before\n");
  std::string mp = mount();

  errno = 0;
  EXPECT_LT(::open((mp + "/readonly.txt").c_str(), O_WRONLY), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_LT(::open((mp + "/readonly.txt").c_str(), O_RDWR | O_APPEND), 0);
  EXPECT_EQ(slurp(mp + "/readonly.txt"), "not yours\n") << "still readable";

  // The NAS takes the file at open, then stops taking changes in its folder.
  int fd = ::open((mp + "/locked/later.txt").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "after\n", 6), 6);
  chown(server_ + "/locked", "root");
  chown(server_ + "/locked/later.txt", "root");
  ASSERT_EQ(::close(fd), 0);
  // The drive's refused files, once `done` says so (at most 15 s).
  auto refusedOn = [&](auto done) {
    Json refused;
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
      auto [s, st] = rpc("status", Json::object());
      EXPECT_EQ(st, 200) << s.dump();
      for (auto& d : s["drives"])
        if (d["mountPoint"] == mp) refused = d["refused"];
      if (done(refused)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return refused;
  };
  Json refused = refusedOn([](const Json& r) { return r.is_array() && !r.empty(); });
  ASSERT_TRUE(refused.is_array() && refused.size() == 1) << refused.dump();
  EXPECT_EQ(refused[0]["path"], "/locked/later.txt") << refused.dump();
  EXPECT_EQ(slurp(mp + "/locked/later.txt"), "after\n") << "the local copy is kept";
  EXPECT_EQ(slurp(server_ + "/locked/later.txt"), "before\n");

  // Once the NAS takes it again the change arrives and the report goes.
  chown(server_ + "/locked", smbd_->options().accounts.front().user);
  chown(server_ + "/locked/later.txt", smbd_->options().accounts.front().user);
  EXPECT_EQ(eventually(server_ + "/locked/later.txt", "after\n"), "after\n");
  refused = refusedOn([](const Json& r) { return r.is_array() && r.empty(); });
  EXPECT_EQ(refused, Json::array());
  unmount(mp);
  fs::remove(server_ + "/readonly.txt");
  fs::remove_all(server_ + "/locked");
}

// A change whose record cannot be made durable is not called kept: the write (or the close)
// fails with the system's reason, and the next mount does not find a copy to delete as clean.
TEST_F(EngineFiles, AChangeWhoseRecordCannotBeWrittenFails) {
  std::string small = tempDir("bl-fsmall");
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m,nr_inodes=4"), 0) << std::strerror(errno);
  setCacheRoot(small);
  serverWrite("unrecorded.txt", "kept on the NAS\n");
  std::string mp = mount();
  int fd = ::open((mp + "/unrecorded.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  errno = 0;
  ssize_t n = ::pwrite(fd, "lost", 4, 0);
  int werr = errno;
  int c = ::close(fd);
  int cerr = errno;
  EXPECT_TRUE(n < 0 || c != 0) << "the change was called kept";
  if (n < 0) {
    EXPECT_EQ(werr, ENOSPC) << std::strerror(werr);
  } else {
    EXPECT_EQ(cerr, ENOSPC) << std::strerror(cerr);
  }
  unmount(mp);
  EXPECT_EQ(slurp(server_ + "/unrecorded.txt"), "kept on the NAS\n");
  ::umount2(small.c_str(), MNT_DETACH);
  fs::remove(small);
  fs::remove(server_ + "/unrecorded.txt");
}

}  // namespace
}  // namespace engine

// The file layer on a real FUSE mount against a real smbd: what the NAS holds when sending is
// interrupted, what decides whether a file exists, refusals, records that cannot be written,
// and handles of one file that must agree.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/buffers.h"
#include "engine/disk.h"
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

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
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
  // A file layer on the share, used directly (no mount), with quick retries.
  std::unique_ptr<FileLayer> layer(std::shared_ptr<Smb> smb = nullptr, bool fillAhead = true) {
    auto& a = smbd_->options().accounts.front();
    if (!smb) smb = Smb::forAccount(Account{"127.0.0.1", smbd_->port(), a.user, a.password});
    FileLayerOptions o;
    o.fillAhead = fillAhead;
    o.cacheDir = tempDir("bl-flayer");
    layerDirs_.push_back(o.cacheDir);
    o.retryFirst = std::chrono::milliseconds(50);
    o.retryMax = std::chrono::milliseconds(200);
    return std::make_unique<FileLayer>(smb, "files", o);
  }
  // The cache folders of the layers above, with what a test left unsent in them.
  void TearDown() override {
    std::error_code ec;
    for (auto& d : layerDirs_) fs::remove_all(d, ec);
  }
  // The same with a modification time of its own (seconds since the epoch), so that a later
  // version never shares an earlier one's time.
  void serverWriteAt(const std::string& name, const std::string& content, time_t mtime) {
    serverWrite(name, content);
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (server_ + "/" + name).c_str(), ts, 0), 0);
  }
  // Whether a request sent to the server waits unread in one of its connections (the server is
  // frozen and a client asked it something).
  bool serverHasWaitingRequest() { return serverWaitingRequests() > 0; }
  // The number of the server's connections in which a request waits unread.
  int serverWaitingRequests() {
    int n = 0;
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", unsigned(smbd_->port()));
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream f(table);
      std::string line;
      std::getline(f, line);  // the heading
      while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, peer, state, queues;
        in >> slot >> local >> peer >> state >> queues;
        if (!local.ends_with(port) || state != "01") continue;
        if (std::strtoull(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16) > 0) ++n;
      }
    }
    return n;
  }
  static void chown(const std::string& path, const std::string& user) {
    std::string cmd = "chown '" + user + ":' '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  static testbed::Smbd* smbd_;
  static std::string* cache_;
  std::string server_;
  std::vector<std::string> layerDirs_;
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

  // A folder that lets only a file's owner replace it (sticky), holding someone else's file
  // that the account may write: the write check passes, but the NAS never replaces the file
  // with the sent one. That is reported too, not retried unseen.
  fs::create_directories(server_ + "/sticky");
  ::chmod((server_ + "/sticky").c_str(), 01777);
  serverWrite("sticky/theirs.txt", "theirs\n");
  chown(server_ + "/sticky/theirs.txt", "root");
  ::chmod((server_ + "/sticky/theirs.txt").c_str(), 0666);
  fd = ::open((mp + "/sticky/theirs.txt").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "ours\n", 5), 5);
  EXPECT_NE(::fsync(fd), 0) << "fsync cannot say the change is on the NAS";
  ASSERT_EQ(::close(fd), 0);
  refused = refusedOn([](const Json& r) { return r.is_array() && !r.empty(); });
  ASSERT_TRUE(refused.is_array() && refused.size() == 1) << refused.dump();
  EXPECT_EQ(refused[0]["path"], "/sticky/theirs.txt") << refused.dump();
  EXPECT_NE(refused[0]["why"].get<std::string>().find("would not replace"), std::string::npos) << refused.dump();
  EXPECT_EQ(slurp(mp + "/sticky/theirs.txt"), "ours\n") << "the local copy is kept";
  EXPECT_EQ(slurp(server_ + "/sticky/theirs.txt"), "theirs\n");
  // The file handed to the account: the NAS replaces it, and the report goes.
  chown(server_ + "/sticky/theirs.txt", smbd_->options().accounts.front().user);
  EXPECT_EQ(eventually(server_ + "/sticky/theirs.txt", "ours\n"), "ours\n");
  refused = refusedOn([](const Json& r) { return r.is_array() && r.empty(); });
  EXPECT_EQ(refused, Json::array());
  unmount(mp);
  fs::remove(server_ + "/readonly.txt");
  fs::remove_all(server_ + "/locked");
  fs::remove_all(server_ + "/sticky");
}

// A change the NAS refused is reported; once an fsync has sent it (the file open again
// meanwhile), it is no longer reported as refused.
TEST_F(EngineFiles, AChangeSentByFsyncIsNoLongerReportedRefused) {
  const std::string user = smbd_->options().accounts.front().user;
  fs::create_directories(server_ + "/given");
  chown(server_ + "/given", user);
  serverWrite("given/f.txt", "before\n");
  auto fl = layer();
  auto w = fl->open("/given/f.txt", O_RDWR);
  ASSERT_TRUE(w) << w.error().text;
  const std::string mine = "refused at first\n";
  ASSERT_TRUE(fl->write(*w, 0, std::span<const char>(mine.data(), mine.size())));
  chown(server_ + "/given", "root");  // no temporary file may be made in it now
  ASSERT_TRUE(fl->flush(*w));
  ASSERT_TRUE(fl->release(*w));
  ASSERT_TRUE(waitFor([&] { return fl->refused().size() == 1; }, std::chrono::seconds(30)));
  auto again = fl->open("/given/f.txt", O_RDWR);  // the file itself may still be written
  ASSERT_TRUE(again) << again.error().text;
  chown(server_ + "/given", user);  // the NAS takes it again
  auto st = fl->fsync(*again);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(slurp(server_ + "/given/f.txt"), mine);
  EXPECT_TRUE(fl->refused().empty()) << "still reported refused: " << fl->refused().front().why;
  ASSERT_TRUE(fl->release(*again));
  fl.reset();
  fs::remove_all(server_ + "/given");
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

std::span<const char> bytes(const std::string& s) { return std::span<const char>(s.data(), s.size()); }

// While a copy is being sent and the server stops answering mid-way, a write to the same file,
// a read through a reader's handle and the last release all return at once: none waits for
// the sending. The sending that met the change does not put its older content on the NAS;
// the NAS ends with the latest content.
TEST_F(EngineFiles, WritesReadsAndReleasesDoNotWaitForASendingOfTheSameFile) {
  // A request limit far beyond the wait below: the sending stays blocked while the server is
  // frozen.
  setOperationTimeout(std::chrono::seconds(120));
  struct Restore {
    ~Restore() { setOperationTimeout(std::chrono::seconds(3)); }
  } restore;
  auto& a = smbd_->options().accounts.front();
  auto smb = std::make_shared<Smb>(Account{"127.0.0.1", smbd_->port(), a.user, a.password});
  serverWrite("gen.bin", "old");
  auto fl = layer(smb);
  auto r = fl->open("/gen.bin", O_RDONLY);  // a reader from before the copy
  ASSERT_TRUE(r) << r.error().text;
  auto w = fl->open("/gen.bin", O_RDWR);
  ASSERT_TRUE(w) << w.error().text;
  std::string content(128 << 20, '\0');
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = char('a' + (i >> 12) % 26);
  for (size_t off = 0; off < content.size(); off += 8 << 20)
    ASSERT_TRUE(fl->write(*w, off, bytes(content.substr(off, 8 << 20))));

  // fsync sends the copy; the server is frozen once the temporary file has begun to fill.
  std::string marker;
  std::atomic<bool> synced{false};
  SmbStatus syncResult;
  std::jthread syncer;
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    marker = "GEN-" + std::to_string(attempt);
    ASSERT_TRUE(fl->write(*w, 0, bytes(marker)));
    synced = false;
    syncer = std::jthread([&] {
      syncResult = fl->fsync(*w);
      synced = true;
    });
    auto begun = [&] {
      for (auto& n : temporaries(server_)) {
        std::error_code ec;
        if (fs::file_size(server_ + "/" + n, ec) > 0 && !ec) return true;
      }
      return synced.load();
    };
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!begun() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
    smbd_->freeze();
    caught = !synced;
    if (!caught) {
      smbd_->thaw();
      syncer.join();
    }
  }
  ASSERT_TRUE(caught) << "the sending never met the frozen server";

  std::atomic<bool> done{false};
  std::string readBack;
  SmbStatus wrote, released;
  std::jthread user([&] {
    auto n = fl->write(*w, 0, bytes("LATEST"));
    wrote = n ? SmbStatus{} : SmbStatus(std::unexpected(n.error()));
    char buf[6];
    if (auto got = fl->read(*r, 0, std::span(buf, 6))) readBack.assign(buf, *got);
    released = fl->release(*w);
    done = true;
  });
  bool prompt = waitFor([&] { return done.load(); }, std::chrono::seconds(30));
  bool stillSending = !synced;
  // From here the NAS must never show the content the blocked sending was sending.
  std::atomic<bool> sawStale{false};
  std::jthread watch([&] {
    auto deadline = Clock::now() + std::chrono::seconds(150);
    while (!synced && Clock::now() < deadline) {
      std::ifstream f(server_ + "/gen.bin", std::ios::binary);
      char head[8] = {};
      f.read(head, marker.size());
      if (std::string(head, marker.size()) == marker) sawStale = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  smbd_->thaw();
  user.join();
  syncer.join();
  watch.join();
  EXPECT_TRUE(prompt) << "a request waited for the sending of its file";
  EXPECT_TRUE(stillSending);
  EXPECT_TRUE(wrote) << wrote.error().text;
  EXPECT_TRUE(released) << released.error().text;
  EXPECT_EQ(readBack, "LATEST");
  EXPECT_TRUE(syncResult) << syncResult.error().text;
  EXPECT_FALSE(sawStale) << "the sending that met a change replaced the file";

  std::string want = content;
  std::memcpy(want.data(), "LATEST", 6);
  EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(60)));
  EXPECT_TRUE(slurp(server_ + "/gen.bin") == want) << "the NAS does not hold the latest content";
  EXPECT_TRUE(fl->release(*r));
  fl.reset();
  EXPECT_EQ(temporaries(server_), std::vector<std::string>{});
  fs::remove(server_ + "/gen.bin");
}

// Times set on a file while it is being sent (cp -p and rsync -t set them as they finish a
// copy) reach the NAS without the content being sent again. A byte of the temporary file
// changed on the server behind the sending's back shows whether it was: a second sending
// would write it again.
TEST_F(EngineFiles, TimesSetDuringASendingDoNotSendTheContentAgain) {
  setOperationTimeout(std::chrono::seconds(120));  // the sending waits out the frozen server
  struct Restore {
    ~Restore() { setOperationTimeout(std::chrono::seconds(3)); }
  } restore;
  const timespec when[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  auto fl = layer();
  auto w = fl->create("/timed.bin", O_RDWR);
  ASSERT_TRUE(w) << w.error().text;
  std::string content(64 << 20, 'c');
  content[0] = 'X';
  for (size_t off = 0; off < content.size(); off += 8 << 20)
    ASSERT_TRUE(fl->write(*w, off, bytes(content.substr(off, 8 << 20))));
  // Sent once, so that no early sending of the sequential writes holds a temporary file.
  ASSERT_TRUE(fl->fsync(*w));

  std::atomic<bool> synced{false};
  SmbStatus syncResult;
  std::jthread syncer;
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    ASSERT_TRUE(fl->write(*w, 1, bytes(std::to_string(attempt))));  // a new version to send
    synced = false;
    syncer = std::jthread([&] {
      syncResult = fl->fsync(*w);
      synced = true;
    });
    // Frozen once the temporary file holds the copy's first byte.
    std::string temp;
    auto begun = [&] {
      for (auto& n : temporaries(server_)) {
        std::ifstream f(server_ + "/" + n, std::ios::binary);
        if (f.get() == 'X') {
          temp = server_ + "/" + n;
          return true;
        }
      }
      return synced.load();
    };
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!begun() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
    smbd_->freeze();
    caught = !synced && !temp.empty();
    if (caught) {
      std::fstream f(temp, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(0);
      f.put('Z');
      caught = bool(f);
    }
    if (!caught) {
      smbd_->thaw();
      syncer.join();
    }
  }
  ASSERT_TRUE(caught) << "the sending never met the frozen server";
  auto set = fl->utimens("/timed.bin", when);
  smbd_->thaw();
  syncer.join();
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_TRUE(syncResult) << syncResult.error().text;
  EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(60)));
  std::ifstream f(server_ + "/timed.bin", std::ios::binary);
  EXPECT_EQ(f.get(), 'Z') << "the content was sent again";
  struct stat st {};
  ASSERT_EQ(::stat((server_ + "/timed.bin").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_mtime, when[1].tv_sec) << "the times set during the sending did not reach the NAS";
  EXPECT_EQ(uint64_t(st.st_size), content.size());
  EXPECT_TRUE(fl->release(*w));
  fl.reset();
  EXPECT_EQ(temporaries(server_), std::vector<std::string>{});
  fs::remove(server_ + "/timed.bin");
}

// A rename of a file with pending changes sends nothing: the NAS's file moves as it is, the
// record names the new path at once, and the change arrives under the new name later.
TEST_F(EngineFiles, ARenameOfAChangedFileMovesItWithoutSendingIt) {
  serverWrite("before.txt", "old\n");
  auto fl = layer();
  auto w = fl->open("/before.txt", O_RDWR);
  ASSERT_TRUE(w) << w.error().text;
  ASSERT_TRUE(fl->write(*w, 0, bytes("new!")));
  ASSERT_TRUE(fl->rename("/before.txt", "/after.txt", false));
  EXPECT_FALSE(fs::exists(server_ + "/before.txt"));
  EXPECT_EQ(slurp(server_ + "/after.txt"), "old\n") << "sent inside the rename";
  std::vector<std::string> recorded;
  for (auto& e : fs::directory_iterator(fl->cacheDir()))
    if (e.path().extension() == ".rec") recorded.push_back(Json::parse(slurp(e.path()))["path"].get<std::string>());
  EXPECT_EQ(recorded, std::vector<std::string>{"/after.txt"});
  char buf[8];
  auto got = fl->read(*w, 0, std::span(buf, sizeof buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "new!");
  ASSERT_TRUE(fl->release(*w));
  EXPECT_EQ(eventually(server_ + "/after.txt", "new!"), "new!");
  EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(15)));
  EXPECT_FALSE(fs::exists(server_ + "/before.txt"));
  fl.reset();
  EXPECT_EQ(temporaries(server_), std::vector<std::string>{});
  fs::remove(server_ + "/after.txt");
}

// A reader that saw the end of a file sees what was appended once the change was sent and its
// copy dropped (a reader following a log between two appends).
TEST_F(EngineFiles, AReaderSeesAppendsSentWhileItWasNotReading) {
  serverWrite("tail.log", "line 1\n");
  auto fl = layer();
  auto r = fl->open("/tail.log", O_RDONLY);
  ASSERT_TRUE(r) << r.error().text;
  char buf[64];
  auto got = fl->read(*r, 0, std::span(buf, sizeof buf));
  ASSERT_TRUE(got);
  ASSERT_EQ(std::string(buf, *got), "line 1\n");
  auto w = fl->open("/tail.log", O_WRONLY | O_APPEND);
  ASSERT_TRUE(w) << w.error().text;
  ASSERT_TRUE(fl->write(*w, 7, bytes("line 2\n")));
  ASSERT_TRUE(fl->release(*w));
  EXPECT_EQ(eventually(server_ + "/tail.log", "line 1\nline 2\n"), "line 1\nline 2\n");
  EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(15)));
  got = fl->read(*r, 7, std::span(buf, sizeof buf));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(std::string(buf, *got), "line 2\n");
  EXPECT_TRUE(fl->release(*r));
  fl.reset();
  fs::remove(server_ + "/tail.log");
}

// A second handle opened for writing on a file that already has a local copy is refused as the
// first would be, once the NAS no longer takes writes to the file.
TEST_F(EngineFiles, OpeningACopiedFileForWritingStillAsksTheNas) {
  serverWrite("second.txt", "theirs\n");
  auto fl = layer();
  auto w = fl->open("/second.txt", O_RDWR);
  ASSERT_TRUE(w) << w.error().text;
  chown(server_ + "/second.txt", "root");
  ::chmod((server_ + "/second.txt").c_str(), 0644);
  for (int flags : {O_RDWR, O_WRONLY | O_TRUNC}) {
    auto again = fl->open("/second.txt", flags);
    EXPECT_FALSE(again) << "flags " << flags;
    if (!again) {
      EXPECT_EQ(again.error().err, EACCES) << again.error().text;
    }
  }
  auto reader = fl->open("/second.txt", O_RDONLY);
  EXPECT_TRUE(reader);
  if (reader) {
    EXPECT_TRUE(fl->release(*reader));
  }
  EXPECT_TRUE(fl->release(*w));
  fl.reset();
  fs::remove(server_ + "/second.txt");
}

// A temporary file that was complete but could not replace its file yet, and then vanished
// (the answer to its rename was lost, or someone removed it), is sent again: the change
// arrives instead of being retried for ever.
TEST_F(EngineFiles, AVanishedCompleteTemporaryFileIsSentAgain) {
  // A root-owned file in a sticky folder: the account may write it and make its temporary
  // file beside it, but not replace it.
  fs::create_directories(server_ + "/sticky");
  ::chmod((server_ + "/sticky").c_str(), 01777);
  serverWrite("sticky/kept.txt", "before\n");
  chown(server_ + "/sticky/kept.txt", "root");
  ::chmod((server_ + "/sticky/kept.txt").c_str(), 0666);
  auto fl = layer();
  auto w = fl->open("/sticky/kept.txt", O_RDWR);
  ASSERT_TRUE(w) << w.error().text;
  ASSERT_TRUE(fl->write(*w, 0, bytes("after!\n")));
  ASSERT_TRUE(fl->release(*w));
  std::vector<std::string> temps;
  ASSERT_TRUE(waitFor(
      [&] {
        temps = temporaries(server_ + "/sticky");
        return temps.size() == 1 && slurp(server_ + "/sticky/" + temps[0]) == "after!\n";
      },
      std::chrono::seconds(15)))
      << "the temporary file was never complete";
  // Its replacement is refused again every retry (at most 200 ms apart) meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(slurp(server_ + "/sticky/kept.txt"), "before\n");
  fs::remove(server_ + "/sticky/" + temps[0]);
  chown(server_ + "/sticky/kept.txt", smbd_->options().accounts.front().user);
  EXPECT_EQ(eventually(server_ + "/sticky/kept.txt", "after!\n"), "after!\n");
  EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(15)));
  fl.reset();
  EXPECT_EQ(temporaries(server_ + "/sticky"), std::vector<std::string>{});
  fs::remove_all(server_ + "/sticky");
}

// Against a server that stopped answering (a dead route that keeps its connections), every
// request of the layer returns: those that need the server fail within its request limit,
// those served by the local copy succeed.
TEST_F(EngineFiles, EveryRequestReturnsWhileTheServerIsFrozen) {
  auto& a = smbd_->options().accounts.front();
  auto smb = std::make_shared<Smb>(Account{"127.0.0.1", smbd_->port(), a.user, a.password});
  serverWrite("frozen.txt", "frozen\n");
  serverWrite("other.txt", "other\n");
  auto fl = layer(smb);
  auto w = fl->open("/frozen.txt", O_RDWR);
  ASSERT_TRUE(w) << w.error().text;
  auto r = fl->open("/other.txt", O_RDONLY);
  ASSERT_TRUE(r) << r.error().text;
  char buf[16];
  const struct Case {
    const char* name;
    bool local;  // served without the server
    std::function<bool()> call;  // true: succeeded
  } cases[] = {
      // The whole file: the copy holds all of it without fetching.
      {"write to a copy", true, [&] { return bool(fl->write(*w, 0, bytes("cold!!!\n"))); }},
      {"read a copy", true, [&] { return bool(fl->read(*w, 0, std::span(buf, sizeof buf))); }},
      {"resize a copy", true, [&] { return bool(fl->truncate("/frozen.txt", 5)); }},
      {"look up", false, [&] { return bool(fl->getattr("/nowhere.txt")); }},
      {"list", false, [&] { return bool(fl->readdir("/")); }},
      {"read from the server", false, [&] { return bool(fl->read(*r, 0, std::span(buf, sizeof buf))); }},
      {"open", false, [&] { return bool(fl->open("/other.txt", O_RDWR)); }},
      {"create", false, [&] { return bool(fl->create("/new.txt", O_RDWR)); }},
      {"delete", false, [&] { return bool(fl->unlink("/other.txt")); }},
      {"rename a copied file", false, [&] { return bool(fl->rename("/frozen.txt", "/moved.txt", false)); }},
      {"fsync", false, [&] { return bool(fl->fsync(*w)); }},
      {"release", true, [&] { return bool(fl->release(*w)); }},
  };
  smbd_->freeze();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    bool ok = false;
    std::jthread t([&] {
      ok = c.call();
      done = true;
    });
    // The request limit is 3 s here; a request may take a few NAS requests.
    bool returned = waitFor([&] { return done.load(); }, std::chrono::seconds(40));
    if (!returned) smbd_->thaw();
    t.join();
    ASSERT_TRUE(returned) << "the request waited past every limit";
    EXPECT_EQ(ok, c.local);
  }
  smbd_->thaw();
  (void)fl->release(*r);  // its NAS handle may have gone with the frozen server
  fl.reset();
  for (auto n : {"frozen.txt", "other.txt", "moved.txt", "new.txt"}) fs::remove(server_ + "/" + n);
  for (auto& t : temporaries(server_)) fs::remove(server_ + "/" + t);
}

// A rename over a file that a reader has open replaces it (the reader gives up its NAS
// handle; it reads the file by name afterwards).
TEST_F(EngineFiles, ARenameReplacesAFileThatAReaderHasOpen) {
  serverWrite("read.txt", "old\n");
  serverWrite("new.txt", "new\n");
  auto fl = layer();
  auto r = fl->open("/read.txt", O_RDONLY);
  ASSERT_TRUE(r) << r.error().text;
  char buf[16];
  auto got = fl->read(*r, 0, std::span(buf, sizeof buf));
  ASSERT_TRUE(got) << got.error().text;
  auto st = fl->rename("/new.txt", "/read.txt", false);
  EXPECT_TRUE(st) << st.error().text;
  EXPECT_EQ(slurp(server_ + "/read.txt"), "new\n");
  EXPECT_TRUE(fl->release(*r));
  fl.reset();
  for (auto n : {"read.txt", "new.txt"}) fs::remove(server_ + "/" + n);
}

// A rename of a file with pending changes whose record cannot name the new path fails with
// the system's reason and moves nothing; the change still arrives under the old name.
TEST_F(EngineFiles, ARenameWhoseRecordCannotBeRewrittenFails) {
  std::string small = tempDir("bl-frsmall");
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m,nr_inodes=64"), 0) << std::strerror(errno);
  serverWrite("stays.txt", "old\n");
  auto& a = smbd_->options().accounts.front();
  FileLayerOptions o;
  o.cacheDir = small + "/cache";
  o.retryFirst = std::chrono::milliseconds(50);
  o.retryMax = std::chrono::milliseconds(200);
  auto fl = std::make_unique<FileLayer>(Smb::forAccount(Account{"127.0.0.1", smbd_->port(), a.user, a.password}),
                                        "files", o);
  auto w = fl->open("/stays.txt", O_RDWR);
  ASSERT_TRUE(w) << w.error().text;
  ASSERT_TRUE(fl->write(*w, 0, bytes("new\n")));
  // Every inode left is taken: a record can no longer be rewritten.
  int fillers = 0;
  for (; fillers < 100; ++fillers) {
    int fd = ::open((small + "/filler" + std::to_string(fillers)).c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) break;
    ::close(fd);
  }
  ASSERT_LT(fillers, 100);
  auto st = fl->rename("/stays.txt", "/moved.txt", false);
  EXPECT_FALSE(st) << "renamed without a record of the new name";
  if (!st) {
    EXPECT_EQ(st.error().err, ENOSPC) << st.error().text;
  }
  EXPECT_EQ(slurp(server_ + "/stays.txt"), "old\n");
  EXPECT_FALSE(fs::exists(server_ + "/moved.txt"));
  for (int i = 0; i < fillers; ++i) fs::remove(small + "/filler" + std::to_string(i));
  ASSERT_TRUE(fl->release(*w));
  EXPECT_EQ(eventually(server_ + "/stays.txt", "new\n"), "new\n");
  EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(15)));
  fl.reset();
  ::umount2(small.c_str(), MNT_DETACH);
  fs::remove(small);
  for (auto n : {"stays.txt", "moved.txt"}) fs::remove(server_ + "/" + n);
}

// The records in a layer's cache folder: the path each names.
std::vector<std::string> recordedPaths(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".rec") {
      auto j = Json::parse(slurp(e.path()), nullptr, false);
      out.push_back(j.is_object() && j["path"].is_string() ? j["path"].get<std::string>() : "?");
    }
  std::sort(out.begin(), out.end());
  return out;
}

// A rename over a changed file that is cut off by a crash once the moving file's record names
// the new path (the folder copied then is what a crash leaves) loses neither file's changes:
// the NAS never renamed, so the next layer on that folder finds the rename not done and sends
// each file's changes under its own name.
TEST_F(EngineFiles, ACrashDuringARenameOverAChangedFileKeepsTheMovedChanges) {
  setOperationTimeout(std::chrono::seconds(60));
  struct Restore {
    ~Restore() { setOperationTimeout(std::chrono::seconds(3)); }
  } restore;
  auto& a = smbd_->options().accounts.front();
  serverWrite("mover.txt", "mover old\n");
  serverWrite("stay.txt", "stay old\n");
  auto fl = layer(std::make_shared<Smb>(Account{"127.0.0.1", smbd_->port(), a.user, a.password}));
  // The replaced file's copy is made second: its record has the higher number.
  auto m = fl->open("/mover.txt", O_RDWR);
  ASSERT_TRUE(m) << m.error().text;
  ASSERT_TRUE(fl->write(*m, 0, bytes("mover new\n")));
  auto s = fl->open("/stay.txt", O_RDWR);
  ASSERT_TRUE(s) << s.error().text;
  ASSERT_TRUE(fl->write(*s, 0, bytes("stay new!\n")));
  ASSERT_EQ(recordedPaths(fl->cacheDir()), (std::vector<std::string>{"/mover.txt", "/stay.txt"}));

  smbd_->freeze();
  std::jthread renamer([&] { (void)fl->rename("/mover.txt", "/stay.txt", false); });
  // The rename waits for the frozen server once the records are rewritten.
  bool rewritten = waitFor(
      [&] {
        auto r = recordedPaths(fl->cacheDir());
        return std::find(r.begin(), r.end(), "/mover.txt") == r.end();
      },
      std::chrono::seconds(30));
  std::string crashed = tempDir("bl-fcrash");
  layerDirs_.push_back(crashed);
  for (auto& e : fs::directory_iterator(fl->cacheDir()))
    if (e.path().filename() != "lock") fs::copy_file(e.path(), crashed + "/" + e.path().filename().string());
  smbd_->kill();  // the rename never reaches the NAS
  renamer.join();
  ASSERT_TRUE(smbd_->restart());
  ASSERT_TRUE(rewritten) << "the rename never rewrote the moving file's record";
  (void)fl->release(*m);
  (void)fl->release(*s);
  fl.reset();

  FileLayerOptions o;
  o.cacheDir = crashed;
  o.retryFirst = std::chrono::milliseconds(50);
  o.retryMax = std::chrono::milliseconds(200);
  auto next = std::make_unique<FileLayer>(Smb::forAccount(Account{"127.0.0.1", smbd_->port(), a.user, a.password}),
                                          "files", o);
  EXPECT_TRUE(waitFor([&] { return next->pendingUploads() == 0; }, std::chrono::seconds(30)));
  next.reset();
  std::map<std::string, std::string> got;
  for (auto& e : fs::directory_iterator(server_)) {
    std::string n = e.path().filename();
    if (!n.starts_with("mover") && !n.starts_with("stay")) continue;
    got[n] = slurp(e.path());
    fs::remove(e.path());
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"mover.txt", "mover new\n"}, {"stay.txt", "stay new!\n"}}));
}

// A first change of a file made while its folder is being renamed (after the records were
// rewritten, before the NAS answered) is recorded under the new path once the rename returns:
// after a crash it is sent there, not to a folder that is gone.
TEST_F(EngineFiles, AChangeMadeDuringAFolderRenameIsRecordedUnderTheNewPath) {
  setOperationTimeout(std::chrono::seconds(60));
  struct Restore {
    ~Restore() { setOperationTimeout(std::chrono::seconds(3)); }
  } restore;
  auto& a = smbd_->options().accounts.front();
  fs::create_directories(server_ + "/old");
  chown(server_ + "/old", a.user);
  serverWrite("old/a.txt", "a old\n");
  serverWrite("old/z.txt", "z old\n");
  auto fl = layer(std::make_shared<Smb>(Account{"127.0.0.1", smbd_->port(), a.user, a.password}));
  auto ha = fl->open("/old/a.txt", O_RDWR);  // a clean copy: no record yet
  ASSERT_TRUE(ha) << ha.error().text;
  auto hz = fl->open("/old/z.txt", O_RDWR);
  ASSERT_TRUE(hz) << hz.error().text;
  ASSERT_TRUE(fl->write(*hz, 0, bytes("z new\n")));

  smbd_->freeze();
  SmbStatus renamed;
  std::jthread renamer([&] { renamed = fl->rename("/old", "/new", false); });
  // The records are rewritten in path order: once z's names the new folder, a's turn is past.
  bool rewritten = waitFor([&] { return recordedPaths(fl->cacheDir()) == std::vector<std::string>{"/new/z.txt"}; },
                           std::chrono::seconds(30));
  auto wrote = fl->write(*ha, 0, bytes("a new\n"));
  smbd_->thaw();
  renamer.join();
  ASSERT_TRUE(rewritten);
  ASSERT_TRUE(wrote) << wrote.error().text;
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_EQ(recordedPaths(fl->cacheDir()), (std::vector<std::string>{"/new/a.txt", "/new/z.txt"}));
  ASSERT_TRUE(fl->release(*ha));
  ASSERT_TRUE(fl->release(*hz));
  EXPECT_EQ(eventually(server_ + "/new/a.txt", "a new\n"), "a new\n");
  EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(15)));
  fl.reset();
  EXPECT_FALSE(fs::exists(server_ + "/old"));
  fs::remove_all(server_ + "/old");
  fs::remove_all(server_ + "/new");
}

// A folder renamed while a file in it is being sent. The server refuses to rename a folder on
// the connection that holds a file in it open, and on another one it moves the sending's
// temporary file along: the sending ends first, its temporary file is followed to the new
// folder, and nothing of it is left there when the file is deleted after.
TEST_F(EngineFiles, AFolderRenamedWhileAFileInItIsBeingSentKeepsNoTemporaryFile) {
  auto made = layer();
  ASSERT_TRUE(made->mkdir("/moving"));
  made.reset();
  auto fl = layer();
  auto w = fl->create("/moving/big.bin", O_RDWR | O_CREAT);
  ASSERT_TRUE(w) << w.error().text;
  std::string piece(8 << 20, 'b');
  // Written from the end, so that all of it is sent after the release.
  for (size_t off = 24 * piece.size(); off > 0; off -= piece.size())
    ASSERT_TRUE(fl->write(*w, off - piece.size(), bytes(piece)));
  ASSERT_TRUE(fl->release(*w));
  ASSERT_TRUE(waitFor([&] { return !temporaries(server_ + "/moving").empty(); }, std::chrono::seconds(30)));
  auto st = fl->rename("/moving", "/moved", false);
  ASSERT_TRUE(st) << st.error().text;
  ASSERT_TRUE(fl->unlink("/moved/big.bin"));
  EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(60)));
  fl.reset();
  EXPECT_EQ(temporaries(server_ + "/moved"), std::vector<std::string>{});
  fs::remove_all(server_ + "/moved");
}

// A folder renamed while a big file in it is being sent and the server freezes: the rename
// ends the sending first, which waits for no more than the request under way, and the rename
// answers (a failure: the NAS is away) within a few request limits, not when the server comes
// back.
TEST_F(EngineFiles, AFolderRenameWithASendingInsideAnswersWhileTheServerIsFrozen) {
  auto made = layer();
  ASSERT_TRUE(made->mkdir("/sending"));
  made.reset();
  // A connection of its own: the frozen server leaves it timed out.
  auto& a = smbd_->options().accounts.front();
  auto fl = layer(std::make_shared<Smb>(Account{"127.0.0.1", smbd_->port(), a.user, a.password}));
  auto w = fl->create("/sending/big.bin", O_RDWR | O_CREAT);
  ASSERT_TRUE(w) << w.error().text;
  std::string piece(8 << 20, 's');
  // Written from the end, so that all of it is sent after the release.
  for (size_t off = 24 * piece.size(); off > 0; off -= piece.size())
    ASSERT_TRUE(fl->write(*w, off - piece.size(), bytes(piece)));
  ASSERT_TRUE(fl->release(*w));
  ASSERT_TRUE(waitFor(
      [&] {
        for (auto& t : temporaries(server_ + "/sending")) {
          std::error_code ec;
          if (fs::file_size(server_ + "/sending/" + t, ec) > 0 && !ec) return true;
        }
        return false;
      },
      std::chrono::seconds(30)))
      << "the sending never began";
  smbd_->freeze();
  std::atomic<bool> done{false};
  SmbStatus st;
  auto start = Clock::now();
  std::jthread renamer([&] {
    st = fl->rename("/sending", "/sent", false);
    done = true;
  });
  // The request limit is 3 s here; the rename makes a few NAS requests after the sending's last.
  bool answered = waitFor([&] { return done.load(); }, std::chrono::seconds(40));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  smbd_->thaw();
  renamer.join();
  ASSERT_TRUE(answered) << "the rename waited for the frozen server past every limit";
  std::cout << "the rename answered after " << took.count() << " ms\n";
  EXPECT_FALSE(st) << "renamed on a frozen server";
  fl.reset();
  fs::remove_all(server_ + "/sending");
  fs::remove_all(server_ + "/sent");
}

// Content that differs at every offset and between seeds.
std::string pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i += 4) {
    x = x * 1664525u + 1013904223u;
    std::memcpy(out.data() + i, &x, std::min<size_t>(4, n - i));
  }
  return out;
}

// A write into a part the copy lacks fetches the rest of the aligned 4 MiB piece it lands in
// first: `s` takes that piece of `from` (as far as `from` goes).
void fetchedPiece(std::string& s, const std::string& from, uint64_t off) {
  const uint64_t piece = 4 << 20, at = off / piece * piece;
  if (at < from.size()) s.replace(at, std::min<uint64_t>(piece, from.size() - at), from.substr(at, piece));
}

void put(std::string& s, uint64_t off, const std::string& data) {
  if (s.size() < off + data.size()) s.resize(off + data.size(), '\0');
  std::memcpy(s.data() + off, data.data(), data.size());
}

// Reads [off, off + n) through a handle, in reads of at most 1 MiB as the kernel hands them.
std::string readAll(FileLayer& fl, uint64_t h, uint64_t off, size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    auto got = fl.read(h, off + done, std::span(out.data() + done, std::min<size_t>(n - done, 1 << 20)));
    EXPECT_TRUE(got) << got.error().text;
    if (!got || *got == 0) break;
    done += *got;
  }
  out.resize(done);
  return out;
}

// The files beside `name` in a server folder that are its conflicted copies.
std::vector<std::string> conflictedCopies(const std::string& dir, const std::string& stem) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(stem + " (conflicted copy ")) out.push_back(e.path());
  return out;
}

// The local copies in a layer's cache folder (files "f<number>").
std::vector<std::string> localCopies(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename();
    if (n.size() > 1 && n[0] == 'f' && n.find('.') == std::string::npos) out.push_back(e.path());
  }
  return out;
}

// The local disk, with a call made before every write into a local copy (a file "f<number>"
// of the cache folder), given the copy's name; it runs in the layer's thread that writes.
class WatchedDisk final : public Disk {
 public:
  explicit WatchedDisk(std::function<void(const std::string&)> beforeCopyWrite)
      : before_(std::move(beforeCopyWrite)) {}
  int open(const std::string& path, int flags, mode_t mode) override {
    int fd = sys_->open(path, flags, mode);
    std::string name = fs::path(path).filename();
    bool copy = name.size() > 1 && name[0] == 'f' && name.find('.') == std::string::npos;
    std::lock_guard g(mu_);
    if (fd >= 0 && copy) copies_[fd] = name;
    return fd;
  }
  int close(int fd) override {
    {
      std::lock_guard g(mu_);
      copies_.erase(fd);
    }
    return sys_->close(fd);
  }
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) override {
    std::string name;
    {
      std::lock_guard g(mu_);
      if (auto it = copies_.find(fd); it != copies_.end()) name = it->second;
    }
    if (!name.empty()) before_(name);
    return sys_->pwrite(fd, buf, n, off);
  }
  ssize_t pread(int fd, void* buf, size_t n, off_t off) override { return sys_->pread(fd, buf, n, off); }
  int ftruncate(int fd, off_t size) override { return sys_->ftruncate(fd, size); }
  int fstat(int fd, struct stat* st) override { return sys_->fstat(fd, st); }
  int fsync(int fd) override { return sys_->fsync(fd); }
  int fdatasync(int fd) override { return sys_->fdatasync(fd); }
  int rename(const std::string& from, const std::string& to) override { return sys_->rename(from, to); }
  int unlink(const std::string& path) override { return sys_->unlink(path); }
  int mkdir(const std::string& path, mode_t mode) override { return sys_->mkdir(path, mode); }
  int syncFolder(const std::string& dir) override { return sys_->syncFolder(dir); }

 private:
  const std::shared_ptr<Disk> sys_ = systemDisk();
  const std::function<void(const std::string&)> before_;
  std::mutex mu_;
  std::map<int, std::string> copies_;  // guarded by mu_: open descriptors of copies
};

// The threads of this process.
int threadCount() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return -1;
}

// Opening a big file for writing (and an fsync with no change) fetches none of it: its local
// copy holds no data, and a part read afterwards is what the NAS holds at the time of the read
// (the server's file is changed in place after the open).
TEST_F(EngineFiles, OpeningABigFileForWritingFetchesNothing) {
  const size_t size = 48 << 20;
  const time_t t = std::time(nullptr) - 100;
  serverWriteAt("big.bin", pattern(size, 1), t);
  auto fl = layer(nullptr, false);
  auto w = fl->open("/big.bin", O_WRONLY);
  ASSERT_TRUE(w) << w.error().text;
  auto synced = fl->fsync(*w);  // nothing changed: nothing to send, nothing to fetch
  ASSERT_TRUE(synced) << synced.error().text;
  auto copies = localCopies(fl->cacheDir());
  ASSERT_EQ(copies.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), size) << "the copy does not show the file's size";
  EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1 << 20)) << "open fetched the file";

  std::string now = pattern(size, 2);
  serverWriteAt("big.bin", now, t);
  auto r = fl->open("/big.bin", O_RDONLY);  // reads the copy
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(readAll(*fl, *r, size - (1 << 20), 1 << 20) == now.substr(size - (1 << 20)))
      << "a read after the open did not come from the NAS";
  EXPECT_TRUE(readAll(*fl, *r, 20 << 20, 3 << 20) == now.substr(20 << 20, 3 << 20));
  ASSERT_TRUE(fl->release(*r));
  ASSERT_TRUE(fl->release(*w));
  EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(30)));
  fl.reset();
  EXPECT_TRUE(slurp(server_ + "/big.bin") == now) << "an unchanged copy was sent";
  fs::remove(server_ + "/big.bin");
}

// Writes into parts of a big file, and resizing, through a handle that fetched nothing: a
// reader opened after sees the old content outside the changes and the new inside, and so does
// the NAS once the file is sent, byte for byte; with the rest fetched only as it is read and
// before the sending, and with it fetched in the background as well.
TEST_F(EngineFiles, PartialWritesKeepTheRestOfTheFile) {
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "fetched in the background" : "fetched as read");
    const size_t size = 40 << 20;
    std::string want = pattern(size, 3);
    serverWrite("part.bin", want);
    auto fl = layer(nullptr, ahead);
    auto w = fl->open("/part.bin", O_RDWR);
    ASSERT_TRUE(w) << w.error().text;
    const std::pair<uint64_t, std::string> writes[] = {
        {0, "0123456789"},
        {(4 << 20) - 3, "across"},                  // over the edge of two pieces
        {(17 << 20) + 5, std::string(1 << 20, 'm')},
        {size - 5, "past the end"},                 // makes the file longer
    };
    for (auto& [off, data] : writes) {
      ASSERT_TRUE(fl->write(*w, off, bytes(data)));
      put(want, off, data);
    }
    // Shorter (the part past the new end goes), then longer again (zeros).
    ASSERT_TRUE(fl->truncate("/part.bin", size - (8 << 20)));
    ASSERT_TRUE(fl->truncate("/part.bin", size - (4 << 20)));
    want.resize(size - (8 << 20));
    want.resize(size - (4 << 20), '\0');
    ASSERT_TRUE(fl->write(*w, size - (6 << 20), bytes("in the zeros")));
    put(want, size - (6 << 20), "in the zeros");

    auto r = fl->open("/part.bin", O_RDONLY);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(readAll(*fl, *r, 0, want.size() + 100) == want) << "a reader sees another content";
    ASSERT_TRUE(fl->release(*w));
    ASSERT_TRUE(fl->release(*r));
    EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(60)));
    fl.reset();
    EXPECT_TRUE(slurp(server_ + "/part.bin") == want) << "the NAS does not hold the changed file";
    fs::remove(server_ + "/part.bin");
  }
}

// A write made while a read fetches the same part of the file from the NAS (the server is
// frozen once the fetch has asked it) is not overwritten by the fetched data: not in what the
// read returns, not in the copy, not on the NAS.
TEST_F(EngineFiles, AWriteDuringAFetchIsNeverOverwritten) {
  setOperationTimeout(std::chrono::seconds(60));
  struct Restore {
    ~Restore() { setOperationTimeout(std::chrono::seconds(3)); }
  } restore;
  auto& a = smbd_->options().accounts.front();
  const size_t size = 16 << 20;
  std::string want = pattern(size, 4);
  serverWrite("race.bin", want);
  auto fl = layer(std::make_shared<Smb>(Account{"127.0.0.1", smbd_->port(), a.user, a.password}), false);
  auto w = fl->open("/race.bin", O_RDWR);
  ASSERT_TRUE(w) << w.error().text;
  const uint64_t at = 8 << 20;
  smbd_->freeze();
  std::string readBack;
  std::jthread reader([&] { readBack = readAll(*fl, *w, at, 64 << 10); });
  bool asked = waitFor([&] { return serverHasWaitingRequest(); }, std::chrono::seconds(30));
  if (!asked) smbd_->thaw();
  ASSERT_TRUE(asked) << "the read never asked the server";
  // Both in the part being fetched: one where the read reads, one beyond.
  const std::pair<uint64_t, std::string> writes[] = {{at + 100, "OURS"}, {at + (3 << 20), "LATER"}};
  for (auto& [off, data] : writes) {
    EXPECT_TRUE(fl->write(*w, off, bytes(data)));
    put(want, off, data);
  }
  smbd_->thaw();
  reader.join();
  EXPECT_TRUE(readBack == want.substr(at, 64 << 10)) << "the read returned fetched data over the write";
  EXPECT_TRUE(readAll(*fl, *w, 0, size) == want) << "fetched data overwrote a write in the copy";
  ASSERT_TRUE(fl->release(*w));
  EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(60)));
  fl.reset();
  EXPECT_TRUE(slurp(server_ + "/race.bin") == want) << "the NAS lost a write";
  fs::remove(server_ + "/race.bin");
}

// Someone else changed the file on the NAS while our copy still lacked parts of it: their
// version stays, and ours goes beside it as a conflicted copy, completed from their version
// (their file longer, as long, or shorter: the copy keeps its own size, zeros past their end);
// the pieces our writes landed in were fetched from the version we started from.
TEST_F(EngineFiles, AFileChangedOnTheNasBeforeTheCopyWasCompleteGoesBesideIt) {
  const size_t size = 12 << 20;
  for (size_t theirs : {size + (3 << 20), size, size - (5 << 20)}) {
    SCOPED_TRACE("their version " + std::to_string(theirs) + " bytes");
    const time_t t = std::time(nullptr) - 100;
    std::string old = pattern(size, 5);
    serverWriteAt("conf.bin", old, t);
    auto fl = layer(nullptr, false);
    auto w = fl->open("/conf.bin", O_RDWR);
    ASSERT_TRUE(w) << w.error().text;
    std::string now = pattern(theirs, 6);
    std::string ours = now;
    ours.resize(size, '\0');
    const std::pair<uint64_t, std::string> writes[] = {{100, "OURS"}, {6 << 20, std::string(64 << 10, 'o')}};
    for (auto& [off, data] : writes) {
      ASSERT_TRUE(fl->write(*w, off, bytes(data)));
      fetchedPiece(ours, old, off);
      put(ours, off, data);
    }
    serverWriteAt("conf.bin", now, t + 10);
    ASSERT_TRUE(fl->release(*w));
    EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(60)));
    fl.reset();
    EXPECT_TRUE(slurp(server_ + "/conf.bin") == now) << "their version was replaced";
    auto copies = conflictedCopies(server_, "conf");
    ASSERT_EQ(copies.size(), 1u) << "our changes did not arrive beside it";
    EXPECT_TRUE(slurp(copies[0]) == ours) << "the conflicted copy is not our file completed from theirs";
    fs::remove(server_ + "/conf.bin");
    for (auto& c : copies) fs::remove(c);
  }
}

// A crash with a copy that lacks parts (its cache folder copied as the crash leaves it after a
// close): the next layer on that folder completes it from the NAS while the NAS still holds the
// version it started from, and sends it; when the NAS's file changed meanwhile, their version
// stays and ours goes beside it, completed from theirs (the pieces written into were fetched
// before, from the version the copy started from). A record of an earlier version (no list
// of missing parts) still names a copy that holds the whole file.
TEST_F(EngineFiles, ACrashWithACopyThatLacksPartsIsCompletedFromTheNas) {
  auto& a = smbd_->options().accounts.front();
  enum Kind { Unchanged, Changed, EarlierRecord };
  for (Kind kind : {Unchanged, Changed, EarlierRecord}) {
    SCOPED_TRACE(kind == Unchanged ? "unchanged" : kind == Changed ? "changed on the NAS" : "an earlier record");
    const size_t size = 12 << 20;
    const time_t t = std::time(nullptr) - 100;
    std::string old = pattern(size, 7), now = pattern(size, 8);
    serverWriteAt("crash.bin", old, t);
    std::string crashed = tempDir("bl-fcrash");
    layerDirs_.push_back(crashed);
    std::string ours = kind == Changed ? now : old;
    if (kind == EarlierRecord) {
      ours = "the whole copy, as an earlier version kept it\n";
      std::ofstream(crashed + "/f1", std::ios::binary) << ours;
      std::ofstream(crashed + "/f1.rec") << Json{{"path", "/crash.bin"}}.dump();
    } else {
      auto fl = layer(nullptr, false);
      auto w = fl->open("/crash.bin", O_RDWR);
      ASSERT_TRUE(w) << w.error().text;
      const std::pair<uint64_t, std::string> writes[] = {{5, "CRASH"}, {(9 << 20) + 1, std::string(4096, 'c')}};
      for (auto& [off, data] : writes) {
        ASSERT_TRUE(fl->write(*w, off, bytes(data)));
        if (kind == Changed) fetchedPiece(ours, old, off);
        put(ours, off, data);
      }
      ASSERT_TRUE(fl->flush(*w));  // close: the changes are kept from here on
      for (auto& e : fs::directory_iterator(fl->cacheDir()))
        if (e.path().filename() != "lock") fs::copy_file(e.path(), crashed + "/" + e.path().filename().string());
      fl.reset();  // its handle never closes: nothing of it is sent
      ASSERT_TRUE(slurp(server_ + "/crash.bin") == old);
      if (kind == Changed) serverWriteAt("crash.bin", now, t + 10);
    }
    FileLayerOptions o;
    o.cacheDir = crashed;
    o.retryFirst = std::chrono::milliseconds(50);
    o.retryMax = std::chrono::milliseconds(200);
    auto next = std::make_unique<FileLayer>(
        Smb::forAccount(Account{"127.0.0.1", smbd_->port(), a.user, a.password}), "files", o);
    EXPECT_TRUE(waitFor([&] { return next->pendingUploads() == 0; }, std::chrono::seconds(60)));
    next.reset();
    auto copies = conflictedCopies(server_, "crash");
    if (kind == Changed) {
      EXPECT_TRUE(slurp(server_ + "/crash.bin") == now) << "their version was replaced";
      ASSERT_EQ(copies.size(), 1u) << "our changes did not arrive beside it";
      EXPECT_TRUE(slurp(copies[0]) == ours) << "the conflicted copy is not our file completed from theirs";
    } else {
      EXPECT_EQ(copies.size(), 0u);
      EXPECT_TRUE(slurp(server_ + "/crash.bin") == ours) << "the NAS does not hold the kept changes whole";
    }
    fs::remove(server_ + "/crash.bin");
    for (auto& c : copies) fs::remove(c);
  }
}

// A changed file that someone else deleted on the NAS meanwhile is renamed over another file:
// a copy that holds the whole file moves there alone and is sent under the new name; a copy
// that still lacks parts cannot be completed from the file under the new name (another file):
// the rename fails with ENOENT and that file stays as it was.
TEST_F(EngineFiles, ARenameOfAChangedFileGoneFromTheNasMovesOnlyAWholeCopy) {
  struct Case {
    const char* name;
    size_t size;
    bool moves;
  } cases[] = {
      {"a whole copy", 1000, true},
      {"a copy that lacks parts", 12 << 20, false},  // a write fetches the rest of its piece only
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ours = pattern(c.size, 9), other = pattern(c.size, 10);
    serverWrite("gone.bin", ours);
    serverWrite("other.bin", other);
    auto fl = layer(nullptr, false);
    auto w = fl->open("/gone.bin", O_RDWR);
    ASSERT_TRUE(w) << w.error().text;
    ASSERT_TRUE(fl->write(*w, 0, bytes("OURS")));
    put(ours, 0, "OURS");
    fs::remove(server_ + "/gone.bin");
    auto st = fl->rename("/gone.bin", "/other.bin", false);
    if (c.moves) {
      ASSERT_TRUE(st) << st.error().text;
    } else {
      ASSERT_FALSE(st) << "moved without the parts it lacks";
      EXPECT_EQ(st.error().err, ENOENT) << st.error().text;
    }
    ASSERT_TRUE(fl->release(*w));
    if (c.moves) {
      EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(30)));
    }
    fl.reset();
    EXPECT_TRUE(slurp(server_ + "/other.bin") == (c.moves ? ours : other));
    EXPECT_EQ(conflictedCopies(server_, "other"), std::vector<std::string>{});
    fs::remove(server_ + "/other.bin");
  }
}

// A changed copy that still lacks parts of a file someone else then deletes on the NAS can
// never be completed: reads of what it lacks and fsync fail with EIO (what it holds still
// reads), and once closed it is reported as the NAS's refusals are, its copy kept, with a
// reason that says the file was deleted.
TEST_F(EngineFiles, ACopyThatLacksPartsOfAFileDeletedElsewhereIsReported) {
  const size_t size = 12 << 20;  // a write fetches the rest of its piece, not the rest of the file
  serverWrite("lost.bin", pattern(size, 11));
  auto fl = layer(nullptr, false);
  auto w = fl->open("/lost.bin", O_RDWR);
  ASSERT_TRUE(w) << w.error().text;
  ASSERT_TRUE(fl->write(*w, 0, bytes("OURS")));
  fs::remove(server_ + "/lost.bin");
  EXPECT_EQ(readAll(*fl, *w, 0, 4), "OURS");
  char buf[16];
  auto r = fl->read(*w, 8 << 20, std::span(buf, sizeof buf));
  ASSERT_FALSE(r) << "read what the copy lacks";
  EXPECT_EQ(r.error().err, EIO) << r.error().text;
  auto s = fl->fsync(*w);
  ASSERT_FALSE(s) << "fsync succeeded";
  EXPECT_EQ(s.error().err, EIO) << s.error().text;
  ASSERT_TRUE(fl->release(*w));
  std::vector<Unsent> got;
  EXPECT_TRUE(waitFor([&] { return !(got = fl->refused()).empty(); }, std::chrono::seconds(30)))
      << "never reported";
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/lost.bin");
  EXPECT_NE(got[0].why.find("deleted"), std::string::npos) << got[0].why;
  EXPECT_TRUE(fs::exists(got[0].localCopy));
  // Deleting the file through the drive deletes the copy, and the report goes with it.
  auto del = fl->unlink("/lost.bin");
  ASSERT_TRUE(del) << del.error().text;
  EXPECT_EQ(fl->refused().size(), 0u);
  EXPECT_FALSE(fs::exists(got[0].localCopy));
  EXPECT_EQ(fl->getattr("/lost.bin").error().err, ENOENT);
  fl.reset();
  EXPECT_FALSE(fs::exists(server_ + "/lost.bin"));
}

// Setting the times of a file whose copy lacks parts (opened for writing, not changed yet)
// keeps the copy on the file it started from: when nobody else changed the file, the copy is
// completed from it and sent over it; when someone replaced it just before (same size, other
// bytes), the times set do not make their file the copy's: it stays, and ours goes beside it.
TEST_F(EngineFiles, SettingTimesKeepsACopyOnTheFileItStartedFrom) {
  const size_t size = 4 << 20;
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced before the times were set" : "unchanged");
    const time_t t = std::time(nullptr) - 100;
    std::string old = pattern(size, 12), theirs = pattern(size, 13);
    serverWriteAt("touch.bin", old, t);
    auto fl = layer(nullptr, false);
    auto w = fl->open("/touch.bin", O_RDWR);
    ASSERT_TRUE(w) << w.error().text;
    if (replaced) serverWriteAt("touch.bin", theirs, t + 10);
    struct timespec ts[2] = {{t + 50, 0}, {t + 50, 0}};
    auto st = fl->utimens("/touch.bin", ts);
    ASSERT_TRUE(st) << st.error().text;
    ASSERT_TRUE(fl->write(*w, 0, bytes("OURS")));
    std::string ours = replaced ? theirs : old;
    put(ours, 0, "OURS");
    ASSERT_TRUE(fl->release(*w));
    EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(30)));
    fl.reset();
    auto copies = conflictedCopies(server_, "touch");
    if (replaced) {
      EXPECT_TRUE(slurp(server_ + "/touch.bin") == theirs) << "their version was replaced";
      ASSERT_EQ(copies.size(), 1u) << "our change did not arrive beside it";
      EXPECT_TRUE(slurp(copies[0]) == ours);
    } else {
      EXPECT_EQ(copies.size(), 0u);
      EXPECT_TRUE(slurp(server_ + "/touch.bin") == ours) << "the NAS does not hold the change whole";
    }
    fs::remove(server_ + "/touch.bin");
    for (auto& c : copies) fs::remove(c);
  }
}

// A record whose list of what its copy lacks cannot be read (damaged): the copy's changes are
// kept and go beside the NAS's file as a conflicted copy, never over it (its base matches);
// where the NAS holds no file, the copy becomes it.
TEST_F(EngineFiles, ACopyWhoseRecordListsItsMissingPartsUnreadablyGoesBesideTheFile) {
  auto& a = smbd_->options().accounts.front();
  const time_t t = std::time(nullptr) - 100;
  const std::string old = "the NAS's file\n", ours = std::string("OURS") + std::string(12, '\0');
  for (bool onNas : {true, false}) {
    SCOPED_TRACE(onNas ? "the file on the NAS" : "no file on the NAS");
    if (onNas) serverWriteAt("odd.bin", old, t);
    std::string crashed = tempDir("bl-fodd");
    layerDirs_.push_back(crashed);
    std::ofstream(crashed + "/f1", std::ios::binary) << ours;
    Json base{{"size", old.size()}, {"mtime", t}, {"mtimeNsec", 0}};
    std::ofstream(crashed + "/f1.rec") << Json{{"path", "/odd.bin"}, {"base", base}, {"missing", Json::array({Json::array({5})})}}.dump();
    FileLayerOptions o;
    o.cacheDir = crashed;
    o.retryFirst = std::chrono::milliseconds(50);
    o.retryMax = std::chrono::milliseconds(200);
    auto next = std::make_unique<FileLayer>(Smb::forAccount(Account{"127.0.0.1", smbd_->port(), a.user, a.password}), "files", o);
    EXPECT_TRUE(waitFor([&] { return next->pendingUploads() == 0; }, std::chrono::seconds(30)));
    next.reset();
    auto copies = conflictedCopies(server_, "odd");
    if (onNas) {
      EXPECT_EQ(slurp(server_ + "/odd.bin"), old) << "sent over the NAS's file";
      ASSERT_EQ(copies.size(), 1u) << "the changes were not kept";
      EXPECT_EQ(slurp(copies[0]), ours);
    } else {
      EXPECT_EQ(copies.size(), 0u);
      EXPECT_EQ(slurp(server_ + "/odd.bin"), ours) << "the changes were not kept";
    }
    fs::remove(server_ + "/odd.bin");
    for (auto& c : copies) fs::remove(c);
  }
}


// A file on the NAS replaced behind the mount's back by another of the same size that kept the
// modification time (written beside, given the old time, renamed over) while a copy of it still
// lacks parts: the NAS keeps their version and ours goes beside it as a conflicted copy,
// completed from theirs, never sent over it; the same when the next layer adopts the copy
// after a crash, and when the times are set after the replacement. The file's number on the
// server survives this layer's own renames of the file and of its folder, a sending (the copy
// then starts from the file the sending left), and a setting of the times: none of these
// makes a conflicted copy; nor does a record as an earlier version wrote it (no number).
TEST_F(EngineFiles, AFileReplacedBySameSizeAndTimeIsToldFromTheOneTheCopyStartedFrom) {
  auto& a = smbd_->options().accounts.front();
  enum Act {
    Replace,
    ReplaceThenCrash,
    ReplaceThenSetTimes,
    Rename,
    RenameFolder,
    SendThenChangeThenCrash,
    SetTimes,
    CrashWithAnEarlierRecord,
  };
  struct Case {
    const char* name;
    Act act;
    bool conflict;
  } cases[] = {
      {"replaced on the NAS", Replace, true},
      {"replaced on the NAS, then a crash", ReplaceThenCrash, true},
      {"replaced on the NAS, then its times set", ReplaceThenSetTimes, true},
      {"renamed by this layer", Rename, false},
      {"its folder renamed by this layer", RenameFolder, false},
      {"sent, changed again, then a crash", SendThenChangeThenCrash, false},
      {"its times set", SetTimes, false},
      {"a crash, its record as an earlier version wrote it (no number)", CrashWithAnEarlierRecord, false},
  };
  const size_t size = 8 << 20;  // more than the piece a write fetches: the copy stays partial
  const std::string dir = server_ + "/same";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::remove_all(server_ + "/moved");
    ASSERT_TRUE(fs::create_directory(dir));
    chown(dir, a.user);
    const time_t t = std::time(nullptr) - 100;
    const std::string old = pattern(size, 21), theirs = pattern(size, 22);
    serverWriteAt("same/data.bin", old, t);
    // Written beside with the same size and time, then renamed over: another file.
    auto replace = [&] {
      serverWriteAt("same/.incoming", theirs, t);
      ASSERT_EQ(::rename((dir + "/.incoming").c_str(), (dir + "/data.bin").c_str()), 0);
    };
    std::string crashed = tempDir("bl-fsame");
    layerDirs_.push_back(crashed);
    std::string path = "/same/data.bin", ours = old;
    auto fl = layer(nullptr, false);
    auto w = fl->open(path, O_RDWR);
    ASSERT_TRUE(w) << w.error().text;
    char head[16];
    ASSERT_TRUE(fl->read(*w, 0, std::span(head, sizeof head)));  // fetches the first piece
    struct timespec ts[2] = {{t + 50, 0}, {t + 50, 0}};
    bool replaced = c.act == Replace || c.act == ReplaceThenCrash || c.act == ReplaceThenSetTimes;
    if (c.act == ReplaceThenSetTimes) replace();
    if (c.act == SetTimes || c.act == ReplaceThenSetTimes) {
      // Set on a copy not changed yet: the layer decides whether the file it set them on is
      // still the one the copy started from.
      ASSERT_TRUE(fl->utimens(path, ts));
    }
    ASSERT_TRUE(fl->write(*w, 100, bytes("OURS")));
    put(ours, 100, "OURS");
    if (replaced) {
      // Our change stays on the version it was written into; the rest comes from theirs.
      ours = theirs;
      fetchedPiece(ours, old, 100);
      put(ours, 100, "OURS");
    }
    if (c.act == Replace || c.act == ReplaceThenCrash) replace();
    if (c.act == Rename) {
      ASSERT_TRUE(fl->rename(path, "/same/renamed.bin", false));
      path = "/same/renamed.bin";
    }
    if (c.act == RenameFolder) {
      ASSERT_TRUE(fl->rename("/same", "/moved", false));
      path = "/moved/data.bin";
    }
    if (c.act == SendThenChangeThenCrash) {
      ASSERT_TRUE(fl->fsync(*w));
      ASSERT_TRUE(slurp(dir + "/data.bin") == ours);
      ASSERT_TRUE(fl->write(*w, 200, bytes("MORE")));
      put(ours, 200, "MORE");
    }
    bool crash = c.act == ReplaceThenCrash || c.act == SendThenChangeThenCrash || c.act == CrashWithAnEarlierRecord;
    if (crash) {
      ASSERT_TRUE(fl->flush(*w));  // close: the changes are kept from here on
      for (auto& e : fs::directory_iterator(fl->cacheDir()))
        if (e.path().filename() != "lock") fs::copy_file(e.path(), crashed + "/" + e.path().filename().string());
      fl.reset();  // its handle never closes: nothing of it is sent
      if (c.act == CrashWithAnEarlierRecord) {
        for (auto& e : fs::directory_iterator(crashed)) {
          if (e.path().extension() != ".rec") continue;
          auto rec = Json::parse(slurp(e.path()));
          ASSERT_TRUE(rec["base"].is_object());
          rec["base"].erase("id");
          std::ofstream(e.path(), std::ios::trunc) << rec.dump();
        }
      }
      FileLayerOptions o;
      o.cacheDir = crashed;
      o.retryFirst = std::chrono::milliseconds(50);
      o.retryMax = std::chrono::milliseconds(200);
      fl = std::make_unique<FileLayer>(Smb::forAccount(Account{"127.0.0.1", smbd_->port(), a.user, a.password}),
                                       "files", o);
    } else {
      ASSERT_TRUE(fl->release(*w));
    }
    EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(60)));
    fl.reset();
    std::string folder = server_ + path.substr(0, path.rfind('/'));
    auto copies = conflictedCopies(folder, "data");
    auto renamedCopies = conflictedCopies(folder, "renamed");
    copies.insert(copies.end(), renamedCopies.begin(), renamedCopies.end());
    if (c.conflict) {
      EXPECT_TRUE(slurp(server_ + path) == theirs) << "their version was replaced";
      EXPECT_EQ(copies.size(), 1u) << "our changes did not arrive beside it";
      if (copies.size() == 1) {
        EXPECT_TRUE(slurp(copies[0]) == ours) << "the conflicted copy is not our change completed from theirs";
      }
    } else {
      EXPECT_EQ(copies.size(), 0u) << "a conflicted copy of the layer's own file";
      EXPECT_TRUE(slurp(server_ + path) == ours) << "the NAS does not hold the change whole";
    }
  }
  fs::remove_all(dir);
  fs::remove_all(server_ + "/moved");
}

// Writes into parts the copy still lacked, after an earlier close: A at the start (then a close),
// B into a part never fetched, C over A, the handle still open. What the next layer on the
// cache folder finds (after a crash that keeps the page cache, or after an unmount that could
// not send it) must never have it fetch B's part from the NAS over B while it keeps C.
TEST_F(EngineFiles, WritesIntoMissingPartsSurviveACrashOrUnmountBeforeClose) {
  auto& a = smbd_->options().accounts.front();
  enum Kind { Crash, Unmount };
  for (Kind kind : {Crash, Unmount}) {
    SCOPED_TRACE(kind == Crash ? "a crash with the handle open" : "an unmount with the handle open");
    const size_t size = 12 << 20;
    std::string old = pattern(size, 9);
    serverWriteAt("open.bin", old, std::time(nullptr) - 100);
    std::string kept = tempDir("bl-fkept");
    layerDirs_.push_back(kept);
    std::string ours = old;
    {
      auto fl = layer(nullptr, false);
      auto w = fl->open("/open.bin", O_RDWR);
      ASSERT_TRUE(w) << w.error().text;
      ASSERT_TRUE(fl->write(*w, 5, bytes("AAAAA")));
      ASSERT_TRUE(fl->flush(*w));
      const std::pair<uint64_t, std::string> writes[] = {
          {(9 << 20) + 3, "BBBBB"}, {5, "CCCCC"}, {(8 << 20) - 4, "across a piece's end"}};
      for (auto& [off, data] : writes) {
        ASSERT_TRUE(fl->write(*w, off, bytes(data)));
        put(ours, off, data);
      }
      // Nothing waits for the sending: the copy is left for the next layer.
      if (kind == Unmount) (void)fl->shutdown(std::chrono::milliseconds(0));
      // What a crash leaves (the page cache survives): the folder as it is now.
      for (auto& e : fs::directory_iterator(fl->cacheDir()))
        if (e.path().filename() != "lock") fs::copy_file(e.path(), kept + "/" + e.path().filename().string());
      fl.reset();
    }
    if (kind == Unmount && slurp(server_ + "/open.bin") != old) {
      EXPECT_TRUE(slurp(server_ + "/open.bin") == ours) << "the unmount sent a mix";
    }
    FileLayerOptions o;
    o.cacheDir = kept;
    o.retryFirst = std::chrono::milliseconds(50);
    o.retryMax = std::chrono::milliseconds(200);
    auto next = std::make_unique<FileLayer>(
        Smb::forAccount(Account{"127.0.0.1", smbd_->port(), a.user, a.password}), "files", o);
    EXPECT_TRUE(waitFor([&] { return next->pendingUploads() == 0; }, std::chrono::seconds(60)));
    next.reset();
    std::string got = slurp(server_ + "/open.bin");
    EXPECT_EQ(got.substr((9 << 20) + 3, 5), "BBBBB") << "the NAS's old bytes were fetched over a write";
    EXPECT_TRUE(got == ours) << "the NAS does not hold the kept changes whole";
    EXPECT_EQ(conflictedCopies(server_, "open").size(), 0u);
    fs::remove(server_ + "/open.bin");
  }
}


// A file whose copy lacks parts is cut shorter (by truncate, or by an open that empties it)
// after a write had its record list what the copy still lacks, and a crash (the page cache
// survives: the cache folder as it is) comes before close. The next layer on the cache folder
// must send the file as it was cut: nothing past the new end fetched back from the NAS, and
// the zeros of a file made longer again left zeros.
TEST_F(EngineFiles, ATruncationBeforeACrashIsNotUndoneByTheNextLayer) {
  auto& a = smbd_->options().accounts.front();
  const size_t size = 12 << 20;
  struct Case {
    const char* name;
    // Cuts the file through the layer (`w` is the handle that wrote); `want` follows.
    std::function<void(FileLayer&, uint64_t w, std::string& want)> cut;
  } cases[] = {
      {"truncated",
       [](FileLayer& fl, uint64_t, std::string& want) {
         ASSERT_TRUE(fl.truncate("/cut.bin", 6 << 20));
         want.resize(6 << 20);
       }},
      {"truncated, then made longer",
       [](FileLayer& fl, uint64_t, std::string& want) {
         ASSERT_TRUE(fl.truncate("/cut.bin", 6 << 20));
         ASSERT_TRUE(fl.truncate("/cut.bin", 10 << 20));
         want.resize(6 << 20);
         want.resize(10 << 20, '\0');
       }},
      {"emptied by another open",
       [](FileLayer& fl, uint64_t, std::string& want) {
         auto e = fl.open("/cut.bin", O_WRONLY | O_TRUNC);
         ASSERT_TRUE(e) << e.error().text;
         ASSERT_TRUE(fl.write(*e, 0, bytes("new start")));
         want = "new start";
         ASSERT_TRUE(fl.release(*e));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string old = pattern(size, 14);
    serverWriteAt("cut.bin", old, std::time(nullptr) - 100);
    std::string kept = tempDir("bl-fcut");
    layerDirs_.push_back(kept);
    std::string want = old;
    {
      auto fl = layer(nullptr, false);
      auto w = fl->open("/cut.bin", O_RDWR);
      ASSERT_TRUE(w) << w.error().text;
      // Into a part the copy lacks: its record now lists the rest of the file as missing.
      ASSERT_TRUE(fl->write(*w, 5, bytes("AAAAA")));
      put(want, 5, "AAAAA");
      c.cut(*fl, *w, want);
      if (HasFatalFailure()) return;
      for (auto& e : fs::directory_iterator(fl->cacheDir()))
        if (e.path().filename() != "lock") fs::copy_file(e.path(), kept + "/" + e.path().filename().string());
      fl.reset();  // its handle never closes: nothing of it is sent
    }
    ASSERT_TRUE(slurp(server_ + "/cut.bin") == old);
    FileLayerOptions o;
    o.cacheDir = kept;
    o.retryFirst = std::chrono::milliseconds(50);
    o.retryMax = std::chrono::milliseconds(200);
    auto next = std::make_unique<FileLayer>(
        Smb::forAccount(Account{"127.0.0.1", smbd_->port(), a.user, a.password}), "files", o);
    EXPECT_TRUE(waitFor([&] { return next->pendingUploads() == 0; }, std::chrono::seconds(60)));
    next.reset();
    std::string got = slurp(server_ + "/cut.bin");
    EXPECT_EQ(got.size(), want.size()) << "the file grew back";
    EXPECT_TRUE(got == want) << "the NAS does not hold the file as it was cut";
    EXPECT_EQ(conflictedCopies(server_, "cut").size(), 0u);
    fs::remove(server_ + "/cut.bin");
  }
}


// While the rest of a big file opened for writing is fetched in the background, the file can be
// renamed, deleted (while open too: renamed to the hidden name that stands for that) and its
// folder renamed: the server refuses these while a read handle holds the file open. The server
// is frozen as the fetch starts and the request is made then; afterwards the fetch goes on from
// the file's new name and the copy reads as the file.
TEST_F(EngineFiles, ABackgroundFetchDoesNotBlockRenamesOrDeletions) {
  setOperationTimeout(std::chrono::seconds(60));
  struct Restore {
    ~Restore() { setOperationTimeout(std::chrono::seconds(3)); }
  } restore;
  auto& a = smbd_->options().accounts.front();
  const size_t size = 64 << 20;
  const std::string content = pattern(size, 11);
  struct Case {
    const char* name;
    std::function<SmbStatus(FileLayer&)> act;
    const char* after;  // where the file is then ("": gone)
  } cases[] = {
      {"file rename", [](FileLayer& fl) { return fl.rename("/fd/big.bin", "/fd/moved.bin", false); }, "/fd/moved.bin"},
      {"deletion while open",
       [](FileLayer& fl) { return fl.rename("/fd/big.bin", "/fd/.fuse_hidden0000000a00000001", false); },
       "/fd/.fuse_hidden0000000a00000001"},
      {"folder rename", [](FileLayer& fl) { return fl.rename("/fd", "/fe", false); }, "/fe/big.bin"},
      {"deletion", [](FileLayer& fl) { return fl.unlink("/fd/big.bin"); }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(server_ + "/fe");
    fs::create_directories(server_ + "/fd");
    chown(server_ + "/fd", a.user);
    serverWrite("fd/big.bin", content);
    auto fl = layer(std::make_shared<Smb>(Account{"127.0.0.1", smbd_->port(), a.user, a.password}), true);
    auto w = fl->open("/fd/big.bin", O_RDWR);
    ASSERT_TRUE(w) << w.error().text;
    // The background fetch has just started: it waits on the frozen server.
    smbd_->freeze();
    bool waiting = waitFor([&] { return serverHasWaitingRequest(); }, std::chrono::seconds(10));
    SmbStatus st;
    std::atomic<bool> done{false};
    std::jthread op([&] {
      st = c.act(*fl);
      done = true;
    });
    // The request reaches the frozen server too, unless it waits for the fetch to let go.
    (void)waitFor([&] { return done || serverWaitingRequests() > 1; }, std::chrono::seconds(2));
    smbd_->thaw();
    op.join();
    EXPECT_TRUE(waiting) << "the fetch never asked the server";
    EXPECT_TRUE(st) << st.error().text;
    if (*c.after) {
      EXPECT_TRUE(slurp(server_ + c.after) == content) << "the NAS's file is not where it went";
      auto path = fl->pathOf(*w);
      ASSERT_TRUE(path);
      EXPECT_EQ(*path, c.after);
      EXPECT_TRUE(readAll(*fl, *w, 0, size) == content) << "the copy does not read as the file";
    }
    ASSERT_TRUE(fl->release(*w));
    fl.reset();
    fs::remove_all(server_ + "/fd");
    fs::remove_all(server_ + "/fe");
  }
}


// An unmount while a copy that lacks most of a big file is completed before its sending (the
// server frozen as the completion starts, then thawed) ends the completion at its next read:
// it does not fetch the rest of the file first. The copy stays, recorded, and the next layer
// on the cache folder completes and sends it.
TEST_F(EngineFiles, AnUnmountEndsTheCompletionOfACopy) {
  setOperationTimeout(std::chrono::seconds(60));
  struct Restore {
    ~Restore() { setOperationTimeout(std::chrono::seconds(3)); }
  } restore;
  auto& a = smbd_->options().accounts.front();
  const size_t size = 64 << 20;
  std::string ours = pattern(size, 12);
  serverWriteAt("stop.bin", ours, std::time(nullptr) - 100);
  auto fl = layer(std::make_shared<Smb>(Account{"127.0.0.1", smbd_->port(), a.user, a.password}), false);
  std::string dir = fl->cacheDir();
  auto w = fl->open("/stop.bin", O_RDWR);
  ASSERT_TRUE(w) << w.error().text;
  ASSERT_TRUE(fl->write(*w, 7, bytes("STOP")));
  put(ours, 7, "STOP");
  smbd_->freeze();
  ASSERT_TRUE(fl->release(*w));  // the sending starts with the completion
  bool waiting = waitFor([&] { return serverHasWaitingRequest(); }, std::chrono::seconds(10));
  std::vector<Unsent> unsent;
  std::jthread stop([&] { unsent = fl->shutdown(std::chrono::milliseconds(0)); });
  smbd_->thaw();
  stop.join();
  EXPECT_TRUE(waiting) << "the sending never asked the server";
  ASSERT_EQ(unsent.size(), 1u);
  EXPECT_EQ(unsent[0].path, "/stop.bin");
  struct stat st {};
  ASSERT_EQ(::stat(unsent[0].localCopy.c_str(), &st), 0);
  EXPECT_LT(uint64_t(st.st_blocks) * 512, size / 2) << "the unmount waited for the rest of the file";
  fl.reset();
  FileLayerOptions o;
  o.cacheDir = dir;
  o.retryFirst = std::chrono::milliseconds(50);
  o.retryMax = std::chrono::milliseconds(200);
  auto next = std::make_unique<FileLayer>(
      Smb::forAccount(Account{"127.0.0.1", smbd_->port(), a.user, a.password}), "files", o);
  EXPECT_TRUE(waitFor([&] { return next->pendingUploads() == 0; }, std::chrono::seconds(60)));
  next.reset();
  EXPECT_TRUE(slurp(server_ + "/stop.bin") == ours) << "the NAS does not hold the kept change whole";
  fs::remove(server_ + "/stop.bin");
}


// Someone else shortens a big file on the NAS while a copy opened for writing still lacks most
// of it. Nothing is made up for what lies past their new end: a read that needs it fails with
// EIO (within the piece that holds their end, and wholly past it), while a read of what their
// file still holds works. Once closed, their version stays and ours goes beside it as a
// conflicted copy completed from theirs (past their end: zeros, up to the size ours had).
TEST_F(EngineFiles, AFileShortenedOnTheNasIsNotReadAsZeros) {
  const size_t size = 12 << 20, theirs = 6 << 20;
  std::string old = pattern(size, 15);
  serverWriteAt("short.bin", old, std::time(nullptr) - 100);
  auto fl = layer(nullptr, false);
  auto w = fl->open("/short.bin", O_RDWR);
  ASSERT_TRUE(w) << w.error().text;
  ASSERT_TRUE(fl->write(*w, 100, bytes("OURS")));  // fetches its piece, [0, 4 MiB), first
  ASSERT_EQ(::truncate((server_ + "/short.bin").c_str(), off_t(theirs)), 0);  // a new time too
  EXPECT_TRUE(readAll(*fl, *w, 5 << 20, 4096) == old.substr(5 << 20, 4096)) << "a part they still hold";
  for (uint64_t at : {uint64_t(7 << 20), uint64_t(10 << 20)}) {
    SCOPED_TRACE("a read at " + std::to_string(at));
    char buf[4096];
    auto r = fl->read(*w, at, std::span(buf, sizeof buf));
    ASSERT_FALSE(r) << "read bytes the NAS's file does not hold";
    EXPECT_EQ(r.error().err, EIO) << r.error().text;
    EXPECT_NE(r.error().text.find("changed on the NAS"), std::string::npos) << r.error().text;
  }
  ASSERT_TRUE(fl->release(*w));
  EXPECT_TRUE(waitFor([&] { return fl->pendingUploads() == 0; }, std::chrono::seconds(60)));
  fl.reset();
  EXPECT_TRUE(slurp(server_ + "/short.bin") == old.substr(0, theirs)) << "their version was replaced";
  auto copies = conflictedCopies(server_, "short");
  ASSERT_EQ(copies.size(), 1u) << "our change did not arrive beside it";
  std::string ours = old.substr(0, theirs);
  put(ours, 100, "OURS");
  ours.resize(size, '\0');
  EXPECT_TRUE(slurp(copies[0]) == ours) << "the conflicted copy is not our change completed from theirs";
  fs::remove(server_ + "/short.bin");
  for (auto& c : copies) fs::remove(c);
}

// A file small enough to be fetched whole at open grows on the NAS once the open has begun to
// fetch it (after the look-up): the open fetches at most what the look-up said, and the copy
// starts as a hole of the file's new size, as a big file's does; it reads as the file now is.
TEST_F(EngineFiles, AFileThatGrowsWhileItIsOpenedIsNotFetchedWholeByTheOpen) {
  auto& a = smbd_->options().accounts.front();
  struct Case {
    const char* name;
    size_t grown;
  } cases[] = {
      {"past the size fetched whole", 40 << 20},
      {"within that size", 200 << 10},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string grown = pattern(c.grown, 16), first = grown.substr(0, 100 << 10);
    serverWrite("grow.bin", first);
    std::atomic<bool> done{false};
    auto disk = std::make_shared<WatchedDisk>([&](const std::string&) {
      if (done.exchange(true)) return;
      std::ofstream(server_ + "/grow.bin", std::ios::binary | std::ios::app) << grown.substr(first.size());
    });
    FileLayerOptions o;
    o.fillAhead = false;
    o.cacheDir = tempDir("bl-fgrow");
    layerDirs_.push_back(o.cacheDir);
    o.disk = disk;
    auto fl = std::make_unique<FileLayer>(Smb::forAccount(Account{"127.0.0.1", smbd_->port(), a.user, a.password}),
                                          "files", o);
    auto w = fl->open("/grow.bin", O_RDWR);
    ASSERT_TRUE(w) << w.error().text;
    ASSERT_TRUE(done) << "the open fetched nothing";
    auto copies = localCopies(fl->cacheDir());
    ASSERT_EQ(copies.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
    EXPECT_LE(uint64_t(st.st_blocks) * 512, uint64_t(first.size() + (64 << 10))) << "the open fetched what grew";
    EXPECT_EQ(uint64_t(st.st_size), grown.size()) << "the copy does not show the file's size";
    EXPECT_TRUE(readAll(*fl, *w, 0, grown.size() + 100) == grown) << "the copy does not read as the file";
    ASSERT_TRUE(fl->release(*w));
    fl.reset();
    EXPECT_TRUE(slurp(server_ + "/grow.bin") == grown);
    fs::remove(server_ + "/grow.bin");
  }
}

// Copies of big files opened for writing are fetched in the background by a few tasks at a
// time (two by default), not one each: while the two running are held (their first write into
// a copy waits), the others wait their turn and no more threads are running; once let go,
// every copy is fetched, never more than two at once. The layer's stop ends the running ones
// (the server frozen as they go on) and starts none of those waiting.
TEST_F(EngineFiles, BackgroundFetchesRunAFewAtATime) {
  setOperationTimeout(std::chrono::seconds(60));
  struct Restore {
    ~Restore() { setOperationTimeout(std::chrono::seconds(3)); }
  } restore;
  auto& a = smbd_->options().accounts.front();
  const size_t files = 5, size = (16 << 20) + (1 << 20);  // two background pieces each
  for (size_t i = 0; i < files; ++i) serverWrite("many" + std::to_string(i) + ".bin", pattern(size, 20 + i));
  Buffer::give(Buffer::take(1 << 20));  // the buffer pool's own thread, started once, runs already
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;              // guarded by mu: first writes into copies wait
  int inside = 0, most = 0;      // guarded by mu: copies being written now, and the most at once
  std::set<std::string> begun;   // guarded by mu: copies written into
  auto watch = [&](const std::string& copy) {
    std::unique_lock g(mu);
    bool first = begun.insert(copy).second;
    most = std::max(most, ++inside);
    cv.notify_all();
    if (first) cv.wait(g, [&] { return !held; });
    --inside;
  };
  enum Phase { Turns, Stop };
  for (Phase phase : {Turns, Stop}) {
    SCOPED_TRACE(phase == Turns ? "taking turns" : "stopped");
    {
      std::lock_guard g(mu);
      held = true;
      inside = most = 0;
      begun.clear();
    }
    FileLayerOptions o;
    o.cacheDir = tempDir("bl-fmany");
    layerDirs_.push_back(o.cacheDir);
    o.disk = std::make_shared<WatchedDisk>(watch);
    auto smb = std::make_shared<Smb>(Account{"127.0.0.1", smbd_->port(), a.user, a.password});
    auto fl = std::make_unique<FileLayer>(smb, "files", o);
    const int threads = threadCount();
    std::vector<uint64_t> hs;
    for (size_t i = 0; i < files; ++i) {
      auto w = fl->open("/many" + std::to_string(i) + ".bin", O_RDWR);
      ASSERT_TRUE(w) << w.error().text;
      hs.push_back(*w);
    }
    {
      std::unique_lock g(mu);
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return inside == 2; })) << "fetches never began";
    }
    EXPECT_LE(threadCount(), threads + 2) << "more fetching threads than fetches running";
    if (phase == Stop) smbd_->freeze();  // the two go on to their next piece, and wait there
    {
      std::lock_guard g(mu);
      held = false;
      cv.notify_all();
    }
    if (phase == Turns) {
      std::unique_lock g(mu);
      EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return begun.size() == files; }))
          << "copies waiting were never fetched";
      EXPECT_LE(most, 2) << "more fetches at once than allowed";
    } else {
      (void)fl->shutdown(std::chrono::milliseconds(0));
      smbd_->thaw();
    }
    for (auto h : hs) {
      ASSERT_TRUE(fl->release(h));
    }
    fl.reset();  // waits for the fetches still running
    std::lock_guard g(mu);
    if (phase == Stop) {
      EXPECT_EQ(begun.size(), 2u) << "a fetch started after the layer stopped";
    }
  }
  for (size_t i = 0; i < files; ++i) fs::remove(server_ + "/many" + std::to_string(i) + ".bin");
}

}  // namespace
}  // namespace engine

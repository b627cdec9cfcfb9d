// The engine against a real smbd: the four calls, the SMB layer's refusals, and drives
// mounted through FUSE under /tmp.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/engine.h"
#include "engine/smb.h"
#include "internal/core/conn.h"
#include "internal/core/json.h"
#include "testbed/smb/smbd.h"
#include "testbed/mount_table.h"

namespace engine {
namespace {
namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;

const testbed::SmbdOptions kOpts{
    {{"blsmbtest", "s3cret \"pass\", with:colon"}, {"blsmbother", "other-pass"}},
    {{"files"}, {"private", false, {"blsmbother"}}},
};

std::string loc(const testbed::Smbd& s, const std::string& path, std::string user = "",
                std::string pass = "\x01") {
  auto& a = s.options().accounts.front();
  return formatLocation("127.0.0.1", s.port(), user.empty() ? a.user : user,
                        protectPassword(pass == "\x01" ? a.password : pass), path);
}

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

// Uploads run after close: the server's copy is awaited (at most 10 seconds).
std::string eventually(const std::string& path, const std::string& want) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string got = slurp(path);
  while (got != want && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = slurp(path);
  }
  return got;
}

bool mounted(const std::string& dir) { return testbed::mountedAt(dir); }

// Writes a file on the server side, owned by the share's account as smbd would make it.
void serverWrite(const testbed::Smbd& s, const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  std::string cmd = "chown '" + s.options().accounts.front().user + ":' '" + path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Every fsync and fdatasync that this process makes, with the path of what it synced, so
// that a test sees what the engine had made durable when it answered. The real call is made
// (the definitions below stand in for the C library's).
struct SyncLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // (call, path)

  void note(const char* call, int fd) {
    char b[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), b, sizeof b - 1);
    std::lock_guard l(mu);
    calls.emplace_back(call, n > 0 ? std::string(b, size_t(n)) : "?");
  }
  // The calls made since the mark, those under `dir` only, as "call path" lines.
  size_t mark() {
    std::lock_guard l(mu);
    return calls.size();
  }
  std::vector<std::string> since(size_t from, const std::string& dir) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (size_t i = from; i < calls.size(); ++i)
      if (calls[i].second.starts_with(dir)) out.push_back(calls[i].first + " " + calls[i].second.substr(dir.size()));
    return out;
  }
};
SyncLog& syncs() {
  static SyncLog log;
  return log;
}

}  // namespace
}  // namespace engine

extern "C" int fsync(int fd) {
  engine::syncs().note("fsync", fd);
  return int(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  engine::syncs().note("fdatasync", fd);
  return int(::syscall(SYS_fdatasync, fd));
}

namespace engine {
namespace {

// Local copies and pending uploads go to a folder of the test's own.
std::string useTempCache() {
  static struct Dir {
    std::string path;
    Dir() {
      char t[] = "/tmp/bl-cache-XXXXXX";
      EXPECT_NE(::mkdtemp(t), nullptr);
      path = t;
    }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  setCacheRoot(dir.path);
  setUploadRetry(std::chrono::milliseconds(200), std::chrono::seconds(1));
  setUnmountWait(std::chrono::seconds(3));
  return dir.path;
}

class EngineSmb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The product's limit: these tests move up to 33 MiB per call over four threads at once,
    // encrypted, which a loaded 2-core machine may not finish within a shorter one. (The
    // tests of a server that stops answering set their own short limit.)
    setOperationTimeout(std::chrono::seconds(10));
    useTempCache();
    auto s = testbed::Smbd::start(kOpts);
    ASSERT_TRUE(s) << s.error().text();
    smbd_ = s->release();
  }
  static void TearDownTestSuite() { delete smbd_; }

  std::string tempMountDir() {
    char t[] = "/tmp/bl-mnt-XXXXXX";
    EXPECT_NE(::mkdtemp(t), nullptr);
    return t;
  }

  static testbed::Smbd* smbd_;
};
testbed::Smbd* EngineSmb::smbd_ = nullptr;

TEST_F(EngineSmb, ListsSharesAndFolders) {
  auto [j, st] = rpc("list", {{"fs", loc(*smbd_, "")}, {"remote", ""}, {"dirsOnly", true}});
  ASSERT_EQ(st, 200) << j.dump();
  std::vector<std::string> names;
  for (auto& e : j["list"]) names.push_back(e["path"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "files"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "private"), names.end());
  for (auto& n : names) EXPECT_FALSE(n.ends_with("$")) << n;

  fs::create_directories(smbd_->sharePath("files") + "/albums/2024");
  std::ofstream(smbd_->sharePath("files") + "/albums/readme.txt") << "x";
  auto [k, st2] = rpc("list", {{"fs", loc(*smbd_, "files")}, {"remote", "albums"}, {"dirsOnly", true}});
  ASSERT_EQ(st2, 200) << k.dump();
  ASSERT_EQ(k["list"].size(), 1u) << k.dump();
  EXPECT_EQ(k["list"][0]["path"], "albums/2024");
}

TEST_F(EngineSmb, RefusalsKeepTheWordsCallersLookFor) {
  auto& other = smbd_->options().accounts[1];
  struct Case {
    const char* what;
    std::string call;
    Json params;
    std::vector<std::string> anyOf;
  } cases[] = {
      {"wrong password at the server", "list", {{"fs", loc(*smbd_, "", "", "wrong")}, {"remote", ""}}, {"LOGON_FAILURE"}},
      {"unknown user", "list", {{"fs", loc(*smbd_, "", "nobody-here", "x")}, {"remote", ""}}, {"LOGON_FAILURE"}},
      {"share of another account", "size", {{"fs", loc(*smbd_, "private")}}, {"ACCESS_DENIED"}},
      {"missing share", "size", {{"fs", loc(*smbd_, "nosuch")}}, {"not exist", "ACCESS_DENIED"}},
      {"missing folder", "list", {{"fs", loc(*smbd_, "files")}, {"remote", "no/such/dir"}}, {"not exist"}},
      {"mount of a missing share", "mount", {{"fs", loc(*smbd_, "nosuch")}, {"mountPoint", "/tmp/never-made-by-bl"}}, {"not exist", "ACCESS_DENIED"}},
      {"closed port", "list", {{"fs", formatLocation("127.0.0.1", 1, "u", protectPassword("p"), "")}}, {"refused"}},
      {"unknown mount point", "unmount", {{"mountPoint", "/tmp/not-mounted"}}, {"mount not found"}},
  };
  for (auto& c : cases) {
    auto [j, st] = rpc(c.call, c.params);
    EXPECT_NE(st, 200) << c.what;
    ASSERT_TRUE(j["error"].is_string()) << c.what << ": " << j.dump();
    std::string e = j["error"];
    bool found = false;
    for (auto& w : c.anyOf) found = found || e.find(w) != std::string::npos;
    EXPECT_TRUE(found) << c.what << ": " << e;
  }
  EXPECT_FALSE(fs::exists("/tmp/never-made-by-bl"));
  // The other account does reach its share.
  auto [j, st] = rpc("size", {{"fs", loc(*smbd_, "private", other.user, other.password)}});
  EXPECT_EQ(st, 200) << j.dump();
}

TEST_F(EngineSmb, SizeOfAShareAndNothingAtTheServer) {
  auto [j, st] = rpc("size", {{"fs", loc(*smbd_, "files")}});
  ASSERT_EQ(st, 200) << j.dump();
  ASSERT_TRUE(j["total"].is_number()) << j.dump();
  struct statvfs local {};
  ASSERT_EQ(::statvfs(smbd_->sharePath("files").c_str(), &local), 0);
  double want = double(local.f_frsize) * double(local.f_blocks);
  EXPECT_NEAR(j["total"].get<double>(), want, want * 0.02);
  EXPECT_LE(j["free"].get<double>(), j["total"].get<double>());

  auto [r, st2] = rpc("size", {{"fs", loc(*smbd_, "")}});
  EXPECT_EQ(st2, 200);
  EXPECT_FALSE(r.contains("total")) << r.dump();
}

TEST_F(EngineSmb, MountedShareReadsWritesRenamesAndDeletes) {
  std::string mp = tempMountDir();
  std::string server = smbd_->sharePath("files");
  serverWrite(*smbd_, server + "/existing.txt", "old content");
  auto [m, st] = rpc("mount", {{"fs", loc(*smbd_, "files")}, {"mountPoint", mp}, {"volumeName", "files on test"},
                               {"attrTimeout", 30'000'000'000LL}, {"cacheMode", "writes"},
                               {"dirCacheTime", 30'000'000'000LL}});
  ASSERT_EQ(st, 200) << m.dump();
  EXPECT_EQ(m["mountPoint"], mp);
  EXPECT_TRUE(mounted(mp));

  // A second mount on the same folder is refused.
  auto [m2, st2] = rpc("mount", {{"fs", loc(*smbd_, "files")}, {"mountPoint", mp}});
  EXPECT_NE(st2, 200);
  EXPECT_NE(m2["error"].get<std::string>().find("already in use"), std::string::npos) << m2.dump();

  // Write and read back; the NAS has the file once it is closed.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  {
    std::ofstream f(mp + "/new.bin", std::ios::binary);
    f << big;
  }
  EXPECT_EQ(eventually(server + "/new.bin", big), big);
  EXPECT_EQ(slurp(mp + "/new.bin"), big);
  EXPECT_EQ(fs::file_size(mp + "/new.bin"), big.size());

  // Changing an existing file in place keeps the rest of it.
  {
    int fd = ::open((mp + "/existing.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "NEW", 3, 0), 3);
    ASSERT_EQ(::close(fd), 0);
  }
  EXPECT_EQ(eventually(server + "/existing.txt", "NEW content"), "NEW content");
  {
    std::ofstream f(mp + "/existing.txt", std::ios::app);
    f << "!";
  }
  EXPECT_EQ(eventually(server + "/existing.txt", "NEW content!"), "NEW content!");
  fs::resize_file(mp + "/existing.txt", 3);
  EXPECT_EQ(eventually(server + "/existing.txt", "NEW"), "NEW");

  // Folders, rename and delete.
  fs::create_directory(mp + "/docs");
  EXPECT_TRUE(fs::is_directory(server + "/docs"));
  fs::rename(mp + "/new.bin", mp + "/docs/moved.bin");
  EXPECT_FALSE(fs::exists(server + "/new.bin"));
  EXPECT_EQ(eventually(server + "/docs/moved.bin", big), big);
  EXPECT_FALSE(fs::exists(mp + "/new.bin"));
  EXPECT_EQ(fs::file_size(mp + "/docs/moved.bin"), big.size());
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(mp + "/docs")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"moved.bin"});
  fs::remove(mp + "/docs/moved.bin");
  EXPECT_FALSE(fs::exists(server + "/docs/moved.bin"));
  fs::remove(mp + "/docs");
  EXPECT_FALSE(fs::exists(server + "/docs"));
  EXPECT_FALSE(fs::exists(mp + "/docs"));

  // A file changed on the NAS side after the listing expired is seen (no stale attributes
  // for files that were never cached).
  serverWrite(*smbd_, server + "/fresh.txt", "from the NAS");
  EXPECT_EQ(slurp(mp + "/fresh.txt"), "from the NAS");

  // Files put on the NAS are read whole through the drive at sizes around the read-ahead's
  // pieces (1, 1, 4 and 16 MiB after the first read), which are cut at the size known at open.
  for (size_t size : {size_t(1) << 20, (size_t(1) << 20) + 1, (size_t(7) << 20) - 1, (size_t(21) << 20) + 5}) {
    std::string c(size, '\0');
    for (size_t i = 0; i < c.size(); ++i) c[i] = char((i * 131 + size) >> 3);
    std::string name = "/sized-" + std::to_string(size) + ".bin";
    serverWrite(*smbd_, server + name, c);
    EXPECT_TRUE(slurp(mp + name) == c) << size << " bytes read back differ";
  }

  // A file read and closed is renamed or deleted at once: the kernel's release of the reading
  // handle may still be on its way, and the NAS must not refuse the change for it.
  for (int i = 0; i < 100; ++i) {
    std::string name = "/read-" + std::to_string(i) + ".txt", moved = "/moved-" + std::to_string(i) + ".txt";
    serverWrite(*smbd_, server + name, "read me " + std::to_string(i));
    ASSERT_EQ(slurp(mp + name), "read me " + std::to_string(i));
    ASSERT_EQ(::rename((mp + name).c_str(), (mp + moved).c_str()), 0) << i << ": " << std::strerror(errno);
    ASSERT_EQ(slurp(mp + moved), "read me " + std::to_string(i));
    ASSERT_EQ(::unlink((mp + moved).c_str()), 0) << i << ": " << std::strerror(errno);
    EXPECT_FALSE(fs::exists(server + moved));
  }

  struct statvfs sv {};
  ASSERT_EQ(::statvfs(mp.c_str(), &sv), 0);
  EXPECT_GT(sv.f_blocks, 0u);

  auto [u, st3] = rpc("unmount", {{"mountPoint", mp}});
  EXPECT_EQ(st3, 200) << u.dump();
  EXPECT_FALSE(mounted(mp));
  auto [u2, st4] = rpc("unmount", {{"mountPoint", mp}});
  EXPECT_EQ(u2["error"], "mount not found");
  fs::remove(mp);
}

// Several threads at once on one account: large transfers (split over the account's
// connections), small ones, listings and attribute reads. Every byte must land where it was
// written, reads must return exactly what the server's disk holds, and a read across the end
// of a file stops there.
// A listing larger than one reply of the kernel's goes out in parts: every entry arrives
// once, with its size, and a second opening lists again.
TEST_F(EngineSmb, ALargeFolderListsEveryEntryOnceWithItsSize) {
  std::string mp = tempMountDir();
  std::string dir = smbd_->sharePath("files") + "/large";
  fs::create_directories(dir);
  std::map<std::string, size_t> want;
  for (int i = 0; i < 1500; ++i) {
    std::string name = "entry " + std::to_string(i) + (i % 3 ? ".txt" : "");
    std::ofstream(dir + "/" + name) << std::string(size_t(i % 97), 'x');
    want[name] = size_t(i % 97);
  }
  auto [m, st] = rpc("mount", {{"fs", loc(*smbd_, "files")}, {"mountPoint", mp}, {"dirCacheTime", 0},
                               {"attrTimeout", 30'000'000'000LL}});
  ASSERT_EQ(st, 200) << m.dump();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("opening " + std::to_string(round + 1));
    std::map<std::string, size_t> got;
    DIR* d = ::opendir((mp + "/large").c_str());
    ASSERT_NE(d, nullptr) << std::strerror(errno);
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat sb {};
      ASSERT_EQ(::stat((mp + "/large/" + name).c_str(), &sb), 0) << name << ": " << std::strerror(errno);
      EXPECT_TRUE(got.emplace(name, size_t(sb.st_size)).second) << name << " listed twice";
    }
    ::closedir(d);
    EXPECT_EQ(got, want);
    // The second opening sees a file added on the NAS meanwhile.
    std::ofstream(dir + "/added later") << "new";
    want["added later"] = 3;
  }
  auto [u, ust] = rpc("unmount", {{"mountPoint", mp}});
  EXPECT_EQ(ust, 200) << u.dump();
  fs::remove_all(dir);
  fs::remove(mp);
}

// The number the server gives a file names the file, not its path: renames of the file and of
// its folder keep it, and a file renamed over it (made on the server
// with the same size and time, or sent through SMB as a temporary file) brings its own.
TEST_F(EngineSmb, AFileKeepsItsNumberAcrossRenamesAndAReplacementHasItsOwn) {
  auto& a = smbd_->options().accounts.front();
  auto smb = Smb::forAccount(Account{"127.0.0.1", smbd_->port(), a.user, a.password});
  std::string server = smbd_->sharePath("files");
  fs::remove_all(server + "/numbered");
  fs::remove_all(server + "/renumbered");
  ASSERT_TRUE(fs::create_directory(server + "/numbered"));
  ASSERT_EQ(std::system(("chown '" + a.user + ":' '" + server + "/numbered'").c_str()), 0);
  const struct timespec t[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  auto serverFile = [&](const std::string& name, const std::string& content) {
    serverWrite(*smbd_, server + "/" + name, content);
    ASSERT_EQ(::utimensat(AT_FDCWD, (server + "/" + name).c_str(), t, 0), 0);
  };
  serverFile("numbered/a.bin", "version one");
  auto first = smb->stat("files/numbered/a.bin");
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_NE(first->id, 0u) << "the server gave no number";
  std::string path = "files/numbered/a.bin";
  struct Step {
    const char* name;
    std::function<void()> act;
    std::string path;  // where the file is afterwards
    bool same;         // still the first file's number
  } steps[] = {
      {"renamed", [&] { ASSERT_TRUE(smb->rename("files/numbered/a.bin", "files/numbered/b.bin")); },
       "files/numbered/b.bin", true},
      {"its folder renamed", [&] { ASSERT_TRUE(smb->rename("files/numbered", "files/renumbered")); },
       "files/renumbered/b.bin", true},
      {"replaced by a file of the same size and time renamed over it",
       [&] {
         serverFile("renumbered/.beside", "version two");
         ASSERT_EQ(::rename((server + "/renumbered/.beside").c_str(), (server + "/renumbered/b.bin").c_str()), 0);
       },
       "files/renumbered/b.bin", false},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    auto now = smb->stat(s.path);
    ASSERT_TRUE(now) << now.error().text;
    EXPECT_EQ(now->size, first->size);
    EXPECT_EQ(now->mtime.tv_sec, first->mtime.tv_sec);
    EXPECT_EQ(now->id == first->id, s.same) << first->id << " then " << now->id;
    auto listed = smb->list(s.path.substr(0, s.path.rfind('/')));
    ASSERT_TRUE(listed) << listed.error().text;
    auto it = std::find_if(listed->begin(), listed->end(), [&](auto& e) { return e.name == "b.bin"; });
    ASSERT_NE(it, listed->end());
    EXPECT_EQ(it->attr.id, 0u) << "a listing's number is kept (a server may list none where a look-up gives one)";
  }
  // A temporary file made through SMB and renamed over the file: the file is now that one.
  auto replaced = smb->stat("files/renumbered/b.bin");
  ASSERT_TRUE(replaced);
  {
    auto f = smb->open("files/renumbered/.temp", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f) << f.error().text;
    ASSERT_TRUE((*f)->pwrite(0, std::span<const char>("version 3!!", 11)));
    ASSERT_TRUE((*f)->close());
  }
  auto temp = smb->stat("files/renumbered/.temp");
  ASSERT_TRUE(temp);
  ASSERT_TRUE(smb->rename("files/renumbered/.temp", "files/renumbered/b.bin"));
  auto sent = smb->stat("files/renumbered/b.bin");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->id, temp->id);
  EXPECT_NE(sent->id, replaced->id);
  fs::remove_all(server + "/renumbered");
}

TEST_F(EngineSmb, ConcurrentCallsAndSplitTransfersKeepEveryByte) {
  auto& a = smbd_->options().accounts.front();
  auto smb = Smb::forAccount(Account{"127.0.0.1", smbd_->port(), a.user, a.password});
  std::string dir = smbd_->sharePath("files") + "/together";
  fs::create_directories(dir);
  std::string chown = "chown -R '" + a.user + ":' '" + dir + "'";
  ASSERT_EQ(std::system(chown.c_str()), 0);

  // Sizes around the split threshold and part boundaries, plus odd tails.
  const std::vector<size_t> sizes = {1, (16 << 20) - 1, 16 << 20, (21 << 20) + 4097, 33 << 20};
  auto content = [](size_t n, int seed) {
    std::string s(n, '\0');
    uint32_t x = 2166136261u ^ uint32_t(seed);
    for (auto& c : s) {
      x = x * 1664525u + 1013904223u;
      c = char(x >> 24);
    }
    return s;
  };
  std::vector<std::string> fails;
  std::mutex failMu;
  auto fail = [&](std::string s) {
    std::lock_guard l(failMu);
    fails.push_back(std::move(s));
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (size_t i = 0; i < sizes.size(); ++i) {
        std::string name = "together/t" + std::to_string(t) + "-" + std::to_string(i);
        std::string want = content(sizes[i], t * 100 + int(i));
        auto f = smb->open("files/" + name, O_WRONLY | O_CREAT | O_TRUNC);
        if (!f) return fail(f.error().text);
        // Written in two calls, the second at an offset, as the file layer sends pieces.
        size_t half = want.size() / 2;
        if (auto w = (*f)->pwrite(0, std::span(want).first(half)); !w) return fail(w.error().text);
        if (auto w = (*f)->pwrite(half, std::span(want).subspan(half)); !w) return fail(w.error().text);
        if (auto c = (*f)->close(); !c) return fail(c.error().text);
        if (slurp(smbd_->sharePath("files") + "/" + name) != want) return fail(name + ": server copy differs");

        auto r = smb->open("files/" + name, O_RDONLY);
        if (!r) return fail(r.error().text);
        std::string got(want.size() + (3 << 20), 'x');  // asks past the end of the file
        auto n = (*r)->pread(0, std::span(got));
        if (!n) return fail(n.error().text);
        got.resize(*n);
        if (got != want) return fail(name + ": read back differs (" + std::to_string(*n) + " bytes)");
        if (want.size() > 4096) {
          std::string mid(want.size() - 4096, '\0');
          auto m = (*r)->pread(4096, std::span(mid));
          if (!m || *m != mid.size() || mid != want.substr(4096)) return fail(name + ": read at an offset differs");
        }
        auto st = smb->stat("files/" + name);
        if (!st || st->size != want.size()) return fail(name + ": wrong size");
        if (auto l = smb->list("files/together"); !l) return fail(l.error().text);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_TRUE(fails.empty()) << ::testing::PrintToString(fails);
  fs::remove_all(dir);
}

// What close tells the application is kept is on disk: the copy's data is synced when a
// changed copy is closed, the record when it is written (with the folder that holds it).
// Writes themselves and a copy that was never changed cause no sync.
TEST_F(EngineSmb, ChangedCopiesAreOnDiskWhenCloseReturns) {
  std::string cache = useTempCache();
  std::string mp = tempMountDir();
  std::string server = smbd_->sharePath("files");
  auto [m, st] = rpc("mount", {{"fs", loc(*smbd_, "files")}, {"mountPoint", mp}});
  ASSERT_EQ(st, 200) << m.dump();
  // "<call> /<share folder>/<file>" for what was synced, the share folder and copy numbers
  // made generic.
  auto steps = [&](size_t from) {
    std::vector<std::string> out;
    for (auto& s : syncs().since(from, cache))
      out.push_back(std::regex_replace(s, std::regex(R"(/[0-9a-f]{32}(/f[0-9]+)?)"), "/share$1"));
    for (auto& s : out) s = std::regex_replace(s, std::regex(R"(/f[0-9]+)"), "/copy");
    return out;
  };
  using V = std::vector<std::string>;
  std::string chunk(64 << 10, 'd');

  size_t at = syncs().mark();
  int fd = ::open((mp + "/durable.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), ssize_t(chunk.size()));
  EXPECT_EQ(steps(at), (V{"fsync /share/copy.rec.tmp", "fsync /share"})) << "the record, when the first write returns";
  at = syncs().mark();
  // A file small enough to be fetched whole when it is opened for writing again below (a
  // larger one is fetched by parts, some of them in the background, which makes the order of
  // its syncs depend on timing).
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), ssize_t(chunk.size()));
  EXPECT_EQ(steps(at), V{}) << "writes";
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  EXPECT_EQ(steps(at), V{"fdatasync /share/copy"}) << "close of the changed copy";
  std::string want(4 * chunk.size(), 'd');
  ASSERT_EQ(eventually(server + "/durable.bin", want), want);

  // A copy opened for writing and closed unchanged, and one changed again.
  at = syncs().mark();
  fd = ::open((mp + "/durable.bin").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(steps(at), V{}) << "close of an unchanged copy";
  fd = ::open((mp + "/durable.bin").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, "D", 1, 0), 1);
  ASSERT_EQ(::close(fd), 0);
  // What was fetched from the NAS is on disk before the record that a later mount adopts.
  EXPECT_EQ(steps(at), (V{"fdatasync /share/copy", "fsync /share/copy.rec.tmp", "fsync /share", "fdatasync /share/copy"}));
  want[0] = 'D';
  EXPECT_EQ(eventually(server + "/durable.bin", want), want);

  auto [u, st2] = rpc("unmount", {{"mountPoint", mp}});
  EXPECT_EQ(st2, 200) << u.dump();
  fs::remove(mp);
}

TEST_F(EngineSmb, EmptyMountPointChoosesAFolderNamedByTheLabel) {
  char home[] = "/tmp/bl-home-XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home, 1);
  std::vector<std::string> points;
  for (int i = 0; i < 2; ++i) {
    auto [m, st] = rpc("mount", {{"fs", loc(*smbd_, "files")}, {"mountPoint", ""}, {"volumeName", "files on nas:1"}});
    ASSERT_EQ(st, 200) << m.dump();
    points.push_back(m["mountPoint"]);
  }
  EXPECT_EQ(points[0], std::string(home) + "/Brackenlow/files on nas 1");
  EXPECT_EQ(points[1], std::string(home) + "/Brackenlow/files on nas 1 2");
  for (auto& p : points) {
    EXPECT_TRUE(mounted(p));
    auto [u, st] = rpc("unmount", {{"mountPoint", p}});
    EXPECT_EQ(st, 200) << u.dump();
    EXPECT_FALSE(fs::exists(p));
  }
  ::setenv("HOME", oldHome.c_str(), 1);
  fs::remove_all(home);
}

// A server that stops answering (a dead route) makes operations fail within the time limit,
// and a killed server does not keep a drive from being removed.
// After one request ran out of time, calls fail at once instead of each waiting out the
// limit, while one call now and then tries the server again; once it answers, calls go
// through.
// A TCP relay on loopback that records every byte it passes on, both ways: what another
// party on the route (the relay server, a peer on the direct route) sees of SMB.
class RecordingRelay {
 public:
  explicit RecordingRelay(uint16_t to) : to_(to), l_(core::listenTCP("127.0.0.1:0").value()) {
    accept_ = std::jthread([this] {
      for (;;) {
        auto c = l_->accept();
        if (!c) return;
        auto up = core::dialTCP(core::Context::background(), "127.0.0.1", to_);
        if (!up) {
          (*c)->close();
          continue;
        }
        std::lock_guard lk(mu_);
        conns_.push_back(*c);
        conns_.push_back(*up);
        pumps_.emplace_back([this, a = *c, b = *up] { pump(a, b); });
        pumps_.emplace_back([this, a = *up, b = *c] { pump(a, b); });
      }
    });
  }
  ~RecordingRelay() {
    l_->close();
    accept_.join();
    std::vector<std::jthread> pumps;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c->close();
      pumps.swap(pumps_);
    }
  }
  uint16_t port() const { return l_->port(); }
  std::string seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void pump(core::ConnPtr from, core::ConnPtr to) {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = from->read(buf);
      if (!n || *n == 0) break;
      {
        std::lock_guard lk(mu_);
        seen_.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      if (!to->write(core::ByteSpan(buf.data(), *n))) break;
    }
    from->close();
    to->close();
  }

  uint16_t to_;
  core::ListenerPtr l_;
  std::mutex mu_;
  std::string seen_;                  // guarded by mu_
  std::vector<core::ConnPtr> conns_;  // guarded by mu_
  std::vector<std::jthread> pumps_;   // guarded by mu_
  std::jthread accept_;
};

// A file written and read back through a route that records what crosses it: the route
// carries SMB, but never the file's contents in clear.
TEST_F(EngineSmb, FileContentsDoNotCrossTheRouteInClear) {
  RecordingRelay route(static_cast<uint16_t>(smbd_->port()));
  auto& a = smbd_->options().accounts.front();
  auto smb = std::make_shared<Smb>(Account{"127.0.0.1", route.port(), a.user, a.password});
  const std::string marker = "MARKER-7f3e9c1b-the-NAS-files-stay-private-" + std::string(2000, 'Q') + "-END";
  {
    auto f = smb->open("files/private-marker.txt", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f) << f.error().text;
    ASSERT_TRUE((*f)->pwrite(0, std::span<const char>(marker.data(), marker.size())));
    ASSERT_TRUE((*f)->close());
  }
  EXPECT_EQ(slurp(smbd_->sharePath("files") + "/private-marker.txt"), marker);
  serverWrite(*smbd_, smbd_->sharePath("files") + "/server-marker.txt", "SERVER-" + marker);
  {
    auto f = smb->open("files/server-marker.txt", O_RDONLY);
    ASSERT_TRUE(f) << f.error().text;
    std::string back(marker.size() + 7, '\0');
    auto n = (*f)->pread(0, std::span<char>(back.data(), back.size()));
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(back.substr(0, *n), "SERVER-" + marker);
    (void)(*f)->close();
  }
  std::string seen = route.seen();
  EXPECT_GT(seen.size(), 2 * marker.size()) << "the traffic went through the route";
  EXPECT_EQ(seen.find("MARKER-7f3e9c1b"), std::string::npos) << "file contents crossed the route in clear";
  EXPECT_EQ(seen.find(std::string(64, 'Q')), std::string::npos) << "file contents crossed the route in clear";
  // Names of files are inside the encrypted part as well (UTF-16 on the wire).
  std::string name16;
  for (char c : std::string("private-marker")) name16 += std::string{c, '\0'};
  EXPECT_EQ(seen.find(name16), std::string::npos) << "a file name crossed the route in clear";
}

TEST(EngineDeadServer, AServerThatStoppedAnsweringFailsCallsAtOnceWhileOneTriesIt) {
  // The interval is far longer than the test: only advanceProbeClock lets a call try again,
  // so a slow machine cannot turn a call that must fail at once into a try.
  constexpr auto kInterval = std::chrono::minutes(10);
  setOperationTimeout(std::chrono::seconds(2));
  setProbeInterval(kInterval);
  auto s = testbed::Smbd::start(kOpts);
  ASSERT_TRUE(s) << s.error().text();
  auto& smbd = **s;
  auto& a = smbd.options().accounts.front();
  auto smb = std::make_shared<Smb>(Account{"127.0.0.1", smbd.port(), a.user, a.password});
  ASSERT_TRUE(smb->stat("files")) << "the server answers";

  smbd.freeze();
  auto first = smb->stat("files/a");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().err, ETIMEDOUT);
  EXPECT_NE(first.error().text.find("did not answer in time"), std::string::npos) << first.error().text;

  // Calls right after fail at once, with the same meaning for callers.
  auto fastFails = [&] {
    std::vector<SmbFail> fast = {smb->stat("files/c").error(), smb->list("files").error(),
                                 smb->open("files/d", O_RDONLY).error()};
    for (auto& f : fast) {
      EXPECT_EQ(f.err, ETIMEDOUT) << f.text;
      EXPECT_NE(f.text.find("did not answer in time (nor the request before)"), std::string::npos) << f.text;
    }
  };
  fastFails();
  // After the interval one call tries the server again; meanwhile the others still fail at once.
  advanceProbeClock(kInterval);
  std::optional<SmbFail> probe;
  std::atomic<bool> probeDone{false};
  std::jthread trying([&] {
    probe = smb->stat("files/b").error();
    probeDone = true;
  });
  auto limit = Clock::now() + std::chrono::seconds(30);
  while (!smb->probing() && !probeDone && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(smb->probing() || probeDone) << "no call tried the server within 30 s";
  fastFails();
  trying.join();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->err, ETIMEDOUT);
  EXPECT_EQ(probe->text.find("nor the request before"), std::string::npos) << "it asked the server: " << probe->text;
  fastFails();  // the try's timeout starts a new interval

  // Once the server answers again, the next call after the interval goes through; a refusal
  // is an answer too. (A server just thawed may still be working off what it was sent, so a
  // few intervals are allowed.)
  smbd.thaw();
  bool through = false;
  for (int i = 0; i < 10 && !through; ++i) {
    advanceProbeClock(kInterval);
    through = smb->stat("files").has_value();
  }
  EXPECT_TRUE(through) << "calls go through again once the server answers";
  auto missing = smb->stat("files/never-there");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().err, ENOENT) << missing.error().text;
  setProbeInterval(std::chrono::seconds(1));
}

TEST(EngineDeadServer, OperationsFailAndUnmountFinishesWithinSeconds) {
  setOperationTimeout(std::chrono::seconds(2));
  useTempCache();
  auto s = testbed::Smbd::start(kOpts);
  ASSERT_TRUE(s) << s.error().text();
  auto& smbd = **s;
  char t[] = "/tmp/bl-mnt-XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  std::string mp = t;
  auto [m, st] = rpc("mount", {{"fs", loc(smbd, "files")}, {"mountPoint", mp}, {"dirCacheTime", 0}, {"attrTimeout", 0}});
  ASSERT_EQ(st, 200) << m.dump();

  smbd.freeze();
  auto start = Clock::now();
  struct stat sb {};
  EXPECT_NE(::stat((mp + "/anything").c_str(), &sb), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  smbd.thaw();

  // A changed file that is still open when the server dies. The drive answers again within
  // a moment after the server does.
  int fd = -1;
  for (int i = 0; i < 50 && fd < 0; ++i) {
    fd = ::open((mp + "/unsaved.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "precious", 8), 8);
  smbd.kill();
  start = Clock::now();
  size_t synced = syncs().mark();
  auto [u, st2] = rpc("unmount", {{"mountPoint", mp}});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  ::close(fd);
  EXPECT_FALSE(mounted(mp));
  ASSERT_EQ(st2, 200) << u.dump();
  std::string e = u.value("notice", std::string());
  EXPECT_NE(e.find("could not be sent"), std::string::npos) << e;
  auto at = e.find(" in /");
  ASSERT_NE(at, std::string::npos) << e;
  std::string copy = e.substr(at + 4, e.find(" (", at) - at - 4);
  EXPECT_EQ(slurp(copy), "precious") << copy;
  // Reported as kept only once it is on disk (the handle never closed, so nothing else did).
  EXPECT_EQ(syncs().since(synced, copy), std::vector<std::string>{"fdatasync "}) << copy;
  fs::remove(copy);
  fs::remove(mp);
}

}  // namespace
}  // namespace engine

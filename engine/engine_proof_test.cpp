// Heavier proofs of the engine through real FUSE mounts against a real smbd: a 256 MiB file
// byte for byte, a seeded random sequence of operations against a model, nothing lost when
// the server or the engine goes away with uploads pending, and a frozen server.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "engine/engine.h"
#include "engine/smb.h"
#include "internal/core/codec.h"
#include "internal/core/json.h"
#include "testbed/smb/smbd.h"
#include "testbed/mount_table.h"

namespace engine {
namespace {
namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const testbed::SmbdOptions kOpts{{{"blsmbtest", "proof pass"}}, {{"files"}}};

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

bool mounted(const std::string& dir) { return testbed::mountedAt(dir); }

// Pending-upload records left anywhere under the cache root.
size_t records(const std::string& root) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".rec") ++n;
  return n;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Sha256 {
 public:
  Sha256() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(c_); }
  void add(const char* p, size_t n) { EVP_DigestUpdate(c_, p, n); }
  std::string hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(c_, md, &n);
    return core::hexEncode(std::string_view(reinterpret_cast<char*>(md), n));
  }

 private:
  EVP_MD_CTX* c_;
};

std::string fileSha(const std::string& path) {
  Sha256 h;
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  std::string buf(1 << 20, '\0');
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) h.add(buf.data(), size_t(n));
  EXPECT_EQ(n, 0) << std::strerror(errno);
  ::close(fd);
  return h.hex();
}

void fillRandom(std::mt19937_64& g, std::string& buf) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    uint64_t v = g();
    std::memcpy(buf.data() + i, &v, 8);
  }
  for (size_t i = buf.size() & ~size_t(7); i < buf.size(); ++i) buf[i] = char(g());
}

// A seeded run: its fixed seed and size, so that a run's outcome depends on the code only,
// unless a soak outside the test suite sets <seedVar>=<n>|random or <sizeVar>=<n>.
struct Seeded {
  uint64_t seed;
  int size;
  std::string trace;  // names the seed and how to run it again
};
Seeded seeded(const char* seedVar, uint64_t seed, const char* sizeVar, int size) {
  if (const char* s = std::getenv(seedVar))
    seed = std::string_view(s) == "random" ? std::random_device{}() : std::strtoull(s, nullptr, 10);
  if (const char* s = std::getenv(sizeVar)) size = std::atoi(s);
  return {seed, size, "seed " + std::to_string(seed) + " (rerun with " + seedVar + "=" + std::to_string(seed) + ")"};
}

class EngineProof : public ::testing::Test {
 protected:
  void SetUp() override {
    setOperationTimeout(2s);
    cache_ = tempDir("bl-cache");
    setCacheRoot(cache_);
    setUploadRetry(200ms, 1s);
    setUnmountWait(3s);
    auto s = testbed::Smbd::start(kOpts);
    ASSERT_TRUE(s) << s.error().text();
    smbd_ = std::move(*s);
    server_ = smbd_->sharePath("files");
  }
  void TearDown() override {
    for (auto& mp : mounts_) {
      if (mounted(mp)) (void)call("unmount", Json{{"mountPoint", mp}}.dump());
      std::error_code ec;
      fs::remove(mp, ec);
    }
    smbd_.reset();
    fs::remove_all(cache_);
  }

  std::string location() {
    auto& a = smbd_->options().accounts.front();
    return formatLocation("127.0.0.1", smbd_->port(), a.user, protectPassword(a.password), "files");
  }

  // Mounts the share with the program's own settings unless told otherwise.
  std::string mount(Json extra = Json::object()) {
    std::string mp = tempDir("bl-mnt");
    Json p{{"fs", location()}, {"mountPoint", mp}, {"volumeName", "files"}, {"attrTimeout", 30'000'000'000LL},
           {"cacheMode", "writes"}, {"dirCacheTime", 30'000'000'000LL}};
    p.update(extra);
    Reply r = call("mount", p.dump());
    EXPECT_EQ(r.status, 200) << r.text;
    mounts_.push_back(mp);
    return mp;
  }

  // "" when the drive went with nothing left unsent; else the failure or the text naming
  // what was kept unsent.
  std::string unmount(const std::string& mp) {
    Reply r = call("unmount", Json{{"mountPoint", mp}}.dump());
    if (r.status != 200) return r.text;
    auto j = Json::parse(r.text, nullptr, false);
    return j.is_object() ? j.value("notice", std::string()) : r.text;
  }

  std::string cache_;
  std::unique_ptr<testbed::Smbd> smbd_;
  std::string server_;
  std::vector<std::string> mounts_;
};

TEST_F(EngineProof, A256MiBFileReachesTheServerAndReadsBackWithTheSameHash) {
  std::string mp = mount();
  const size_t kSize = 256u << 20;
  std::mt19937_64 g(20261215);
  std::string buf(1 << 20, '\0');
  Sha256 h;
  int fd = ::open((mp + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (size_t off = 0; off < kSize; off += buf.size()) {
    fillRandom(g, buf);
    h.add(buf.data(), buf.size());
    ASSERT_EQ(::write(fd, buf.data(), buf.size()), ssize_t(buf.size())) << std::strerror(errno);
  }
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  std::string want = h.hex();

  std::string onServer = server_ + "/big.bin";
  ASSERT_TRUE(waitFor([&] {
    std::error_code ec;
    return records(cache_) == 0 && fs::file_size(onServer, ec) == kSize;
  }, 60s)) << "the upload did not finish";
  EXPECT_EQ(fileSha(onServer), want);
  EXPECT_EQ(fileSha(mp + "/big.bin"), want);

  // A file whose writing goes back into a part already sent while it was open is sent whole.
  std::string patched(72u << 20, '\0');
  fillRandom(g, patched);
  fd = ::open((mp + "/patched.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (size_t off = 0; off < patched.size() / 2; off += 1 << 20)
    ASSERT_EQ(::write(fd, patched.data() + off, 1 << 20), 1 << 20);
  std::this_thread::sleep_for(300ms);  // let the early sending get going
  std::string patch(4096, 'P');
  patched.replace(1 << 20, patch.size(), patch);
  ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), 1 << 20), ssize_t(patch.size()));
  for (size_t off = patched.size() / 2; off < patched.size(); off += 1 << 20)
    ASSERT_EQ(::pwrite(fd, patched.data() + off, 1 << 20, off_t(off)), 1 << 20);
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  ASSERT_TRUE(waitFor([&] { return records(cache_) == 0; }, 60s));
  EXPECT_TRUE(slurp(server_ + "/patched.bin") == patched) << "patched file differs on the server";

  // Read back through a fresh mount too: nothing served from this mount's copies.
  EXPECT_EQ(unmount(mp), "");
  std::string mp2 = mount();
  EXPECT_EQ(fs::file_size(mp2 + "/big.bin"), kSize);
  EXPECT_EQ(fileSha(mp2 + "/big.bin"), want);
}

// A model of the share: folders and files with their content.
struct Model {
  std::set<std::string> dirs{""};
  std::map<std::string, std::string> files;

  std::vector<std::string> children(const std::string& dir) const {
    std::vector<std::string> out;
    auto direct = [&](const std::string& p) {
      if (p.empty()) return false;
      std::string parent = p.substr(0, p.rfind('/') == std::string::npos ? 0 : p.rfind('/'));
      return parent == dir;
    };
    for (auto& d : dirs)
      if (direct(d)) out.push_back(d.substr(d.rfind('/') + 1));
    for (auto& [f, c] : files)
      if (direct(f)) out.push_back(f.substr(f.rfind('/') + 1));
    std::sort(out.begin(), out.end());
    return out;
  }
  bool emptyDir(const std::string& d) const { return children(d).empty(); }
};

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {"<" + std::string(std::strerror(errno)) + ">"};
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The whole tree under `root` as the model would hold it.
Model scan(const std::string& root) {
  Model m;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().string().substr(root.size() + 1);
    if (e.is_directory()) {
      m.dirs.insert(rel);
    } else {
      m.files[rel] = slurp(e.path());
    }
  }
  return m;
}

TEST_F(EngineProof, RandomOperationsMatchAModel) {
  // A soak: BL_PROOF_SEED=<n> or BL_PROOF_SEED=random, BL_PROOF_OPS=<n>.
  auto [seed, ops, trace] = seeded("BL_PROOF_SEED", 20261216, "BL_PROOF_OPS", 1000);
  std::printf("random operations: seed %llu, %d operations\n", static_cast<unsigned long long>(seed), ops);
  SCOPED_TRACE(trace);
  std::mt19937_64 g(seed);
  auto pick = [&](size_t n) { return size_t(g() % n); };
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    fillRandom(g, s);
    return s;
  };

  std::string mp = mount();
  Model m;
  int nameSeq = 0;
  auto anyDir = [&] {
    auto it = m.dirs.begin();
    std::advance(it, pick(m.dirs.size()));
    return *it;
  };
  auto anyFile = [&]() -> std::string {
    if (m.files.empty()) return "";
    auto it = m.files.begin();
    std::advance(it, pick(m.files.size()));
    return it->first;
  };
  auto join = [](const std::string& d, const std::string& n) { return d.empty() ? n : d + "/" + n; };
  auto at = [&](const std::string& rel) { return mp + "/" + rel; };

  for (int i = 0; i < ops; ++i) {
    int op = int(pick(100));
    std::string f = anyFile();
    SCOPED_TRACE("operation " + std::to_string(i) + " kind " + std::to_string(op) + " file \"" + f + "\"");
    if (op < 15 || f.empty()) {  // create
      std::string p = join(anyDir(), "f" + std::to_string(++nameSeq));
      std::string c = bytes(pick(48 << 10));
      int fd = ::open(at(p).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0) << p << ": " << std::strerror(errno);
      ASSERT_EQ(::write(fd, c.data(), c.size()), ssize_t(c.size()));
      ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
      m.files[p] = c;
    } else if (op < 30) {  // write at an offset, possibly past the end
      std::string& c = m.files[f];
      size_t off = pick(c.size() + 4096);
      std::string d = bytes(1 + pick(16 << 10));
      int fd = ::open(at(f).c_str(), O_WRONLY);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::pwrite(fd, d.data(), d.size(), off_t(off)), ssize_t(d.size()));
      ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
      if (c.size() < off + d.size()) c.resize(off + d.size(), '\0');
      c.replace(off, d.size(), d);
    } else if (op < 45) {  // read a range, or the whole file
      const std::string& c = m.files[f];
      size_t off = pick(c.size() + 1);
      size_t len = pick(2) ? c.size() + 10 : pick(20000);
      std::string got(len, '\0');
      int fd = ::open(at(f).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ssize_t n = ::pread(fd, got.data(), len, off_t(off));
      ::close(fd);
      ASSERT_GE(n, 0) << std::strerror(errno);
      got.resize(size_t(n));
      ASSERT_EQ(got, c.substr(off, len)) << "read at " << off;
    } else if (op < 55) {  // append
      std::string d = bytes(1 + pick(8 << 10));
      int fd = ::open(at(f).c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::write(fd, d.data(), d.size()), ssize_t(d.size()));
      ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
      m.files[f] += d;
    } else if (op < 62) {  // truncate by path
      size_t n = pick(m.files[f].size() + 8192);
      ASSERT_EQ(::truncate(at(f).c_str(), off_t(n)), 0) << std::strerror(errno);
      m.files[f].resize(n, '\0');
    } else if (op < 70) {  // rename a file, sometimes over another one
      std::string to = pick(4) == 0 ? anyFile() : join(anyDir(), "r" + std::to_string(++nameSeq));
      if (to == f) continue;
      ASSERT_EQ(::rename(at(f).c_str(), at(to).c_str()), 0) << f << " -> " << to << ": " << std::strerror(errno);
      m.files[to] = m.files[f];
      m.files.erase(f);
    } else if (op < 76) {  // delete
      ASSERT_EQ(::unlink(at(f).c_str()), 0) << std::strerror(errno);
      m.files.erase(f);
    } else if (op < 82) {  // mkdir
      std::string d = join(anyDir(), "d" + std::to_string(++nameSeq));
      ASSERT_EQ(::mkdir(at(d).c_str(), 0755), 0) << std::strerror(errno);
      m.dirs.insert(d);
    } else if (op < 87) {  // rmdir: empty ones go, others are refused
      std::string d = anyDir();
      if (d.empty()) continue;
      int rc = ::rmdir(at(d).c_str());
      if (m.emptyDir(d)) {
        ASSERT_EQ(rc, 0) << d << ": " << std::strerror(errno);
        m.dirs.erase(d);
      } else {
        ASSERT_NE(rc, 0) << d << " is not empty";
      }
    } else if (op < 90) {  // rename a folder with what it holds
      std::string d = anyDir();
      if (d.empty()) continue;
      std::string to = join(anyDir(), "m" + std::to_string(++nameSeq));
      if (to.starts_with(d + "/")) continue;
      ASSERT_EQ(::rename(at(d).c_str(), at(to).c_str()), 0) << d << " -> " << to << ": " << std::strerror(errno);
      Model next;
      next.dirs.clear();
      auto moved = [&](const std::string& p) { return p == d || p.starts_with(d + "/") ? to + p.substr(d.size()) : p; };
      for (auto& x : m.dirs) next.dirs.insert(moved(x));
      for (auto& [x, c] : m.files) next.files[moved(x)] = c;
      m = std::move(next);
    } else if (op < 93) {  // change bytes through a shared memory map of a file opened to read and write
      std::string& c = m.files[f];
      if (c.empty()) continue;
      size_t off = pick(c.size());
      std::string d = bytes(1 + pick(std::min<size_t>(c.size() - off, 8 << 10)));
      int fd = ::open(at(f).c_str(), O_RDWR);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      void* map = ::mmap(nullptr, c.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
      ASSERT_EQ(std::string_view(static_cast<char*>(map), c.size()), c) << "mapped content";
      std::memcpy(static_cast<char*>(map) + off, d.data(), d.size());
      ASSERT_EQ(::msync(map, c.size(), MS_SYNC), 0) << std::strerror(errno);
      ASSERT_EQ(::munmap(map, c.size()), 0);
      ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
      c.replace(off, d.size(), d);
    } else if (op < 96) {  // another handle reads what a writer still holding the file wrote
      std::string& c = m.files[f];
      size_t off = pick(c.size() + 1);
      std::string d = bytes(1 + pick(16 << 10));
      int w = ::open(at(f).c_str(), O_WRONLY);
      ASSERT_GE(w, 0) << std::strerror(errno);
      ASSERT_EQ(::pwrite(w, d.data(), d.size(), off_t(off)), ssize_t(d.size()));
      if (c.size() < off + d.size()) c.resize(off + d.size(), '\0');
      c.replace(off, d.size(), d);
      std::string got(c.size() + 10, '\0');
      int r = ::open(at(f).c_str(), O_RDONLY);
      ASSERT_GE(r, 0) << std::strerror(errno);
      ssize_t n = ::pread(r, got.data(), got.size(), 0);
      ::close(r);
      ASSERT_EQ(::close(w), 0) << std::strerror(errno);
      ASSERT_GE(n, 0) << std::strerror(errno);
      got.resize(size_t(n));
      ASSERT_EQ(got, c) << "read while a writer holds the file";
    } else {  // listing and sizes
      std::string d = anyDir();
      ASSERT_EQ(listing(at(d)), m.children(d)) << "listing of \"" << d << "\"";
      struct stat st {};
      ASSERT_EQ(::stat(at(f).c_str(), &st), 0) << std::strerror(errno);
      ASSERT_EQ(size_t(st.st_size), m.files[f].size());
    }
  }

  // Everything reaches the server once the drive is removed.
  EXPECT_EQ(unmount(mp), "");
  Model got = scan(server_);
  EXPECT_EQ(got.dirs, m.dirs);
  for (auto& [p, c] : got.files) EXPECT_TRUE(m.files.count(p)) << "on the server, not in the model: " << p;
  for (auto& [p, c] : m.files) {
    ASSERT_TRUE(got.files.count(p)) << "in the model, not on the server: " << p;
    EXPECT_EQ(got.files[p], c) << p;
  }
}

// Files of varied sizes, the same content for the writer and the check.
std::map<std::string, std::string> sampleFiles(int n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::map<std::string, std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string c(size_t(g() % (3 << 20)), '\0');
    fillRandom(g, c);
    out["w" + std::to_string(i) + ".bin"] = c;
  }
  out["empty.txt"] = "";
  return out;
}

TEST_F(EngineProof, ServerStoppedWhileWritingLosesNothing) {
  std::string mp = mount();
  auto files = sampleFiles(6, 7);
  // A large file is being sent while it is written when the server goes: parts of it reached
  // the NAS out of order, and it is sent again whole.
  std::mt19937_64 g(8);
  files["streamed.bin"] = std::string(48u << 20, '\0');
  fillRandom(g, files["streamed.bin"]);
  // Half of each file goes in before the server stops, the rest after; every close succeeds.
  std::map<std::string, int> fds;
  for (auto& [name, c] : files) {
    int fd = ::open((mp + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, c.data(), c.size() / 2), ssize_t(c.size() / 2));
    fds[name] = fd;
  }
  // It goes to a temporary file beside it, which replaces it once complete.
  EXPECT_TRUE(waitFor([&] {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(server_, ec))
      if (e.path().filename().string().starts_with(".brackenlow-") && fs::file_size(e.path(), ec) > 0) return true;
    return false;
  }, 20s)) << "the large file was not sent while being written";
  smbd_->kill();
  for (auto& [name, c] : files) {
    size_t half = c.size() / 2;
    ASSERT_EQ(::write(fds[name], c.data() + half, c.size() - half), ssize_t(c.size() - half)) << std::strerror(errno);
    EXPECT_EQ(::close(fds[name]), 0) << name << ": " << std::strerror(errno);
  }
  // While the server is away, the drive shows what was written.
  for (auto& [name, c] : files) EXPECT_EQ(slurp(mp + "/" + name), c) << name;
  std::this_thread::sleep_for(1500ms);  // a few failed tries
  ASSERT_GT(records(cache_), 0u);

  ASSERT_TRUE(smbd_->restart());
  EXPECT_TRUE(waitFor([&] { return records(cache_) == 0; }, 60s)) << "uploads still pending";
  for (auto& [name, c] : files) EXPECT_EQ(slurp(server_ + "/" + name), c) << name;
  EXPECT_EQ(unmount(mp), "");
}

// Unsent changes belong to the NAS they were made on: a mount of a share with the same
// account and name on another NAS (another scope) leaves them alone; the next mount on the
// NAS they were made on sends them.
TEST_F(EngineProof, PendingUploadsGoOnlyToTheNasTheyWereMadeOn) {
  const Json onA{{"cacheScope", "NAS-A"}}, onB{{"cacheScope", "NAS-B"}};
  std::string mp = mount(onA);
  const std::string content(300 * 1024, 'a');
  int fd = ::open((mp + "/report.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  smbd_->kill();
  ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  EXPECT_NE(unmount(mp), "") << "an unsent file must be named when the drive goes";
  ASSERT_EQ(records(cache_), 1u);

  ASSERT_TRUE(smbd_->restart());
  // The other NAS's own file of that name, owned by the share's account as smbd would make it.
  std::ofstream(server_ + "/report.txt", std::ios::binary) << "theirs";
  std::string chown = "chown '" + smbd_->options().accounts.front().user + ":' '" + server_ + "/report.txt'";
  ASSERT_EQ(std::system(chown.c_str()), 0);
  std::string mpB = mount(onB);
  std::this_thread::sleep_for(2s);  // several retry periods
  EXPECT_EQ(slurp(server_ + "/report.txt"), "theirs");
  EXPECT_EQ(slurp(mpB + "/report.txt"), "theirs");
  EXPECT_EQ(records(cache_), 1u);
  EXPECT_EQ(unmount(mpB), "");

  // NAS A still holds the empty file that the create left there.
  std::ofstream(server_ + "/report.txt", std::ios::binary | std::ios::trunc).flush();
  std::string mpA = mount(onA);
  EXPECT_TRUE(waitFor([&] { return records(cache_) == 0; }, 60s)) << "upload still pending";
  EXPECT_EQ(slurp(server_ + "/report.txt"), content);
  EXPECT_EQ(unmount(mpA), "");
}

// Writes a file on the server side, owned by the share's account as smbd would make it.
void serverWrite(const testbed::Smbd& s, const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  std::string cmd = "chown '" + s.options().accounts.front().user + ":' '" + path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// A copy left unsent by one mount is sent by the next mount over the file only while the
// NAS still holds what the copy started from (or just the start of the copy, as an
// interrupted sending leaves it). A file that someone else changed or created meanwhile
// keeps their version, and ours goes beside it as a conflicted copy. A record as an
// earlier version wrote it (no base) is sent over the file as before.
TEST_F(EngineProof, ResumedUploadsNeverReplaceAVersionChangedOnTheNasMeanwhile) {
  enum How { Edit, Create, Replace };  // write "OURS" at 0 / new file / emptied file
  struct Case {
    std::string name;
    const char* before;     // on the NAS before the first mount; nullptr: nothing
    How how;
    const char* meanwhile;  // written on the NAS between the mounts; nullptr: untouched
    bool deleted = false;   // removed on the NAS between the mounts
    bool oldRecord = false; // its record rewritten as an earlier version wrote it
    bool conflict = false;
  } cases[] = {
      {"edited.txt", "version one", Edit, nullptr},
      {"edited, changed.txt", "version one", Edit, "their longer version", false, false, true},
      {"edited, same size.txt", "version one", Edit, "version two", false, false, true},
      {"edited, deleted.txt", "version one", Edit, nullptr, true},
      {"created.txt", nullptr, Create, nullptr},
      {"created by both.txt", nullptr, Create, "theirs", false, false, true},
      {"created, partly sent", nullptr, Create, "OURS and"},
      {"emptied.txt", "old content", Replace, nullptr},
      {"emptied, changed.txt", "old content", Replace, "new content", false, false, true},
      {".profile", "version one", Edit, "their change", false, false, true},
      {"old record.txt", "version one", Edit, "their change", false, true, false},
  };
  auto ours = [](const Case& c) {
    std::string o = c.how == Edit ? c.before : "";
    std::string w = c.how == Edit ? "OURS" : "OURS and more of ours";
    if (o.size() < w.size()) o.resize(w.size());
    return o.replace(0, w.size(), w);
  };
  for (auto& c : cases)
    if (c.before) serverWrite(*smbd_, server_ + "/" + c.name, c.before);

  std::string mp = mount();
  std::vector<int> fds;
  for (auto& c : cases) {
    int flags = c.how == Edit ? O_WRONLY : c.how == Create ? O_WRONLY | O_CREAT | O_EXCL : O_WRONLY | O_TRUNC;
    int fd = ::open((mp + "/" + c.name).c_str(), flags, 0644);
    ASSERT_GE(fd, 0) << c.name << ": " << std::strerror(errno);
    fds.push_back(fd);
  }
  smbd_->kill();
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string w = ours(cases[i]).substr(0, cases[i].how == Edit ? 4 : std::string::npos);
    ASSERT_EQ(::pwrite(fds[i], w.data(), w.size(), 0), ssize_t(w.size())) << std::strerror(errno);
    ASSERT_EQ(::close(fds[i]), 0) << std::strerror(errno);
  }
  EXPECT_NE(unmount(mp), "");
  ASSERT_EQ(records(cache_), std::size(cases));

  ASSERT_TRUE(smbd_->restart());
  for (auto& c : cases) {
    std::string at = server_ + "/" + c.name;
    if (c.meanwhile) serverWrite(*smbd_, at, c.meanwhile);
    if (c.deleted) {
      ASSERT_TRUE(fs::remove(at));
    }
    if (!c.oldRecord) continue;
    for (auto& e : fs::recursive_directory_iterator(cache_)) {
      if (e.path().extension() != ".rec") continue;
      auto j = Json::parse(slurp(e.path()));
      if (j["path"] != "/" + c.name) continue;
      ASSERT_TRUE(j.contains("base")) << j.dump();
      std::ofstream(e.path(), std::ios::trunc) << Json{{"path", j["path"]}}.dump();
    }
  }

  std::string mp2 = mount();
  EXPECT_TRUE(waitFor([&] { return records(cache_) == 0; }, 60s)) << "uploads still pending";
  std::set<std::string> seen;
  for (auto& e : fs::directory_iterator(server_)) seen.insert(e.path().filename());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string theirs = c.meanwhile ? c.meanwhile : "";
    EXPECT_EQ(slurp(server_ + "/" + c.name), c.conflict ? theirs : ours(c));
    EXPECT_EQ(slurp(mp2 + "/" + c.name), c.conflict ? theirs : ours(c));
    seen.erase(c.name);
    if (!c.conflict) continue;
    auto dot = c.name.rfind('.');
    if (dot == 0 || dot == std::string::npos) dot = c.name.size();
    std::regex copy(std::regex_replace(c.name.substr(0, dot), std::regex(R"([.,])"), R"(\$&)") +
                    R"( \(conflicted copy \d{4}-\d\d-\d\d \d{6}\))" + c.name.substr(dot));
    std::string found;
    for (auto& n : seen)
      if (std::regex_match(n, copy)) found = n;
    ASSERT_NE(found, "") << "no conflicted copy";
    EXPECT_EQ(slurp(server_ + "/" + found), ours(c));
    seen.erase(found);
  }
  EXPECT_TRUE(seen.empty()) << *seen.begin();
  EXPECT_EQ(unmount(mp2), "");
}

// Output lines of a child process, read with a limit.
std::string readLine(int fd, std::chrono::seconds limit) {
  std::string line;
  auto deadline = Clock::now() + limit;
  char c;
  while (Clock::now() < deadline) {
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line.empty() ? "<no answer>" : line;
}

TEST_F(EngineProof, EngineKilledWithUploadsPendingSendsThemAfterTheShareIsMountedAgain) {
  auto files = sampleFiles(5, 11);
  std::string src = tempDir("bl-src");
  for (auto& [name, c] : files) std::ofstream(src + "/" + name, std::ios::binary) << c;
  std::string mp = tempDir("bl-mnt");
  auto& acc = smbd_->options().accounts.front();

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
    ::execl(helper.c_str(), helper.c_str(), cache_.c_str(), "127.0.0.1", port.c_str(), acc.user.c_str(),
            "files", mp.c_str(), src.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  auto say = [&](const std::string& s) { ASSERT_EQ(::write(in[1], s.data(), s.size()), ssize_t(s.size())); };
  say(acc.password + "\n");
  ASSERT_EQ(readLine(out[0], 30s), "mounted");
  say("open\n");
  ASSERT_EQ(readLine(out[0], 30s), "opened");
  smbd_->kill();
  say("write\n");
  EXPECT_EQ(readLine(out[0], 60s), "written");
  std::this_thread::sleep_for(500ms);
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  ::close(in[1]);
  ::close(out[0]);
  // The dead process's drive is detached; its copies and records stay in the cache folder.
  std::system(("fusermount3 -u -z '" + mp + "' 2>/dev/null").c_str());
  size_t nonEmpty = 0;
  for (auto& [name, c] : files) nonEmpty += c.empty() ? 0 : 1;
  EXPECT_EQ(records(cache_), nonEmpty);

  ASSERT_TRUE(smbd_->restart());
  std::string mp2 = mount();
  EXPECT_TRUE(waitFor([&] { return records(cache_) == 0; }, 60s)) << "uploads still pending";
  for (auto& [name, c] : files) EXPECT_EQ(slurp(server_ + "/" + name), c) << name;
  for (auto& [name, c] : files) EXPECT_EQ(slurp(mp2 + "/" + name), c) << name;
  EXPECT_EQ(unmount(mp2), "");
  fs::remove_all(src);
  fs::remove(mp);
}

// A frozen server (a dead route that keeps its connections) fails a listing within the
// operation limit; once it answers again the same drive works.
TEST_F(EngineProof, FrozenServerFailsAListingInTimeAndTheDriveRecovers) {
  std::string mp = mount({{"dirCacheTime", 0}, {"attrTimeout", 0}});
  ASSERT_EQ(::mkdir((mp + "/sub").c_str(), 0755), 0);
  smbd_->freeze();
  auto start = Clock::now();
  auto names = listing(mp + "/sub");
  auto took = Clock::now() - start;
  smbd_->thaw();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("<")) << names[0];  // an error, not an empty folder
  // Bounded by the limit of the requests involved (2 s each), not by the server.
  EXPECT_LT(took, 10s);

  // A file manager asks many things at once: they do not wait out the limit one after
  // another (eight calls queued behind each other would take 16 s or more).
  smbd_->freeze();
  start = Clock::now();
  std::vector<std::jthread> askers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i)
    askers.emplace_back([&, i] {
      struct stat st {};
      if (::stat((mp + "/sub/n" + std::to_string(i)).c_str(), &st) != 0 && errno != ENOENT) ++failed;
    });
  askers.clear();
  took = Clock::now() - start;
  smbd_->thaw();
  EXPECT_EQ(failed.load(), 8);
  EXPECT_LT(took, 8s) << "calls to a frozen server waited for each other";

  EXPECT_TRUE(waitFor([&] { return listing(mp + "/sub").empty(); }, 20s)) << listing(mp + "/sub")[0];
  std::ofstream(mp + "/sub/after.txt") << "back";
  EXPECT_EQ(slurp(mp + "/sub/after.txt"), "back");
  EXPECT_TRUE(waitFor([&] { return slurp(server_ + "/sub/after.txt") == "back"; }, 20s));
  EXPECT_EQ(unmount(mp), "");
}

// The crash drills' helper (engine_writer_helper drill): a process that mounts the share with
// the real engine, and a second one that makes one file call per line on the drive, answering
// "ok" once the call returned.
class DrillProcess {
 public:
  DrillProcess(const std::string& cache, const testbed::Smbd& smbd, const std::string& mp) {
    auto& acc = smbd.options().accounts.front();
    const char* bin = std::getenv("BRACKENLOW_BINARY_DIR");
    std::string helper = bin ? std::string(bin) + "/engine/engine_writer_helper"
                             : fs::read_symlink("/proc/self/exe").parent_path().string() + "/engine_writer_helper";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::string port = std::to_string(smbd.port());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(helper.c_str(), helper.c_str(), "drill", cache.c_str(), "127.0.0.1", port.c_str(), acc.user.c_str(),
              "files", mp.c_str(), nullptr);
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    say(acc.password);
  }
  ~DrillProcess() { kill(); }
  bool say(const std::string& line) {
    std::string s = line + "\n";
    return ::write(in_, s.data(), s.size()) == ssize_t(s.size());
  }
  std::string answer(std::chrono::seconds limit) { return readLine(out_, limit); }
  // Kills the mounting process, then the calls' process (whose call under way then fails).
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
      ::killpg(pid_, SIGKILL);
      pid_ = -1;
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

std::string seededBytes(uint64_t seed, size_t n) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  fillRandom(g, s);
  return s;
}

using Content = std::optional<std::string>;  // nothing: no such file

Content serverContent(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return slurp(path);
}

std::string describe(const Content& c) {
  if (!c) return "no file";
  return std::to_string(c->size()) + " bytes, sha256 " + [&] {
    Sha256 h;
    h.add(c->data(), c->size());
    return h.hex().substr(0, 16);
  }();
}

// Whether `got` is `before` with the first k bytes of `data` written at `off`, for some k: what
// a write interrupted by the end of the process may leave.
bool partlyWritten(const Content& before, uint64_t off, const std::string& data, const Content& got) {
  if (!before || !got) return before == got;
  const std::string& b = *before;
  size_t k = 0;
  if (got->size() > b.size()) {
    if (got->size() <= off) return false;
    k = got->size() - off;
    if (k > data.size()) return false;
  } else if (got->size() == b.size()) {
    while (off + k < got->size() && k < data.size() && (*got)[off + k] == data[k]) ++k;
  } else {
    return false;
  }
  std::string want = b;
  if (k > 0) {
    if (want.size() < off + k) want.resize(off + k, '\0');
    want.replace(off, k, data, 0, k);
  }
  return *got == want;
}

// Crash drills: the mounting process is killed at seeded points of writing, closing, syncing
// and sending (between two calls, in the middle of one, or while a sending is seen under way on
// the NAS), then the share is mounted again on the same cache folder. Right after the kill the
// NAS holds, for each file, what it held before or a version the process was sending as a
// whole (never a mix or a part); once the next mount has sent everything, it holds what the
// process's last calls left in the file (a call cut short may have taken effect in part), and
// so every byte that close or fsync acknowledged.
TEST_F(EngineProof, KilledMountingProcessKeepsAcknowledgedBytesAndNeverLeavesAMix) {
  if (::access("/usr/bin/fusermount3", X_OK) != 0) GTEST_SKIP() << "no fusermount3";
  ::signal(SIGPIPE, SIG_IGN);  // a helper that died must not take the test with it
  auto [seed, rounds, trace] = seeded("BL_DRILL_SEED", 20261217, "BL_DRILL_ROUNDS", 8);
  std::printf("crash drills: seed %llu, %d rounds\n", static_cast<unsigned long long>(seed), rounds);
  SCOPED_TRACE(trace);
  std::mt19937_64 g(seed);
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : g() % n; };

  struct Call {
    std::string name, op, how;  // op: open (how: create|trunc|rdwr), write, fsync, close
    uint64_t off = 0, len = 0, seed = 0;
    std::string line() const {
      if (op == "open") return "open " + name + " " + how;
      if (op == "write") return "write " + name + " " + std::to_string(off) + " " + std::to_string(len) + " " +
                                std::to_string(seed);
      return op + " " + name;
    }
  };
  struct Kind {
    const char* name;
    size_t maxSize;  // of a new version
    size_t piece;    // of each write of a new version
  };
  const Kind kinds[] = {{"small.txt", 64 << 10, 16 << 10}, {"mid.bin", 6 << 20, 1 << 20}, {"big.bin", 22 << 20, 1 << 20}};
  std::map<std::string, Content> files;  // what the NAS holds at the start of a round
  for (auto& k : kinds) files[k.name] = std::nullopt;
  // Whether the NAS holds one of the layer's temporary files (with data in it: a sending under way).
  auto temporary = [&](bool withData) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(server_, ec))
      if (e.path().filename().string().starts_with(".brackenlow-") && (!withData || fs::file_size(e.path(), ec) > 0))
        return true;
    return false;
  };

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The calls of this round: a session (open, writes, perhaps fsync, close) on some files,
    // interleaved. A new version is written from the start in order (a large one is sent
    // while it is written); a file opened to read and write gets writes at random places.
    std::vector<std::vector<Call>> sessions;
    for (auto& k : kinds) {
      if (pick(3) == 0 || (k.maxSize > (16 << 20) && pick(2) == 0)) continue;
      std::vector<Call> s;
      const Content& now = files[k.name];
      std::string how = !now ? "create" : std::vector<std::string>{"create", "trunc", "rdwr"}[pick(3)];
      s.push_back({k.name, "open", how});
      if (how == "rdwr") {
        for (uint64_t i = 0, n = 1 + pick(4); i < n; ++i)
          s.push_back({k.name, "write", "", pick(now->size() + 1), 1 + pick(256 << 10), g()});
      } else {
        uint64_t size = 1 + pick(k.maxSize);
        if (k.maxSize > (16 << 20)) size = (18 << 20) + pick(k.maxSize - (18 << 20));
        for (uint64_t off = 0; off < size; off += k.piece)
          s.push_back({k.name, "write", "", off, std::min<uint64_t>(k.piece, size - off), g()});
      }
      if (pick(3) == 0) s.insert(s.begin() + 1 + pick(s.size()), Call{k.name, "fsync"});
      s.push_back({k.name, "close"});
      sessions.push_back(std::move(s));
    }
    std::vector<Call> calls;
    for (std::vector<size_t> at(sessions.size(), 0);;) {
      std::vector<size_t> left;
      for (size_t i = 0; i < sessions.size(); ++i)
        if (at[i] < sessions[i].size()) left.push_back(i);
      if (left.empty()) break;
      size_t i = left[pick(left.size())];
      calls.push_back(sessions[i][at[i]++]);
    }
    // Where the process is killed: before call `killAt` (after a pause that lets sending go
    // on), in the middle of it, or once a sending of what came before is seen on the NAS.
    size_t killAt = pick(calls.size() + 1);
    int how = int(pick(3));
    if (how == 2) {
      // Just after a call that starts a sending: a close, an fsync, or a write that takes a
      // large file written in order past the point where it is sent while being written.
      std::vector<size_t> after;
      for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].op == "close" || calls[i].op == "fsync" ||
            (calls[i].op == "write" && calls[i].off + calls[i].len >= (17u << 20)))
          after.push_back(i + 1);
      killAt = after.empty() ? killAt : after[pick(after.size())];
    }
    auto pause = std::chrono::milliseconds(pick(4) == 0 ? 0 : pick(150));
    std::printf("round %d: %zu calls, killed %s call %zu (%s)\n", round, calls.size(),
                how == 0 ? "before" : how == 1 ? "during" : "once sending is seen before", killAt,
                killAt < calls.size() ? calls[killAt].line().c_str() : "the end");
    std::fflush(stdout);

    std::map<std::string, Content> local = files;  // what each file holds after the calls answered
    std::map<std::string, std::set<Content>> mayHold;  // what the NAS may hold at any moment
    for (auto& [n, c] : files) mayHold[n].insert(c);
    std::optional<Call> cut;  // the call the process was killed in
    std::string mp = tempDir("bl-mnt");
    {
      DrillProcess p(cache_, *smbd_, mp);
      ASSERT_EQ(p.answer(30s), "mounted");
      for (size_t i = 0; i < calls.size() && i <= killAt; ++i) {
        const Call& c = calls[i];
        if (i == killAt && how != 1) break;
        // What the NAS may hold once this call is made: a file created there is empty; close and
        // fsync send the content as it is.
        if (c.op == "open" && c.how == "create" && !local[c.name]) mayHold[c.name].insert(std::string());
        if (c.op == "close" || c.op == "fsync") mayHold[c.name].insert(local[c.name]);
        ASSERT_TRUE(p.say(c.line()));
        if (i == killAt) {  // killed in the middle of it
          std::this_thread::sleep_for(std::chrono::milliseconds(pick(30)));
          cut = c;
          break;
        }
        ASSERT_EQ(p.answer(60s), "ok") << c.line();
        Content& l = local[c.name];
        if (c.op == "open" && c.how != "rdwr") l = std::string();
        if (c.op == "write") {
          std::string d = seededBytes(c.seed, c.len);
          if (l->size() < c.off + c.len) l->resize(c.off + c.len, '\0');
          l->replace(c.off, c.len, d);
        }
      }
      if (how == 0) std::this_thread::sleep_for(pause);
      if (how == 2) {
        // A sending is seen as a temporary file with data in it, or as a file of a size it
        // never had (one that is written in place).
        auto sending = [&] {
          if (temporary(true) || records(cache_) == 0) return true;
          std::error_code ec;
          for (auto& [name, allowed] : mayHold) {
            auto size = fs::file_size(server_ + "/" + name, ec);
            if (ec || size == 0) continue;
            bool known = false;
            for (auto& c : allowed) known = known || (c && c->size() == size);
            if (!known) return true;
          }
          return false;
        };
        for (auto end = Clock::now() + 3s; !sending() && Clock::now() < end;) std::this_thread::sleep_for(1ms);
      }
      p.kill();
    }
    if (!waitFor([&] { return !mounted(mp); }, 10s)) std::system(("fusermount3 -u -z '" + mp + "' 2>/dev/null").c_str());
    std::error_code ec;
    fs::remove(mp, ec);

    // Right after the kill: never a part or a mix.
    for (auto& [name, allowed] : mayHold) {
      Content now = serverContent(server_ + "/" + name);
      EXPECT_TRUE(allowed.count(now)) << name << " on the NAS after the kill: " << describe(now) << "; "
                                      << (cut ? "killed in \"" + cut->line() + "\"" : "killed between calls");
    }

    // The next mount sends what was left.
    std::string mp2 = mount();
    EXPECT_TRUE(waitFor([&] { return records(cache_) == 0; }, 60s)) << "uploads still pending";
    for (auto& [name, want] : local) {
      Content got = serverContent(server_ + "/" + name);
      bool ok = got == want;
      if (!ok && cut && cut->name == name) {
        if (cut->op == "write") ok = partlyWritten(want, cut->off, seededBytes(cut->seed, cut->len), got);
        if (cut->op == "open" && cut->how != "rdwr") ok = got == std::string();
      }
      EXPECT_TRUE(ok) << name << " on the NAS after the next mount: " << describe(got) << ", the process left "
                      << describe(want) << "; " << (cut ? "killed in \"" + cut->line() + "\"" : "killed between calls");
      if (got) {
        EXPECT_TRUE(slurp(mp2 + "/" + name) == *got) << name << " differs on the drive";
      }
      files[name] = got;
    }
    std::set<std::string> want, seen;
    for (auto& [name, c] : files)
      if (c) want.insert(name);
    for (auto& e : fs::directory_iterator(server_)) seen.insert(e.path().filename());
    EXPECT_EQ(seen, want) << "names on the NAS besides the files (a temporary file, a conflicted copy)";
    EXPECT_EQ(unmount(mp2), "");
    if (HasFailure()) break;
  }
}

// Blocks of the files that several threads write at once: every 16 bytes name the write they
// came from (writer, its sequence number, the block) with a check over those and their place,
// so that a read can tell a unit that no write put there.
constexpr size_t kBlock = 4096;
constexpr uint32_t kSharedBlocks = 32;
constexpr size_t kSharedFiles = 2;
constexpr size_t kSharedSize = kSharedBlocks * kBlock;

uint32_t stampCheck(uint32_t writer, uint32_t seq, uint32_t block, uint32_t unit) {
  uint64_t x = ((uint64_t(writer) << 32) | seq) * 0x9E3779B97F4A7C15ull;
  x ^= ((uint64_t(block) << 16) | unit) * 0xC2B2AE3D27D4EB4Full;
  return uint32_t(x ^ (x >> 31));
}

std::string stampedBlock(uint32_t writer, uint32_t seq, uint32_t block) {
  std::string b(kBlock, '\0');
  for (uint32_t u = 0; u < kBlock / 16; ++u) {
    uint32_t v[4] = {writer, seq, block, stampCheck(writer, seq, block, u)};
    std::memcpy(b.data() + u * 16, v, 16);
  }
  return b;
}

// The write a unit came from, or nothing when no write of its block put it there.
std::optional<std::pair<uint32_t, uint32_t>> unitOf(const char* p, uint32_t block, uint32_t unit) {
  uint32_t v[4];
  std::memcpy(v, p, 16);
  if (v[2] != block || v[3] != stampCheck(v[0], v[1], block, unit)) return std::nullopt;
  return std::make_pair(v[0], v[1]);
}

// The writes of whole blocks of the shared files, whichever way a thread makes them (write
// or a copy into a shared map): each is made with its block's lock held, so that the last
// write of every block is known. (A copy into a map does not wait for a write of the same
// page through a descriptor, so two at once could leave a mix that no file system avoids.)
struct SharedBlocks {
  std::mutex mu[kSharedFiles][kSharedBlocks];
  // Guarded by mu[s][b]: the last write of block b of shared file s (writer, its sequence
  // number); {0, 0} for the first content.
  std::pair<uint32_t, uint32_t> last[kSharedFiles][kSharedBlocks] = {};
};

// What the NAS does in a phase of the concurrent proof.
enum class Nas { Up, Away, Refusing };

// One thread of the concurrent proof: its own folder of files checked byte for byte against
// its own model (several handles, files deleted or renamed over while open, truncation while
// a handle reads), block writes and reads on the shared files (through descriptors and through
// shared maps of them), and a file the NAS refuses to let it change. While the NAS is away it
// keeps to what the layer serves locally: calls on open handles and maps, and closing them.
// While the NAS refuses changes, whatever needs the NAS to change something fails (EACCES)
// and leaves the model as it was, or succeeds and must reach the NAS later; an fsync or msync
// with changes unsent fails, and a changed file closed then is kept and reported as refused.
// Its descriptors are close-on-exec: the server is started again while they are open, and one
// it inherited would hold its file open on the drive until the server ends.
class ProofThread {
 public:
  ProofThread(int id, uint64_t seed, std::string mp, std::vector<std::string> shared, SharedBlocks& blocks,
              std::string server)
      : id_(id), g_(seed), mp_(std::move(mp)), dir_("t" + std::to_string(id)), shared_(std::move(shared)),
        blocks_(blocks), server_(std::move(server)) {
    lastSeq_.assign(shared_.size(), std::vector<uint32_t>(kSharedBlocks, 0));
    maps_.assign(shared_.size(), nullptr);
    mapChanged_.assign(shared_.size(), false);
  }
  ~ProofThread() {
    for (char* m : maps_)
      if (m) ::munmap(m, kSharedSize);
    for (auto& o : opens_) ::close(o.fd);
    for (int fd : sharedFds_)
      if (fd >= 0) ::close(fd);
  }
  ProofThread(const ProofThread&) = delete;
  ProofThread& operator=(const ProofThread&) = delete;

  // Runs `ops` operations; false with why() at the first that does not match the model.
  bool run(int ops, Nas nas) {
    away_ = nas == Nas::Away;
    refusing_ = nas == Nas::Refusing;
    refusedNow_.clear();
    mapChanged_.assign(shared_.size(), false);
    const char* how = away_ ? " (NAS away)" : refusing_ ? " (NAS refusing)" : "";
    for (int i = 0; i < ops; ++i, ++done_) {
      std::string what;
      refused_ = false;
      std::string err = step(what);
      if (!what.empty()) ++tally_[what + how + (refused_ ? ", refused" : "")];
      recent_.push_back(std::to_string(done_) + " " + what + (subject_.empty() ? "" : " " + subject_));
      if (recent_.size() > 12) recent_.erase(recent_.begin());
      subject_.clear();
      if (!err.empty()) {
        why_ = "thread " + std::to_string(id_) + ", operation " + std::to_string(done_) + " (" + what +
               (away_ ? ", NAS away" : refusing_ ? ", NAS refusing" : "") + "): " + err + "; its last operations:";
        for (auto& r : recent_) why_ += "\n    " + r;
        return false;
      }
    }
    return true;
  }
  // Unmaps and closes every handle (the NAS is there).
  bool finish() {
    away_ = refusing_ = false;
    for (size_t s = 0; s < maps_.size(); ++s)
      if (auto e = unmap(s, true); !e.empty()) return why_ = "thread " + std::to_string(id_) + ": " + e, false;
    while (!opens_.empty())
      if (auto e = closeOne(0); !e.empty()) return why_ = "thread " + std::to_string(id_) + ": " + e, false;
    for (auto& fd : sharedFds_)
      if (fd >= 0 && ::close(fd) != 0) return why_ = "closing a shared file: " + errText(), false;
    sharedFds_.clear();
    return true;
  }
  const std::string& why() const { return why_; }
  const std::map<std::string, int>& tally() const { return tally_; }
  const std::string& dir() const { return dir_; }
  // What its folder must hold: name -> content.
  std::map<std::string, std::string> expected() const {
    std::map<std::string, std::string> out;
    for (auto& [n, node] : names_) out[n] = node->data;
    out[dir_ + "/ro.txt"] = roContent();
    return out;
  }
  std::string roContent() const { return "not yours to change " + std::to_string(id_) + "\n"; }
  uint32_t writer() const { return uint32_t(id_ + 1); }
  // The files whose changes it closed while the NAS refused them, in the last run: kept and
  // reported as refused until the NAS takes them.
  const std::set<std::string>& refusedNow() const { return refusedNow_; }

 private:
  struct Node {
    std::string data;
    bool linked = true;
    int opens = 0;
    bool unsent = false;  // changed while a handle stayed open since the last fsync
  };
  struct Open {
    int fd;
    std::shared_ptr<Node> node;
  };

  static std::string errText() { return std::strerror(errno); }
  size_t pick(size_t n) { return n == 0 ? 0 : size_t(g_() % n); }
  std::string bytes(size_t n) {
    std::string s(n, '\0');
    fillRandom(g_, s);
    return s;
  }
  std::string at(const std::string& rel) const { return mp_ + "/" + rel; }
  std::string anyName() {
    if (names_.empty()) return "";
    auto it = names_.begin();
    std::advance(it, pick(names_.size()));
    return it->first;
  }
  static void put(std::string& c, size_t off, const std::string& d) {
    if (c.size() < off + d.size()) c.resize(off + d.size(), '\0');
    c.replace(off, d.size(), d);
  }
  void changed(Node& n) {
    if (n.linked && n.opens > 0) n.unsent = true;
  }
  std::string readCheck(int fd, const Node& n, const char* how) {
    for (auto& [name, node] : names_)
      if (node.get() == &n) subject_ = name;
    size_t off = pick(n.data.size() + 1);
    size_t len = pick(2) ? n.data.size() + 100 : 1 + pick(20000);
    std::string got(len, '\0');
    ssize_t r = ::pread(fd, got.data(), len, off_t(off));
    if (r < 0) return std::string(how) + ": " + errText();
    got.resize(size_t(r));
    if (got != n.data.substr(off, len)) {
      struct stat st {};
      ::fstat(fd, &st);
      return std::string(how) + " of " + std::to_string(len) + " at " + std::to_string(off) + ": " +
             std::to_string(got.size()) + " bytes differ from the model's " +
             std::to_string(n.data.substr(off, len).size()) + " (the model's size " + std::to_string(n.data.size()) +
             ", fstat's " + std::to_string(st.st_size) + ")";
    }
    return "";
  }
  std::string closeOne(size_t i) {
    Open o = opens_[i];
    opens_.erase(opens_.begin() + long(i));
    if (::close(o.fd) != 0) return "close: " + errText();
    if (--o.node->opens == 0) {
      if (refusing_ && o.node->unsent && o.node->linked) refusedNow_.insert("/" + label(o.node));
      o.node->unsent = false;  // sent in the background from here on
    }
    return "";
  }
  bool nasOut() const { return away_ || refusing_; }
  // An fsync of a shared file may fail with the NAS there (EIO), the change kept and sent
  // later, when other threads changed the file during each of the layer's rounds of sending
  // it. Counted, not taken for a fault.
  bool keptChanging() {
    if (errno != EIO) return false;
    ++tally_["(msync failed: the file kept changing while it was sent)"];
    return true;
  }
  // The NAS refused the change just asked for (while it refuses changes).
  bool refusedByNas() {
    refused_ = refusing_ && (errno == EACCES || errno == EPERM);
    return refused_;
  }

  // Shared file s mapped for reading and writing: from a descriptor opened for it and closed
  // at once (the map keeps the file open), or from the thread's descriptor of the file. Only
  // the latter while the NAS is away or refusing changes (an open for writing asks the NAS);
  // nullptr when there is none then, or with `err` set when mapping failed.
  char* mapOf(size_t s, std::string& err) {
    if (maps_[s]) return maps_[s];
    bool own = nasOut() || pick(2);
    int fd = -1;
    if (!own)
      fd = ::open(at(shared_[s]).c_str(), O_RDWR | O_CLOEXEC);
    else if (!nasOut() || (!sharedFds_.empty() && sharedFds_[s] >= 0))
      fd = sharedFd(s);
    if (fd < 0) {
      if (!nasOut()) err = "open " + shared_[s] + ": " + errText();
      return nullptr;
    }
    void* m = ::mmap(nullptr, kSharedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) err = "mmap " + shared_[s] + ": " + errText();
    if (!own && ::close(fd) != 0 && err.empty()) err = "close after mmap: " + errText();
    if (m == MAP_FAILED) return nullptr;
    return maps_[s] = static_cast<char*>(m);
  }
  // msync(MS_SYNC) of a whole map: fails while changes made through it cannot reach the NAS.
  std::string syncMap(size_t s) {
    int rc = ::msync(maps_[s], kSharedSize, MS_SYNC);
    if (rc == 0 && nasOut() && mapChanged_[s])
      return std::string("msync succeeded while the NAS ") + (away_ ? "was away" : "refused changes");
    if (rc != 0 && !nasOut() && !keptChanging()) return "msync: " + errText();
    if (rc == 0) mapChanged_[s] = false;
    return "";
  }
  std::string unmap(size_t s, bool sync) {
    if (!maps_[s]) return "";
    if (sync)
      if (auto e = syncMap(s); !e.empty()) return e;
    if (::munmap(maps_[s], kSharedSize) != 0) return "munmap: " + errText();
    maps_[s] = nullptr;
    mapChanged_[s] = false;
    return "";
  }
  // Checks blocks first.. of shared file s as read: each unit a real write's, never an older
  // write of this thread than its last one to the block.
  std::string checkBlocks(size_t s, uint32_t first, const std::string& got) {
    for (uint32_t b = 0; b < got.size() / kBlock; ++b)
      for (uint32_t u = 0; u < kBlock / 16; ++u) {
        auto w = unitOf(got.data() + b * kBlock + u * 16, first + b, u);
        if (!w) return "block " + std::to_string(first + b) + " holds bytes no write put there";
        if (w->first == writer() && w->second < lastSeq_[s][first + b])
          return "block " + std::to_string(first + b) + " went back to an older write of this thread";
      }
    return "";
  }
  // Writes block b of shared file s whole, through the map `m` or else with pwrite on `fd`,
  // with the block's lock held; `sync`: then msync the block's page, after which the NAS must
  // hold this write of the block.
  std::string writeBlock(size_t s, uint32_t b, char* m, int fd, bool sync) {
    std::lock_guard lock(blocks_.mu[s][b]);
    uint32_t seqNo = ++blockSeq_;
    std::string d = stampedBlock(writer(), seqNo, b);
    if (m) {
      std::memcpy(m + b * kBlock, d.data(), kBlock);
      mapChanged_[s] = true;
    } else if (::pwrite(fd, d.data(), kBlock, off_t(b) * kBlock) != ssize_t(kBlock)) {
      return errText();
    }
    lastSeq_[s][b] = seqNo;
    blocks_.last[s][b] = {writer(), seqNo};
    if (!sync) return "";
    int rc = ::msync(m + b * kBlock, kBlock, MS_SYNC);
    if (rc != 0) return nasOut() || keptChanging() ? "" : "msync: " + errText();
    if (nasOut()) return std::string("msync succeeded while the NAS ") + (away_ ? "was away" : "refused changes");
    std::string onNas(kBlock, '\0');
    int nas = ::open((server_ + "/" + shared_[s]).c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = nas < 0 ? -1 : ::pread(nas, onNas.data(), kBlock, off_t(b) * kBlock);
    if (nas >= 0) ::close(nas);
    if (n != ssize_t(kBlock)) return "reading the NAS's file: " + errText();
    if (onNas != d) {
      auto w = unitOf(onNas.data(), b, 0);
      return "after msync the NAS's block " + std::to_string(b) + " is not this write (" + std::to_string(seqNo) +
             ") but " + (w ? "writer " + std::to_string(w->first) + "'s " + std::to_string(w->second) : "unknown");
    }
    return "";
  }
  int sharedFd(size_t s) {
    if (sharedFds_.empty()) sharedFds_.assign(shared_.size(), -1);
    if (sharedFds_[s] < 0) sharedFds_[s] = ::open(at(shared_[s]).c_str(), O_RDWR | O_CLOEXEC);
    return sharedFds_[s];
  }

  // The name of a file, for messages.
  std::string label(const std::shared_ptr<Node>& node) const {
    for (auto& [n, x] : names_)
      if (x == node) return n;
    return "(deleted)";
  }

  // A name, often one with a handle open on its file.
  std::string anyNameOpenFirst() {
    if (pick(2) && !opens_.empty()) {
      auto node = opens_[pick(opens_.size())].node;
      for (auto& [n, x] : names_)
        if (x == node) return n;
    }
    return anyName();
  }

  std::string step(std::string& what) {
    int op = int(pick(112));
    // Keep a few handles open: most of what follows uses them, and they are what a phase
    // without the NAS can use.
    if (!away_ && opens_.size() < 3 && pick(3) == 0) op = names_.empty() ? 0 : 8;
    bool haveOpen = !opens_.empty();
    Open* o = haveOpen ? &opens_[pick(opens_.size())] : nullptr;
    if (op < 8 && !away_) {
      what = "create";
      std::string name = dir_ + "/f" + std::to_string(++seq_);
      subject_ = name;
      int fd = ::open(at(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 && refusedByNas()) return "";
      if (fd < 0) return name + ": " + errText();
      auto node = std::make_shared<Node>();
      node->data = bytes(pick(32 << 10));
      if (::write(fd, node->data.data(), node->data.size()) != ssize_t(node->data.size())) return "write: " + errText();
      names_[name] = node;
      node->opens = 1;
      node->unsent = true;
      opens_.push_back({fd, node});
      if (pick(2)) return closeOne(opens_.size() - 1);
      return "";
    }
    if (op < 16 && !away_ && !names_.empty() && opens_.size() < 6) {
      what = "open";
      std::string name = anyName();
      subject_ = name;
      int fd = ::open(at(name).c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 && refusedByNas()) return "";
      if (fd < 0) return name + ": " + errText();
      ++names_[name]->opens;
      opens_.push_back({fd, names_[name]});
      return "";
    }
    if (op < 30 && o) {
      what = "write through a handle"; subject_ = label(o->node);
      size_t off = pick(o->node->data.size() + 1024);
      std::string d = bytes(1 + pick(16 << 10));
      if (::pwrite(o->fd, d.data(), d.size(), off_t(off)) != ssize_t(d.size())) return errText();
      put(o->node->data, off, d);
      changed(*o->node);
      return "";
    }
    if (op < 40 && o) {
      what = o->node->linked ? "read through a handle" : "read through the handle of a deleted file";
      return readCheck(o->fd, *o->node, "pread");
    }
    if (op < 46 && !away_ && !names_.empty()) {
      what = "read by name";
      std::string name = anyName();
      int fd = ::open(at(name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return name + ": " + errText();
      auto e = readCheck(fd, *names_[name], "pread");
      ::close(fd);
      return e;
    }
    if (op < 52 && o && o->node->linked) {
      // Truncation while a handle reads: by name, then read through the handle.
      what = "truncate by name, read through a handle";
      std::string name;
      for (auto& [n, node] : names_)
        if (node == o->node) name = n;
      size_t size = pick(o->node->data.size() + 4096);
      if (::truncate(at(name).c_str(), off_t(size)) != 0) return "truncate " + name + ": " + errText();
      o->node->data.resize(size, '\0');
      changed(*o->node);
      return readCheck(o->fd, *o->node, "pread");
    }
    if (op < 56 && o) {
      what = "ftruncate"; subject_ = label(o->node);
      size_t size = pick(o->node->data.size() + 4096);
      if (::ftruncate(o->fd, off_t(size)) != 0) return errText();
      o->node->data.resize(size, '\0');
      changed(*o->node);
      return "";
    }
    if (op < 60 && o) {
      what = "fstat"; subject_ = label(o->node);
      struct stat st {};
      if (::fstat(o->fd, &st) != 0) return errText();
      if (size_t(st.st_size) != o->node->data.size())
        return "size " + std::to_string(st.st_size) + ", model " + std::to_string(o->node->data.size());
      if (!o->node->linked && st.st_nlink != 0) return "a deleted file has " + std::to_string(st.st_nlink) + " links";
      return "";
    }
    if (op < 65 && o) {
      what = "fsync"; subject_ = label(o->node);
      bool mustFail = nasOut() && o->node->unsent;
      int rc = ::fsync(o->fd);
      if (mustFail && rc == 0)
        return std::string("fsync succeeded while the NAS ") + (away_ ? "was away" : "refused changes") +
               " with changes unsent";
      if (!nasOut() && rc != 0) return errText();
      if (rc == 0) o->node->unsent = false;
      return "";
    }
    if (op < 70 && !away_ && !names_.empty()) {
      std::string name = anyNameOpenFirst();
      what = names_[name]->opens ? "delete a file open here" : "delete";
      subject_ = name;
      if (::unlink(at(name).c_str()) != 0) return refusedByNas() ? "" : name + ": " + errText();
      names_[name]->linked = false;
      names_[name]->unsent = false;
      names_.erase(name);
      return "";
    }
    if (op < 76 && !away_ && !names_.empty()) {
      // Over another file (open or not) or to a new name.
      std::string from = anyName();
      std::string to = pick(2) ? anyNameOpenFirst() : dir_ + "/r" + std::to_string(++seq_);
      if (to == from) return "";
      what = !names_.count(to) ? "rename" : names_[to]->opens ? "rename over a file open here" : "rename over a file";
      subject_ = from + " -> " + to;
      if (::rename(at(from).c_str(), at(to).c_str()) != 0) return refusedByNas() ? "" : errText();
      if (auto it = names_.find(to); it != names_.end()) {
        it->second->linked = false;
        it->second->unsent = false;
      }
      names_[to] = names_[from];
      names_[to]->unsent = false;  // a rename may send it
      names_.erase(from);
      return "";
    }
    if (op < 82 && haveOpen) {
      size_t i = pick(opens_.size());
      what = !opens_[i].node->linked && opens_[i].node->opens == 1 ? "close the last handle of a deleted file" : "close";
      subject_ = label(opens_[i].node);
      return closeOne(i);
    }
    if (op < 85 && !away_) {
      what = "listing";
      std::vector<std::string> want;
      for (auto& [n, node] : names_) want.push_back(n.substr(dir_.size() + 1));
      want.push_back("ro.txt");
      std::sort(want.begin(), want.end());
      auto got = listing(at(dir_));
      if (got != want) return std::to_string(got.size()) + " names, the model has " + std::to_string(want.size());
      return "";
    }
    if (op < 93) {
      what = "write a whole block of a shared file";
      size_t s = pick(shared_.size());
      uint32_t b = uint32_t(pick(kSharedBlocks));
      int fd = nasOut() && (sharedFds_.empty() || sharedFds_[s] < 0) ? -1 : sharedFd(s);
      if (fd < 0) return nasOut() ? "" : shared_[s] + ": " + errText();
      return writeBlock(s, b, nullptr, fd, false);
    }
    if (op < 98) {
      what = "read blocks of a shared file";
      size_t s = pick(shared_.size());
      int fd = nasOut() && (sharedFds_.empty() || sharedFds_[s] < 0) ? -1 : sharedFd(s);
      if (fd < 0) return nasOut() ? "" : shared_[s] + ": " + errText();
      uint32_t first = uint32_t(pick(kSharedBlocks)), n = 1 + uint32_t(pick(kSharedBlocks - first));
      std::string got(size_t(n) * kBlock, '\0');
      if (::pread(fd, got.data(), got.size(), off_t(first) * kBlock) != ssize_t(got.size())) return errText();
      return checkBlocks(s, first, got);
    }
    if (op >= 100) {
      // Shared maps of the shared files, used while other threads write and read the same
      // files through descriptors and maps of their own.
      size_t s = pick(shared_.size());
      if (op >= 108) {
        bool sync = pick(2);
        what = sync ? "msync and unmap a shared map" : "unmap a shared map";
        return unmap(s, sync);
      }
      std::string err;
      char* m = mapOf(s, err);
      if (!m) {
        if (!err.empty()) what = "map a shared file";
        return err;
      }
      if (op < 104) {
        bool sync = pick(3) == 0;
        what = sync ? "write a whole block through a shared map, msync" : "write a whole block through a shared map";
        return writeBlock(s, uint32_t(pick(kSharedBlocks)), m, -1, sync);
      }
      what = "read blocks through a shared map";
      uint32_t first = uint32_t(pick(kSharedBlocks)), n = 1 + uint32_t(pick(kSharedBlocks - first));
      return checkBlocks(s, first, std::string(m + size_t(first) * kBlock, size_t(n) * kBlock));
    }
    if (!away_) {
      what = "open for writing a file the NAS will not let change";
      std::string ro = at(dir_ + "/ro.txt");
      int fd = ::open(ro.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        return "opened";
      }
      if (errno != EACCES) return std::string("not EACCES: ") + errText();
      if (slurp(ro) != roContent()) return "its content differs";
    }
    return "";
  }

  int id_;
  std::mt19937_64 g_;
  std::string mp_, dir_;
  std::vector<std::string> shared_;
  std::vector<int> sharedFds_;
  SharedBlocks& blocks_;
  std::string server_;                 // the share's folder on the server's side
  std::vector<char*> maps_;            // a map of each shared file, or nullptr
  // Written through in this run since its last msync: while the NAS is away or refusing, such
  // a write cannot have reached it (another thread's msync may have sent earlier ones).
  std::vector<bool> mapChanged_;
  std::set<std::string> refusedNow_;
  std::map<std::string, std::shared_ptr<Node>> names_;
  std::vector<Open> opens_;
  std::vector<std::vector<uint32_t>> lastSeq_;  // its last write to each block of each shared file (0: none)
  uint32_t blockSeq_ = 0;
  int seq_ = 0;
  int done_ = 0;
  bool away_ = false;
  bool refusing_ = false;
  bool refused_ = false;  // the NAS refused the current operation
  std::string why_;
  std::map<std::string, int> tally_;  // operations made, by kind
  std::vector<std::string> recent_;    // its last operations, for a failure's message
  std::string subject_;                // the name the current operation works on
};

// The share's files and folders on the server's side, as the account may change them or not:
// refuse() hands everything the account owns to root (it may read, no longer change), allow()
// hands it all back (files that root owned from the start are named in `keep`).
class ServerOwner {
 public:
  ServerOwner(std::string root, const std::string& user, std::set<std::string> keep)
      : root_(std::move(root)), keep_(std::move(keep)) {
    struct passwd* pw = ::getpwnam(user.c_str());
    EXPECT_NE(pw, nullptr) << user;
    account_ = pw ? pw->pw_uid : 0;
  }
  void refuse() { give(account_, 0); }
  void allow() { give(0, account_); }

 private:
  // A folder is handed over before what it holds is listed, so nothing made in it escapes.
  void give(uid_t from, uid_t to) {
    handOver(root_, from, to);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      handOver(it->path().string(), from, to);
  }
  void handOver(const std::string& p, uid_t from, uid_t to) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != from || keep_.count(p)) return;
    (void)::lchown(p.c_str(), to, gid_t(-1));  // gone meanwhile: renamed or removed by the drive
  }
  std::string root_;
  std::set<std::string> keep_;
  uid_t account_ = 0;
};

// The random-operations proof with several threads at once on one drive (see ProofThread), in
// phases; in some phases the NAS is away (killed, then started again), in others it refuses
// every change (its files and folders handed to another owner, then back). A fixed seed and
// number of operations in the test suite; a soak: BL_PROOF_SEED=<n>|random, BL_PROOF_OPS=<n>
// (per thread). A changed file closed while the NAS refuses is kept and reported as refused
// until the NAS takes it again. At the end the NAS holds each thread's files as its model
// says, and each block of a shared file whole, as the last write to it left it.
TEST_F(EngineProof, ConcurrentOperationsMatchAModel) {
  auto [seed, ops, trace] = seeded("BL_PROOF_SEED", 20261218, "BL_PROOF_OPS", 240);
  constexpr int kThreads = 3, kPhases = 8;
  std::printf("concurrent operations: seed %llu, %d threads of %d operations\n", static_cast<unsigned long long>(seed),
              kThreads, ops);
  SCOPED_TRACE(trace);
  std::mt19937_64 g(seed);

  const std::vector<std::string> shared = {"shared0.bin", "shared1.bin"};
  static_assert(kSharedFiles == 2);
  std::string initial;
  for (uint32_t b = 0; b < kSharedBlocks; ++b) initial += stampedBlock(0, 0, b);
  for (auto& s : shared) serverWrite(*smbd_, server_ + "/" + s, initial);
  SharedBlocks blocks;
  std::vector<std::unique_ptr<ProofThread>> threads;
  std::string mp = mount();
  const std::string user = smbd_->options().accounts.front().user;
  std::set<std::string> rootOwned;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(std::make_unique<ProofThread>(i, g(), mp, shared, blocks, server_));
    auto& t = *threads.back();
    fs::create_directories(server_ + "/" + t.dir());
    ASSERT_EQ(std::system(("chown '" + user + ":' '" + server_ + "/" + t.dir() + "'").c_str()), 0);
    // A file the account may read but not change.
    std::string ro = server_ + "/" + t.dir() + "/ro.txt";
    std::ofstream(ro) << t.roContent();
    ::chmod(ro.c_str(), 0444);
    rootOwned.insert(ro);
  }
  ServerOwner owner(server_, user, rootOwned);
  std::vector<Nas> nas(kPhases, Nas::Up);
  // The NAS is away in two phases and refuses changes in two (never in the first or the last).
  for (Nas what : {Nas::Away, Nas::Away, Nas::Refusing, Nas::Refusing})
    for (;;) {
      size_t p = 1 + g() % (kPhases - 2);
      if (nas[p] != Nas::Up) continue;
      nas[p] = what;
      std::printf("  the NAS is %s in phase %zu\n", what == Nas::Away ? "away" : "refusing changes", p);
      break;
    }
  // The drive's refused files (paths), once `done` says so (at most 15 s).
  auto refusedOn = [&](auto done) {
    std::map<std::string, std::string> refused;  // path -> its local copy
    auto deadline = Clock::now() + 15s;
    do {
      refused.clear();
      Reply r = call("status", "{}");
      EXPECT_EQ(r.status, 200) << r.text;
      auto j = Json::parse(r.text, nullptr, false);
      if (j.is_object())
        for (auto& d : j["drives"])
          if (d["mountPoint"] == mp)
            for (auto& f : d["refused"]) refused[f.value("path", "")] = f.value("localCopy", "");
      if (done(refused)) break;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    return refused;
  };
  std::mutex failMu;
  std::vector<std::string> failures;  // guarded by failMu
  for (int p = 0; p < kPhases; ++p) {
    Nas now = nas[size_t(p)];
    if (now == Nas::Away) smbd_->kill();
    if (now == Nas::Refusing) owner.refuse();
    std::vector<std::jthread> running;
    for (auto& t : threads)
      running.emplace_back([&, t = t.get()] {
        if (!t->run(ops / kPhases, now)) {
          std::lock_guard l(failMu);
          failures.push_back(t->why());
        }
      });
    running.clear();
    if (now == Nas::Refusing) {
      // What was closed with changes the NAS would not take is kept and reported.
      std::set<std::string> want;
      for (auto& t : threads) want.insert(t->refusedNow().begin(), t->refusedNow().end());
      auto got = refusedOn([&](auto& r) {
        for (auto& w : want)
          if (!r.count(w)) return false;
        return true;
      });
      owner.allow();
      for (auto& w : want) {
        ASSERT_TRUE(got.count(w)) << "phase " << p << ": " << w << " is not reported as refused (reported: " << [&] {
          std::string all;
          for (auto& [path, copy] : got) all += (all.empty() ? "" : ", ") + path;
          return all.empty() ? std::string("none") : all;
        }() << ")";
        EXPECT_TRUE(fs::exists(got[w])) << w << ": its local copy " << got[w] << " is gone";
      }
      std::printf("  phase %d: %zu files kept while the NAS refused them\n", p, want.size());
    }
    if (now == Nas::Away) {
      ASSERT_TRUE(smbd_->restart());
      // A connection the server's end broke fails the first request that changes something
      // (it is not sent twice); the drive makes new ones as it goes. The next phase starts once
      // changes succeed again, several times in a row.
      int good = 0;
      for (int i = 0; i < 80 && good < 8; ++i) {
        int made = ::mkdir((mp + "/warm").c_str(), 0755);
        int gone = ::rmdir((mp + "/warm").c_str());
        good = made == 0 && gone == 0 ? good + 1 : 0;
        if (good == 0) std::this_thread::sleep_for(50ms);
      }
      ASSERT_GE(good, 8) << "the drive did not work again after the NAS came back";
    }
    ASSERT_TRUE(failures.empty()) << "phase " << p << ": " << failures.front();
  }
  for (auto& t : threads) ASSERT_TRUE(t->finish()) << t->why();
  EXPECT_EQ(refusedOn([](auto& r) { return r.empty(); }).size(), 0u) << "refused files left once the NAS took changes";
  EXPECT_EQ(unmount(mp), "");
  std::map<std::string, int> tally;
  for (auto& t : threads)
    for (auto& [what, n] : t->tally()) tally[what] += n;
  for (auto& [what, n] : tally) std::printf("  %5d  %s\n", n, what.c_str());

  Model got = scan(server_);
  std::set<std::string> dirs{""};
  std::map<std::string, std::string> want;
  for (auto& t : threads) {
    dirs.insert(t->dir());
    want.merge(t->expected());
  }
  EXPECT_EQ(got.dirs, dirs);
  for (auto& [p, c] : want) {
    ASSERT_TRUE(got.files.count(p)) << p << " is missing";
    EXPECT_TRUE(got.files[p] == c) << p << ": " << got.files[p].size() << " bytes, the model has " << c.size();
    got.files.erase(p);
  }
  for (size_t s = 0; s < shared.size(); ++s) {
    SCOPED_TRACE(shared[s]);
    ASSERT_TRUE(got.files.count(shared[s]));
    const std::string& c = got.files[shared[s]];
    ASSERT_EQ(c.size(), initial.size());
    for (uint32_t b = 0; b < kSharedBlocks; ++b) {
      // Whole, and the last write to it (the first content where none wrote). The threads
      // have ended: the locks guard nothing any more.
      auto [who, seq] = blocks.last[s][b];
      auto w = unitOf(c.data() + b * kBlock, b, 0);
      EXPECT_EQ(c.substr(b * kBlock, kBlock), stampedBlock(who, seq, b))
          << "block " << b << " is not the last write to it (writer " << who << "'s " << seq << ") but "
          << (w ? "writer " + std::to_string(w->first) + "'s " + std::to_string(w->second) : "no write");
    }
    got.files.erase(shared[s]);
  }
  for (auto& [p, c] : got.files) ADD_FAILURE() << "more on the NAS: " << p;
}

}  // namespace
}  // namespace engine

// Heavier proofs of the engine through real FUSE mounts against a real smbd: a 256 MiB file
// byte for byte, a seeded random sequence of operations against a model, nothing lost when
// the server or the engine goes away with uploads pending, and a frozen server.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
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
  // A fixed seed and number of operations, so that a run's outcome depends on the code only.
  // A soak outside the test suite: BL_PROOF_SEED=<n> or BL_PROOF_SEED=random, BL_PROOF_OPS=<n>.
  uint64_t seed = 20261216;
  int ops = 1000;
  if (const char* s = std::getenv("BL_PROOF_SEED"))
    seed = std::string_view(s) == "random" ? std::random_device{}() : std::strtoull(s, nullptr, 10);
  if (const char* s = std::getenv("BL_PROOF_OPS")) ops = std::atoi(s);
  std::printf("random operations: seed %llu, %d operations\n", static_cast<unsigned long long>(seed), ops);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with BL_PROOF_SEED=" + std::to_string(seed) + ")");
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
  ASSERT_EQ(got.files.size(), m.files.size());
  for (auto& [p, c] : m.files) {
    ASSERT_TRUE(got.files.count(p)) << p;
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

}  // namespace
}  // namespace engine

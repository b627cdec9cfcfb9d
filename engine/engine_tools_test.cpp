// Independent tools on a real drive against a real smbd: fio writes files in several patterns
// and block sizes and verifies every block, first through the drive that wrote them and
// then, after unmount, through a new mount that reads what the NAS received; stress-ng's
// file stressors run with their own verification. Each tool run is bounded to seconds.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/smb.h"
#include "internal/core/json.h"
#include "testbed/mount_table.h"
#include "testbed/smb/smbd.h"

namespace engine {
namespace {
namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

const testbed::SmbdOptions kOpts{{{"bltools", "tools pass"}}, {{"files"}}};

std::string tempDir(const char* prefix) {
  std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its exit status and the last part of its output.
std::pair<int, std::string> run(const std::string& cmd) {
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "cannot start: " + cmd};
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = ::pclose(p);
  if (out.size() > 6000) out = "…" + out.substr(out.size() - 6000);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

class EngineTools : public ::testing::Test {
 protected:
  void SetUp() override {
    setOperationTimeout(5s);
    cache_ = tempDir("bl-cache");
    setCacheRoot(cache_);
    setUploadRetry(200ms, 1s);
    setUnmountWait(40s);
    auto s = testbed::Smbd::start(kOpts);
    ASSERT_TRUE(s) << s.error().text();
    smbd_ = std::move(*s);
  }
  void TearDown() override {
    for (auto& mp : mounts_) {
      if (testbed::mountedAt(mp)) (void)call("unmount", Json{{"mountPoint", mp}}.dump());
      std::error_code ec;
      fs::remove(mp, ec);
    }
    smbd_.reset();
    std::error_code ec;
    fs::remove_all(cache_, ec);
  }

  std::string mount() {
    auto& a = smbd_->options().accounts.front();
    std::string mp = tempDir("bl-mnt");
    Json p{{"fs", formatLocation("127.0.0.1", smbd_->port(), a.user, protectPassword(a.password), "files")},
           {"mountPoint", mp}, {"volumeName", "files"}, {"attrTimeout", 30'000'000'000LL},
           {"cacheMode", "writes"}, {"dirCacheTime", 30'000'000'000LL}};
    Reply r = call("mount", p.dump());
    EXPECT_EQ(r.status, 200) << r.text;
    mounts_.push_back(mp);
    return mp;
  }

  std::string unmount(const std::string& mp) {
    Reply r = call("unmount", Json{{"mountPoint", mp}}.dump());
    return r.status == 200 && r.text.find("unsent") == std::string::npos ? "" : r.text;
  }

  std::string cache_;
  std::unique_ptr<testbed::Smbd> smbd_;
  std::vector<std::string> mounts_;
};

// Every job writes its own file with a checksum in each block and reads it back; the same
// jobs then verify only, through a fresh mount, what the NAS holds.
TEST_F(EngineTools, FioVerifiesEveryBlockOnTheDriveAndOnTheNas) {
  if (!have("fio")) GTEST_SKIP() << "fio is not installed";
  struct Job {
    const char* name;
    const char* rw;
    const char* bs;
    const char* size;
  } jobs[] = {
      {"seq-1m", "write", "1M", "8M"},
      {"seq-4k", "write", "4k", "1M"},
      {"rand-4k", "randwrite", "4k", "1M"},
      {"rand-64k", "randwrite", "64k", "4M"},
      {"randrw-16k", "randrw", "16k", "2M"},
  };
  auto args = [&](const Job& j, const std::string& dir) {
    return std::string("fio --name=") + j.name + " --directory='" + dir + "' --filename=" + j.name +
           ".fio --rw=" + j.rw + " --bs=" + j.bs + " --size=" + j.size +
           " --ioengine=psync --verify=crc32c --verify_fatal=1 --randrepeat=1 --randseed=7 --end_fsync=1";
  };
  std::string mp = mount();
  for (auto& j : jobs) {
    auto [st, out] = run(args(j, mp) + " --do_verify=1");
    EXPECT_EQ(st, 0) << j.name << ":\n" << out;
  }
  ASSERT_EQ(unmount(mp), "");
  std::string again = mount();
  for (auto& j : jobs) {
    if (std::string(j.rw) == "randrw") continue;  // its reads leave no pattern to verify later
    auto [st, out] = run(args(j, again) + " --verify_only");
    EXPECT_EQ(st, 0) << j.name << " as the NAS holds it:\n" << out;
  }
  EXPECT_EQ(unmount(again), "");
}

// stress-ng's file stressors, one at a time, each for two seconds with --verify.
TEST_F(EngineTools, StressNgFileStressorsVerifyTheirData) {
  if (!have("stress-ng")) GTEST_SKIP() << "stress-ng is not installed";
  std::string mp = mount();
  const std::vector<std::string> stressors = {
      "hdd 1 --hdd-bytes 8M --hdd-write-size 64K",
      "hdd 1 --hdd-bytes 8M --hdd-opts wr-rnd,rd-rnd",
      "copy-file 1 --copy-file-bytes 128M",
      "iomix 1 --iomix-bytes 8M",
      "rename 1",
      "mmap 1 --mmap-bytes 4M --mmap-file",
  };
  for (auto& s : stressors) {
    auto [st, out] = run("cd '" + mp + "' && stress-ng --temp-path '" + mp + "' --timeout 2s --verify --metrics-brief --" + s);
    EXPECT_EQ(st, 0) << s << ":\n" << out;
  }
  EXPECT_EQ(unmount(mp), "");
}

}  // namespace
}  // namespace engine

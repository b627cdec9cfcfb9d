// The release check and the download over real HTTPS, against the testbed's package service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/config/settings.h"
#include "internal/core/codec.h"
#include "internal/installid/installid.h"
#include "internal/update/test_signer.h"
#include "internal/update/update.h"
#include "testbed/https_services.h"

namespace fs = std::filesystem;

namespace {

using update::testing::sha256;
using update::testing::Signer;

// mkdtemp fills in the X characters, so parallel runs get separate folders. It aborts on failure
// because a helper that returns a value cannot use ASSERT.
fs::path makeTempDir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// One package service for the whole binary (the trust pool is read once per process, so its
// CA must not change); the state and temporary folders are private.
class World : public ::testing::Environment {
 public:
  // The environment variables are set here, before the first test runs, because the program reads
  // the CA file only once per process and the install identifier must not land in the user's real
  // configuration folder.
  void SetUp() override {
    root = makeTempDir("release-test");
    auto s = testbed::HttpsServices::start();
    ASSERT_TRUE(s) << s.error().text();
    svc = std::move(*s);
    setenv("BRACKENLOW_CA_FILE", svc->caFile().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  void TearDown() override {
    svc.reset();
    fs::remove_all(root);
  }
  fs::path root;
  std::unique_ptr<testbed::HttpsServices> svc;
};
// Runs during static initialisation, before main. GoogleTest takes ownership of the object, so it
// is not deleted here. svc stays null until SetUp, which is why the fixture fetches it per test.
World* world = static_cast<World*>(::testing::AddGlobalTestEnvironment(new World));

// Gives each test an emptied request log and its own temporary folder through TMPDIR, so a test
// can count what a download left behind without seeing the leftovers of another.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = world->svc.get();
    // Stops the test here when the shared service did not start, instead of going on with a null
    // pointer.
    ASSERT_NE(svc_, nullptr);
    svc_->clearReceived();
    tmp_ = world->root / ("tmp-" + std::to_string(counter_++));
    fs::create_directories(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  // Counts direct children only, so one leftover download folder counts as 1 whatever it contains.
  static size_t entries(const fs::path& dir) {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) {
      (void)e;
      n++;
    }
    return n;
  }

  static inline int counter_ = 0;
  testbed::HttpsServices* svc_ = nullptr;
  fs::path tmp_;
  core::Context ctx_ = core::Context::background();
};

// A printf format whose single %s is the version. All eight fields are filled with distinct
// values, so a mix-up between two fields would show in the comparison.
const char* kComplete =
    R"({"version":"%s","url":"https://x/i.run","sha256":"ab","signature":"c2ln",)"
    R"("notes":"n","minVersion":"1.2","notice":"hi","noticeLevel":"warn"})";

// The result is cut at 511 characters, which is ample for the short versions used here.
std::string release(const std::string& version) {
  char buf[512];
  std::snprintf(buf, sizeof buf, kComplete, version.c_str());
  return buf;
}

// Runs replies against an installed version of 1.3.2. A row expects one of three outcomes: a
// release, success without a release, or an exact error text.
TEST_F(ReleaseTest, CheckAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> version;  // a release of this version is returned
    std::string err;                     // or this failure
  };
  // "1.3.2-hotfix" splits into 1, 3, 2 and "hotfix"; reading stops at the word, which leaves
  // 1.3.2, equal to the installed version and so not newer. Status 204 shows that a success code
  // other than 200 is still a failure, and 500 that a complete release in the body does not rescue
  // a bad status.
  const Case cases[] = {
      {"newer", 200, release("1.4.0"), "1.4.0", ""},
      {"same version", 200, release("1.3.2"), std::nullopt, ""},
      {"older", 200, release("1.3.1"), std::nullopt, ""},
      {"hotfix field is not a number", 200, release("1.3.2-hotfix"), std::nullopt, ""},
      {"no release for this system", 404, "not here", std::nullopt, ""},
      {"server error", 500, release("1.4.0"), std::nullopt, "update check failed with status 500"},
      {"no content", 204, "", std::nullopt, "update check failed with status 204"},
      {"missing signature", 200, R"({"version":"1.4.0","url":"u","sha256":"ab"})", std::nullopt,
       "incomplete release information"},
      {"null", 200, "null", std::nullopt, "incomplete release information"},
      {"wrong type", 200, R"({"version":140})", std::nullopt,
       "json: cannot unmarshal number into field Release.version of type string"},
  };
  for (const auto& c : cases) {
    svc_->set(testbed::kLatestPath, testbed::Reply{.status = c.status, .body = c.body});
    auto got = update::Check(ctx_, svc_->url(), "1.3.2");
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    // Must be an ASSERT: the double dereference below needs both the result and the optional
    // inside it to hold a value.
    ASSERT_EQ(got->has_value(), c.version.has_value()) << c.name;
    if (c.version) {
      EXPECT_EQ(**got, (update::Release{*c.version, "https://x/i.run", "ab", "c2ln", "n", "1.2",
                                        "hi", "warn"}));
    }
  }
  // Kept out of the table because the parser's wording is not fixed here; it only has to say
  // something.
  svc_->set(testbed::kLatestPath, testbed::Reply{.status = 200, .body = "<html>"});
  auto bad = update::Check(ctx_, svc_->url(), "1.3.2");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().text().empty());
}

// The service answers 404 because that counts as success without a release, so no valid release
// body is needed to look at the request itself.
TEST_F(ReleaseTest, CheckRequest) {
  svc_->set(testbed::kLatestPath, testbed::Reply{.status = 404});
  ASSERT_TRUE(update::Check(ctx_, svc_->url() + "/", "1.3 beta&x"));
  ASSERT_TRUE(update::Check(ctx_, svc_->url(), "1.3 beta&x"));
  auto got = svc_->received(testbed::kLatestPath);
  ASSERT_EQ(got.size(), 2u);
  const std::string iid = installid::Get();
  ASSERT_EQ(iid.size(), 32u);
  // The base address with one trailing slash and the one without must lead to the same request. In
  // the version "1.3 beta&x" the space becomes "+" and the ampersand "%26", so it cannot start a
  // parameter of its own.
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/v1/app/latest");
    EXPECT_EQ(r.query,
              "os=linux&arch=" + std::string(config::kArch) + "&ver=1.3+beta%26x&iid=" + iid);
  }

  // Two trailing slashes: only one goes, so the path keeps a double slash.
  svc_->clearReceived();
  (void)update::Check(ctx_, svc_->url() + "//", "1.3.2");
  // Asks for the requests of all paths, since this one arrives under a path with a doubled slash.
  auto all = svc_->received();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, "//api/v1/app/latest");
}

TEST_F(ReleaseTest, CheckFailsWhenTheServiceCannotBeReached) {
  // The reply would be a valid newer release, but it comes after 3 s while the call allows 500 ms,
  // so only the time limit can cause the failure.
  svc_->set(
      testbed::kLatestPath,
      testbed::Reply{.status = 200, .body = release("1.4.0"), .delay = std::chrono::seconds(3)});
  auto slow = update::Check(ctx_, svc_->url(), "1.3.2", std::chrono::milliseconds(500));
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().text().find("timeout"), std::string::npos) << slow.error().text();

  // Cancelled before the call, so the error must be recognisable as ErrCanceled by its kind, not
  // just by its wording.
  auto ctx = ctx_.child();
  ctx.cancel();
  auto canceled = update::Check(ctx, svc_->url(), "1.3.2");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(core::is(canceled.error(), core::ErrCanceled)) << canceled.error().text();
}

class DownloadTest : public ReleaseTest {
 protected:
  // Serves body at a download path and gives a release that describes it, signed by signer.
  update::Release serve(const std::string& body, const std::string& version = "1.4.0") {
    svc_->set(
        "/files/installer",
        testbed::Reply{.status = 200, .body = body, .contentType = "application/octet-stream"});
    // The signature covers the 32 raw digest bytes, while the release carries the same digest as
    // 64 hexadecimal digits. verify decodes those digits before it checks the signature.
    auto digest = sha256(body);
    return update::Release{version,
                           svc_->url() + "/files/installer",
                           core::hexEncode(core::ByteSpan(digest)),
                           signer_.sign(digest),
                           "",
                           "",
                           "",
                           ""};
  }
  Signer signer_;
};

// Follows the whole path from the service through Download to Apply, with a shell script in the
// role of the installer.
TEST_F(DownloadTest, VerifiedInstallerIsKeptAndCanBeStarted) {
  fs::path marker = tmp_ / "installed";
  // The script writes its arguments to a side file and then renames it, so the polling loop below
  // cannot read a half-written marker.
  std::string script = "#!/bin/sh\necho \"$@\" > '" + marker.string() + ".tmp'\nmv '" +
                       marker.string() + ".tmp' '" + marker.string() + "'\n";
  // The space and the slash of "1.4 beta/2" must both turn into "-". A slash left in place would
  // name a subfolder that does not exist.
  auto r = serve(script, "1.4 beta/2");
  auto path = update::Download(ctx_, r, signer_.publicHex());
  ASSERT_TRUE(path) << path.error().text();
  fs::path p(*path);
  EXPECT_EQ(p.filename(), "brackenlow-1.4-beta-2" + std::string(update::kInstallerSuffix));
  // The file lies exactly one folder below the temporary folder: tmp_, then the mkdtemp folder,
  // then the installer.
  EXPECT_EQ(p.parent_path().parent_path(), tmp_);
  EXPECT_TRUE(p.parent_path().filename().string().starts_with("brackenlow-update"));
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), script);
  struct stat st {};
  ASSERT_EQ(stat(p.parent_path().c_str(), &st), 0);
  // Mode 0700 keeps other users from listing or replacing the installer before it is started.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(update::Apply(*path));
  std::string got;
  // Apply returns while the script may still be running, so the marker is polled for up to 500
  // rounds of 10 ms, about 5 s.
  for (int i = 0; i < 500 && got.empty(); i++) {
    std::ifstream m(marker);
    std::getline(m, got);
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#ifdef _WIN32
  EXPECT_EQ(got, "/S");
#else
  EXPECT_EQ(got, "--quiet");
#endif
}

TEST_F(DownloadTest, UpperCaseChecksumIsAccepted) {
  auto r = serve("payload");
  // The signature stays valid because it covers the decoded bytes, which are the same for either
  // letter case.
  for (char& c : r.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto path = update::Download(ctx_, r, signer_.publicHex());
  ASSERT_TRUE(path) << path.error().text();
}

// Starts every row from a fresh, valid release and key, spoils one thing, and expects both the
// matching error and an empty temporary folder.
TEST_F(DownloadTest, FailuresLeaveNothingBehind) {
  // Large enough that the body may arrive in several pieces, in which case the running digest has
  // to add up across them.
  const std::string body(300000, 'b');
  struct Case {
    const char* name;
    std::function<void(update::Release&, std::string& key)> spoil;
    std::string err;  // exact text, or a word it holds when it starts with "~"
  };
  Signer other;
  // The rows follow the stages of a download: status, checksum form, checksum value, key,
  // signature form, signature value. "signature over the file" uses the right key on the wrong
  // message, the file's bytes instead of their digest, and must be refused just like a signature
  // from another key.
  const Case cases[] = {
      {"status", [](update::Release& r, std::string&) { r.URL += "-missing"; },
       "download failed with status 404"},
      {"checksum malformed", [](update::Release& r, std::string&) { r.SHA256 = "xyz"; },
       "release checksum is malformed"},
      {"checksum differs",
       [](update::Release& r, std::string&) { r.SHA256 = std::string(64, 'a'); },
       "downloaded file does not match its checksum"},
      {"key invalid", [](update::Release&, std::string& k) { k = "00"; },
       "built-in signing key is invalid"},
      {"signature malformed", [](update::Release& r, std::string&) { r.Signature = "%%%"; },
       "release signature is malformed"},
      {"signature over the file",
       [&](update::Release& r, std::string&) { r.Signature = signer_.sign(core::asBytes(body)); },
       "release signature does not match \u2014 refusing to install"},
      {"another key", [&](update::Release&, std::string& k) { k = other.publicHex(); },
       "release signature does not match \u2014 refusing to install"},
      {"unreachable", [](update::Release& r, std::string&) { r.URL = "https://127.0.0.1:1/x"; },
       "~refused"},
  };
  for (const auto& c : cases) {
    auto r = serve(body);
    std::string key = signer_.publicHex();
    c.spoil(r, key);
    auto got = update::Download(ctx_, r, key);
    ASSERT_FALSE(got) << c.name;
    // "~refused" is compared without its first character as a substring, because the rest of a
    // connection error's text depends on the layers below.
    if (c.err.starts_with("~")) {
      EXPECT_NE(got.error().text().find(c.err.substr(1)), std::string::npos)
          << c.name << ": " << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.err) << c.name;
    }
    EXPECT_EQ(entries(tmp_), 0u) << c.name << ": the temporary folder must go";
  }
}

TEST_F(DownloadTest, BrokenOffDownloadLeavesNothingBehind) {
  auto r = serve(std::string(100, 'x'));
  // Replaces the reply that serve has just set up. The 3 s delay exceeds the 500 ms limit given
  // below, so the transfer fails after the folder and file were already made.
  svc_->set("/files/installer",
            testbed::Reply{.status = 200, .body = "x", .delay = std::chrono::seconds(3)});
  auto got = update::Download(ctx_, r, signer_.publicHex(), std::chrono::milliseconds(500));
  ASSERT_FALSE(got);
  EXPECT_EQ(entries(tmp_), 0u);

  // A temporary folder that cannot be made: the reply's status is still reported first.
  setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
  // Serving again also replaces the delayed reply from above, so the next failure comes from the
  // missing folder alone.
  r = serve("payload");
  got = update::Download(ctx_, r, signer_.publicHex());
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().text().starts_with("mkdir " + (tmp_ / "missing").string() + "/brackenlow-update"))
      << got.error().text();
  // Now both things are wrong at once, the folder and the address, and the status must win over
  // the "mkdir" error.
  r.URL += "-missing";
  got = update::Download(ctx_, r, signer_.publicHex());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "download failed with status 404");
}

}  // namespace

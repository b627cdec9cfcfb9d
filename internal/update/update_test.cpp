/*
 * Checks the update functions that need no network: decoding a reply, building the check address,
 * judging a digest and starting an installer on Linux. The decoding and verification tests compare
 * exact error texts, because those texts and their order are part of the behaviour. The start
 * tests use small shell scripts as installers; since Apply does not wait for them, the scripts
 * leave files in a private folder and the tests poll for these.
 */
#include "internal/update/update.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/config/settings.h"
#include "internal/core/codec.h"
#include "internal/update/test_signer.h"

namespace fs = std::filesystem;

namespace {

using update::testing::sha256;
using update::testing::Signer;

TEST(DecodeRelease, Cases) {
  // The unknown key "extra" and the text after the closing brace must both be ignored, since only
  // the first JSON value counts.
  auto r = update::decodeRelease(
      R"({"version":"1.4.0","url":"https://x/i","sha256":"AB","signature":"c2ln","notes":"n",)"
      R"("minVersion":"1.2","notice":"hi","noticeLevel":"warn","extra":[1]} trailing garbage)");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (update::Release{"1.4.0", "https://x/i", "AB", "c2ln", "n", "1.2", "hi", "warn"}));
  // A null field is treated like an absent one and leaves the string empty, while the number 1.4
  // below is an error.
  EXPECT_EQ(*update::decodeRelease(R"({"version":null})"), update::Release{});
  auto bad = update::decodeRelease(R"({"version":1.4})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "json: cannot unmarshal number into field Release.version of type string");
  EXPECT_FALSE(update::decodeRelease("[]"));
  EXPECT_FALSE(update::decodeRelease(""));
  EXPECT_FALSE(update::decodeRelease("<html>"));
}

TEST(CheckURL, TrimsOneSlashAndEscapesTheValues) {
  // Built from the same settings as the address itself, so the expected text holds on any
  // processor type.
  const std::string tail =
      "/api/v1/app/latest?os=" + std::string(config::kOS) + "&arch=" + std::string(config::kArch);
  EXPECT_EQ(update::checkURL("https://s.example", "1.3.2", "ab12"),
            "https://s.example" + tail + "&ver=1.3.2&iid=ab12");
  EXPECT_EQ(update::checkURL("https://s.example/", "1.3.2", ""),
            "https://s.example" + tail + "&ver=1.3.2&iid=");
  // Of two trailing slashes one stays and meets the path's own slash, giving "//api". In the
  // version the space becomes "+", "&" becomes "%26" and "=" becomes "%3D".
  EXPECT_EQ(update::checkURL("https://s.example//", "1.3 b&c=d", ""),
            "https://s.example/" + tail + "&ver=1.3+b%26c%3Dd&iid=");
  EXPECT_EQ(config::kOS, "linux");
}

// Pins which fault is reported when several are present. The checksum comes before the key and the
// key before the signature.
TEST(Verify, OrderAndTexts) {
  Signer signer;
  const std::string file = "installer bytes";
  const auto digest = sha256(file);
  const std::string hexDigest = core::hexEncode(core::ByteSpan(digest));
  std::string upper = hexDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string goodSig = signer.sign(digest);
  // A genuine signature by the right key, but over the file's bytes instead of their digest, so it
  // must not be accepted.
  const std::string fileSig = signer.sign(core::asBytes(file));
  Signer other;

  struct Case {
    const char* name;
    update::Release r;
    std::string key;
    std::string err;  // "" accepted
  };
  auto rel = [](std::string sum, std::string sig) {
    return update::Release{"1.4.0", "https://x/i", std::move(sum), std::move(sig), "", "", "", ""};
  };
  const std::string mismatch = "release signature does not match \u2014 refusing to install";
  // Valid Base64 of 63 bytes, one short of an Ed25519 signature's 64. It passes the decoding and
  // has to fail in the verification itself.
  std::string shortSig = core::base64Encode(core::asBytes(std::string(63, 'x')));
  // The row "checksum differs before a bad signature" also has an empty key, so three things are
  // wrong and only the checksum may be named. "checksum short" and "key short" drop two digits,
  // which leaves 31 bytes of well-formed hexadecimal, so the length check has to catch them.
  const Case cases[] = {
      {"good", rel(hexDigest, goodSig), signer.publicHex(), ""},
      {"upper-case checksum", rel(upper, goodSig), signer.publicHex(), ""},
      {"checksum not hex", rel("zz" + hexDigest.substr(2), goodSig), signer.publicHex(),
       "release checksum is malformed"},
      {"checksum short", rel(hexDigest.substr(2), goodSig), signer.publicHex(),
       "release checksum is malformed"},
      {"checksum differs", rel(std::string(64, '0'), goodSig), signer.publicHex(),
       "downloaded file does not match its checksum"},
      {"checksum differs before a bad signature", rel(std::string(64, '0'), "!!"), "",
       "downloaded file does not match its checksum"},
      {"key empty", rel(hexDigest, goodSig), "", "built-in signing key is invalid"},
      {"key short", rel(hexDigest, goodSig), signer.publicHex().substr(2),
       "built-in signing key is invalid"},
      {"key not hex", rel(hexDigest, goodSig), std::string(64, 'x'),
       "built-in signing key is invalid"},
      {"signature not Base64", rel(hexDigest, "not base64!"), signer.publicHex(),
       "release signature is malformed"},
      {"signature over the file", rel(hexDigest, fileSig), signer.publicHex(), mismatch},
      {"signature of another key", rel(hexDigest, goodSig), other.publicHex(), mismatch},
      {"signature wrong length", rel(hexDigest, shortSig), signer.publicHex(), mismatch},
      {"signature empty", rel(hexDigest, ""), signer.publicHex(), mismatch},
  };
  for (const auto& c : cases) {
    // The digest is the same in every row; only the release's claims and the key change.
    auto st = update::verify(core::ByteSpan(digest), c.r, c.key);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.err) << c.name;
    }
  }
}

// Gives each test its own folder for scripts and marks, removed with everything in it afterwards.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "apply-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The script reports three values joined by "|": its argument count, its first argument and its
// session id. It renames the finished file to the marker's name, so the loop cannot read a partial
// line.
TEST_F(ApplyTest, StartsTheInstallerDetachedWithSilentFlag) {
  fs::path marker = dir_ / "ran";
  fs::path script = dir_ / "brackenlow-1.4.0.run";
  // The argument is written unchanged (no shell reads it) with our process id for comparison.
  std::ofstream(script)
      << "#!/bin/sh\nprintf '%s|%s|%s' \"$#\" \"$1\" \"$(ps -o sid= -p $$ | tr -d ' ')\" > '"
      << (dir_ / "tmp").string() << "'\nmv '" << (dir_ / "tmp").string() << "' '" << marker.string()
      << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  // Names a harmless program for the restart. The default would start this test program again if
  // the script failed.
  ASSERT_TRUE(update::Apply(script.string(), update::Restart{{"/bin/true"}}));
  std::string got;
  for (int i = 0; i < 500 && got.empty(); i++) {  // up to 5 s
    std::ifstream in(marker);
    std::getline(in, got);
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(got.empty()) << "the installer did not run";
  // One argument and no more. The prefix "1|--quiet|" is 10 characters long, so substr(10) below
  // is the session id alone.
  EXPECT_TRUE(got.starts_with("1|--quiet|")) << got;
  EXPECT_NE(got.substr(10), std::to_string(getsid(0))) << "runs in a session of its own";
}

// An installer that ends with an error leaves the computer without the program: the old one
// is started again (here a stand-in that leaves a mark).
TEST_F(ApplyTest, RestartsTheOldProgramWhenTheInstallerFails) {
  fs::path script = dir_ / "brackenlow-1.4.0.run";
  // Any exit code other than 0 stands for a failed installation; 3 has no meaning of its own.
  std::ofstream(script) << "#!/bin/sh\nexit 3\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::path marker = dir_ / "restarted";
  // The pause is cut from the default 5000 ms to 10 ms so that the test does not have to sit
  // through it.
  update::Restart again{{"/bin/sh", "-c", "echo again > '" + marker.string() + "'"}, std::chrono::milliseconds(10)};
  ASSERT_TRUE(update::Apply(script.string(), again));
  bool restarted = false;
  for (int i = 0; i < 2000 && !restarted; i++) {  // up to 20 s
    // The shell creates the file before echo writes to it, so existence alone is not enough and
    // the size is checked too.
    restarted = fs::exists(marker) && fs::file_size(marker) > 0;
    if (!restarted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(restarted) << "the old program was not started again";
}

TEST_F(ApplyTest, ReportsWhyItCannotStart) {
  fs::path plain = dir_ / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  // Readable and writable but without the execute bit, so the file is found and yet cannot be
  // started.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string path, err;
  };
  const Case cases[] = {
      {(dir_ / "missing").string(),
       "fork/exec " + (dir_ / "missing").string() + ": no such file or directory"},
      {plain.string(), "fork/exec " + plain.string() + ": permission denied"},
  };
  // Apply must report a failed start to its caller directly, although the installer runs detached.
  // The expected texts hold the path and the system's reason.
  for (const auto& c : cases) {
    auto st = update::Apply(c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().text(), c.err);
  }
}

}  // namespace

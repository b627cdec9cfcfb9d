#include "internal/creds/creds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/core/codec.h"
#include "internal/creds/key_store.h"

namespace fs = std::filesystem;

namespace {

using creds::Key;
using creds::KeyStore;

// A store in memory that can be told to be unreachable.
class MemStore : public KeyStore {
 public:
  bool reachable = true;
  bool accepts = true;
  bool locked = false;  // runs, but its keyring is locked
  std::optional<Key> key;
  int keeps = 0;

  core::Result<std::optional<Key>> load() override {
    if (!reachable) return core::fail("not answering");
    if (locked) return core::fail(creds::errKeyringLocked);
    return key;
  }
  core::Result<Key> keep(const Key& k) override {
    keeps++;
    if (locked) return core::fail(creds::errKeyringLocked);
    if (!reachable || !accepts) return core::fail("refused");
    if (!key) key = k;
    return *key;
  }
  std::string name() const override { return "memory"; }
};

fs::path makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "creds-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

class CredsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = makeTempDir(); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

const std::string kReadPrefix = "could not read the saved password: ";

TEST_F(CredsTest, RoundTripWithTheKeyFile) {
  auto file = creds::fileStore(dir_.string());
  KeyStore* stores[] = {file.get()};
  const std::string passwords[] = {"", "secret", "pässwörd ключ 鍵 🔑", std::string(5000, 'x'),
                                   std::string("nul\0inside", 10)};
  for (const auto& pw : passwords) {
    auto a = creds::sealWith(stores, pw);
    ASSERT_TRUE(a) << a.error().text();
    auto b = creds::sealWith(stores, pw);
    ASSERT_TRUE(b);
    EXPECT_NE(*a, *b) << "two seals of the same password must differ";
    EXPECT_EQ(*a, core::base64Encode(*core::base64Decode(*a))) << "standard Base64 with fill";
    EXPECT_EQ(a->find(pw.empty() ? std::string("\x01") : pw), std::string::npos);
    for (const auto& sealed : {*a, *b}) {
      auto back = creds::openWith(stores, sealed);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, pw);
    }
  }
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "sealing-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CredsTest, OpenRefusesWhatItDidNotSeal) {
  auto file = creds::fileStore(dir_.string());
  KeyStore* stores[] = {file.get()};
  auto sealed = creds::sealWith(stores, "correct horse");
  ASSERT_TRUE(sealed);
  auto raw = *core::base64Decode(*sealed);

  auto flipped = [&](size_t at) {
    auto b = raw;
    b[at] ^= 0x01;
    return core::base64Encode(b);
  };
  auto other = makeTempDir();
  auto otherFile = creds::fileStore(other.string());
  KeyStore* otherStores[] = {otherFile.get()};
  auto foreign = creds::sealWith(otherStores, "correct horse");
  ASSERT_TRUE(foreign);
  fs::remove_all(other);

  struct Case {
    const char* name;
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {"not Base64", "not base64!", "illegal base64 data at input byte 3"},
      {"Base64 but not sealed", "aGVsbG8gd29ybGQ=", kReadPrefix + "the data is invalid"},
      {"empty", "", kReadPrefix + "the data is invalid"},
      {"version byte changed", flipped(0), kReadPrefix + "the data is invalid"},
      {"nonce changed", flipped(3), kReadPrefix + "the data is invalid"},
      {"ciphertext changed", flipped(14), kReadPrefix + "the data is invalid"},
      {"tag changed", flipped(raw.size() - 1), kReadPrefix + "the data is invalid"},
      {"cut short", core::base64Encode(std::string_view(raw).substr(0, raw.size() - 1)),
       kReadPrefix + "the data is invalid"},
      {"another user's key", *foreign, kReadPrefix + "the data is invalid"},
  };
  for (const auto& c : cases) {
    auto got = creds::openWith(stores, c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.err) << c.name;
  }
}

TEST_F(CredsTest, FallsBackToTheKeyFileWhenTheServiceDoesNotAnswer) {
  MemStore service;
  service.reachable = false;
  auto file = creds::fileStore(dir_.string());
  KeyStore* stores[] = {&service, file.get()};
  auto sealed = creds::sealWith(stores, "pw");
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_TRUE(fs::exists(dir_ / "sealing-key"));
  EXPECT_EQ(*creds::openWith(stores, *sealed), "pw");

  // The service comes up later, empty: the key in the file is still the user's key.
  service.reachable = true;
  auto again = creds::sealWith(stores, "pw2");
  ASSERT_TRUE(again);
  EXPECT_EQ(service.keeps, 0);
  EXPECT_EQ(*creds::openWith(stores, *sealed), "pw");
  EXPECT_EQ(*creds::openWith(stores, *again), "pw2");
}

// An automatic login leaves the keyring locked: the password is not sealed with a key
// kept in a plain file beside it instead.
TEST_F(CredsTest, ALockedKeyringIsNotBypassedByTheKeyFile) {
  MemStore service;
  service.locked = true;
  auto file = creds::fileStore(dir_.string());
  KeyStore* stores[] = {&service, file.get()};
  auto sealed = creds::sealWith(stores, "pw");
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().text().find("locked"), std::string::npos) << sealed.error().text();
  EXPECT_FALSE(fs::exists(dir_ / "sealing-key")) << "a key was kept in the file";
  // Found empty first, locked when the key is to be kept: the same.
  struct LockOnKeep : MemStore {
    core::Result<Key> keep(const Key&) override { return core::fail(creds::errKeyringLocked); }
  } service2;
  KeyStore* stores2[] = {&service2, file.get()};
  EXPECT_FALSE(creds::sealWith(stores2, "pw"));
  EXPECT_FALSE(fs::exists(dir_ / "sealing-key"));
}

TEST_F(CredsTest, PrefersTheServiceAndOpensWithAnyKeyTheStoresHold) {
  MemStore service;
  auto file = creds::fileStore(dir_.string());
  KeyStore* stores[] = {&service, file.get()};
  auto sealed = creds::sealWith(stores, "pw");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(service.keeps, 1);
  EXPECT_TRUE(service.key);
  EXPECT_FALSE(fs::exists(dir_ / "sealing-key")) << "no key file while the service keeps the key";

  // Text sealed under the file's key opens although the service holds another key.
  auto fileOnly = creds::fileStore(dir_.string());
  KeyStore* fileStores[] = {fileOnly.get()};
  auto byFile = creds::sealWith(fileStores, "from file");
  ASSERT_TRUE(byFile);
  EXPECT_EQ(*creds::openWith(stores, *byFile), "from file");
  EXPECT_EQ(*creds::openWith(stores, *sealed), "pw");

  // The service is gone: what it sealed cannot be opened, with the reason.
  service.reachable = false;
  auto lost = creds::openWith(stores, *sealed);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), kReadPrefix + "the data is invalid");
}

TEST_F(CredsTest, FailureTexts) {
  MemStore down, refusing;
  down.reachable = false;
  refusing.accepts = false;
  KeyStore* none[] = {&down, &refusing};
  auto s = creds::sealWith(none, "pw");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "could not protect the password: memory: not answering; memory: refused");

  auto o = creds::openWith(none, "aGVsbG8=");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(), kReadPrefix + "memory: not answering");

  KeyStore* empty[] = {&refusing};
  o = creds::openWith(empty, "aGVsbG8=");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(), kReadPrefix + "no sealing key is stored for this user");

  // A key file that cannot be written: its folder does not exist.
  auto missing = creds::fileStore((dir_ / "no" / "such").string());
  KeyStore* unwritable[] = {missing.get()};
  s = creds::sealWith(unwritable, "pw");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("could not protect the password: key file: open "))
      << s.error().text();
}

TEST_F(CredsTest, KeyFileRacesAndDamage) {
  // Two stores on the same file racing to keep different keys both end with the same key.
  for (int round = 0; round < 20; round++) {
    fs::remove(dir_ / "sealing-key");
    auto a = creds::fileStore(dir_.string());
    auto b = creds::fileStore(dir_.string());
    Key ka{}, kb{};
    ka.fill(1);
    kb.fill(2);
    core::Result<Key> ra = core::fail("unset"), rb = core::fail("unset");
    std::thread ta([&] { ra = a->keep(ka); });
    std::thread tb([&] { rb = b->keep(kb); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(*ra, *rb);
    EXPECT_EQ(**a->load(), *ra);
  }
  int files = 0;
  for (auto& e : fs::directory_iterator(dir_))
    files += e.path().filename() == "sealing-key" ? 1 : 100;
  EXPECT_EQ(files, 1) << "no temporary files left behind";

  // A damaged key file holds no key and is replaced by the next seal.
  std::ofstream(dir_ / "sealing-key") << "garbage\n";
  auto file = creds::fileStore(dir_.string());
  auto loaded = file->load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  KeyStore* stores[] = {file.get()};
  auto sealed = creds::sealWith(stores, "pw");
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(*creds::openWith(stores, *sealed), "pw");
}

// Seal and Open as the program calls them, with the state folder in a temporary place. Without
// a Secret Service the key goes to the state folder's key file; with one (the SecretService
// test below, run under its own D-Bus session) the key goes to the keyring.
TEST_F(CredsTest, SealAndOpenOfTheProgram) {
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  const bool withService = std::getenv("BRACKENLOW_TEST_SECRET_SERVICE") != nullptr;
  if (!withService) {
    // Keep away from a desktop session's real keyring.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  }
  auto sealed = creds::Seal("pässwörd");
  ASSERT_TRUE(sealed) << sealed.error().text();
  auto back = creds::Open(*sealed);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "pässwörd");
  bool keyFile = fs::exists(dir_ / "Brackenlow" / "sealing-key");
  EXPECT_EQ(keyFile, !withService);
  EXPECT_EQ(creds::Open("aGVsbG8=").error().text(), kReadPrefix + "the data is invalid");
  unsetenv("XDG_CONFIG_HOME");
}

TEST(SecretService, KeepsAndFindsTheKey) {
  if (!std::getenv("BRACKENLOW_TEST_SECRET_SERVICE")) {
    GTEST_SKIP() << "runs in creds_secret_service_test, under its own D-Bus session and keyring";
  }
  auto store = creds::secretServiceStore();
  auto first = store->load();
  ASSERT_TRUE(first) << first.error().text();
  Key k{};
  k.fill(7);
  auto kept = store->keep(k);
  ASSERT_TRUE(kept) << kept.error().text();
  auto again = store->load();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, *kept);
  if (!*first) {
    EXPECT_EQ(*kept, k);
  }
}

}  // namespace

// DPAPI sealing under the current user (run under Wine here).
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/core/codec.h"
#include "internal/creds/creds.h"
#include "internal/platform/wintext.h"

namespace {

// The passwords cover the cases the size and pointer handling could get wrong: an empty one,
// multi-byte text, an embedded NUL and 4096 bytes. The NUL case passes its length, 3 + 1 + 6 = 10,
// because the plain literal would stop at "nul".
TEST(Creds, SealThenOpenRoundTrips) {
  const std::string passwords[] = {
      "",
      "hunter2",
      "pässwörd — 密码 🔒",
      std::string("nul\0inside", 10),
      std::string(4096, 'x'),
  };
  for (const auto& p : passwords) {
    auto sealed = creds::Seal(p);
    ASSERT_TRUE(sealed) << sealed.error().text();
    ASSERT_TRUE(core::base64Decode(*sealed)) << "standard Base64";
    auto opened = creds::Open(*sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, p);
  }
}

TEST(Creds, TwoSealsDifferAndBothOpen) {
  auto a = creds::Seal("same password");
  auto b = creds::Seal("same password");
  ASSERT_TRUE(a && b);
  // DPAPI mixes fresh random data into each blob, so equal passwords must not be recognisable by
  // comparing their sealed texts.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(creds::Open(*a), "same password");
  EXPECT_EQ(creds::Open(*b), "same password");
}

TEST(Creds, OpenOfForeignDataFailsWithTheSystemsText) {
  // What the system says about the same bytes, asked directly.
  std::string junk = "this is no sealed blob at all";
  DATA_BLOB in{static_cast<DWORD>(junk.size()), reinterpret_cast<BYTE*>(junk.data())};
  DATA_BLOB out{};
  ASSERT_FALSE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  // Read right after the refused call, since a later system call may replace the thread's error
  // code.
  const std::string systemSays = platform::systemText(GetLastError());

  // The junk is encoded first so that it passes Open's Base64 step and is refused by the system
  // call instead.
  auto opened = creds::Open(core::base64Encode(junk));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "could not read the saved password: " + systemSays);
}

TEST(Creds, TextThatIsNotBase64FailsWithTheDecodersMessage) {
  auto want = core::base64Decode("not base64!");
  ASSERT_FALSE(want);
  auto opened = creds::Open("not base64!");
  ASSERT_FALSE(opened);
  // A decoding error comes back as it is, without the "could not read the saved password" prefix
  // that system errors get.
  EXPECT_EQ(opened.error().text(), want.error().text());
}

TEST(Creds, ConcurrentFirstCalls) {
  std::vector<std::thread> threads;
  // One int for each thread: neighbouring elements can be written without a lock, which the packed
  // bits of vector<bool> would not allow.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([i, &ok] {
      std::string p = "password " + std::to_string(i);
      auto s = creds::Seal(p);
      ok[i] = s && creds::Open(*s) == p;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; i++) EXPECT_TRUE(ok[i]) << i;
}

}  // namespace

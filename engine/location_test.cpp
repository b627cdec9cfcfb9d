/*
 * Checks that a location survives formatting and parsing unchanged, that malformed text and
 * unusable passwords are refused, and that cleanLabel gives the expected labels. Protecting and
 * parsing must happen in one process, since the key lives no longer than that. Each test loops
 * over a table of cases.
 */
#include "engine/location.h"

#include <gtest/gtest.h>

#include "engine/presenter.h"

namespace engine {
namespace {

TEST(Location, RoundTripsEveryCharacterOfItsValues) {
  struct Case {
    std::string host, user, password, path;
    int port;
  } cases[] = {
      {"127.0.0.1", "alice", "plain", "", 14460},
      {"nas", "bob\"smith", "pa\"ss,wo:rd\"\"", "photos", 0},
      {"::1", "a,b:c", "", "share/with:colon,and\"quote", 445},
      {"h", "ünï", "pässwört 🙂", "dir/ sub ", 1},
  };
  for (auto& c : cases) {
    std::string text = formatLocation(c.host, c.port, c.user, protectPassword(c.password), c.path);
    // An empty password would be found at position 0 of every text, so that case looks for a byte
    // the text does not hold.
    EXPECT_EQ(text.find(c.password.empty() ? "\x01" : c.password), std::string::npos) << text;
    auto loc = parseLocation(text);
    ASSERT_TRUE(loc) << loc.error().text();
    EXPECT_EQ(loc->host, c.host);
    EXPECT_EQ(loc->port, c.port);
    EXPECT_EQ(loc->user, c.user);
    EXPECT_EQ(loc->password, c.password);
    EXPECT_EQ(loc->path, c.path);
  }
}

TEST(Location, RefusesMalformedTextAndForeignPasswords) {
  std::string good = protectPassword("x");
  std::string tampered = good;
  // The protected form of one byte has 39 characters, so this changes index 19, which decodes into
  // the tag. The new character stays in the alphabet, so decoding succeeds and the tag check has
  // to refuse it.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  // The unprotected password is valid Base64url, but its 19 characters give only 14 bytes, fewer
  // than the 28 of nonce and tag.
  for (std::string bad : {
           std::string("smb://127.0.0.1/share"),
           std::string(":smb,host=\"h\",port=1,user=\"u\""),       // no closing colon
           std::string(":smb,host=\"h,port=1:"),                   // unterminated quote
           std::string(":smb,host=\"h\",port=x1:"),                // port not a number
           std::string(":smb,host=\"h\",port=70000:"),             // port out of range
           std::string(":smb,host=\"h\",color=\"red\":"),          // unknown key
           std::string(":smb,port=1:share"),                       // no host
           std::string(":smb,host=\"h\",pass=\"plain-text-password\":"),        // not protected
           ":smb,host=\"h\",pass=\"" + tampered + "\":",           // altered
       }) {
    EXPECT_FALSE(parseLocation(bad)) << bad;
  }
  EXPECT_NE(protectPassword("same"), protectPassword("same"));  // fresh nonce each time
}

// The limit counts bytes, not letters: 31 + 2 = 33 is one too many.
TEST(Label, ReplacesSeparatorsTrimsAndCutsAt32Bytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"photo on smith-family", "photo on smith-family"},
      {"  a:b/c  ", "a b c"},
      {"::", ""},
      {std::string(40, 'x'), std::string(32, 'x')},
      // 31 ASCII bytes then a two-byte letter: the letter would be cut in half, so it goes.
      {std::string(31, 'x') + "é", std::string(31, 'x')},
  };
  for (auto& c : cases) EXPECT_EQ(cleanLabel(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace engine

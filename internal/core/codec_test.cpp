/*
 * Checks the text codecs against fixed pairs of input and output, covering accepted text, the
 * reported position of rejected text, and data holding NUL bytes.
 */
#include "internal/core/codec.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Codec, Base64RoundTripsTheStandardVectors) {
  // Lengths 0 to 6 go through the three padding shapes. The last row needs an explicit length
  // because its NUL byte would end the string early.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="},
  };
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(base64Encode(plain), enc);
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec) << enc << ": " << dec.error().text();
    EXPECT_EQ(*dec, plain);
  }
}

TEST(Codec, Base64RejectsMalformedText) {
  // The number is the offset to be reported. "Zg" ends where padding is due, so it gives its
  // length, 2. In "Zh==" the 'h' is 33, binary 100001, and its low four bits belong to no byte, so
  // offset 1 fails.
  const std::pair<std::string, size_t> cases[] = {
      {"Zm9v!", 4},   // outside the alphabet
      {"Zg", 2},      // padding missing
      {"Zg=", 3},     // padding short
      {"Z===", 1},    // one data character
      {"Zg==Zm9v", 4},  // data after padding
      {"Zh==", 1},    // non-zero trailing bits
      {"Zm9v Zm9v", 4},  // white space
      {"Zm-_", 2},    // URL alphabet
  };
  for (const auto& [text, at] : cases) {
    auto dec = base64Decode(text);
    ASSERT_FALSE(dec) << text;
    EXPECT_EQ(dec.error().text(), "illegal base64 data at input byte " + std::to_string(at)) << text;
  }
}

TEST(Codec, Hex) {
  EXPECT_EQ(hexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hexDecode("0001ABff").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(hexDecode("").value(), "");
  EXPECT_EQ(hexDecode("0g").error().text(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(hexDecode("abc").error().text(), "encoding/hex: odd length hex string");
}

TEST(Codec, QueryEscape) {
  EXPECT_EQ(queryEscape("1.3.2"), "1.3.2");
  // A literal plus must become %2B, since a bare one stands for a space.
  EXPECT_EQ(queryEscape("a b&c=d/e?f+g~h_i-j"), "a+b%26c%3Dd%2Fe%3Ff%2Bg~h_i-j");
  EXPECT_EQ(queryEscape("ä%"), "%C3%A4%25");
  EXPECT_EQ(queryEscape(""), "");
}

}  // namespace
}  // namespace core

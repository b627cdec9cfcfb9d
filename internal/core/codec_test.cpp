#include "internal/core/codec.h"

#include <gtest/gtest.h>

namespace {

TEST(Codec, Base64RoundTripsEveryTailLength) {
  std::string data;
  for (int n = 0; n < 10; n++) {
    auto text = core::base64Encode(data);
    auto back = core::base64Decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(std::string(back->begin(), back->end()), data);
    data += static_cast<char>(0xf0 + n);
  }
  EXPECT_EQ(core::base64Encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(core::base64Encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(core::base64Encode(std::string_view("f")), "Zg==");
}

TEST(Codec, Base64DecodeCases) {
  struct Case {
    const char* in;
    const char* want;  // decoded text, or nullptr with err
    const char* err;
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"Zm9v", "foo", nullptr},
      {"Zm8=", "fo", nullptr},
      {"Zg==", "f", nullptr},
      {"Zm9v\r\nYmFy\n", "foobar", nullptr},
      {"Zm9", nullptr, "illegal base64 data at input byte 0"},
      {"Zm9vY", nullptr, "illegal base64 data at input byte 4"},
      {"Zm9v!", nullptr, "illegal base64 data at input byte 4"},
      {"Zg=", nullptr, "illegal base64 data at input byte 3"},
      {"Z===", nullptr, "illegal base64 data at input byte 1"},
      {"Zg==Zg==", nullptr, "illegal base64 data at input byte 4"},
      {"Zm8=x", nullptr, "illegal base64 data at input byte 4"},
      {"Zm-_", nullptr, "illegal base64 data at input byte 2"},
      {"not base64!", nullptr, "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto got = core::base64Decode(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(std::string(got->begin(), got->end()), c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.err) << c.in;
    }
  }
}

TEST(Codec, Hex) {
  const uint8_t bytes[] = {0x00, 0xab, 0x7f, 0xff};
  EXPECT_EQ(core::hexEncode(bytes), "00ab7fff");
  auto back = core::hexDecode("00AB7fFf");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, core::Bytes(std::begin(bytes), std::end(bytes)));
  EXPECT_EQ(core::hexDecode("abc").error().text(), "encoding/hex: odd length hex string");
  EXPECT_EQ(core::hexDecode("0g").error().text(), "encoding/hex: invalid byte: U+0067 'g'");
}

}  // namespace

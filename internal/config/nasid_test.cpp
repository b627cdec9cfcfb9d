/*
 * Table tests for checkID and endpoint: accepted inputs must come back as the bare name, and
 * rejected ones must carry the exact message.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "internal/config/config.h"

namespace config {
namespace {

TEST(CheckID, CleansWhatTheUserTyped) {
  const std::pair<std::string, std::string> good[] = {
      {"  Smith-Family \t", "smith-family"},
      {"HTTPS://Smith-Family.Example.com:5001/path/x?q=1#frag", "smith-family"},
      {"smith-family.example.com", "smith-family"},
      {"abc", "abc"},
      {"a1-b2", "a1-b2"},
      {std::string(32, 'a'), std::string(32, 'a')},
      {"\u3000nas1\u00a0", "nas1"},       // Unicode white space
      {"nas1/", "nas1"},
      {"nas1#x", "nas1"},
      {"nas1?x", "nas1"},
      {"ftp://xyz.y://nas1", "xyz"},      // only up to the first "://"
      {"\u212Aab", "kab"},                // KELVIN SIGN lower-cases to "k"
  };
  // ASSERT ends the test at a failed result, so *id is read only when a value exists.
  for (const auto& [in, want] : good) {
    auto id = checkID(in);
    ASSERT_TRUE(id) << in << ": " << id.error().text();
    EXPECT_EQ(*id, want) << in;
  }
  // The "empty" message also covers input that cutting reduces to nothing, such as ":5000". "ab"
  // fails the pattern instead, which needs 3 to 32 characters.
  const std::string pattern = "the address may only contain lowercase letters, digits and hyphens";
  const std::string empty = "enter your NAS address";
  const std::pair<std::string, std::string> bad[] = {
      {"ab", pattern},           {std::string(33, 'a'), pattern}, {"-abc", pattern},
      {"abc-", pattern},         {"ab_c", pattern},               {"ab c", pattern},
      {"\u00e9abc", pattern},    {"x", pattern},                  {"", empty},
      {" \t\n", empty},          {"://", empty},                  {".nas1", empty},
      {":5000", empty},          {"https://", empty},             {"/path", empty},
  };
  for (const auto& [in, want] : bad) {
    auto id = checkID(in);
    ASSERT_FALSE(id) << in;
    EXPECT_EQ(id.error().text(), want) << in;
  }
}

// Only the domain is padded here, since endpoint trims that argument and uses the id unchanged.
TEST(Endpoint, FormsTheAddress) {
  EXPECT_EQ(endpoint("smith-family", " example.net \n"),
            "https://smith-family.example.net/webman/3rdparty/brackenlow/connect.cgi");
}

}  // namespace
}  // namespace config

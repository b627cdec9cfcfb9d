/*
 * Pins down the version rules with tables of inputs and expected results, covering malformed
 * versions as well as ordinary ones, and checks the exact installer names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/update/update.h"

namespace {

TEST(Parts, Cases) {
  struct Case {
    const char* v;
    std::vector<int64_t> want;
  };
  // Empty pieces between separators are skipped rather than read as zero. The twenty-digit part
  // overflows int64_t, so parsing stops there and the 3 after it is lost.
  const Case cases[] = {
      {"1.3.2", {1, 3, 2}},
      {"1.4.0-beta.2", {1, 4, 0}},
      {"2024.10", {2024, 10}},
      {"v1.2", {}},
      {"", {}},
      {"1..2--3", {1, 2, 3}},
      {".1.2.", {1, 2}},
      {"1.2a.3", {1}},
      {"1.+2", {1, 2}},
      {"1.99999999999999999999.3", {1}},
      {"007.08", {7, 8}},
  };
  for (const auto& c : cases) EXPECT_EQ(update::parts(c.v), c.want) << c.v;
}

TEST(Newer, Cases) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // Parts compare as numbers, so 10 beats 9. v2.0 yields an empty list, which counts as all zeros
  // and therefore loses to 0.0.1.
  const Case cases[] = {
      {"1.4", "1.3.9", true},         {"1.3.9", "1.4", false},
      {"1.3.10", "1.3.9", true},      {"1.3", "1.3.0", false},
      {"1.3.0", "1.3", false},        {"1.3.2-beta", "1.3.2", false},
      {"1.3.2", "1.3.2-beta", false}, {"1.3.2-hotfix", "1.3.2", false},
      {"1.3.2", "1.3.2", false},      {"v2.0", "0.0.1", false},
      {"0.0.1", "v2.0", true},        {"1.3.2.1", "1.3.2", true},
      {"2024.10", "1.3.2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(update::Newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(InstallerName, ReplacesEverythingButLettersDigitsHyphenDot) {
  EXPECT_EQ(update::installerName("1.4.0", ".exe"), "brackenlow-1.4.0.exe");
  EXPECT_EQ(update::installerName("1.4 beta/2", ".exe"), "brackenlow-1.4-beta-2.exe");
  EXPECT_EQ(update::installerName("../../x", ".run"), "brackenlow-..-..-x.run");
  EXPECT_EQ(update::installerName("1.4\u00e9", ".run"),
            "brackenlow-1.4--.run");  // two bytes of UTF-8
  // The expected name uses kInstallerSuffix because the one-argument overload's suffix differs
  // between Windows and other builds.
  EXPECT_EQ(update::installerName("1.4.0"),
            "brackenlow-1.4.0" + std::string(update::kInstallerSuffix));
}

}  // namespace

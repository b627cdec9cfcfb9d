/*
 * Checks which environment variable decides each folder. EnvVar sets or clears a variable for one
 * scope and then restores it, so one case does not leak into the next.
 */
#include "internal/platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or clears one environment variable for the life of a scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // old_ stays without a value when the variable was unset, so the destructor unsets it again
    // instead of leaving it empty.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Held as a bare pointer, so the name must outlive the object; the string literals used below
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, StateDirFollowsXdgThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  };
  // Empty and relative XDG values count as unset: "relative/conf" gives way to "/home/u/.config".
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf/Brackenlow"},
      {std::nullopt, "/home/u", "/home/u/.config/Brackenlow"},
      {"", "/home/u", "/home/u/.config/Brackenlow"},
      {"relative/conf", "/home/u", "/home/u/.config/Brackenlow"},
  };
  for (const auto& c : cases) {
    EnvVar x("XDG_CONFIG_HOME", c.xdg);
    EnvVar h("HOME", c.home);
    auto dir = platform::stateDir();
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, c.want) << c.xdg.value_or("<unset>");
  }
}

TEST(Paths, TempDirFollowsTmpdir) {
  {
    EnvVar t("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(platform::tempDir(), "/var/tmp/x");
  }
  {
    EnvVar t("TMPDIR", std::nullopt);
    EXPECT_EQ(platform::tempDir(), "/tmp");
  }
}

}  // namespace

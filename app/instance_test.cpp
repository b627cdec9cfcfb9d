/*
 * Checks what claimInstance reports in each situation: the first claim of a name yields an
 * instance, later claims hand their arguments to it, a silent holder gives NoAnswer, and an
 * unreachable bus gives NoBus. The calls pass no bus address, so the fixture points
 * DBUS_SESSION_BUS_ADDRESS at its own bus before a test body runs. Recorder gathers the launches
 * the first instance delivers, under a mutex because they arrive on another thread than the
 * test's.
 */
#include "app/instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/test_support.h"

namespace app {
namespace {

using Launches = std::vector<std::vector<std::string>>;

// What the first program was handed, in order.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  Launches seen;  // guarded by mu
  std::thread::id thread;  // guarded by mu: where the last one ran

  // The callback holds only a pointer to this Recorder, so it must not run once the Recorder is
  // gone.
  Instance::Activation fn() {
    return [this](const std::vector<std::string>& args) {
      std::lock_guard lk(mu);
      seen.push_back(args);
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  Launches waitFor(size_t n) {
    std::unique_lock lk(mu);
    // The condition is tested before sleeping, so launches delivered earlier count too. After 20 s
    // it returns whatever has arrived, so a lost launch fails the caller's comparison instead of
    // hanging the test.
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return seen.size() >= n; });
    return seen;
  }
};

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.problem().empty()) GTEST_SKIP() << bus_.problem();
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old) saved_ = old;
    // Kept apart from saved_ so that a variable that was unset can be told from one set to an
    // empty text.
    hadOld_ = old != nullptr;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  void TearDown() override {
    if (hadOld_) setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  shell::testing::SessionBus bus_;
  std::string saved_;
  bool hadOld_ = false;
};

TEST_F(InstanceTest, LaterLaunchesReachTheFirstInOrder) {
  Claim first = claimInstance("com.brackenlow.Test", {"prog"});
  ASSERT_EQ(first.outcome, Claim::Outcome::First) << first.why;
  ASSERT_TRUE(first.instance);

  // Two launches before the first program is ready to show anything: they wait for it.
  const Launches launches = {{"prog", "--browser"}, {"prog"}, {"prog", "--autostart"}};
  for (size_t i = 0; i < 2; i++) {
    Claim later = claimInstance("com.brackenlow.Test", launches[i]);
    EXPECT_EQ(later.outcome, Claim::Outcome::Forwarded) << later.why;
    EXPECT_FALSE(later.instance);
  }
  Recorder rec;
  first.instance->onActivate(rec.fn());
  // Compares content and order: {"prog", "--browser"} must come before {"prog"}, as they were
  // claimed.
  EXPECT_EQ(rec.waitFor(2), Launches(launches.begin(), launches.begin() + 2));
  Claim third = claimInstance("com.brackenlow.Test", launches[2]);
  EXPECT_EQ(third.outcome, Claim::Outcome::Forwarded) << third.why;
  // The list is never cleared, so the two early launches and the third together must equal the
  // whole of launches.
  EXPECT_EQ(rec.waitFor(3), launches);
  std::lock_guard lk(rec.mu);
  EXPECT_NE(rec.thread, std::this_thread::get_id()) << "launches run on the instance's own thread";
}

TEST_F(InstanceTest, TheNameIsFreeOnceTheFirstHasEnded) {
  Claim first = claimInstance("com.brackenlow.Test", {"prog"});
  ASSERT_EQ(first.outcome, Claim::Outcome::First) << first.why;
  // Another name is another program's.
  Claim other = claimInstance("com.brackenlow.Other", {"prog"});
  EXPECT_EQ(other.outcome, Claim::Outcome::First) << other.why;
  // The next claim follows at once, so the name must already be released when the instance's
  // destructor returns.
  first.instance.reset();
  Claim next = claimInstance("com.brackenlow.Test", {"prog"});
  EXPECT_EQ(next.outcome, Claim::Outcome::First) << next.why;
}

// A holder of the name that does not take launches is reported, not run beside.
TEST_F(InstanceTest, AHolderThatDoesNotAnswerIsReported) {
  GError* err = nullptr;
  // A bare bus connection that will own the name but exports no object to take a launch.
  GDBusConnection* squatter = g_dbus_connection_new_for_address_sync(
      bus_.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_TRUE(squatter) << (err ? err->message : "");
  GVariant* r = g_dbus_connection_call_sync(squatter, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "com.brackenlow.Test", 4u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  ASSERT_TRUE(r) << (err ? err->message : "");
  g_variant_unref(r);
  Claim c = claimInstance("com.brackenlow.Test", {"prog"}, std::chrono::seconds(5));
  EXPECT_EQ(c.outcome, Claim::Outcome::NoAnswer);
  EXPECT_FALSE(c.why.empty());
  g_dbus_connection_close_sync(squatter, nullptr, nullptr);
  g_object_unref(squatter);
}

// Without the fixture this needs no bus of its own, so it saves and restores the variable itself.
TEST(Instance, WithoutASessionBusTheProgramRunsAlone) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = old ? old : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brackenlow-test-bus", 1);
  Claim c = claimInstance("com.brackenlow.Test", {"prog"});
  EXPECT_EQ(c.outcome, Claim::Outcome::NoBus);
  EXPECT_FALSE(c.instance);
  EXPECT_FALSE(c.why.empty());
  // Here old only tells whether the variable was set; its text comes from the copy, since setenv
  // may invalidate what getenv returned.
  if (old) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace app

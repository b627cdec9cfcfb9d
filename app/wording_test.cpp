/*
 * Checks the wording functions against tables of failure texts and the exact sentences expected
 * for them. The tables cover the single triggers as well as texts that match several rules, where
 * the order of the rules decides, and near misses that must not match. The classify table runs
 * once for each system by passing the system in, so one build exercises both sets of phrases.
 */
#include "app/wording.h"

#include <gtest/gtest.h>

namespace {

// The sentences are written out again here and not shared with wording.cpp, so a changed sentence
// fails the tests until both places agree.
const std::string kActive = "Remote access is not active for this NAS \u2014 contact your provider";
const std::string kRegistered = "This NAS is not registered \u2014 contact your provider";
const std::string kRejected = "Your NAS username or password was rejected";
const std::string kPackage =
    "The Brackenlow package on your NAS needs updating \u2014 open Package Center on the NAS";
const std::string kNoID =
    "That Brackenlow ID doesn't exist \u2014 check it on the Brackenlow page in DSM";
const std::string kOffline = "The NAS is offline \u2014 check that it's powered on and connected";
const std::string kLocal =
    "This computer seems to be offline \u2014 check your internet connection";
const std::string kOther = "Couldn't reach your NAS right now \u2014 please try again in a moment";

// Texts are given in lower case because plain does not lower them itself. The last five cases fix
// the order and the substring matching: "error 14012" contains "401" and so counts as a rejected
// password, and "timeout: no route to host" stays with the offline rule because that one comes
// before the rule for this computer's own network.
TEST(Plain, EveryTriggerGivesItsSentence) {
  struct Case {
    const char* text;
    // A reference, so each case must name one of the constants above; a string literal here would
    // bind to a temporary.
    const std::string& want;
  };
  const Case cases[] = {
      {"remote access not active", kActive},
      {"nas not registered with the service", kRegistered},
      {"401 unauthorized", kRejected},
      {"status 401", kRejected},
      {"got 403", kRejected},
      {"bad credentials", kRejected},
      {"wrong password", kRejected},
      {"package too old", kPackage},
      {"package not installed", kPackage},
      {"dial tcp: lookup x: no such host", kNoID},
      {"page not found", kNoID},
      {"status 404", kNoID},
      {"i/o timeout", kOffline},
      {"context deadline exceeded", kOffline},
      {"connection refused", kOffline},
      {"host unreachable", kOffline},
      {"nas offline", kOffline},
      {"connection reset by peer", kOffline},
      {"status 503", kOffline},
      {"status 502", kOffline},
      {"no route to host", kLocal},
      {"network is down", kLocal},
      {"dns lookup failed", kLocal},
      {"something else", kOther},
      {"", kOther},
      // Substring matching, and the order of the rules.
      {"error 14012", kRejected},
      {"not active after timeout", kActive},
      {"password not found", kRejected},
      {"not found: timeout", kNoID},
      {"timeout: no route to host", kOffline},
  };
  for (const auto& c : cases) EXPECT_EQ(app::plain(c.text), c.want) << c.text;
}

// The code must be exactly two digits between the dash and the closing bracket, so "(TL-123)" and
// "(TL-1)" add nothing, and of several candidates the first valid one wins: "(TL-0x)" is passed
// over and "(TL-07)" taken. "no NAS found" and "no Brackenlow installed" are near misses of "not
// found" and "not installed", so they get the general sentence. The wrapped case shows that the
// text inside a wrapping is searched too.
TEST(CustomerNote, ProbeFailuresAndSupportCodes) {
  struct Case {
    std::optional<core::Error> err;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {core::Error("no NAS found at this address"), kOther},
      {core::Error("this NAS has no Brackenlow installed, or the address is wrong"), kOther},
      {core::Error("the NAS is offline"), kOffline},
      {core::Error("the NAS returned error 500"), kOther},
      {core::Error("the NAS returned error 418"), kOther},
      {core::Error("Unauthorized (TL-12)"), kRejected + " (TL-12)"},
      {core::Error("unauthorized (tl-12)"), kRejected},
      {core::Error("unauthorized (TL-123)"), kRejected},
      {core::Error("unauthorized (TL-1)"), kRejected},
      {core::Error("(TL-0x) then (TL-07) then (TL-08)"), kOther + " (TL-07)"},
      {core::Error("Remote access NOT ACTIVE (TL-40) timeout"), kActive + " (TL-40)"},
      {core::wrap("checking the NAS", core::Error("DNS failure (TL-99)")), kLocal + " (TL-99)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::customerNote(c.err), c.want) << (c.err ? c.err->text() : "<none>");
  }
}

// Pins the order of the checks as well as their phrases. The case with the plain error "no mount
// point" has the same words as errNoMountPoint but is not that error, so it must fall through to
// reconnecting; the wrapped one must still be recognised.
TEST(Classify, RulesInOrderOnBothSystems) {
  struct Case {
    core::Error err;
    bool online;
    std::string state, detail;
    // Empty for a case that holds on both systems. The "No such file or directory" text appears
    // twice, with a different result for each system.
    std::optional<app::System> only;  // the case holds on this system only
  };
  const std::string gone = "folder no longer exists";
  const Case cases[] = {
      {app::errNoMountPoint,
       true,
       "error",
       "not set up correctly \u2014 remove it and map it again",
       {}},
      {app::errNoMountPoint,
       false,
       "error",
       "not set up correctly \u2014 remove it and map it again",
       {}},
      {core::wrap("mapping Z:", app::errNoMountPoint),
       false,
       "error",
       "not set up correctly \u2014 remove it and map it again",
       {}},
      {core::Error("no mount point"),
       true,
       "reconnecting",
       "reconnecting",
       {}},  // same words, not the failure
      {app::errTimeout, false, "reconnecting", "NAS is offline", {}},
      {app::errTimeout, true, "reconnecting", "not responding", {}},
      {core::wrap("listing Z:", app::errTimeout), true, "reconnecting", "not responding", {}},
      {core::Error("access is denied"), false, "reconnecting", "NAS is offline", {}},
      {core::Error("mapping a whole NAS is no longer supported"),
       true,
       "error",
       "remove this drive and map a folder instead",
       {}},
      {core::Error("Access is Denied."), true, "error", "no access to this folder", {}},
      {core::Error("open /home/u/Brackenlow/Photos: permission denied"),
       true,
       "error",
       "no access to this folder",
       {}},
      {core::Error("mount: /home/u/Brackenlow/Photos is not an empty folder"), true, "error",
       "its folder holds other files \u2014 move them away, or remove this drive and map it again", {}},
      {core::Error("mount: /home/u/Brackenlow/Photos is already in use"), true, "error",
       "its place is taken by something else \u2014 remove this drive and map it again", {}},
      {core::Error("The system cannot find the path specified."), true, "error", gone, {}},
      {core::Error("share does not exist"), true, "error", gone, {}},
      {core::Error("open /home/u/Brackenlow/Photos: No such file or directory"), true, "error",
       gone, app::System::linux},
      {core::Error("open /home/u/Brackenlow/Photos: No such file or directory"), true,
       "reconnecting", "reconnecting", app::System::windows},
      {core::Error("transport endpoint is not connected"),
       true,
       "reconnecting",
       "reconnecting",
       {}},
      {core::Error("The network name cannot be found"), true, "reconnecting", "reconnecting", {}},
  };
  // Passing sys explicitly overrides the default of the build, so the phrases of both systems are
  // checked wherever the test runs.
  for (auto sys : {app::System::windows, app::System::linux}) {
    for (const auto& c : cases) {
      if (c.only && *c.only != sys) continue;
      auto [state, detail] = app::classify(c.err, c.online, sys);
      EXPECT_EQ(state, c.state) << c.err.text() << " online=" << c.online
                                << " linux=" << (sys == app::System::linux);
      EXPECT_EQ(detail, c.detail) << c.err.text() << " online=" << c.online;
    }
  }
  // Leaves out the system on purpose: this is the one call here that goes through the default
  // argument, kSystem.
  EXPECT_EQ(app::classify(core::Error("No such file or directory"), true).second,
            app::kSystem == app::System::linux ? gone : "reconnecting");
}

// The empty results matter most. Port 14013 contains "401" and port 4403 contains "403", which
// plain would read as a rejected password; here they must not ask the user to sign in again. In
// the NT_STATUS_LOGON_FAILURE case the underscore keeps "logon failure" from matching, and the
// word "password" makes the match.
TEST(LastingSignInNote, OnlyWhatAnotherTryCannotCure) {
  const std::string signInAgain =
      "Your NAS username or password was rejected \u2014 sign in again with your current password";
  struct Case {
    const char* text;
    std::string want;  // empty: a later try may succeed
  } cases[] = {
      {"wrong NAS username or password", signInAgain},
      {"NT_STATUS_LOGON_FAILURE: the NAS refused the user name or password", signInAgain},
      {"server said: Unauthorized", signInAgain},
      {"remote access not active", kActive},
      {"NAS not registered", kRegistered},
      {"package too old", kPackage},
      {"could not reach the NAS: dial tcp 127.0.0.1:14013: connection refused", ""},
      {"GET https://relay.example:4403/x: 503", ""},
      {"timeout", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(app::lastingSignInNote(core::Error(c.text)), c.want) << c.text;
}

// The text of a named error is itself input to the rules: "timeout" is a trigger, so renaming
// errTimeout could change the note that customerNote gives for it.
TEST(Wording, NamedFailureTexts) {
  EXPECT_EQ(app::errNoMountPoint.text(), "no mount point");
  EXPECT_EQ(app::errTimeout.text(), "timeout");
  EXPECT_EQ(app::customerNote(app::errTimeout), kOffline);
}

}  // namespace

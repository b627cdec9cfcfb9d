/*
 * Tests the client against scripted engine replies, so no NAS or network is needed. FakeEngine
 * installs itself through setEngine, parses and records each call, and answers with whatever the
 * test's reply function returns. From there the tests check both directions: the call name and
 * parameters that went out, and the value or error text made from the answer. Location strings are
 * read back with engine::parseLocation instead of being compared as text, which leaves their exact
 * quoting to the engine.
 */
#include <gtest/gtest.h>

#include "engine/location.h"
#include "internal/mount/mount.h"

namespace mount {
namespace {
using core::Json;

// Replaces the engine for one test and records the calls it gets.
struct FakeEngine {
  std::vector<std::pair<std::string, Json>> calls;
  // Must be set before the first call: invoking an empty std::function throws
  // std::bad_function_call.
  std::function<std::pair<std::string, int>(const std::string&, const Json&)> reply;
  FakeEngine() {
    setEngine([this](std::string_view call, std::string_view params) {
      Json p = Json::parse(params);
      calls.emplace_back(std::string(call), p);
      return reply(std::string(call), p);
    });
  }
  // An empty Engine puts the in-process engine back, so later tests do not call into a destroyed
  // object.
  ~FakeEngine() { setEngine(nullptr); }
};

const core::Context bg = core::Context::background();

TEST(Remote, CarriesHostPortUserAndProtectedPassword) {
  struct Case {
    std::string addr, host;
    int port;
  } cases[] = {
      {"127.0.0.1:14460", "127.0.0.1", 14460},
      {"127.0.0.1:014461", "127.0.0.1", 14461},
      {"nas.local", "nas.local", 0},
      {"127.0.0.1:http", "127.0.0.1", 0},
      {"127.0.0.1:", "127.0.0.1", 0},
  };
  // Port 0 stands for an address with no usable port. The leading zero in "014461" is no octal
  // mark; the digits are read as decimal and give 14461.
  for (auto& c : cases) {
    Client cl{c.addr, "u", "p"};
    auto loc = engine::parseLocation(cl.remote("photos"));
    ASSERT_TRUE(loc) << c.addr;
    EXPECT_EQ(loc->host, c.host) << c.addr;
    EXPECT_EQ(loc->port, c.port) << c.addr;
    EXPECT_EQ(loc->path, "photos");
  }
  // Quotes, commas and colons could be taken for separators in the location text, so the user name
  // and password are packed with them and must come back unchanged.
  Client odd{"127.0.0.1:14460", "o'neil, \"jr\": x", "pa\"ss,w:ord"};
  std::string text = odd.remote("");
  // The password must not appear in plain form in the text that is handed to the engine.
  EXPECT_EQ(text.find("pa\"ss,w:ord"), std::string::npos) << text;
  auto loc = engine::parseLocation(text);
  ASSERT_TRUE(loc) << text;
  EXPECT_EQ(loc->user, odd.User);
  EXPECT_EQ(loc->password, odd.Password);
  EXPECT_EQ(loc->path, "");
}

TEST(Rpc, EnvelopeReadsStatusAndErrorMember) {
  // The two sides of the limit. s300 is sent between line feeds, 302 bytes in all, and must come
  // back whole because trimming happens first; s301 loses one byte and gains the ellipsis.
  std::string s300(300, 'x'), s301(301, 'y');
  // "é" straddles byte 300: the cut counts bytes, not characters.
  std::string straddle = std::string(299, 'z') + "\u00e9" + "tail";
  struct Case {
    int status;
    std::string reply;
    bool ok;
    std::string want;  // error text, or the result's dump
  } cases[] = {
      {200, R"({"mountPoint":"X:"})", true, R"({"mountPoint":"X:"})"},
      {200, "  not json  ", false, "mount: not json"},
      {200, "[1,2]", false, "mount: [1,2]"},
      {500, R"({"error":"mount not found"})", false, "mount not found"},
      {404, R"({"error":{"text":"x"}})", false, R"(mount: {"error":{"text":"x"}})"},
      {500, "{}", false, "mount: {}"},
      {500, "\n" + s300 + "\n", false, "mount: " + s300},
      {500, s301, false, "mount: " + std::string(300, 'y') + "\u2026"},
      {500, straddle, false, "mount: " + straddle.substr(0, 300) + "\u2026"},
  };
  for (auto& c : cases) {
    // Built anew for each case, so that calls.at(0) is this case's own call.
    FakeEngine fe;
    fe.reply = [&](const std::string&, const Json&) { return std::make_pair(c.reply, c.status); };
    auto r = rpc("mount", {{"a", 1}});
    ASSERT_EQ(bool(r), c.ok) << c.reply;
    EXPECT_EQ(c.ok ? r->dump() : r.error().text(), c.want) << c.reply;
    EXPECT_EQ(fe.calls.at(0).first, "mount");
    EXPECT_EQ(fe.calls.at(0).second, Json({{"a", 1}}));
  }
  // Parameters that cannot be written as JSON never reach the engine.
  FakeEngine fe;
  // The scripted reply would succeed, so a failure can only come from writing the parameters.
  fe.reply = [](const std::string&, const Json&) { return std::make_pair(std::string("{}"), 200); };
  EXPECT_FALSE(rpc("list", {{"bad", std::string("\xff\xfe")}}));
  EXPECT_TRUE(fe.calls.empty());
}

TEST(Shares, KeepsNonEmptyPathsInOrder) {
  FakeEngine fe;
  std::string reply;
  // reply is captured by reference, so assigning to it later changes the next answer without a new
  // function.
  fe.reply = [&](const std::string&, const Json&) { return std::make_pair(reply, 200); };
  Client c{"127.0.0.1:14461", "u", "p"};
  // Of the six entries only the first and the last survive; the others have no path, an empty
  // path, a number as path, or are no object at all.
  reply = R"({"list":[{"path":"photo"},{"name":"nopath"},{"path":""},{"path":3},"text",{"path":"music"}]})";
  auto r = c.Shares(bg);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"photo", "music"}));
  auto& [call, p] = fe.calls.at(0);
  EXPECT_EQ(call, "list");
  EXPECT_EQ(p["remote"], "");
  EXPECT_EQ(p["dirsOnly"], true);
  auto loc = engine::parseLocation(p["fs"].get<std::string>());
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->path, "");
  EXPECT_EQ(loc->port, 14461);
  // An object without "list", and one whose "list" is not an array, both count as an empty result.
  for (std::string r2 : {R"({})", R"({"list":{"path":"x"}})"}) {
    reply = r2;
    auto e = c.Shares(bg);
    ASSERT_TRUE(e) << r2;
    EXPECT_TRUE(e->empty()) << r2;
  }
}

// The fourth case names both codes and must give the login message, which fixes the order of the
// checks. The lower-case "logon_failure" must pass through untouched, which fixes the
// case-sensitive match.
TEST(CheckLogin, ClassifiesRefusals) {
  struct Case {
    std::string engineError, want;
  } cases[] = {
      {"listing shares: NT_STATUS_LOGON_FAILURE: refused", "wrong username or password"},
      {"bad user name or authentication information", "wrong username or password"},
      {"NT_STATUS_ACCESS_DENIED", "this account has no file access on the NAS"},
      {"NT_STATUS_LOGON_FAILURE and NT_STATUS_ACCESS_DENIED", "wrong username or password"},
      {"logon_failure", "logon_failure"},
      {"connection refused by 127.0.0.1:14460", "connection refused by 127.0.0.1:14460"},
  };
  FakeEngine fe;
  Client c{"127.0.0.1:14460", "u", "p"};
  for (auto& cs : cases) {
    fe.reply = [&](const std::string&, const Json&) {
      // Status 500 with a string "error" member makes rpc return that text without the call name
      // in front, so CheckLogin sees exactly engineError.
      return std::make_pair(Json{{"error", cs.engineError}}.dump(), 500);
    };
    auto r = c.CheckLogin(bg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), cs.want);
  }
  // An empty share list still proves that the login worked.
  fe.reply = [](const std::string&, const Json&) { return std::make_pair(std::string(R"({"list":[]})"), 200); };
  EXPECT_TRUE(c.CheckLogin(bg));
}

// The accepted totals cover both number kinds: an integer comes back exactly, and 1234.9 is cut to
// 1234, not rounded to 1235. A total in quotes is refused, since text is not converted to a
// number.
TEST(Capacity, NeedsAPositiveTotal) {
  struct Case {
    std::string reply;
    int64_t want;  // -1: "the NAS did not report a size"
  } cases[] = {
      {R"({"total":1099511627776,"used":1,"free":2})", 1099511627776},
      {R"({"total":1234.9})", 1234},
      {R"({"total":0})", -1},
      {R"({"total":-5})", -1},
      {R"({"total":"100"})", -1},
      {R"({})", -1},
  };
  FakeEngine fe;
  Client c{"127.0.0.1:14460", "u", "p"};
  for (auto& cs : cases) {
    fe.reply = [&](const std::string&, const Json&) { return std::make_pair(cs.reply, 200); };
    auto r = c.Capacity(bg, "photo");
    if (cs.want < 0) {
      ASSERT_FALSE(r) << cs.reply;
      EXPECT_EQ(r.error().text(), "the NAS did not report a size");
    } else {
      ASSERT_TRUE(r) << cs.reply;
      EXPECT_EQ(*r, cs.want);
    }
  }
  // One fake serves the whole loop, so this looks at the call made for the first case.
  EXPECT_EQ(fe.calls.at(0).first, "size");
  EXPECT_EQ(engine::parseLocation(fe.calls.at(0).second["fs"].get<std::string>())->path, "photo");
}

}  // namespace
}  // namespace mount

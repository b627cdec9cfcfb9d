/*
 * Drives the HTTPS test server through the program's own client and through the curl tool, and
 * compares the answers and the recorded requests with what was sent. Each test starts a server of
 * its own, sets replies by path and then sends requests that carry the server's CA. Names under
 * test.localhost are reached through a connect-to mapping, passed in an environment variable for
 * the client and as a flag for curl.
 */
#include "testbed/https_services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/core/https.h"

namespace testbed {
namespace {

using core::Context;

TEST(HttpsServices, AnswersRecordsAndServesCertificateNames) {
  auto svc = HttpsServices::start({.names = {"*.test.localhost"}});
  ASSERT_TRUE(svc) << svc.error().text();
  auto& s = **svc;
  std::ifstream f(s.caFile());
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), s.caPem());

  s.set("/x", Reply{.status = 201, .body = "made", .contentType = "text/plain", .headers = {{"X-A", "1"}}});
  // The variable applies to the whole process. It is unset before the first ASSERT after the
  // request, because a failing ASSERT returns at once and would leave the mapping to later tests.
  setenv("BRACKENLOW_CONNECT_TO", s.connectTo("nas1.test.localhost").c_str(), 1);
  auto r = core::https::send(Context::background(),
                             {.method = "POST",
                              .url = "https://nas1.test.localhost/x?a=b%20c&d=e+f&z",
                              .headers = {{"X-One", "1"}},
                              .body = "payload",
                              .caPem = s.caPem()});
  unsetenv("BRACKENLOW_CONNECT_TO");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  EXPECT_EQ(r->header("x-a"), "1");

  auto got = s.received("/x");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].host, "nas1.test.localhost");
  // The recorded query stays as sent, while param() decodes: %20 and + both become a space, and z
  // without an equals sign gives an empty value.
  EXPECT_EQ(got[0].query, "a=b%20c&d=e+f&z");
  EXPECT_EQ(got[0].param("a"), "b c");
  EXPECT_EQ(got[0].param("d"), "e f");
  EXPECT_EQ(got[0].param("z"), "");
  EXPECT_EQ(got[0].header("x-one"), "1");
  EXPECT_EQ(got[0].body, "payload");

  // Unset paths answer 404; every request is recorded.
  auto miss = core::https::send(Context::background(), {.url = s.url() + "/nothing", .caPem = s.caPem()});
  ASSERT_TRUE(miss) << miss.error().text();
  EXPECT_EQ(miss->status, 404);
  EXPECT_EQ(s.received().size(), 2u);
  s.clearReceived();
  EXPECT_TRUE(s.received().empty());
}

TEST(HttpsServices, NasEndpointChecksBasicCredentials) {
  auto svc = HttpsServices::start();
  ASSERT_TRUE(svc) << svc.error().text();
  auto& s = **svc;
  s.nas("admin", "p:ä", Reply{.body = "details"});
  // Basic credentials join user and password with a colon, so the password holds one too: cutting
  // "admin:p:ä" at the last colon would lose part of it. The last case sends only the part before
  // that colon and must be refused.
  struct Case {
    bool auth;
    std::string user, password;
    long status;
  } cases[] = {{false, "", "", 401}, {true, "admin", "p:ä", 200}, {true, "admin", "p", 401}};
  for (const auto& c : cases) {
    auto r = core::https::send(Context::background(), {.url = s.url() + kNasPath,
                                                       .basicAuth = c.auth,
                                                       .user = c.user,
                                                       .password = c.password,
                                                       .caPem = s.caPem()});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.password;
  }
}

// curl's own tool (with OpenSSL's verification) accepts the certificate for a NAS name.
TEST(HttpsServices, CurlToolAcceptsTheCertificate) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl tool not installed";
  auto svc = HttpsServices::start({.names = {"*.test.localhost"}});
  ASSERT_TRUE(svc) << svc.error().text();
  auto& s = **svc;
  s.set(kConfigPath, Reply{.body = R"({"domain":"test.localhost"})"});
  std::string out = s.ca()->dir() + "/out.txt";
  std::string cmd = "curl -sS --noproxy '*' --max-time 20 --cacert '" + s.caFile() + "' --connect-to '" +
                    s.connectTo("nas7.test.localhost") + "' -o '" + out +
                    "' 'https://nas7.test.localhost/api/v1/app/config?ver=1.3.2'";
  // Without --fail curl exits with 0 even on an HTTP error status, so the body comparison below is
  // what proves the right reply came.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out);
  std::stringstream body;
  body << f.rdbuf();
  EXPECT_EQ(body.str(), R"({"domain":"test.localhost"})");
  EXPECT_EQ(s.received(kConfigPath).at(0).param("ver"), "1.3.2");
}

TEST(HttpsServices, StopEndsDelayedAnswers) {
  auto svc = HttpsServices::start();
  ASSERT_TRUE(svc) << svc.error().text();
  auto& s = **svc;
  s.set("/slow", Reply{.delay = std::chrono::minutes(5)});
  // Declared after svc, so on every return the thread is joined before the server it uses is
  // destroyed.
  std::jthread client([&] {
    core::https::send(Context::background(), {.url = s.url() + "/slow", .timeout = core::seconds(60), .caPem = s.caPem()});
  });
  // Waits up to 2000 x 5 ms = 10 s for the request to be recorded, so that stop() meets an answer
  // still being delayed.
  for (int i = 0; i < 2000 && s.received("/slow").empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(s.received("/slow").size(), 1u);
  s.stop();  // returns although the delay has minutes left; the test's time limit catches a hang
}

}  // namespace
}  // namespace testbed

/*
 * Checks the report's address and body as plain text, then runs Send against a local HTTPS service
 * that records what reaches it. That service's certificate authority is shared by the suite, while
 * the service itself is started anew for each fixture test, so its record begins empty. The later
 * tests show where the token must not go: to plain http, directly or by redirect, or to a server
 * whose certificate carries another name.
 */
#include "internal/stats/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "internal/config/settings.h"
#include "internal/core/conn.h"
#include "testbed/https_services.h"

namespace stats {
namespace {

TEST(Stats, EndpointFromTheManagerAddress) {
  // Only one trailing slash is dropped, so "//" leaves one behind, and the scheme keeps the
  // capitals it came with.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"/", ""},
      {"mgr.example.net", "https://mgr.example.net/api/v1/stat/connection"},
      {"  https://mgr.example.net/ \n", "https://mgr.example.net/api/v1/stat/connection"},
      {"https://mgr.example.net//", "https://mgr.example.net//api/v1/stat/connection"},
      {"HTTPS://mgr.example.net", "HTTPS://mgr.example.net/api/v1/stat/connection"},
      // The report carries the client token: never to plain http or another scheme.
      {"http://10.0.0.5:8080/base", ""},
      {" HTTP://mgr.example.net", ""},
      {"ftp://mgr.example.net", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Endpoint(in), want) << in;
}

TEST(Stats, PayloadIsCompactAndOrdered) {
  EXPECT_EQ(encode({.ID = "a<b>&\"c", .Mode = "relay", .ElapsedMS = 21500, .AppVer = "1.3.2", .OS = "windows", .IID = ""}),
            R"({"id":"a\u003cb\u003e\u0026\"c","mode":"relay","elapsed_ms":21500,"app_ver":"1.3.2","os":"windows","iid":""})");
}

class StatsSend : public testing::Test {
 protected:
  // The trust pool is built once per process from BRACKENLOW_CA_FILE: one CA for all.
  static void SetUpTestSuite() {
    auto c = testbed::CertAuthority::create();
    ASSERT_TRUE(c);
    ca = *c;
    // Must be set before the first Send of the process, because the trust pool is not built again
    // for a later value.
    setenv("BRACKENLOW_CA_FILE", ca->file().c_str(), 1);
  }
  static void TearDownTestSuite() { ca.reset(); }
  void SetUp() override {
    auto s = testbed::HttpsServices::start({.ca = ca});
    ASSERT_TRUE(s) << s.error().text();
    svc = std::move(*s);
  }
  static inline std::shared_ptr<testbed::CertAuthority> ca;
  Reporter reporter() {
    return Reporter{.Endpoint = Endpoint(svc->url()),
                    .NasID = "smith-family",
                    .ClientToken = "tok-1",
                    .AppVersion = "1.3.2",
                    .InstallID = "0123456789abcdef0123456789abcdef"};
  }
  std::unique_ptr<testbed::HttpsServices> svc;
};

TEST_F(StatsSend, PostsTheReportWithTheBearerToken) {
  // A 500 reply must change nothing for the caller: the second Send still goes out.
  svc->set(testbed::kStatPath, testbed::Reply{.status = 500, .body = "ignored"});
  reporter().Send(core::Context::background(), "direct", 21'500'900'000);
  // One nanosecond short of a millisecond, so the division gives 0.
  reporter().Send(core::Context::background(), "failed", 999'999);
  auto got = svc->received(testbed::kStatPath);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(got[0].body, std::string(R"({"id":"smith-family","mode":"direct","elapsed_ms":21500,"app_ver":"1.3.2","os":")") +
                             std::string(config::kOS) + R"(","iid":"0123456789abcdef0123456789abcdef"})");
  EXPECT_NE(got[1].body.find(R"("mode":"failed","elapsed_ms":0,)"), std::string::npos) << got[1].body;
}

TEST_F(StatsSend, NothingIsSentWithoutAddressOrToken) {
  Reporter noToken = reporter();
  noToken.ClientToken = "";
  noToken.Send(core::Context::background(), "relay", 1);
  Reporter noAddr = reporter();
  // An address of blanks gives "", which Send takes as no report.
  noAddr.Endpoint = Endpoint("  ");
  noAddr.Send(core::Context::background(), "relay", 1);
  EXPECT_TRUE(svc->received().empty());
}

TEST_F(StatsSend, ASilentServiceEndsTheReportAtTheLimit) {
  // The reply would come after 30 seconds, far beyond the limit of 300 ms set below, so only the
  // limit can end this Send.
  svc->set(testbed::kStatPath, testbed::Reply{.delay = std::chrono::seconds(30)});
  Reporter r = reporter();
  r.Limit = core::milliseconds(300);
  r.Send(core::Context::background(), "relay", 1);  // returns; the test's time limit catches a hang
  // The request did arrive, so Send was waiting for the reply and had not failed earlier.
  EXPECT_EQ(svc->received(testbed::kStatPath).size(), 1u);
}

// A plain-http listener that notes every connection made to it.
struct PlainListener {
  // Port 0 lets the system choose a free port; addr() then supplies it for url().
  core::ListenerPtr l = core::listenTCP("127.0.0.1:0").value();
  std::atomic<int> connections{0};
  // Declared last, so that the listener and the counter exist before the thread uses them.
  std::jthread t{[this] {
    for (;;) {
      auto c = l->accept();
      if (!c) return;
      connections++;
      (*c)->close();
    }
  }};
  ~PlainListener() {
    // Closing comes first: it makes accept fail, which is the loop's only way out, and join would
    // otherwise wait for good.
    l->close();
    t.join();
  }
  std::string url() const { return "http://" + l->addr(); }
};

TEST_F(StatsSend, NoReportToAPlainHttpManager) {
  PlainListener plain;
  EXPECT_EQ(Endpoint(plain.url()), "");
  Reporter r = reporter();
  // Filled by hand, past the Endpoint function, to reach the check in Send itself.
  r.Endpoint = plain.url() + "/api/v1/stat/connection";
  r.Send(core::Context::background(), "relay", 1);
  // And a https manager that sends the report on to plain http.
  svc->set(testbed::kStatPath, testbed::Reply{.status = 307, .headers = {{"Location", plain.url() + "/stolen"}}});
  reporter().Send(core::Context::background(), "relay", 1);
  // One request shows that the https manager was reached and its redirect really served, so zero
  // plain connections means it was not followed.
  EXPECT_EQ(svc->received(testbed::kStatPath).size(), 1u);
  EXPECT_EQ(plain.connections.load(), 0) << "the report with the client token went to plain http";
}

TEST_F(StatsSend, NoReportToAServerWithTheWrongName) {
  // The manager's name resolves to our service, whose certificate names another host.
  setenv("BRACKENLOW_CONNECT_TO", svc->connectTo("manager.wrong-name.example").c_str(), 1);
  Reporter r = reporter();
  r.Endpoint = Endpoint("manager.wrong-name.example");
  r.Send(core::Context::background(), "relay", 1);
  // Unset before the check, so that later tests connect without this redirection.
  unsetenv("BRACKENLOW_CONNECT_TO");
  // The certificate is checked during the TLS handshake, before the request is written, so the
  // service must have recorded nothing.
  EXPECT_TRUE(svc->received().empty()) << "the report reached a server with another name";
}

}  // namespace
}  // namespace stats

#include "internal/stats/stats.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/config/settings.h"
#include "testbed/https_services.h"

namespace stats {
namespace {

TEST(Stats, EndpointFromTheManagerAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"/", ""},
      {"mgr.example.net", "https://mgr.example.net/api/v1/stat/connection"},
      {"  https://mgr.example.net/ \n", "https://mgr.example.net/api/v1/stat/connection"},
      {"https://mgr.example.net//", "https://mgr.example.net//api/v1/stat/connection"},
      {"http://10.0.0.5:8080/base", "http://10.0.0.5:8080/base/api/v1/stat/connection"},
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
  svc->set(testbed::kStatPath, testbed::Reply{.status = 500, .body = "ignored"});
  reporter().Send(core::Context::background(), "direct", 21'500'900'000);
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
  noAddr.Endpoint = Endpoint("  ");
  noAddr.Send(core::Context::background(), "relay", 1);
  EXPECT_TRUE(svc->received().empty());
}

TEST_F(StatsSend, ASilentServiceEndsTheReportAtTheLimit) {
  svc->set(testbed::kStatPath, testbed::Reply{.delay = std::chrono::seconds(30)});
  Reporter r = reporter();
  r.Limit = core::milliseconds(300);
  r.Send(core::Context::background(), "relay", 1);  // returns; the test's time limit catches a hang
  EXPECT_EQ(svc->received(testbed::kStatPath).size(), 1u);
}

}  // namespace
}  // namespace stats

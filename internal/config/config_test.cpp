// NAS discovery against the testbed's HTTPS services over real TLS.
#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "internal/core/codec.h"
#include "internal/core/conn.h"
#include "testbed/https_services.h"

namespace config {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testbed::Reply;

// Has to agree with the wildcard name of the test server's certificate: "nas1" becomes
// "nas1.test.localhost", which "*.test.localhost" covers.
const char* kDomain = "test.localhost";
const std::string kPackageMsg =
    "the Brackenlow package on this NAS is missing or too old \u2014 update it in Package Center on the NAS";

// The trust pool reads BRACKENLOW_CA_FILE once per process, so every server of this
// binary is issued by one CA.
std::shared_ptr<testbed::CertAuthority> sharedCA() {
  // The static makes the CA once. Its file must be in the environment before anything calls
  // trustPool(), because the pool never reads the variable again; a later call could not add this
  // CA.
  static auto ca = [] {
    auto c = testbed::CertAuthority::create();
    if (!c) std::abort();
    setenv("BRACKENLOW_CA_FILE", (*c)->file().c_str(), 1);
    return *c;
  }();
  return ca;
}

// Gives each test a fresh HTTPS server under the shared CA and routes the client to it. The NAS
// addresses carry no port and so mean 443; the environment variable sends those connections to the
// server's own loopback port.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = testbed::HttpsServices::start({.names = {"*.test.localhost"}, .ca = sharedCA()});
    ASSERT_TRUE(s) << s.error().text();
    svc = std::move(*s);
    setenv("BRACKENLOW_CONNECT_TO", (":443:127.0.0.1:" + std::to_string(svc->port())).c_str(), 1);
  }
  // The variable is process-wide, so it is removed before tests that do not use this fixture can
  // see it.
  void TearDown() override { unsetenv("BRACKENLOW_CONNECT_TO"); }
  std::unique_ptr<testbed::HttpsServices> svc;
};

// Mutated replies never crash the decoders, and every failure is one of the decoder's own.
TEST(Decoders, SurviveMutatedReplies) {
  // One well-formed reply for each decoder, plus an array that neither accepts as a record but
  // that brings nesting, numbers and escapes into the mix.
  const std::string seeds[] = {
      R"({"id":"n","serverAddr":"r","serverPort":443,"protocol":"wss","kvzToken":"k","clientToken":"c","secretKey":"s","manager":"m"})",
      R"({"domain":"d","support":"s","minVersion":"1.0.0","notice":"n","noticeLevel":"warn"})",
      R"([{"a":[1,2.5e3,true,null]}, "\u00e9\ud83d\ude00"])",
  };
  const std::string tokens[] = {"{", "}", "[", "]", "\"", ":", ",", "null", "1e999", "-0", "\\u", "\xff", "9223372036854775808"};
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  auto known = [](const std::string& t) {
    return t.starts_with("json: cannot unmarshal ") || t.starts_with("invalid JSON: ") ||
           t == "unexpected end of JSON input";
  };
  for (int i = 0; i < 20000; i++) {
    std::string s = seeds[rng() % std::size(seeds)];
    // Applies one to four mutations: k starts at 0 to 3 and the loop still runs at 0.
    for (int k = rng() % 4; k >= 0; k--) {
      // An earlier step may have emptied the text, and a modulo by zero must not happen.
      size_t at = s.empty() ? 0 : rng() % s.size();
      switch (rng() % 4) {
        case 0: if (!s.empty()) s[at] = static_cast<char>(rng()); break;
        // Cuts the text at the chosen place; at 0 it becomes empty, which is why the neighbouring
        // cases test for that.
        case 1: s.resize(at); break;
        case 2: s.insert(at, tokens[rng() % std::size(tokens)]); break;
        // The length may reach past the end; erase then stops at the end of the string.
        default: if (!s.empty()) s.erase(at, 1 + rng() % 8); break;
      }
    }
    // Both decoders get every input, whichever seed it came from. Decoding successfully is fine;
    // only the text of a failure is checked.
    auto c = decodeConnection(s);
    if (!c) {
      EXPECT_TRUE(known(c.error().text())) << s << " -> " << c.error().text();
    }
    auto sc = decodeServiceConfig(s);
    if (!sc) {
      EXPECT_TRUE(known(sc.error().text())) << s << " -> " << sc.error().text();
    }
  }
}

// Numbers that do not fit an int fail with the number's text instead of wrapping or
// converting out of range (1e300 once reached an undefined float-to-integer cast).
TEST(Decoders, IntFieldsOutsideTheirRange) {
  // The large values fail at different limits: 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds, while 99999999999 fits 64 bits and is stopped by decodeConnection's own
  // int check. "4.43e2" is the whole number 443 and passes.
  struct Case {
    std::string port;
    std::string error;  // empty: decodes
    int want = 0;
  } cases[] = {
      {"443", "", 443},
      {"4.43e2", "", 443},
      {"-0", "", 0},
      {"1e300", "json: cannot unmarshal number 1e+300 into field Connection.serverPort of type int"},
      {"-1e300", "json: cannot unmarshal number -1e+300 into field Connection.serverPort of type int"},
      {"9223372036854775808",
       "json: cannot unmarshal number 9223372036854775808 into field Connection.serverPort of type int"},
      {"18446744073709551615",
       "json: cannot unmarshal number 18446744073709551615 into field Connection.serverPort of type int"},
      {"99999999999", "json: cannot unmarshal number 99999999999 into field Connection.serverPort of type int"},
      {"1.5", "json: cannot unmarshal number 1.5 into field Connection.serverPort of type int"},
  };
  for (const auto& c : cases) {
    // The text goes in without quotes, so the parser sees the number exactly as written in the
    // table.
    auto r = decodeConnection(R"({"serverPort":)" + c.port + "}");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.port << ": " << r.error().text();
      EXPECT_EQ(r->ServerPort, c.want) << c.port;
    } else {
      ASSERT_FALSE(r) << c.port;
      EXPECT_EQ(r.error().text(), c.error) << c.port;
    }
  }
}

TEST(Settings, BuiltInValuesAndOverrides) {
  EXPECT_FALSE(Version.empty());
  EXPECT_EQ(kReleaseKey.size(), 64u);
  // 64 digits must also be valid hex, which the size check alone would not show.
  EXPECT_TRUE(core::hexDecode(kReleaseKey));
  unsetenv("BRACKENLOW_SERVICE_URL");
  // A variable that is set but empty has to count as unset, so the built-in address is expected
  // below, just as for the service address that is really unset.
  setenv("BRACKENLOW_HOMEPAGE_URL", "", 1);
  EXPECT_EQ(serviceURL(), kServiceURL);
  EXPECT_EQ(homepageURL(), kHomepageURL);
  setenv("BRACKENLOW_SERVICE_URL", "https://localhost:1", 1);
  setenv("BRACKENLOW_STUN_SERVER", "127.0.0.1:3478", 1);
  EXPECT_EQ(serviceURL(), "https://localhost:1");
  EXPECT_EQ(stunServer(), "127.0.0.1:3478");
  // Left in place, these overrides would reach the tests that run later in this process.
  unsetenv("BRACKENLOW_SERVICE_URL");
  unsetenv("BRACKENLOW_STUN_SERVER");
  unsetenv("BRACKENLOW_HOMEPAGE_URL");
}

// Lists the common name of each certificate in a PEM text, in order. Reading ends at the end of
// the text or at the first block that does not parse, so names after a damaged block would be
// absent.
std::vector<std::string> certNames(const std::string& pem) {
  std::vector<std::string> names;
  // The BIO reads the string's memory without copying it, so pem has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    char buf[256];
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    names.emplace_back(buf);
    // The caller owns each certificate returned by the reader. The subject name belongs to the
    // certificate and is not freed separately.
    X509_free(x);
  }
  BIO_free(bio);
  return names;
}

TEST(TrustPool, HoldsTheBuiltInRootsAndTheExtraFile) {
  // Sets the extra file's variable before the pool is built, which matters when this test runs
  // alone or first.
  sharedCA();
  const std::string& pool = trustPool();
  EXPECT_EQ(&pool, &trustPool());  // built once
  auto names = certNames(pool);
  EXPECT_THAT(names, testing::Contains("ISRG Root X1"));
  EXPECT_THAT(names, testing::Contains("ISRG Root X2"));
  // The extra file is appended last, so finding its name also shows that the reader got through
  // everything before it, joins between the bundles included.
  EXPECT_THAT(names, testing::Contains("Testbed CA"));
  // The file's text must be present unchanged, not merely a certificate with the same name.
  EXPECT_THAT(pool, HasSubstr(sharedCA()->pem()));
}

TEST_F(ConfigTest, ProbeMapsEveryStatus) {
  const std::pair<int, std::string> cases[] = {
      {200, ""},
      {401, ""},
      {403, ""},
      {404, "this NAS has no Brackenlow installed, or the address is wrong"},
      {502, "the NAS is offline"},
      {503, "the NAS is offline"},
      {504, "the NAS is offline"},
      {500, "the NAS returned error 500"},
      {418, "the NAS returned error 418"},
      {301, "the NAS returned error 301"},  // a redirect without a target
  };
  for (const auto& [status, want] : cases) {
    // The body is not JSON, which shows that Probe judges by the status alone.
    svc->set(testbed::kNasPath, Reply{.status = status, .body = "ignored"});
    // The blanks and capitals are there to be cleaned; the recorded host below shows the result.
    auto st = Probe(core::Context::background(), " Smith-Family ", kDomain);
    if (want.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(st) << status << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << status;
      EXPECT_EQ(st.error().text(), want);
    }
  }
  auto got = svc->received(testbed::kNasPath);
  // One request for each case: no status, not even the 301, causes a second one.
  ASSERT_EQ(got.size(), std::size(cases));
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].host, "smith-family.test.localhost");
  EXPECT_EQ(got[0].query, "");
  // Probe must not send credentials; it has none to offer.
  EXPECT_EQ(got[0].header("Authorization"), "");
}

TEST_F(ConfigTest, ProbeFailuresWithoutReply) {
  // Bad IDs fail before any request.
  EXPECT_EQ(Probe(core::Context::background(), std::string(33, 'a'), kDomain).error().text(),
            "the address may only contain lowercase letters, digits and hyphens");
  // Blanks are trimmed to nothing, which has a message of its own, different from that for a
  // malformed ID.
  EXPECT_EQ(Probe(core::Context::background(), "  ", kDomain).error().text(), "enter your NAS address");
  EXPECT_TRUE(svc->received().empty());

  // The reply would come after 30 s, so the limit of 300 ms is what ends the probe.
  svc->set(testbed::kNasPath, Reply{.delay = std::chrono::seconds(30)});
  auto slow = Probe(core::Context::background(), "nas1", kDomain, core::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "no NAS found at this address");
  // Probe makes a new error instead of wrapping the transport's, so no cause is attached.
  EXPECT_EQ(slow.error().cause(), nullptr);

  // A probe cancelled while its request waits at the NAS ends at once, long before the reply
  // (which would be a success) and its time limit, and counts as no reply.
  {
    // Earlier requests are already on record, so the arrival of the next one is seen as a change
    // from this count.
    const size_t before = svc->received(testbed::kNasPath).size();
    auto ctx = core::Context::background().child();
    // Cancels only after the request has arrived, so that the cancel meets a probe waiting for its
    // reply and not one that has yet to start. The 20 s limit lets the thread end even if no
    // request ever comes.
    std::jthread cancel([&, ctx] {
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (svc->received(testbed::kNasPath).size() == before && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(core::milliseconds(5));
      ctx.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    // With ten minutes allowed, the time limit cannot be what ends this probe.
    auto cancelled = Probe(ctx, "nas1", kDomain, std::chrono::minutes(10));
    auto took = std::chrono::steady_clock::now() - start;
    cancel.join();
    ASSERT_EQ(svc->received(testbed::kNasPath).size(), before + 1) << "the request reached the NAS";
    ASSERT_FALSE(cancelled) << "the probe waited for the reply instead of ending with its context";
    EXPECT_EQ(cancelled.error().text(), "no NAS found at this address");
    // 20 s lies well below the 30 s of the reply, so a probe that simply waited would fail here.
    EXPECT_LT(took, std::chrono::seconds(20)) << "the cancel did not end the probe (the reply comes after 30 s)";
  }

  // A certificate the trust pool does not know: a server with a CA of its own.
  auto other = testbed::HttpsServices::start({.names = {"*.test.localhost"}});
  ASSERT_TRUE(other);
  (*other)->set(testbed::kNasPath, Reply{});
  // Sends the same host name to the second server. Its certificate has a matching name, so the
  // unknown issuer is what makes the probe fail.
  setenv("BRACKENLOW_CONNECT_TO", (*other)->connectTo("nas1.test.localhost").c_str(), 1);
  EXPECT_EQ(Probe(core::Context::background(), "nas1", kDomain).error().text(), "no NAS found at this address");
  // The connection fails during the TLS handshake, before any HTTP request is sent.
  EXPECT_TRUE((*other)->received().empty());

  // A domain that cannot form an address is returned as the parse failure.
  auto parse = Probe(core::Context::background(), "nas1", "bad domain");
  // The URL is refused before a connection is tried, so it does not matter that the route still
  // leads to the other server.
  ASSERT_FALSE(parse);
  EXPECT_THAT(parse.error().text(), StartsWith("parse \"https://nas1.bad domain/"));
}

TEST_F(ConfigTest, FetchDecodesTheConnection) {
  // The password contains a colon, a space and a non-ASCII letter. Basic authentication splits at
  // the first colon only, so a colon is allowed in the password but would not be in the user name.
  svc->nas("admin", "p:ss wörd",
           Reply{.body = R"({"id":"nas-one","serverAddr":"relay.test","serverPort":7000,"protocol":"wss",)"
                         R"("kvzToken":"kt","clientToken":"ct","secretKey":"sk","manager":"https://m.test",)"
                         R"("extra":{"x":[1,2]}} trailing text that is not read)"});
  // The full host name in capitals is cleaned to "nas1", and the domain is then added once, not
  // twice.
  auto c = Fetch(core::Context::background(), "NAS1.test.localhost", kDomain, "admin", "p:ss wörd");
  ASSERT_TRUE(c) << c.error().text();
  // The ID in the reply wins over the cleaned "nas1".
  EXPECT_EQ(c->ID, "nas-one");
  EXPECT_EQ(c->ServerAddr, "relay.test");
  EXPECT_EQ(c->ServerPort, 7000);
  EXPECT_EQ(c->Protocol, "wss");
  EXPECT_EQ(c->KvzToken, "kt");
  EXPECT_EQ(c->ClientToken, "ct");
  EXPECT_EQ(c->SecretKey, "sk");
  EXPECT_EQ(c->Manager, "https://m.test");
  auto got = svc->received(testbed::kNasPath);
  // The credentials go out with the first request; there is no unauthenticated attempt before it.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].host, "nas1.test.localhost");
  EXPECT_EQ(got[0].header("Authorization"), "Basic " + core::base64Encode(std::string("admin:p:ss wörd")));

  // Only serverAddr and secretKey: the ID is the cleaned one, the port 0.
  svc->nas("admin", "pw", Reply{.body = R"({"serverAddr":"r","secretKey":"s","serverPort":null})"});
  auto minimal = Fetch(core::Context::background(), " Nas1 ", kDomain, "admin", "pw");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->ID, "nas1");
  // A null port is treated like a missing one and leaves the default.
  EXPECT_EQ(minimal->ServerPort, 0);
  EXPECT_EQ(minimal->ClientToken, "");
}

TEST_F(ConfigTest, FetchFailures) {
  // Ends in ": ", which marks it as a prefix for the loop below when it stands alone; with text
  // added it is compared exactly.
  const std::string invalid = "the NAS returned invalid data: ";
  const std::string incomplete = "the NAS returned incomplete connection details";
  struct Case {
    int status;
    std::string body;
    std::string want;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {401, "", "wrong NAS username or password"},
      {403, "", "wrong NAS username or password"},
      {404, "", kPackageMsg},
      {503, "", kPackageMsg},
      {502, "", "the NAS returned error 502"},
      {500, "", "the NAS returned error 500"},
      {200, "<html>", invalid},
      {200, "", invalid + "unexpected end of JSON input"},
      {200, R"({"serverAddr":"r","secretKey":"s","serverPort":"443"})",
       invalid + "json: cannot unmarshal string into field Connection.serverPort of type int"},
      {200, R"({"serverAddr":"r","secretKey":"s","serverPort":1.5})", invalid},
      {200, R"({"serverAddr":"r","secretKey":"s","serverPort":99999999999})", invalid},
      {200, R"({"serverAddr":1,"secretKey":"s"})",
       invalid + "json: cannot unmarshal number into field Connection.serverAddr of type string"},
      {200, R"(["r","s"])", invalid + "json: cannot unmarshal array into value of type Connection"},
      {200, R"({"serverAddr":"r","secretKey":"s")", invalid},
      {200, R"({"serverAddr":"r","secretKey":""})", incomplete},
      {200, R"({"secretKey":"s"})", incomplete},
      {200, "null", incomplete},
  };
  for (const auto& c : cases) {
    // Registers the case's reply for exactly the credentials used in the next call, so the case's
    // status is what Fetch sees.
    svc->nas("u", "p", Reply{.status = c.status, .body = c.body});
    auto r = Fetch(core::Context::background(), "nas1", kDomain, "u", "p");
    ASSERT_FALSE(r) << c.body;
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(r.error().text(), StartsWith(c.want)) << c.body;
      // The prefix alone is not enough; the decoder's reason has to follow it.
      EXPECT_GT(r.error().text().size(), c.want.size()) << c.body;
    } else {
      EXPECT_EQ(r.error().text(), c.want) << c.status << " " << c.body;
    }
  }

  // Wrong credentials reach the NAS and come back as 401.
  svc->nas("u", "p", Reply{.body = R"({"serverAddr":"r","secretKey":"s"})"});
  // The trailing blank in the password must be sent, not trimmed, and so makes it a different
  // password.
  EXPECT_EQ(Fetch(core::Context::background(), "nas1", kDomain, "u", "p ").error().text(),
            "wrong NAS username or password");
  // The underscore is rejected by the ID rules, so this message comes from checkID and not from
  // the NAS.
  EXPECT_EQ(Fetch(core::Context::background(), "n_s", kDomain, "u", "p").error().text(),
            "the address may only contain lowercase letters, digits and hyphens");

  // Nobody listens: the cause's words stay in the text.
  auto l = core::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Takes the port from a listener that the system has just given a free one. Once it is closed,
  // connecting there is refused.
  std::string closed = ":443:127.0.0.1:" + std::to_string((*l)->port());
  (*l)->close();
  setenv("BRACKENLOW_CONNECT_TO", closed.c_str(), 1);
  auto refused = Fetch(core::Context::background(), "nas1", kDomain, "u", "p");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), StartsWith("cannot reach the NAS: Get \"https://nas1.test.localhost/"));
  EXPECT_THAT(refused.error().text(), HasSubstr("connection refused"));
  // The same refusal seen through Probe, which hides the cause that Fetch keeps.
  EXPECT_EQ(Probe(core::Context::background(), "nas1", kDomain).error().text(), "no NAS found at this address");
  // Leads back to the fixture's server, which the slow reply below needs.
  setenv("BRACKENLOW_CONNECT_TO", (":443:127.0.0.1:" + std::to_string(svc->port())).c_str(), 1);

  svc->nas("u", "p", Reply{.delay = std::chrono::seconds(30)});
  auto slow = Fetch(core::Context::background(), "nas1", kDomain, "u", "p", core::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().text(), StartsWith("cannot reach the NAS: Get \"https://nas1.test.localhost/"));
  EXPECT_THAT(slow.error().text(), HasSubstr("timeout"));
  // The prefix is added by wrapping, so callers can still recognise a timeout by its kind instead
  // of its words.
  EXPECT_TRUE(core::is(slow.error(), core::ErrTimeout));
}

// The probe of the drive watch and the calls of the front end run at the same time.
TEST_F(ConfigTest, ConcurrentRequestsShareOnlyTheTrustPool) {
  // Probe sends no credentials and takes a 401 as success, so the same setup serves both Probe and
  // Fetch.
  svc->nas("u", "p", Reply{.body = R"({"serverAddr":"r","secretKey":"s"})"}, Reply{.status = 401});
  svc->set(testbed::kConfigPath, Reply{.body = R"({"domain":"test.localhost"})"});
  std::atomic<int> good{0};
  {
    // The inner block makes the threads join when the vector is destroyed, before the counter is
    // read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; t++) {
      // t is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; i++) {
          std::string id = "nas" + std::to_string(t);
          // Threads 0 and 3 probe, 1 and 4 fetch, 2 and 5 ask the service. A failed Fetch becomes
          // an empty Connection, whose ID cannot equal the requested one; on success the ID is the
          // cleaned input, since the reply has none.
          bool ok = t % 3 == 0   ? Probe(core::Context::background(), id, kDomain).has_value()
                    : t % 3 == 1 ? Fetch(core::Context::background(), id, kDomain, "u", "p").value_or(Connection{}).ID == id
                                 : Service(core::Context::background(), svc->url(), "1.3.2", "linux", "").has_value();
          if (ok) good++;
        }
      });
    }
  }
  // 6 threads with 3 calls each make 18, and the server must have seen each call exactly once.
  EXPECT_EQ(good.load(), 18);
  EXPECT_EQ(svc->received().size(), 18u);
}

TEST_F(ConfigTest, ServiceRequestAndDecoding) {
  svc->set(testbed::kConfigPath,
           Reply{.body = R"({"domain":"test.localhost","support":"help@x.test","minVersion":"1.2.0",)"
                         R"("notice":"hello <b>","noticeLevel":"warn","unknown":true})"});
  // The trailing slash must not double the one before "api", and the version holds a blank and an
  // ampersand to test the escaping.
  auto s = Service(core::Context::background(), svc->url() + "/", "1.3 beta&x", "windows", "");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Domain, "test.localhost");
  EXPECT_EQ(s->Support, "help@x.test");
  EXPECT_EQ(s->MinVersion, "1.2.0");
  EXPECT_EQ(s->Notice, "hello <b>");
  EXPECT_EQ(s->NoticeLevel, "warn");

  ASSERT_TRUE(Service(core::Context::background(), svc->url(), "1.3.2", "windows", "0123456789abcdef0123456789abcdef"));
  auto got = svc->received(testbed::kConfigPath);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  // The blank becomes "+" and the ampersand "%26"; a bare ampersand would start a new parameter.
  // The empty install identifier still sends its key.
  EXPECT_EQ(got[0].query, "ver=1.3+beta%26x&os=windows&iid=");
  EXPECT_EQ(got[0].param("ver"), "1.3 beta&x");
  EXPECT_EQ(got[0].header("Authorization"), "");
  EXPECT_EQ(got[1].query, "ver=1.3.2&os=windows&iid=0123456789abcdef0123456789abcdef");

  // Two trailing slashes: only one is removed.
  svc->clearReceived();
  auto twice = Service(core::Context::background(), svc->url() + "//", "1.3.2", "windows", "");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "the Brackenlow service returned error 404");
  ASSERT_EQ(svc->received().size(), 1u);
  // The remaining slash stays in the path, which then no longer matches the configured one, hence
  // the 404.
  EXPECT_EQ(svc->received()[0].path, "//api/v1/app/config");
}

TEST_F(ConfigTest, ServiceFailures) {
  // The 500 case carries a usable domain to show that the status is checked before the body is
  // read. An empty domain and a missing one give the same message.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {404, "", "the Brackenlow service returned error 404"},
      {500, "{\"domain\":\"x\"}", "the Brackenlow service returned error 500"},
      {200, "", "unexpected end of JSON input"},
      {200, R"({"domain":5})", "json: cannot unmarshal number into field ServiceConfig.domain of type string"},
      {200, R"("text")", "json: cannot unmarshal string into value of type ServiceConfig"},
      {200, R"({"domain":""})", "the service did not return a domain"},
      {200, R"({"support":"x"})", "the service did not return a domain"},
  };
  for (const auto& c : cases) {
    svc->set(testbed::kConfigPath, Reply{.status = c.status, .body = c.body});
    auto r = Service(core::Context::background(), svc->url(), "1.3.2", "windows", "");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), c.want);
  }
  svc->set(testbed::kConfigPath, Reply{.body = "not json"});
  // The parser's message comes first, with no prefix in front as Fetch would add.
  EXPECT_THAT(Service(core::Context::background(), svc->url(), "1.3.2", "windows", "").error().text(),
              StartsWith("invalid JSON: "));

  svc->set(testbed::kConfigPath, Reply{.delay = std::chrono::seconds(30)});
  // The 300 ms limit ends the call long before the delayed reply.
  auto slow = Service(core::Context::background(), svc->url(), "1.3.2", "windows", "", core::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().text(), StartsWith("cannot reach the Brackenlow service: Get \"" + svc->url()));
  EXPECT_THAT(slow.error().text(), HasSubstr("timeout"));

  auto bad = Service(core::Context::background(), "", "1.3.2", "windows", "");
  ASSERT_FALSE(bad);
  // An empty base leaves a bare path without scheme or host, which is refused before anything is
  // sent.
  EXPECT_THAT(bad.error().text(), StartsWith("parse \"/api/v1/app/config?"));
}

}  // namespace
}  // namespace config

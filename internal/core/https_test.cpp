// The HTTPS client against a real local TLS server with its own certificate authority.
#include "internal/core/https.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "internal/core/codec.h"
#include "testbed/https_services.h"

namespace core::https {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Each test gets a local TLS server of its own. svc is set in SetUp, and get() builds a request
// that trusts only that server's authority.
class HttpsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = testbed::HttpsServices::start({.names = {"*.test.localhost"}});
    ASSERT_TRUE(s) << s.error().text();
    svc = std::move(*s);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so what one test sets would steer the requests
    // of the tests after it.
    unsetenv("BRACKENLOW_CONNECT_TO");
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
  }
  Request get(const std::string& path) { return Request{.url = svc->url() + path, .caPem = svc->caPem()}; }
  std::unique_ptr<testbed::HttpsServices> svc;
};

TEST_F(HttpsTest, SendsHeadersInOrderAndReadsTheReply) {
  svc->set("/a", testbed::Reply{.status = 503, .body = "busy", .headers = {{"Retry-After", "7"}}});
  Request req = get("/a");
  req.headers = {{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}};
  auto r = send(Context::background(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 503);  // any status is a reply
  EXPECT_EQ(r->body, "busy");
  EXPECT_EQ(r->header("retry-after"), "7");
  EXPECT_EQ(r->header("X-Missing"), "");

  auto got = svc->received("/a");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].header("X-A"), "1");
  EXPECT_EQ(got[0].header("Authorization"), "");
  EXPECT_EQ(got[0].body, "");
  // Both X-B values arrive, in the order given.
  std::vector<std::string> xb;
  for (const auto& [k, v] : got[0].headers) {
    if (k == "X-B") xb.push_back(v);
  }
  EXPECT_EQ(xb, (std::vector<std::string>{"2", "3"}));
}

TEST_F(HttpsTest, PostsTheBodyWithoutHeadersOfItsOwn) {
  svc->set("/p", testbed::Reply{.status = 204});
  Request req = get("/p");
  req.method = "POST";
  // 7 bytes of JSON, a zero byte and 4 of "tail" make 12. The length is given because the
  // constructor would otherwise stop at the zero byte.
  req.body = std::string("{\"a\":1}\0tail", 12);
  auto r = send(Context::background(), req);
  ASSERT_TRUE(r) << r.error().text();
  req.headers = {{"Content-Type", "application/json"}};
  req.body = "";
  ASSERT_TRUE(send(Context::background(), req));

  auto got = svc->received("/p");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, std::string("{\"a\":1}\0tail", 12));
  EXPECT_EQ(got[0].header("Content-Type"), "");
  EXPECT_EQ(got[0].header("Expect"), "");
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].header("Content-Type"), "application/json");
  // An empty POST still announces a body of length 0.
  EXPECT_EQ(got[1].header("Content-Length"), "0");
}

TEST_F(HttpsTest, BasicAuthSendsCredentialsUnchanged) {
  svc->set("/auth", testbed::Reply{});
  Request req = get("/auth");
  req.basicAuth = true;
  // The leading space, the colon inside the password and the non-ASCII letter would show any
  // trimming, splitting or re-encoding on the way.
  req.user = " admin";
  req.password = "pa:ss wörd";
  ASSERT_TRUE(send(Context::background(), req));
  auto got = svc->received("/auth");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Authorization"), "Basic " + base64Encode(std::string(" admin:pa:ss wörd")));
}

TEST_F(HttpsTest, StreamsTheBodyAndStopsOnTheCallersFailure) {
  // Far more than curl hands to one write callback, so onBody runs several times and the pieces
  // must join up in order.
  std::string big(300000, 'x');
  svc->set("/big", testbed::Reply{.body = big});
  std::string seen;
  Request req = get("/big");
  req.onBody = [&](ByteSpan b) -> Status {
    seen.append(reinterpret_cast<const char*>(b.data()), b.size());
    return ok();
  };
  auto r = send(Context::background(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(seen, big);
  EXPECT_EQ(r->body, "");

  req.onBody = [](ByteSpan) -> Status { return fail("disk full"); };
  auto f = send(Context::background(), req);
  ASSERT_FALSE(f);
  // onBody's own text comes back, without the method and address that other failures carry.
  EXPECT_EQ(f.error().text(), "disk full");
}

TEST_F(HttpsTest, SkipBodyKeepsStatusAndHeadersOnly) {
  // onWrite refuses this 1 MiB body, which curl reports as a write error that send() must count as
  // success.
  svc->set("/s", testbed::Reply{.status = 403, .body = std::string(1 << 20, 'z'), .headers = {{"X-K", "v"}}});
  svc->set("/e", testbed::Reply{.status = 200});
  Request req = get("/s");
  req.skipBody = true;
  auto r = send(Context::background(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->header("X-K"), "v");
  EXPECT_EQ(r->body, "");
  // With no body onWrite has nothing to refuse, so the transfer ends normally.
  req.url = svc->url() + "/e";  // no body at all
  auto e = send(Context::background(), req);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->status, 200);
}

TEST(ParseURL, AcceptsOnlyAbsoluteWebAddresses) {
  for (const char* good : {"https://nas1.example.net/webman/x.cgi", "http://127.0.0.1:8080/a?b=c", "https://[::1]:443/"}) {
    EXPECT_TRUE(parseURL(good)) << good;
  }
  // Among these are an address without a scheme, one with a space in the host, a scheme send()
  // does not take, and one without a host.
  for (const char* bad : {"/api/v1/app/config?ver=1", "https://nas1.bad domain/x", "ftp://host/file", "https://", ""}) {
    auto st = parseURL(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().text(), StartsWith("parse \"" + std::string(bad) + "\": ")) << bad;
  }
}

TEST_F(HttpsTest, FollowsRedirects) {
  svc->set("/old", testbed::Reply{.status = 302, .headers = {{"Location", "/new"}}});
  svc->set("/new", testbed::Reply{.body = "here", .headers = {{"X-Last", "1"}}});
  auto r = send(Context::background(), get("/old"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "here");
  EXPECT_EQ(r->header("X-Last"), "1");
  // The status line of the second reply cleared the headers of the first, so the redirect's
  // Location is gone.
  EXPECT_EQ(r->header("Location"), "");
}

TEST_F(HttpsTest, NeverFollowsARedirectToPlainHttp) {
  // A plain-http listener that notes every connection made to it.
  auto plain = listenTCP("127.0.0.1:0").value();
  std::atomic<int> connections{0};
  // Runs until plain->close() makes accept() fail, which is why the test closes before it joins.
  std::jthread t([&] {
    for (;;) {
      auto c = plain->accept();
      if (!c) return;
      connections++;
      (*c)->close();
    }
  });
  svc->set("/go", testbed::Reply{.status = 302, .headers = {{"Location", "http://" + plain->addr() + "/x"}}});
  Request req = get("/go");
  req.headers = {{"Authorization", "Bearer secret-token"}};
  auto r = send(Context::background(), req);
  // Both a failed request and any reply but 200 pass here; the connection count below is the
  // stricter check.
  EXPECT_FALSE(r && r->status == 200) << "followed to plain http";
  plain->close();
  t.join();
  EXPECT_EQ(connections.load(), 0) << "the request went on to plain http";
}

TEST_F(HttpsTest, ConnectToRedirectsAndIgnoresProxies) {
  svc->set("/c", testbed::Reply{.body = "nas"});
  // The spaces around the items exercise the trimming. The first entry is for another host, so the
  // request gets through only if the second one is applied.
  setenv("BRACKENLOW_CONNECT_TO",
         (" other.example:443:127.0.0.1:1 , " + svc->connectTo("smith-family.test.localhost")).c_str(), 1);
  // Nothing is expected to listen on port 1, so a request sent through this proxy would fail.
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  EXPECT_EQ(connectToEntries(),
            (std::vector<std::string>{"other.example:443:127.0.0.1:1", svc->connectTo("smith-family.test.localhost")}));
  auto r = send(Context::background(),
                Request{.url = "https://smith-family.test.localhost/c", .caPem = svc->caPem()});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "nas");
  // Only the connection was redirected; the server still sees the name from the URL.
  EXPECT_EQ(svc->received("/c").at(0).host, "smith-family.test.localhost");
}

TEST_F(HttpsTest, FailuresNameTheRequestAndTheReason) {
  // Certificates: the system store lacks the test CA; a name the certificate does not cover.
  auto untrusted = send(Context::background(), Request{.url = svc->url() + "/x"});
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().text(), StartsWith("Get \"" + svc->url() + "/x\": tls: "));
  EXPECT_THAT(untrusted.error().text(), HasSubstr("certificate"));

  // The connection reaches the test server, but its certificate is for *.test.localhost and is
  // checked against the host in the URL.
  setenv("BRACKENLOW_CONNECT_TO", svc->connectTo("nas.other.localhost").c_str(), 1);
  auto wrongName =
      send(Context::background(), Request{.url = "https://nas.other.localhost/x", .caPem = svc->caPem()});
  ASSERT_FALSE(wrongName);
  EXPECT_THAT(wrongName.error().text(), HasSubstr("certificate"));

  // A port nobody listens on.
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Port 0 let the system pick a free port; once the listener is closed, a connection to that port
  // is refused.
  uint16_t port = (*l)->port();
  (*l)->close();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto refused = send(Context::background(), Request{.method = "POST", .url = url});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Post \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST_F(HttpsTest, TimeLimitAndCancellationEndTheRequest) {
  // The reply is held back 30 s, far beyond the 200 and 300 ms used below, so an early end comes
  // from the limit under test.
  svc->set("/slow", testbed::Reply{.delay = std::chrono::seconds(30)});
  Request req = get("/slow");
  req.timeout = milliseconds(300);
  auto t = send(Context::background(), req);
  ASSERT_FALSE(t);
  EXPECT_TRUE(is(t.error(), ErrTimeout));
  EXPECT_THAT(t.error().text(), StartsWith("Get \"" + req.url + "\": timeout"));

  req.timeout = seconds(30);
  Context ctx = Context::background().child();
  // The copy of ctx shares its state, so cancelling it here ends the send() on the test's thread.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(milliseconds(200));
    ctx.cancel();
  });
  auto c = send(ctx, req);
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), ErrCanceled));
  EXPECT_EQ(c.error().text(), "Get \"" + req.url + "\": context canceled");

  // The context's 200 ms run out long before the request's 30 s, so the failure is the context's
  // ErrDeadlineExceeded and not ErrTimeout.
  auto d = send(Context::background().withTimeout(milliseconds(200)), req);
  ASSERT_FALSE(d);
  EXPECT_TRUE(is(d.error(), ErrDeadlineExceeded));

  // Already cancelled: nothing is sent.
  svc->clearReceived();
  // ctx is still cancelled from above, so send() returns before it makes a handle.
  auto pre = send(ctx, get("/slow"));
  ASSERT_FALSE(pre);
  EXPECT_TRUE(is(pre.error(), ErrCanceled));
  EXPECT_TRUE(svc->received().empty());
}

}  // namespace
}  // namespace core::https

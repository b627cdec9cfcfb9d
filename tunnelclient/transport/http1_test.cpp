/*
 * Feeds canned replies through a pipe to the reply reader and checks the status, the exact error
 * text and, after a success, that the bytes behind the reply are still unread. The base64 helpers
 * are tested directly, with no connection.
 */
#include "tunnelclient/transport/http1.h"

#include <gtest/gtest.h>

#include <thread>

namespace tunnelclient::transport::http1 {
namespace {

// Writes `in` into one end of a pipe (as far as it is read) and runs fn on the other.
template <class F>
void withInput(const std::string& in, F fn) {
  auto [a, b] = core::pipe();
  // The thread keeps its own copy of the pipe end. The write result is ignored because failing
  // cases stop before the input is used up.
  std::jthread w([&, a = a] {
    (void)a->write(core::asBytes(in));
    // Ends the input, so that a cut reply gives an end-of-stream error and the reader does not
    // wait for more.
    a->close();
  });
  fn(*b);
  // Releases a writer that still has unread input; otherwise the thread's join on return could
  // wait forever.
  b->close();
}

TEST(Http1, ReadsHeadsAndSkipsBodiesWithoutOverreading) {
  struct Case {
    const char* name;
    std::string in;
    int status;
    std::string error;  // empty: success; the rest after the body must read "NEXT"
  } cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nX-A:  v \r\n\r\nNEXT", 200, ""},
      {"length", "HTTP/1.0 407 Auth\r\nContent-Length: 5\r\n\r\nhelloNEXT", 407, ""},
      {"chunked", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\nNEXT", 407, ""},
      {"bare LF", "HTTP/1.1 200 OK\nA: b\n\nNEXT", 200, ""},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", 0, "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"bad code", "HTTP/1.1 2x0 OK\r\n\r\n", 0, "malformed HTTP status code \"2x0\""},
      {"bad header", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", 0, "malformed MIME header line: no colon"},
      {"blank header name", "HTTP/1.1 200 OK\r\n \r: 1\r\n\r\n", 0, "malformed MIME header line:  \r: 1"},
      {"endless head", "HTTP/1.1 200 OK\r\nA: " + std::string(70000, 'a'), 0, "http: response header too large"},
      {"huge body", "HTTP/1.1 407 A\r\nContent-Length: 99999999\r\n\r\n", 407, "http: response body too large"},
      {"bad length", "HTTP/1.1 407 A\r\nContent-Length: -1\r\n\r\n", 407, "http: bad Content-Length"},
      {"wrapping chunk sizes",
       "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\nffffffffffffffff\r\n", 407,
       "http: response body too large"},
      {"bad chunk", "HTTP/1.1 407 A\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 407, "http: bad chunk size"},
      {"cut", "HTTP/1.1 200 OK\r\nA: b", 0, "unexpected EOF"},
  };
  // Head and body errors land in the same string. The status is compared only once the head has
  // parsed, so the 0 in rows with a bad head is just a filler.
  for (auto& c : cases) {
    withInput(c.in, [&](core::Conn& conn) {
      std::string err;
      auto r = readResponseHead(conn);
      if (!r) {
        err = r.error().text();
      } else {
        EXPECT_EQ(r->status, c.status) << c.name;
        if (auto st = discardBody(conn, *r); !st) err = st.error().text();
      }
      EXPECT_EQ(err, c.error) << c.name;
      if (c.error.empty()) {
        // A reader that took one byte too many would leave "EXT", and one that stopped early would
        // leave part of the body in front.
        uint8_t rest[4];
        ASSERT_TRUE(core::readFull(conn, rest)) << c.name;
        EXPECT_EQ(std::string(rest, rest + 4), "NEXT") << c.name;
      }
    });
  }
  // The value loses its blanks on both sides, and the lookup ignores case.
  withInput("HTTP/1.1 200 OK\r\nX-A:  v \r\n\r\n", [](core::Conn& conn) {
    auto r = readResponseHead(conn).value();
    EXPECT_EQ(r.header("x-a").value_or("?"), "v");
    EXPECT_FALSE(r.header("X-B"));
  });
}

TEST(Http1, Base64BothWays) {
  EXPECT_EQ(base64(core::asBytes(std::string("user:p@ss"))), "dXNlcjpwQHNz");
  // Lengths 0 to 4 go through each amount of padding: "a" has two '=', "ab" one and "abc" none.
  for (std::string s : {"", "a", "ab", "abc", "abcd"}) {
    auto back = unbase64(base64(core::asBytes(s)));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(std::string(back->begin(), back->end()), s);
  }
  // The first input fails on its length, before any decoding; the second has a good length but a
  // character outside the alphabet.
  EXPECT_FALSE(unbase64("abc"));
  EXPECT_FALSE(unbase64("ab!d"));
}

}  // namespace
}  // namespace tunnelclient::transport::http1

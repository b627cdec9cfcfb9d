#include "internal/core/error.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Error, WrapKeepsTextAndIdentity) {
  Error e = wrap("setting up the tunnel", wrap("dial", ErrTimeout));
  EXPECT_EQ(e.text(), "setting up the tunnel: dial: i/o timeout");
  EXPECT_TRUE(is(e, ErrTimeout));
  EXPECT_FALSE(is(e, ErrCanceled));
  // A plain failure with the same text as a named one is not that failure.
  EXPECT_FALSE(is(Error("i/o timeout"), ErrTimeout));
  // Plain failures match by text at any level.
  EXPECT_TRUE(is(wrap("x", Error("refused")), Error("refused")));
  Error custom = Error::withCause("get natHoleRespMsg error: EOF", ErrEOF);
  EXPECT_TRUE(is(custom, ErrEOF));
  EXPECT_EQ(custom.cause()->text(), "EOF");
}

TEST(Error, ResultCarriesFailure) {
  auto f = []() -> Result<int> { return fail("enter your NAS ID first"); };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "enter your NAS ID first");
}

}  // namespace
}  // namespace core

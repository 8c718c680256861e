/*
 * Checks that errors match by identity through their causes, whatever their texts say, and that a
 * Result gives back either its value or its error.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrThing = Error::sentinel("thing failed");
// Has the text of ErrThing on purpose: a comparison by text would make the two match.
const Error ErrOther = Error::sentinel("thing failed");

TEST(Error, SentinelsCompareByIdentityThroughCauses) {
  Error wrapped = ErrThing.wrap("load").wrap("start");
  EXPECT_EQ(wrapped.text(), "start: load: thing failed");
  EXPECT_TRUE(wrapped.is(ErrThing));
  EXPECT_FALSE(wrapped.is(ErrOther));  // same text, another identity
  EXPECT_FALSE(Error("thing failed").is(ErrThing));
  // This text is taken whole, so only the link to the cause can produce the match.
  Error custom = Error::withCause("could not: thing failed", ErrThing);
  EXPECT_TRUE(custom.is(ErrThing));
  ASSERT_NE(custom.cause(), nullptr);
  EXPECT_EQ(*custom.cause(), ErrThing);
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return fail("odd");
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().text(), "odd");
}

}  // namespace
}  // namespace base

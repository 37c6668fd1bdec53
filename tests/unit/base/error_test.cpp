/*
 * Checks the error value: an empty one means success, a typed cause can be found again under
 * layers of errorf text, and a Result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace {

// A typed cause for these tests: As<StatusError>() gives back the number itself, not just the text
// made from it.
struct StatusError : orv::ErrorInfo {
  explicit StatusError(int s) : status(s) {}
  std::string Text() const override { return fmt::format("{} refused", status); }
  int status;
};

TEST(Error, EmptyIsSuccess) {
  orv::Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_EQ(e.As<StatusError>(), nullptr);
}

TEST(Error, WrapKeepsTypedCauseReachable) {
  orv::Error inner = orv::Error::Make<StatusError>(403);
  orv::Error mid = orv::errorf("GET {}: {}", "/api/x", inner);
  orv::Error outer = orv::errorf("load account quota: {}", mid);
  EXPECT_EQ(outer.Text(), "load account quota: GET /api/x: 403 refused");
  ASSERT_NE(outer.As<StatusError>(), nullptr);
  EXPECT_EQ(outer.As<StatusError>()->status, 403);
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_TRUE(outer.Is(mid));
  // Is() follows the chain from wrapper to cause, so the match does not work in the other
  // direction.
  EXPECT_FALSE(inner.Is(outer));
  EXPECT_TRUE(outer.Unwrap().Is(mid));
}

TEST(Error, ErrorfWithoutErrorArgumentIsPlain) {
  orv::Error e = orv::errorf("invalid tunnel limit {}", 7);
  EXPECT_EQ(e.Text(), "invalid tunnel limit 7");
  // None of the arguments was an error, so there is no cause to unwrap.
  EXPECT_FALSE(e.Unwrap());
}

TEST(Error, ResultHoldsValueOrError) {
  orv::Result<int> good = 5;
  orv::Result<int> bad = orv::Error::New("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(good.error());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "nope");
}

}  // namespace

// Login digests and randomised waits of the engine's lib.
#include <gtest/gtest.h>

#include <chrono>

#include "base/context.h"
#include "engine/lib/auth_util.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

TEST(AuthKey, Md5OfTokenAndTimestamp) {
  EXPECT_EQ(GetAuthKey("tok", 1700000000), "27a4306d0897679bd598b93c5d4fd2e1");
  EXPECT_EQ(GetAuthKey("", 1700000000), "24920decf83f6960b80f737a28eeafc1");
}

TEST(RandomDuration, StaysInItsRange) {
  for (int i = 0; i < 200; ++i) {
    auto d = RandomDuration(1s, 0.9, 1.1);
    EXPECT_GE(d, 900ms);
    EXPECT_LT(d, 1100ms);
    auto small = RandomDuration(1s, 0, 0.5);
    EXPECT_GE(small, 0ms);
    EXPECT_LT(small, 500ms);
  }
  EXPECT_EQ(RandomDuration(2s, 1.0, 1.0), 2s);  // no spread: exactly d * min
  EXPECT_EQ(RandomDuration(2s, 1.5, 1.0), 3s);  // max below min: min only
}

TEST(RandomSleep, ReturnsEarlyWhenTheContextEnds) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto start = Clock::now();
  RandomSleep(ctx, 3600s, 1, 1);
  EXPECT_LT(Clock::now() - start, 60s);
}

}  // namespace
}  // namespace orv

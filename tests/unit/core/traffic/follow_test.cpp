// Following the capture store from a front end's thread: every exchange once,
// in order, also when adds race with the follower's batches (one added in the
// middle of a delivery is not left behind), and what is left
// at the end is delivered when the follower ends, even in the middle of a
// batch window.
#include "core/traffic/follow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace {

using zl::traffic::Follower;

orv::inspect::Exchange Numbered(int n) {
  orv::inspect::Exchange e;
  e.method = "GET";
  e.target = "/" + std::to_string(n);
  return e;
}

struct Seen {
  std::mutex mu;
  std::vector<std::string> targets;
  std::uint64_t missed = 0;
  std::size_t Count() {
    std::lock_guard lock(mu);
    return targets.size();
  }
  // The follower's callback that records each target.
  Follower::OnExchange Recorder() {
    return [this](const zl::traffic::Exchange& e) {
      std::lock_guard lock(mu);
      targets.push_back(e.target);
    };
  }
};

std::vector<std::string> Targets(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("/" + std::to_string(i));
  return out;
}

TEST(Follower, DeliversEveryExchangeOnceInOrder) {
  // Short windows, adds from two moments (before and while the follower
  // drains): the last exchange must arrive without a later add to wake for.
  for (auto window : {std::chrono::milliseconds(0), std::chrono::milliseconds(1), std::chrono::milliseconds(5)}) {
    auto inspector = zl::traffic::makeCapturingInspector();
    inspector->Store().Add(Numbered(-1));  // before the follower: not delivered
    Seen seen;
    Follower follower(
        inspector, seen.Recorder(),
        [&](std::uint64_t n) {
          std::lock_guard lock(seen.mu);
          seen.missed += n;
        },
        window);
    std::mt19937 rng(7);
    constexpr int kTotal = 400;
    std::thread engine([&] {
      for (int i = 0; i < kTotal; ++i) {
        inspector->Store().Add(Numbered(i));
        if (rng() % 8 == 0) std::this_thread::yield();
        if (rng() % 50 == 0) zl::test::waitUntil([&] { return seen.Count() == static_cast<std::size_t>(i + 1); });
      }
    });
    engine.join();
    ASSERT_TRUE(zl::test::waitUntil([&] { return seen.Count() == kTotal; }, std::chrono::seconds(10)))
        << "window " << window.count() << " ms: " << seen.Count() << " of " << kTotal;
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.targets, Targets(0, kTotal)) << "window " << window.count() << " ms";
    EXPECT_EQ(seen.missed, 0u);
  }
}

// An exchange that comes after the store was read for a batch, while that
// batch is being delivered, and with nothing after it, must still arrive.
TEST(Follower, AnExchangeAddedWhileABatchIsDeliveredComesInTheNext) {
  for (auto window : {std::chrono::milliseconds(0), Follower::kDefaultBatchWindow}) {
    auto inspector = zl::traffic::makeCapturingInspector();
    Seen seen;
    Follower follower(
        inspector,
        [&](const zl::traffic::Exchange& e) {
          if (e.target == "/0") inspector->Store().Add(Numbered(1));
          std::lock_guard lock(seen.mu);
          seen.targets.push_back(e.target);
        },
        {}, window);
    inspector->Store().Add(Numbered(0));
    ASSERT_TRUE(zl::test::waitUntil([&] { return seen.Count() == 2; }, std::chrono::seconds(10)))
        << "window " << window.count() << " ms: " << seen.Count() << " of 2";
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.targets, Targets(0, 2));
  }
}

TEST(Follower, EndingCutsTheBatchWindowShortAndDeliversTheRest) {
  auto inspector = zl::traffic::makeCapturingInspector();
  Seen seen;
  {
    // A window far longer than any test may take: only the end delivers.
    Follower follower(inspector, seen.Recorder(), {}, std::chrono::hours(1));
    for (int i = 0; i < 3; ++i) inspector->Store().Add(Numbered(i));
  }
  EXPECT_EQ(seen.targets, Targets(0, 3));
}

// A reader that writes a batch at once needs the batch's end after its last
// exchange, and none for a round that found nothing new.
TEST(Follower, EachBatchEndsAfterItsLastExchange) {
  auto inspector = zl::traffic::makeCapturingInspector();
  std::mutex mu;
  std::string events;  // "x" per exchange, "|" per batch end
  auto record = [&](char c) {
    std::lock_guard lock(mu);
    events += c;
  };
  auto seenNow = [&] {
    std::lock_guard lock(mu);
    return events;
  };
  {
    Follower follower(
        inspector, [&](const zl::traffic::Exchange&) { record('x'); }, {}, std::chrono::milliseconds(1),
        [&] { record('|'); });
    inspector->Store().Add(Numbered(0));
    ASSERT_TRUE(zl::test::waitUntil([&] { return seenNow() == "x|"; }, std::chrono::seconds(10))) << seenNow();
  }
  EXPECT_EQ(seenNow(), "x|") << "the end found nothing new, so no batch ended";

  events.clear();
  {
    Follower follower(
        inspector, [&](const zl::traffic::Exchange&) { record('x'); }, {}, std::chrono::hours(1), [&] { record('|'); });
    for (int i = 0; i < 3; ++i) inspector->Store().Add(Numbered(i));
  }
  EXPECT_EQ(seenNow(), "xxx|") << "three exchanges in the window are one batch";
}

}  // namespace

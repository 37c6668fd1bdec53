/*
 * Checks how a context ends, by its own cancel, through its parent or at a deadline, and what
 * Done, Err, the waits and the OnDone callbacks show afterwards. Several tests build a parent and
 * a child and end one of them to see what happens to the other. The value OnDone returns is held
 * in a local, because destroying it unregisters the callback.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(Context, BackgroundNeverEnds) {
  auto bg = orv::Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelEndsChildrenAndRunsCallbacksOnce) {
  auto [parent, cancel] = orv::Context::WithCancel(orv::Context::Background());
  auto [child, childCancel] = orv::Context::WithCancel(parent);
  std::atomic<int> calls{0};
  auto reg = child.OnDone([&] { ++calls; });
  cancel();
  // The second cancel must change nothing: `calls` stays at 1.
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(orv::ErrCanceled()));
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_EQ(calls.load(), 1);
  // A callback registered after the end runs at once.
  auto late = child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, ChildCancelLeavesParentLive) {
  auto [parent, cancel] = orv::Context::WithCancel(orv::Context::Background());
  auto [child, childCancel] = orv::Context::WithCancel(parent);
  childCancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, DeadlineEndsWithDeadlineError) {
  auto [ctx, cancel] = orv::Context::WithTimeout(orv::Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline());
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  // Returns as soon as the context ends, after about 30 ms; the 5 s are just the upper limit.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().Is(orv::ErrDeadlineExceeded()));
  // The cause must stay recognisable after errorf has wrapped it in other text.
  EXPECT_TRUE(orv::IsContextError(orv::errorf("GET /x: {}", ctx.Err())));
  // Callbacks run on the watcher thread right after waiters are woken.
  for (int i = 0; i < 500 && !fired.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired.load());
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, c1] = orv::Context::WithTimeout(orv::Context::Background(), 20ms);
  auto [child, c2] = orv::Context::WithTimeout(parent, 10s);
  // The child asked for 10 s, but the parent's 20 ms come first, so both report the same instant.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err().Is(orv::ErrDeadlineExceeded()));
}

TEST(Context, ExpiredDeadlineEndsAtOnceAndParentAlreadyDoneEndsChild) {
  auto [past, c1] = orv::Context::WithDeadline(orv::Context::Background(), orv::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  auto [child, c2] = orv::Context::WithCancel(past);
  EXPECT_TRUE(child.Done());
  // The child takes over its parent's reason for ending, here the deadline and not a cancel.
  EXPECT_TRUE(child.Err().Is(orv::ErrDeadlineExceeded()));
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = orv::Context::WithCancel(orv::Context::Background());
  bool ran = false;
  {
    // This registration dies at the end of the block, before cancel(), so the callback is gone by
    // then.
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = orv::Context::WithCancel(orv::Context::Background());
  // The thread holds its own copy of the cancel function; the pause makes it likely that Wait() is
  // already blocking.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

}  // namespace

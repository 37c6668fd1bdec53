/*
 * Checks how the buffer pool sorts buffers into size classes, hands returned ones out again and
 * limits how many it keeps. Class numbers fall as sizes grow, with class 0 holding the largest.
 */
#include <gtest/gtest.h>

#include "engine/lib/pool.h"

namespace orv {
namespace {

TEST(BufferPool, SizeClasses) {
  struct Case {
    std::size_t n;
    std::size_t cls;
  };
  // Each pair straddles a boundary: 1023 is still class 4, while 1024 opens class 3.
  const Case cases[] = {{0, 4},    {1023, 4}, {1024, 3},  {2047, 3},  {2048, 2},
                        {5119, 2}, {5120, 1}, {16383, 1}, {16384, 0}, {1 << 20, 0}};
  for (const auto& c : cases) EXPECT_EQ(BufferPool::ClassOf(c.n), c.cls) << c.n;
}

TEST(BufferPool, ReusesReturnedBuffersOfTheClass) {
  BufferPool pool;
  auto a = pool.Get(16 * 1024);
  ASSERT_EQ(a.size(), 16u * 1024);
  const char* mem = a.data();
  pool.Put(std::move(a));
  EXPECT_EQ(pool.FreeCount(0), 1u);
  // The free buffer has 16384 bytes and 20480 are asked for, so it stays in the pool.
  auto b = pool.Get(20 * 1024);  // same class, too small: a new one
  EXPECT_EQ(b.size(), 20u * 1024);
  EXPECT_EQ(pool.FreeCount(0), 1u);
  auto c = pool.Get(16 * 1024);  // fits: the pooled one
  EXPECT_EQ(c.data(), mem);
  EXPECT_EQ(pool.FreeCount(0), 0u);
  pool.Put(std::move(b));
  pool.Put(std::move(c));
  EXPECT_EQ(pool.FreeCount(0), 2u);

  auto small = pool.Get(100);
  pool.Put(std::move(small));
  EXPECT_EQ(pool.FreeCount(4), 1u);
}

TEST(BufferPool, KeepsABoundedNumberPerClass) {
  BufferPool pool;
  // 2048 bytes is the lower edge of class 2; the ten surplus buffers are not kept.
  for (std::size_t i = 0; i < BufferPool::kMaxFreePerClass + 10; ++i) pool.Put(std::vector<char>(2048));
  EXPECT_EQ(pool.FreeCount(2), BufferPool::kMaxFreePerClass);
}

TEST(PooledBuffer, ReturnsToItsPool) {
  BufferPool pool;
  {
    // The inner block ends the buffer's lifetime, and its destruction performs the return counted
    // below.
    PooledBuffer buf(16 * 1024, pool);
    EXPECT_EQ(buf.size(), 16u * 1024);
    EXPECT_EQ(buf.span().size(), 16u * 1024);
  }
  EXPECT_EQ(pool.FreeCount(0), 1u);
}

}  // namespace
}  // namespace orv

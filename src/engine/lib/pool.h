// Shared pool of byte buffers in five size classes by capacity: at least
// 16 KiB; 5 KiB up to 16 KiB; 2 KiB up to 5 KiB; 1 KiB up to 2 KiB; below
// 1 KiB. A request takes a free buffer of its class with enough capacity, or
// allocates one; a returned buffer goes back to the class of its capacity.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace orv {

class BufferPool {
 public:
  static constexpr std::size_t kClasses = 5;
  // Free buffers kept per class; more are released.
  static constexpr std::size_t kMaxFreePerClass = 256;

  // The pool the copy helpers share.
  static BufferPool& Shared();

  // Class index of a size or capacity: 0 for >= 16 KiB ... 4 for < 1 KiB.
  static std::size_t ClassOf(std::size_t n);

  // A buffer with size() == n.
  std::vector<char> Get(std::size_t n);
  void Put(std::vector<char>&& buf);

  // Free buffers held in one class (for tests and diagnostics).
  std::size_t FreeCount(std::size_t cls) const;

 private:
  mutable std::mutex mu_;
  std::array<std::vector<std::vector<char>>, kClasses> free_;
};

// A pooled buffer returned to its pool when it goes out of scope.
class PooledBuffer {
 public:
  explicit PooledBuffer(std::size_t n, BufferPool& pool = BufferPool::Shared()) : pool_(&pool), buf_(pool.Get(n)) {}
  PooledBuffer(PooledBuffer&& o) noexcept : pool_(o.pool_), buf_(std::move(o.buf_)) {}
  PooledBuffer& operator=(PooledBuffer&&) = delete;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() {
    if (buf_.capacity() > 0) pool_->Put(std::move(buf_));
  }
  std::span<char> span() { return buf_; }
  char* data() { return buf_.data(); }
  std::size_t size() const { return buf_.size(); }

 private:
  BufferPool* pool_;
  std::vector<char> buf_;
};

}  // namespace orv

/*
 * Recycles byte buffers through mutex-guarded free lists, filed by capacity on Put and searched by
 * requested size on Get.
 */
#include "engine/lib/pool.h"

namespace orv {

BufferPool& BufferPool::Shared() {
  static BufferPool pool;
  return pool;
}

std::size_t BufferPool::ClassOf(std::size_t n) {
  if (n >= 16 * 1024) return 0;
  if (n >= 5 * 1024) return 1;
  if (n >= 2 * 1024) return 2;
  if (n >= 1024) return 3;
  return 4;
}

std::vector<char> BufferPool::Get(std::size_t n) {
  {
    std::lock_guard lock(mu_);
    auto& list = free_[ClassOf(n)];
    // A class spans a range, so capacity still has to be checked: a 6000-byte request skips a
    // 5120-byte buffer of the same class 1.
    for (std::size_t i = list.size(); i-- > 0;) {
      if (list[i].capacity() >= n) {
        std::vector<char> buf = std::move(list[i]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        buf.resize(n);
        return buf;
      }
    }
  }
  return std::vector<char>(n);
}

void BufferPool::Put(std::vector<char>&& buf) {
  if (buf.capacity() == 0) return;
  // Declared before the lock, so a buffer that a full list turns away is freed after the mutex is
  // released.
  std::vector<char> held = std::move(buf);
  std::lock_guard lock(mu_);
  auto& list = free_[ClassOf(held.capacity())];
  if (list.size() < kMaxFreePerClass) list.push_back(std::move(held));
}

std::size_t BufferPool::FreeCount(std::size_t cls) const {
  std::lock_guard lock(mu_);
  return cls < kClasses ? free_[cls].size() : 0;
}

}  // namespace orv

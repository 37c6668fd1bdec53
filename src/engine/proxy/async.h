// Small coroutine building blocks for one executor: a wake-up list with
// deadlines, a one-shot signal and a bounded queue. None of them relies on
// per-operation cancellation: waiters wake on a notification or a deadline
// and re-check their condition. Not thread-safe; use on one executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <list>
#include <optional>
#include <utility>

#include "engine/transport/runtime.h"

namespace orv::proxy {

class Waiters {
 public:
  // Suspends until NotifyAll() or `deadline`, whichever comes first.
  asio::awaitable<void> WaitUntil(Clock::time_point deadline) {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    Entry entry{timers_, timers_.insert(timers_.end(), &t)};
    co_await t.async_wait(kAwaitTuple);
  }
  asio::awaitable<void> Wait() { co_await WaitUntil(Clock::time_point::max()); }
  void NotifyAll() {
    for (auto* t : timers_) t->cancel();
  }

 private:
  using List = std::list<asio::steady_timer*>;
  // Unlists the timer also when a suspended frame is destroyed.
  struct Entry {
    List& list;
    List::iterator it;
    ~Entry() { list.erase(it); }
  };
  List timers_;
};

// Fires once; later Fire() calls do nothing.
class Signal {
 public:
  // True when this call fired it.
  bool Fire() {
    if (fired_) return false;
    fired_ = true;
    waiters_.NotifyAll();
    return true;
  }
  bool Fired() const { return fired_; }
  asio::awaitable<void> Wait() {
    while (!fired_) co_await waiters_.Wait();
  }
  // True when fired before `deadline`.
  asio::awaitable<bool> WaitUntil(Clock::time_point deadline) {
    while (!fired_ && Clock::now() < deadline) co_await waiters_.WaitUntil(deadline);
    co_return fired_;
  }

 private:
  bool fired_ = false;
  Waiters waiters_;
};

// A queue with a capacity: Push waits while it is full, Pop while it is empty.
// After Close() nothing more is accepted and Pop drains what is left.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : cap_(capacity) {}

  // False when the queue is (or becomes) closed.
  asio::awaitable<bool> Push(T v) {
    while (!closed_ && q_.size() >= cap_) co_await not_full_.Wait();
    if (closed_) co_return false;
    q_.push_back(std::move(v));
    not_empty_.NotifyAll();
    co_return true;
  }
  // Queues without waiting when there is room; false when full or closed.
  bool TryPush(T& v) {
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    not_empty_.NotifyAll();
    return true;
  }

  enum class PopStatus { kValue, kClosed, kTimeout };
  struct PopResult {
    PopStatus status;
    std::optional<T> value;
  };
  asio::awaitable<PopResult> PopUntil(Clock::time_point deadline) {
    while (q_.empty() && !closed_) {
      if (Clock::now() >= deadline) co_return PopResult{PopStatus::kTimeout, std::nullopt};
      co_await not_empty_.WaitUntil(deadline);
    }
    if (q_.empty()) co_return PopResult{PopStatus::kClosed, std::nullopt};
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.NotifyAll();
    co_return PopResult{PopStatus::kValue, std::move(v)};
  }
  asio::awaitable<std::optional<T>> Pop() {
    auto r = co_await PopUntil(Clock::time_point::max());
    co_return std::move(r.value);
  }

  void Close() {
    closed_ = true;
    not_empty_.NotifyAll();
    not_full_.NotifyAll();
  }
  bool closed() const { return closed_; }
  std::size_t size() const { return q_.size(); }
  std::size_t capacity() const { return cap_; }

 private:
  std::size_t cap_;
  bool closed_ = false;
  std::deque<T> q_;
  Waiters not_empty_;
  Waiters not_full_;
};

}  // namespace orv::proxy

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
#include <memory>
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

// A queue with a capacity. Senders are served in the order they came: one
// that finds the queue full (or others already waiting) waits in line, and
// Pop moves the oldest waiting message in as soon as it makes room, so no
// message overtakes an earlier one. After Close() nothing more is accepted,
// waiting messages are dropped and Pop drains what is left.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : cap_(capacity) {}

  // Waits in line while the queue is full; false when the queue is (or
  // becomes) closed before the value got in.
  asio::awaitable<bool> Push(T v) {
    if (closed_) co_return false;
    if (HasRoom()) {
      Append(std::move(v));
      co_return true;
    }
    auto ticket = std::make_shared<Ticket>();
    waiting_.push_back(Waiting{std::move(v), ticket});
    while (ticket->state == Ticket::kWaiting) co_await moved_.Wait();
    co_return ticket->state == Ticket::kQueued;
  }
  // Queues without waiting when there is room and nobody waits; false
  // otherwise (full, others waiting, or closed).
  bool TryPush(T& v) {
    if (closed_ || !HasRoom()) return false;
    Append(std::move(v));
    return true;
  }
  // For senders that cannot wait: queues behind every earlier message, or,
  // when the queue is full, takes a place in the line of waiting senders
  // without a task of its own. False when closed.
  bool PushInLine(T v) {
    if (closed_) return false;
    if (HasRoom()) {
      Append(std::move(v));
    } else {
      waiting_.push_back(Waiting{std::move(v), nullptr});
    }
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
    MoveWaitingIn();
    co_return PopResult{PopStatus::kValue, std::move(v)};
  }
  asio::awaitable<std::optional<T>> Pop() {
    auto r = co_await PopUntil(Clock::time_point::max());
    co_return std::move(r.value);
  }

  void Close() {
    closed_ = true;
    for (auto& w : waiting_) {
      if (w.ticket) w.ticket->state = Ticket::kDropped;
    }
    waiting_.clear();
    not_empty_.NotifyAll();
    moved_.NotifyAll();
  }
  bool closed() const { return closed_; }
  // Queued messages (those waiting in line not counted).
  std::size_t size() const { return q_.size(); }
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t capacity() const { return cap_; }

 private:
  // What became of a waiting sender's message.
  struct Ticket {
    enum State { kWaiting, kQueued, kDropped } state = kWaiting;
  };
  struct Waiting {
    T value;
    std::shared_ptr<Ticket> ticket;  // none for PushInLine
  };

  bool HasRoom() const { return waiting_.empty() && q_.size() < cap_; }
  void Append(T v) {
    q_.push_back(std::move(v));
    not_empty_.NotifyAll();
  }
  void MoveWaitingIn() {
    bool moved = false;
    while (!waiting_.empty() && q_.size() < cap_) {
      Waiting& w = waiting_.front();
      q_.push_back(std::move(w.value));
      if (w.ticket) {
        w.ticket->state = Ticket::kQueued;
        moved = true;
      }
      waiting_.pop_front();
    }
    if (moved) moved_.NotifyAll();
  }

  std::size_t cap_;
  bool closed_ = false;
  std::deque<T> q_;
  std::deque<Waiting> waiting_;
  Waiters not_empty_;
  Waiters moved_;
};

}  // namespace orv::proxy

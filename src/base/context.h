// Cancellation contexts: a tree of cancellable scopes with optional deadlines.
// A context ends once, when it is cancelled, when its deadline passes or when
// its parent ends; Err() then tells why. Work that waits on the network watches
// its context (OnDone, WaitFor) so that a cancelled exchange returns at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace orv {

using Clock = std::chrono::steady_clock;

// The errors a context ends with.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// True when `err` is (or wraps) either context error.
bool IsContextError(const Error& err);

namespace detail {
struct ContextState;
}

// Unregisters an OnDone callback when destroyed. A callback that is already
// running on another thread may still finish after this returns.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::ContextState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  void operator()() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::ContextState> state_;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  Context() : Context(Background()) {}

  bool Done() const;
  // Empty while the context is live; ErrCanceled() or ErrDeadlineExceeded() after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `d` has passed; true when it has ended.
  bool WaitFor(Clock::duration d) const;
  void Wait() const;

  // Calls `fn` once when the context ends; at once (on this thread) if it has
  // already ended. Otherwise `fn` runs on the thread that ends the context, so
  // keep it short (post work elsewhere). Keep the Registration alive for as
  // long as the callback may run.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace orv

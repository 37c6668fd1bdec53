// Coroutine plumbing shared by the transport: wake-up events, time-outs and
// the bridge from an orv::Context to waits on an Asio executor.
//
// Threading model: one engine run drives everything on one io_context (run by
// one thread, or wrapped in a strand). Objects of this folder are not
// thread-safe: call them from coroutines or handlers on their executor. The
// only cross-thread entry is a Context ending, which is posted onto the
// executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "base/context.h"

namespace orv {

// Completion token for awaits that report errors as values instead of throwing.
inline constexpr auto kAwaitTuple = asio::experimental::as_tuple(asio::use_awaitable);

// True when a coroutine has been asked to stop (per-operation cancellation).
// Ask in the coroutine itself (not from a nested one), and keep co_await out
// of conditions (GCC 12 miscompiles a co_await inside an if condition):
//   auto cs = co_await asio::this_coro::cancellation_state;
//   if (Cancelled(cs)) ...
inline bool Cancelled(const asio::cancellation_state& s) { return s.cancelled() != asio::cancellation_type::none; }

// A wake-up signal for coroutines of one executor. Wait() returns after the
// next NotifyAll() or when the waiting coroutine is cancelled; callers re-check
// their condition in a loop.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> Wait() { co_await timer_.async_wait(kAwaitTuple); }
  void NotifyAll() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Runs `fn` on `ex` once `ctx` ends (at once, posted, when it already has).
// Destroying the guard (on the executor) stops a call that has not run yet.
class ContextWatch {
 public:
  ContextWatch() = default;
  ContextWatch(const Context& ctx, const asio::any_io_executor& ex, std::function<void()> fn);
  ContextWatch(ContextWatch&&) = default;
  ContextWatch& operator=(ContextWatch&&) = default;
  ~ContextWatch() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<std::function<void()>> fn_;
  Registration reg_;
};

// Suspends until `ctx` ends (or the coroutine is cancelled).
asio::awaitable<void> WaitDone(Context ctx);

// Sleeps for `d`; false when `ctx` ended first.
asio::awaitable<bool> SleepFor(Context ctx, Clock::duration d);

// Runs `op` but gives up when `d` passes first: the operation is cancelled
// (it must support per-operation cancellation, as socket, timer and transport
// waits do) and nullopt is returned.
template <class T>
asio::awaitable<std::optional<T>> WithTimeout(asio::awaitable<T> op, Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(kAwaitTuple));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// The same for an operation without a result: true when it completed in time.
inline asio::awaitable<bool> WithTimeout(asio::awaitable<void> op, Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(kAwaitTuple));
  co_return r.index() == 0;
}

// Runs `op` until `ctx` ends; nullopt when the context ended first.
template <class T>
asio::awaitable<std::optional<T>> RunUntil(Context ctx, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return std::nullopt;
  auto r = co_await (std::move(op) || WaitDone(ctx));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

}  // namespace orv

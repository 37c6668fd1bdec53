/*
 * Carries the end of a context over to coroutines on an executor. WaitDone builds on ContextWatch,
 * and SleepFor races it against a timer.
 */
#include "engine/transport/runtime.h"

#include <asio/cancellation_state.hpp>

namespace orv {

ContextWatch::ContextWatch(const Context& ctx, const asio::any_io_executor& ex, std::function<void()> fn)
    : fn_(std::make_shared<std::function<void()>>(std::move(fn))) {
  std::weak_ptr<std::function<void()>> weak = fn_;
  reg_ = ctx.OnDone([ex, weak] {
    asio::post(ex, [weak] {
      if (auto f = weak.lock()) {
        // Moved out before the call, so it runs at most once and survives a Reset made from inside
        // it.
        auto call = std::move(*f);
        *f = nullptr;
        if (call) call();
      }
    });
  });
}

void ContextWatch::Reset() {
  reg_.Reset();
  fn_.reset();
}

asio::awaitable<void> WaitDone(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Event>(ex);
  ContextWatch watch(ctx, ex, [w = std::weak_ptr<Event>(wake)] {
    if (auto e = w.lock()) e->NotifyAll();
  });
  // The wake-up is posted, so on a single-threaded executor it cannot slip in between this test
  // and the wait.
  while (!ctx.Done()) {
    co_await wake->Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    // Without this exit a cancelled wait would just start again.
    if (Cancelled(cs)) co_return;
  }
}

asio::awaitable<bool> SleepFor(Context ctx, Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (timer.async_wait(kAwaitTuple) || WaitDone(ctx));
  co_return r.index() == 0;
}

}  // namespace orv

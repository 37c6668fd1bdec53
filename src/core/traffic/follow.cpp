#include "core/traffic/follow.h"

namespace zl::traffic {

std::shared_ptr<Inspector> makeCapturingInspector() {
  auto inspector = Inspector::Create();
  inspector->SetCaptureEnabled(true);
  return inspector;
}

Follower::Follower(std::shared_ptr<Inspector> inspector, OnExchange onExchange, OnMissed onMissed,
                   std::chrono::milliseconds batchWindow, OnBatchEnd onBatchEnd)
    : inspector_(std::move(inspector)),
      onExchange_(std::move(onExchange)),
      onMissed_(std::move(onMissed)),
      onBatchEnd_(std::move(onBatchEnd)),
      batchWindow_(batchWindow) {
  // Only what comes after this point: start at the newest stored id.
  cursor_ = inspector_->Store().Since(0).cursor;
  subscription_ = inspector_->Store().Subscribe([wake = wake_](const orv::inspect::ExchangePtr&) {
    if (wake->pending.exchange(true, std::memory_order_acq_rel)) return;
    // Taking the lock orders this notify after the follower's check of
    // `pending`, so it cannot fall between that check and its wait.
    std::lock_guard lock(wake->mu);
    wake->cv.notify_one();
  });
  thread_ = std::thread([this] { run(); });
}

Follower::~Follower() {
  inspector_->Store().Unsubscribe(subscription_);
  {
    std::lock_guard lock(wake_->mu);
    wake_->stop = true;
  }
  wake_->cv.notify_one();
  thread_.join();
}

void Follower::run() {
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock lock(wake_->mu);
      wake_->cv.wait(lock, [&] { return wake_->pending.load(std::memory_order_acquire) || wake_->stop; });
      // Let the batch collect; `pending` stays set meanwhile, so the engine's
      // thread does not notify again. Stopping cuts the window short.
      if (!wake_->stop && batchWindow_.count() > 0) {
        wake_->cv.wait_for(lock, batchWindow_, [&] { return wake_->stop; });
      }
      stopping = wake_->stop;
    }
    // Cleared before the store is read: an exchange added from here on sets
    // it again and wakes the next round, whether or not this one takes it.
    wake_->pending.store(false, std::memory_order_release);
    drain();
    if (stopping) return;
  }
}

void Follower::drain() {
  auto batch = inspector_->Store().Since(cursor_);
  cursor_ = batch.cursor;
  if (batch.missed > 0 && onMissed_) onMissed_(batch.missed);
  for (const auto& ex : batch.exchanges) onExchange_(*ex);
  if (!batch.exchanges.empty() && onBatchEnd_) onBatchEnd_();
}

}  // namespace zl::traffic

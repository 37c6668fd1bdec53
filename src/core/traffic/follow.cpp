#include "core/traffic/follow.h"

namespace zl::traffic {

std::shared_ptr<Inspector> makeCapturingInspector() {
  auto inspector = Inspector::Create();
  inspector->SetCaptureEnabled(true);
  return inspector;
}

Follower::Follower(std::shared_ptr<Inspector> inspector, OnExchange onExchange, OnMissed onMissed)
    : inspector_(std::move(inspector)), onExchange_(std::move(onExchange)), onMissed_(std::move(onMissed)) {
  // Only what comes after this point: start at the newest stored id.
  cursor_ = inspector_->Store().Since(0).cursor;
  subscription_ = inspector_->Store().Subscribe([wake = wake_](const orv::inspect::ExchangePtr&) {
    std::lock_guard lock(wake->mu);
    wake->pending = true;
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
      wake_->cv.wait(lock, [&] { return wake_->pending || wake_->stop; });
      wake_->pending = false;
      stopping = wake_->stop;
    }
    drain();
    if (stopping) return;
  }
}

void Follower::drain() {
  auto batch = inspector_->Store().Since(cursor_);
  cursor_ = batch.cursor;
  if (batch.missed > 0 && onMissed_) onMissed_(batch.missed);
  for (const auto& ex : batch.exchanges) onExchange_(*ex);
}

}  // namespace zl::traffic

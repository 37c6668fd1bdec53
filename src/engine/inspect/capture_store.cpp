#include "engine/inspect/capture_store.h"

#include <algorithm>
#include <utility>

namespace orv::inspect {

CaptureStore::CaptureStore(CaptureLimits limits) : limits_(limits) {}

void CaptureStore::SetLimits(CaptureLimits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
  EvictLocked();
}

CaptureLimits CaptureStore::Limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

std::uint64_t CaptureStore::Add(Exchange ex) {
  std::vector<std::shared_ptr<const Subscriber>> subs;
  ExchangePtr item;
  {
    std::lock_guard lock(mu_);
    ex.id = ++lastId_;
    item = std::make_shared<const Exchange>(std::move(ex));
    bodyBytes_ += item->CapturedBodyBytes();
    items_.push_back(item);
    EvictLocked();
    subs.reserve(subscribers_.size());
    for (const auto& [handle, s] : subscribers_) subs.push_back(s);
  }
  for (const auto& s : subs) (*s)(item);
  return item->id;
}

void CaptureStore::EvictLocked() {
  while (!items_.empty() && (items_.size() > limits_.maxExchanges || bodyBytes_ > limits_.maxBodyBytes)) {
    bodyBytes_ -= items_.front()->CapturedBodyBytes();
    items_.pop_front();
    ++dropped_;
  }
}

std::vector<ExchangePtr> CaptureStore::All() const {
  std::lock_guard lock(mu_);
  return {items_.begin(), items_.end()};
}

ExchangePtr CaptureStore::Find(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  if (items_.empty() || id < items_.front()->id || id > items_.back()->id) return nullptr;
  // Ids are consecutive from the front.
  return items_[static_cast<std::size_t>(id - items_.front()->id)];
}

CaptureStore::Batch CaptureStore::Since(std::uint64_t cursor) const {
  std::lock_guard lock(mu_);
  Batch b;
  b.cursor = std::max(cursor, lastId_);
  if (cursor >= lastId_) return b;
  auto it = std::upper_bound(items_.begin(), items_.end(), cursor,
                             [](std::uint64_t c, const ExchangePtr& e) { return c < e->id; });
  b.exchanges.assign(it, items_.end());
  b.missed = (lastId_ - cursor) - b.exchanges.size();
  return b;
}

std::uint64_t CaptureStore::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::size_t CaptureStore::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::size_t CaptureStore::BodyBytes() const {
  std::lock_guard lock(mu_);
  return bodyBytes_;
}

void CaptureStore::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
  bodyBytes_ = 0;
}

std::uint64_t CaptureStore::Subscribe(Subscriber s) {
  std::lock_guard lock(mu_);
  const std::uint64_t h = nextHandle_++;
  subscribers_[h] = std::make_shared<const Subscriber>(std::move(s));
  return h;
}

void CaptureStore::Unsubscribe(std::uint64_t handle) {
  std::lock_guard lock(mu_);
  subscribers_.erase(handle);
}

}  // namespace orv::inspect

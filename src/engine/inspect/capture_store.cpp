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
  std::shared_ptr<const SubscriberList> subs;
  // Made outside the lock: the record's move and its allocation do not hold up readers.
  auto fresh = std::make_shared<Exchange>(std::move(ex));
  const std::size_t body = fresh->CapturedBodyBytes();
  ExchangePtr item;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = fresh->id = ++lastId_;
    item = std::move(fresh);
    bodyBytes_ += body;
    items_.push_back(item);
    EvictLocked();
    subs = subscribers_;
  }
  for (const auto& [handle, s] : *subs) s(item);
  return id;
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
  auto next = std::make_shared<SubscriberList>(*subscribers_);
  next->emplace_back(h, std::move(s));
  subscribers_ = std::move(next);
  return h;
}

void CaptureStore::Unsubscribe(std::uint64_t handle) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<SubscriberList>(*subscribers_);
  std::erase_if(*next, [&](const auto& entry) { return entry.first == handle; });
  subscribers_ = std::move(next);
}

}  // namespace orv::inspect

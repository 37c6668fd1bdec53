#include "engine/inspect/capture_store.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace orv::inspect {

CaptureStore::CaptureStore(CaptureLimits limits) : limits_(limits) {}

void CaptureStore::SetLimits(CaptureLimits limits) {
  Evicted evicted;
  std::lock_guard lock(mu_);
  limits_ = limits;
  EvictLocked(evicted);
}

CaptureLimits CaptureStore::Limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

namespace {

// Larger buffers of an evicted record are released instead of kept for reuse.
constexpr std::size_t kReusedTextCapacity = 4 * 1024;
constexpr std::size_t kReusedFieldCapacity = 32;

void Empty(std::string& s) {
  if (s.capacity() > kReusedTextCapacity) {
    // Assigning an empty string would keep the buffer.
    std::string().swap(s);
  } else {
    s.clear();
  }
}

void Empty(std::vector<Header>& fields) {
  if (fields.capacity() > kReusedFieldCapacity) {
    fields = std::vector<Header>();
  } else {
    fields.clear();
  }
}

void Empty(HttpMessage& m) {
  Empty(m.headers);
  Empty(m.trailers);
  m.bodySize = 0;
  Empty(m.body);
  m.bodyTruncated = false;
  m.complete = false;
}

}  // namespace

void ResetForReuse(Exchange& ex) {
  ex.id = 0;
  ex.connectionId = 0;
  Empty(ex.tunnelId);
  Empty(ex.proxyName);
  Empty(ex.clientAddr);
  ex.started = {};
  ex.timeToFirstByte.reset();
  ex.duration = {};
  Empty(ex.method);
  Empty(ex.target);
  Empty(ex.version);
  Empty(ex.request);
  ex.interimStatuses.clear();
  ex.status = 0;
  Empty(ex.reason);
  Empty(ex.responseVersion);
  Empty(ex.response);
  ex.upgraded = false;
  ex.complete = false;
  ex.replay = false;
  ex.replayOf = 0;
}

std::uint64_t CaptureStore::Add(Exchange ex) { return Add(std::make_shared<Exchange>(std::move(ex))); }

std::uint64_t CaptureStore::Add(std::shared_ptr<Exchange> ex, std::shared_ptr<Exchange>* spare) {
  std::shared_ptr<const SubscriberList> subs;
  const std::size_t body = ex->CapturedBodyBytes();
  ExchangePtr item;
  Evicted evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ex->id = ++lastId_;
    item = std::move(ex);
    bodyBytes_ += body;
    items_.push_back(item);
    EvictLocked(evicted);
    subs = subscribers_;
  }
  // Outside the lock: handing back a record to reuse, and freeing the rest.
  // Only the store could give out a reference to a stored record: when it
  // held the last one, nobody can be reading the record any more. The fence
  // orders the last reader's reads before the writes to come.
  if (spare != nullptr && !*spare && evicted.first && evicted.first.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    // Made as a mutable Exchange (above, or by the parser); only handed out as const.
    *spare = std::const_pointer_cast<Exchange>(std::move(evicted.first));
    ResetForReuse(**spare);
  }
  evicted = {};
  for (const auto& [handle, s] : *subs) s(item);
  return id;
}

void CaptureStore::EvictLocked(Evicted& evicted) {
  while (!items_.empty() && (items_.size() > limits_.maxExchanges || bodyBytes_ > limits_.maxBodyBytes)) {
    bodyBytes_ -= items_.front()->CapturedBodyBytes();
    evicted.Add(std::move(items_.front()));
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

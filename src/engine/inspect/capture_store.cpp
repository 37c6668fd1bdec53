#include "engine/inspect/capture_store.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace orv::inspect {

namespace {

// Larger buffers of an evicted record are released instead of kept for reuse.
constexpr std::size_t kReusedTextCapacity = 4 * 1024;
constexpr std::size_t kReusedFieldCapacity = 32;
// The text kept in the spare fields of one record: a browser's request and
// response heads fit, a large cookie does not.
constexpr std::size_t kSpareFieldText = 2 * 1024;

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

// Moves `from` into `to` when `to` is empty and the list is not over the
// reused size, leaving `from` empty; strings past `budget` are released.
void KeepSide(std::vector<Header>& from, std::vector<Header>& to, std::size_t& budget) {
  if (!to.empty() || from.capacity() > kReusedFieldCapacity) return;
  to.swap(from);
  // Text held in place (a short string) costs nothing to keep.
  const std::size_t inPlace = std::string().capacity();
  auto keep = [&budget, inPlace](std::string& text) {
    const std::size_t room = text.capacity();
    if (room <= inPlace) return;
    if (room <= budget) {
      budget -= room;
    } else {
      std::string().swap(text);
    }
  };
  for (Header& h : to) {
    keep(h.name);
    keep(h.value);
  }
}

}  // namespace

// Emptied records waiting to be built in again. Records come back from any
// thread that held the last reference; the engine's thread takes them.
class RecordPool {
 public:
  // The deleter of the records it hands out.
  struct GiveBack {
    std::weak_ptr<RecordPool> pool;
    void operator()(Exchange* record) const {
      std::unique_ptr<Exchange> owned(record);
      if (auto live = pool.lock()) live->Put(std::move(owned));
    }
  };

  std::unique_ptr<Exchange> Take(SpareFields* spare) {
    Kept kept;
    {
      std::lock_guard lock(mu_);
      if (free_.empty()) return std::make_unique<Exchange>();
      kept = std::move(free_.back());
      free_.pop_back();
    }
    if (spare != nullptr) {
      if (spare->request.empty()) spare->request.swap(kept.fields.request);
      if (spare->response.empty()) spare->response.swap(kept.fields.response);
    } else {
      // The lists' room goes back to the record, as ResetForReuse would keep it.
      kept.record->request.headers.swap(kept.fields.request);
      kept.record->request.headers.clear();
      kept.record->response.headers.swap(kept.fields.response);
      kept.record->response.headers.clear();
    }
    return std::move(kept.record);
  }

  // The record is emptied outside the lock; one that finds the pool full is
  // freed here, after it.
  void Put(std::unique_ptr<Exchange> record) {
    Kept kept{std::move(record), {}};
    KeepFields(*kept.record, kept.fields);
    ResetForReuse(*kept.record);
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(kept));
  }

  void Clear() {
    std::vector<Kept> gone;
    std::lock_guard lock(mu_);
    gone.swap(free_);
  }

 private:
  // Enough for the records a front end's list lets go of in one poll to come
  // back at tens of thousands of requests a second (a poll or two behind, a
  // list of 1,000 drops that many at once); emptied, with small buffers only,
  // they hold about a megabyte when idle, and at most 2 MiB of spare fields.
  static constexpr std::size_t kKept = 1024;

  // A record and the fields it held.
  struct Kept {
    std::unique_ptr<Exchange> record;
    SpareFields fields;
  };

  std::mutex mu_;
  std::vector<Kept> free_;
};

void KeepFields(Exchange& ex, SpareFields& spare) {
  std::size_t budget = kSpareFieldText;
  KeepSide(ex.request.headers, spare.request, budget);
  KeepSide(ex.response.headers, spare.response, budget);
}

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

CaptureStore::CaptureStore(CaptureLimits limits) : limits_(limits), pool_(std::make_shared<RecordPool>()) {}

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

std::uint64_t CaptureStore::Add(Exchange ex) { return Add(std::make_shared<Exchange>(std::move(ex))); }

std::uint64_t CaptureStore::Add(std::shared_ptr<Exchange> ex) {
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
  evicted = {};  // outside the lock: a last reference gives its record back
  for (const auto& [handle, s] : *subs) s(item);
  return id;
}

std::shared_ptr<Exchange> CaptureStore::NewRecord(SpareFields* spare) {
  return std::shared_ptr<Exchange>(pool_->Take(spare).release(), RecordPool::GiveBack{pool_});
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
  std::deque<ExchangePtr> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(items_);
    bodyBytes_ = 0;
  }
  gone.clear();
  pool_->Clear();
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

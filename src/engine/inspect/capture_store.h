// The capture store: the last finished exchanges of every watched connection,
// bounded by a count and by the body bytes they hold. The oldest go first and
// are counted as dropped. Thread-safe: the engine adds from its thread, front
// ends read from theirs.
//
// Two ways to follow it:
//   - Since(cursor): a front end keeps the id of the last exchange it has and
//     asks, say once a second, for everything newer (a batch), learning also
//     how many it missed because they were evicted before it came back;
//   - Subscribe(callback): called on the adding thread for every exchange as
//     it is added, outside the store's lock. Keep it short (queue and return).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/inspect/exchange.h"

namespace orv::inspect {

struct CaptureLimits {
  std::size_t maxExchanges = 1000;
  // Body bytes kept over all stored exchanges (Exchange::CapturedBodyBytes).
  std::size_t maxBodyBytes = 64 * 1024 * 1024;
};

using ExchangePtr = std::shared_ptr<const Exchange>;

// Empties a record for the parser to build another exchange in. Its buffers
// stay where they are small (a short body, a usual number of fields); larger
// ones are released, so that a reused record holds no more than a new one
// would after a typical request.
void ResetForReuse(Exchange& ex);
// Takes the header fields of a record that is being given back into `spare`,
// for the fields of a later exchange; a side of `spare` that still has fields
// is left as it is. Strings over a small budget of text are released.
void KeepFields(Exchange& ex, SpareFields& spare);

class CaptureStore {
 public:
  using Subscriber = std::function<void(const ExchangePtr&)>;

  explicit CaptureStore(CaptureLimits limits = {});

  // New limits; evicts at once what no longer fits.
  void SetLimits(CaptureLimits limits);
  CaptureLimits Limits() const;

  // Stores `ex` with the next id (returned) and evicts the oldest while the
  // count or the body bytes are over their limits (the new one too, when it
  // alone is over the body limit).
  std::uint64_t Add(Exchange ex);
  // The same for a record built in place (see NewRecord).
  std::uint64_t Add(std::shared_ptr<Exchange> ex);

  // An empty record to build an exchange in. When the last reference to it
  // goes, wherever that is (an eviction here, a front end's list letting go),
  // it is emptied by ResetForReuse and kept for a later call, up to about a
  // thousand records; so a busy connection does not allocate and free a record
  // and its buffers per request, nor free on one thread what another allocated.
  // With `spare`, the header fields the record held before are handed over
  // too (KeepFields), for the parser to build the new ones in.
  std::shared_ptr<Exchange> NewRecord(SpareFields* spare = nullptr);

  // Everything stored, oldest first.
  std::vector<ExchangePtr> All() const;
  // The stored exchange with this id, or null.
  ExchangePtr Find(std::uint64_t id) const;

  struct Batch {
    std::vector<ExchangePtr> exchanges;  // ids after the cursor, oldest first
    std::uint64_t missed = 0;            // ids after the cursor no longer stored
    std::uint64_t cursor = 0;            // pass this to the next call
  };
  // What was added after the exchange with id `cursor` (0: from the start).
  Batch Since(std::uint64_t cursor) const;

  std::uint64_t Dropped() const;  // evicted for the limits since creation
  std::size_t Size() const;
  std::size_t BodyBytes() const;
  // Forgets every stored exchange (not counted as dropped); ids go on.
  void Clear();

  // Returns a handle for Unsubscribe. A callback running on another thread
  // may still finish after Unsubscribe returns.
  std::uint64_t Subscribe(Subscriber s);
  void Unsubscribe(std::uint64_t handle);

 private:
  // What one eviction took out, to be released after the lock (the last
  // reference frees a whole record). Usually one record: kept apart, so that
  // the common case allocates nothing.
  struct Evicted {
    ExchangePtr first;
    std::vector<ExchangePtr> more;
    void Add(ExchangePtr e) {
      if (!first) {
        first = std::move(e);
      } else {
        more.push_back(std::move(e));
      }
    }
  };
  // Takes out what is over the limits, oldest first.
  void EvictLocked(Evicted& evicted);

  mutable std::mutex mu_;
  CaptureLimits limits_;
  std::deque<ExchangePtr> items_;
  std::size_t bodyBytes_ = 0;
  std::uint64_t lastId_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t nextHandle_ = 1;
  // Replaced as a whole on Subscribe and Unsubscribe, so that Add takes the
  // current list with one reference count instead of copying it.
  using SubscriberList = std::vector<std::pair<std::uint64_t, Subscriber>>;
  std::shared_ptr<const SubscriberList> subscribers_ = std::make_shared<const SubscriberList>();
  // Records given back for reuse; the records hold it weakly, so that one
  // outliving the store is simply freed.
  std::shared_ptr<class RecordPool> pool_;
};

}  // namespace orv::inspect

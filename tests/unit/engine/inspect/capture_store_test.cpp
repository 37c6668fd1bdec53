// The capture store: bounded by count and by body bytes, oldest first, with a
// dropped counter, cursor batches and subscribers; and the inspector's
// per-proxy counters and rates.
#include "engine/inspect/capture_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/inspect/inspector.h"
#include "support/traffic_capture.h"

namespace {

using orv::inspect::CaptureLimits;
using orv::inspect::CaptureStore;
using orv::inspect::Direction;
using orv::inspect::Exchange;
using orv::inspect::ExchangePtr;
using orv::inspect::ResetForReuse;

Exchange WithBodies(std::string target, std::size_t req, std::size_t resp) {
  Exchange e;
  e.method = "GET";
  e.target = std::move(target);
  e.request.body.assign(req, 'q');
  e.request.bodySize = static_cast<std::int64_t>(req);
  e.response.body.assign(resp, 'r');
  e.response.bodySize = static_cast<std::int64_t>(resp);
  return e;
}

std::vector<std::string> Targets(const std::vector<ExchangePtr>& xs) {
  std::vector<std::string> out;
  for (const auto& x : xs) out.push_back(x->target);
  return out;
}

TEST(CaptureStore, EvictsOldestByCount) {
  CaptureStore store(CaptureLimits{.maxExchanges = 3, .maxBodyBytes = 1 << 20});
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(store.Add(WithBodies("/" + std::to_string(i), 0, 0)), std::uint64_t(i));
  EXPECT_EQ(Targets(store.All()), (std::vector<std::string>{"/3", "/4", "/5"}));
  EXPECT_EQ(store.Dropped(), 2u);
  EXPECT_EQ(store.Find(2), nullptr);
  ASSERT_NE(store.Find(4), nullptr);
  EXPECT_EQ(store.Find(4)->target, "/4");
}

TEST(CaptureStore, EvictsOldestByBodyBytes) {
  CaptureStore store(CaptureLimits{.maxExchanges = 100, .maxBodyBytes = 100});
  store.Add(WithBodies("/a", 10, 30));  // 40
  store.Add(WithBodies("/b", 0, 40));   // 80
  store.Add(WithBodies("/c", 5, 5));    // 90
  EXPECT_EQ(store.Dropped(), 0u);
  EXPECT_EQ(store.BodyBytes(), 90u);
  store.Add(WithBodies("/d", 30, 0));  // 120 -> /a goes: 80
  EXPECT_EQ(Targets(store.All()), (std::vector<std::string>{"/b", "/c", "/d"}));
  EXPECT_EQ(store.BodyBytes(), 80u);
  EXPECT_EQ(store.Dropped(), 1u);
  // One exchange over the whole cap leaves nothing, itself included.
  store.Add(WithBodies("/huge", 60, 60));
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_EQ(store.BodyBytes(), 0u);
  EXPECT_EQ(store.Dropped(), 5u);
  // Lower limits apply at once.
  for (int i = 0; i < 4; ++i) store.Add(WithBodies("/s", 1, 1));
  store.SetLimits(CaptureLimits{.maxExchanges = 2, .maxBodyBytes = 100});
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_EQ(store.Dropped(), 7u);
}

TEST(CaptureStore, BatchesSinceCursorCountMissed) {
  CaptureStore store(CaptureLimits{.maxExchanges = 2, .maxBodyBytes = 1 << 20});
  auto b = store.Since(0);
  EXPECT_TRUE(b.exchanges.empty());
  EXPECT_EQ(b.cursor, 0u);
  store.Add(WithBodies("/1", 0, 0));
  b = store.Since(b.cursor);
  EXPECT_EQ(Targets(b.exchanges), (std::vector<std::string>{"/1"}));
  EXPECT_EQ(b.missed, 0u);
  for (int i = 2; i <= 5; ++i) store.Add(WithBodies("/" + std::to_string(i), 0, 0));
  b = store.Since(b.cursor);
  EXPECT_EQ(Targets(b.exchanges), (std::vector<std::string>{"/4", "/5"}));
  EXPECT_EQ(b.missed, 2u);
  EXPECT_EQ(b.cursor, 5u);
  b = store.Since(b.cursor);
  EXPECT_TRUE(b.exchanges.empty());
  EXPECT_EQ(b.missed, 0u);
  store.Clear();
  store.Add(WithBodies("/6", 0, 0));
  b = store.Since(b.cursor);
  EXPECT_EQ(Targets(b.exchanges), (std::vector<std::string>{"/6"}));
}

TEST(CaptureStore, SubscribersSeeEveryAddUntilUnsubscribed) {
  CaptureStore store;
  std::vector<std::uint64_t> seen;
  auto h = store.Subscribe([&](const ExchangePtr& e) { seen.push_back(e->id); });
  store.Add(WithBodies("/1", 0, 0));
  store.Add(WithBodies("/2", 0, 0));
  store.Unsubscribe(h);
  store.Add(WithBodies("/3", 0, 0));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
}

// Writers add while readers take batches and snapshots; under the sanitizers
// this shows races, and the ids each reader sees must only grow.
TEST(CaptureStore, ConcurrentAddAndRead) {
  CaptureStore store(CaptureLimits{.maxExchanges = 50, .maxBodyBytes = 4096});
  constexpr int kWriters = 3, kEach = 2000;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<std::uint64_t> notified{0};
  store.Subscribe([&](const ExchangePtr&) { notified.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) store.Add(WithBodies("/w" + std::to_string(w), i % 50, i % 30));
      writersLeft.fetch_sub(1);
    });
  }
  std::uint64_t cursor = 0, got = 0, missed = 0;
  bool ordered = true;
  while (writersLeft.load() > 0 || cursor < std::uint64_t(kWriters * kEach)) {
    auto b = store.Since(cursor);
    std::uint64_t last = cursor;
    for (const auto& e : b.exchanges) {
      ordered = ordered && e->id > last;
      last = e->id;
    }
    got += b.exchanges.size();
    missed += b.missed;
    cursor = b.cursor;
    (void)store.All();
    EXPECT_LE(store.BodyBytes(), 4096u);
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(got + missed, std::uint64_t(kWriters * kEach));
  EXPECT_EQ(notified.load(), std::uint64_t(kWriters * kEach));
  EXPECT_EQ(store.Dropped() + store.Size(), std::uint64_t(kWriters * kEach));
}

// A reused record is emptied to what a new one holds; small buffers stay for
// the next exchange, large ones go.
TEST(CaptureStoreReuse, ResetLeavesANewRecordKeepingSmallBuffers) {
  Exchange e = zl::testsupport::FilledExchange();
  ASSERT_NE(e, Exchange{});
  ResetForReuse(e);
  EXPECT_EQ(e, Exchange{});
  EXPECT_GE(e.target.capacity(), 200u);             // a long target's buffer is kept
  EXPECT_LE(e.request.body.capacity(), 4u * 1024);  // a 100 KiB body's is not
  EXPECT_LE(e.request.headers.capacity(), 32u);     // nor 40 fields' list
  EXPECT_GE(e.response.headers.capacity(), 1u);
}

std::shared_ptr<Exchange> Record(const std::string& target) {
  return std::make_shared<Exchange>(WithBodies(target, 3, 5));
}

// The store hands back an evicted record for reuse only when nobody else holds
// it, and only into an empty spare.
TEST(CaptureStoreReuse, EvictedRecordsComeBackOnlyWhenNobodyHoldsThem) {
  CaptureStore store(CaptureLimits{.maxExchanges = 2, .maxBodyBytes = 1 << 20});
  std::shared_ptr<Exchange> spare;
  auto first = Record("/1");
  const Exchange* firstRecord = first.get();
  store.Add(std::move(first), &spare);
  store.Add(Record("/2"), &spare);
  EXPECT_FALSE(spare) << "nothing was evicted yet";
  store.Add(Record("/3"), &spare);  // evicts /1
  ASSERT_TRUE(spare);
  EXPECT_EQ(spare.get(), firstRecord);
  EXPECT_EQ(*spare, Exchange{});

  // A reader holds /2 and /3: evicting /2 hands nothing back and leaves it whole.
  auto held = store.Since(0).exchanges;
  std::shared_ptr<Exchange> none;
  store.Add(Record("/4"), &none);
  EXPECT_FALSE(none);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0]->target, "/2");
  EXPECT_EQ(held[0]->response.body, "rrrrr");

  // A spare that is already there stays; the evicted /3 is released.
  std::weak_ptr<const Exchange> third = held[1];
  held.clear();
  store.Add(Record("/5"), &spare);
  EXPECT_EQ(spare.get(), firstRecord);
  EXPECT_TRUE(third.expired());
  EXPECT_EQ(Targets(store.All()), (std::vector<std::string>{"/4", "/5"}));
  EXPECT_EQ(store.Dropped(), 3u);
}

// Writers build each exchange in the record the store handed back while a
// reader keeps the records of its last batch: none of those may change under
// it, and every record read is whole (its target and body belong together).
TEST(CaptureStoreReuse, RecordsAReaderHoldsAreNeverReused) {
  CaptureStore store(CaptureLimits{.maxExchanges = 8, .maxBodyBytes = 1 << 20});
  constexpr int kWriters = 2, kEach = 3000;
  std::atomic<int> writersLeft{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::shared_ptr<Exchange> spare;
      for (int i = 0; i < kEach; ++i) {
        auto rec = spare ? std::move(spare) : std::make_shared<Exchange>();
        rec->target = "/w" + std::to_string(w) + "/" + std::to_string(i);
        rec->request.body.assign(static_cast<std::size_t>(i % 50), 'q');
        store.Add(std::move(rec), &spare);
      }
      writersLeft.fetch_sub(1);
    });
  }
  auto whole = [](const Exchange& e) {
    const auto n = std::stoul(e.target.substr(e.target.rfind('/') + 1));
    return e.request.body.size() == n % 50;
  };
  std::vector<ExchangePtr> held;
  std::vector<std::string> heldTargets;
  std::uint64_t cursor = 0;
  bool allWhole = true, unchanged = true;
  while (writersLeft.load() > 0) {
    for (std::size_t i = 0; i < held.size(); ++i) unchanged = unchanged && held[i]->target == heldTargets[i];
    auto b = store.Since(cursor);
    cursor = b.cursor;
    held = std::move(b.exchanges);
    heldTargets.clear();
    for (const auto& e : held) {
      allWhole = allWhole && whole(*e);
      heldTargets.push_back(e->target);
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(allWhole);
  EXPECT_TRUE(unchanged);
  EXPECT_EQ(store.Dropped() + store.Size(), std::uint64_t(kWriters * kEach));
}

// Counters of a proxy: open and total connections, bytes both ways, and the
// rate between the snapshots of the window.
TEST(InspectorCounters, ConnectionsBytesAndRates) {
  auto insp = orv::inspect::Inspector::Create();
  const auto t0 = std::chrono::steady_clock::now();
  auto a = insp->OpenConnection({"db", "t-1", "tcp", "1.2.3.4:5"}, false);
  auto b = insp->OpenConnection({"db", "t-1", "tcp", ""}, false);
  auto first = insp->Traffic(t0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].proxyName, "db");
  EXPECT_EQ(first[0].tunnelId, "t-1");
  EXPECT_EQ(first[0].openConnections, 2);
  EXPECT_EQ(first[0].bytesInPerSecond, 0);
  std::string chunk(1000, 'x');
  a->OnBytes(Direction::kRequest, chunk);
  b->OnBytes(Direction::kResponse, chunk);
  b->OnBytes(Direction::kResponse, chunk);
  a->Close();
  auto second = insp->Traffic(t0 + std::chrono::seconds(2));
  EXPECT_EQ(second[0].openConnections, 1);
  EXPECT_EQ(second[0].totalConnections, 2);
  EXPECT_EQ(second[0].bytesIn, 1000);
  EXPECT_EQ(second[0].bytesOut, 2000);
  EXPECT_DOUBLE_EQ(second[0].bytesInPerSecond, 500.0);
  EXPECT_DOUBLE_EQ(second[0].bytesOutPerSecond, 1000.0);
  // Later than the window: the base moves up to the newest sample before it.
  b->OnBytes(Direction::kResponse, chunk);
  auto third = insp->Traffic(t0 + std::chrono::seconds(8));
  EXPECT_DOUBLE_EQ(third[0].bytesOutPerSecond, 1000.0 / 6);
  EXPECT_DOUBLE_EQ(third[0].bytesInPerSecond, 0.0);
  b.reset();
  EXPECT_EQ(insp->Traffic(t0 + std::chrono::seconds(9))[0].openConnections, 0);
}

// Capture: off by default (counted, not parsed); on for connections opened
// while on; turned off, open parsers stop at their next chunk.
TEST(InspectorCapture, OnlyWhileEnabled) {
  auto insp = orv::inspect::Inspector::Create();
  const std::string req = "GET / HTTP/1.1\r\n\r\n", resp = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  auto off = insp->OpenConnection({"web", "t", "http", ""}, true);
  EXPECT_EQ(off->State(), orv::inspect::ParserState::kStopped);
  insp->SetCaptureEnabled(true);
  off->OnBytes(Direction::kRequest, req);
  off->OnBytes(Direction::kResponse, resp);
  EXPECT_EQ(insp->Store().Size(), 0u);

  auto tcp = insp->OpenConnection({"raw", "t2", "tcp", ""}, false);
  tcp->OnBytes(Direction::kRequest, req);
  tcp->OnBytes(Direction::kResponse, resp);
  EXPECT_EQ(insp->Store().Size(), 0u);

  auto on = insp->OpenConnection({"web", "t", "http", "9.8.7.6:1"}, true);
  on->OnBytes(Direction::kRequest, req);
  on->OnBytes(Direction::kResponse, resp);
  ASSERT_EQ(insp->Store().Size(), 1u);
  auto ex = insp->Store().All()[0];
  EXPECT_EQ(ex->proxyName, "web");
  EXPECT_EQ(ex->tunnelId, "t");
  EXPECT_EQ(ex->clientAddr, "9.8.7.6:1");
  EXPECT_EQ(ex->status, 200);

  on->OnBytes(Direction::kRequest, req);
  insp->SetCaptureEnabled(false);
  on->OnBytes(Direction::kResponse, resp);
  on->Close();
  EXPECT_EQ(insp->Store().Size(), 1u);
  EXPECT_EQ(orv::inspect::JoinHostPort("::1", 80), "[::1]:80");
}

}  // namespace

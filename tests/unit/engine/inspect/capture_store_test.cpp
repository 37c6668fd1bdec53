// The capture store: bounded by count and by body bytes, oldest first, with a
// dropped counter, cursor batches and subscribers; and the inspector's
// per-proxy counters and rates.
#include "engine/inspect/capture_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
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

// A record built in place the way the parser builds one, with a long target:
// a record that comes back for reuse keeps that buffer, a new one has none.
std::shared_ptr<Exchange> Record(CaptureStore& store, const std::string& name) {
  auto rec = store.NewRecord();
  *rec = WithBodies(name + std::string(300, '-'), 3, 5);
  return rec;
}

bool Reused(const Exchange& e) { return e.target.capacity() >= 300; }

// A record comes back for reuse, emptied, once its last holder lets it go:
// the store, on eviction, or a reader after it.
TEST(CaptureStoreReuse, RecordsComeBackWhenTheLastHolderLetsGo) {
  CaptureStore store(CaptureLimits{.maxExchanges = 2, .maxBodyBytes = 1 << 20});
  EXPECT_FALSE(Reused(*store.NewRecord()));
  store.Add(Record(store, "/1"));
  store.Add(Record(store, "/2"));
  store.Add(Record(store, "/3"));  // evicts /1, which nobody else holds
  auto again = store.NewRecord();
  EXPECT_TRUE(Reused(*again));
  EXPECT_EQ(*again, Exchange{});

  // A reader holds /2 and /3: evicting /2 leaves it whole and in the reader's hands.
  auto held = store.Since(0).exchanges;
  ASSERT_EQ(held.size(), 2u);
  store.Add(std::move(again));
  EXPECT_FALSE(Reused(*store.NewRecord()));
  EXPECT_EQ(held[0]->target.substr(0, 3), "/2-");
  EXPECT_EQ(held[0]->response.body, "rrrrr");
  // Once the reader lets go, it comes back.
  held.erase(held.begin());
  EXPECT_TRUE(Reused(*store.NewRecord()));

  // Round after round, records keep coming back; so do bursts, as a list that
  // lets go of hundreds at once gives them: some are kept (not all: idle, a
  // pool as large as any burst would be memory held for nothing), taken
  // again, and given back again.
  for (int i = 0; i < 1000; ++i) store.Add(Record(store, "/r"));
  EXPECT_TRUE(Reused(*store.NewRecord()));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::shared_ptr<Exchange>> burst;
    for (int i = 0; i < 2000; ++i) burst.push_back(Record(store, "/b"));
    burst.clear();
    for (int i = 0; i < 2000; ++i) burst.push_back(store.NewRecord());
    const auto reused = std::count_if(burst.begin(), burst.end(), [](const auto& r) { return Reused(*r); });
    EXPECT_GT(reused, 0) << "round " << round;
    EXPECT_LT(reused, 2000) << "round " << round;
  }

  // Clearing forgets the kept records too; a record outliving the store is freed.
  held.clear();
  store.Clear();
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_FALSE(Reused(*store.NewRecord()));
  auto outliving = std::make_unique<CaptureStore>();
  auto last = outliving->NewRecord();
  outliving.reset();
  *last = WithBodies("/late", 1, 1);
  last.reset();
}

// The fields of a record that comes back are handed to the next parser that
// asks for them, their strings with their room, within a budget of text; a
// side that still has spare fields is left alone, and a record taken with them
// is as empty as any other.
TEST(CaptureStoreReuse, FieldsComeBackAsSpareOnesWithinABudget) {
  using orv::inspect::Header;
  using orv::inspect::SpareFields;
  const std::string agent(120, 'a');
  const std::string cookie(8 * 1024, 'c');
  CaptureStore store(CaptureLimits{.maxExchanges = 1, .maxBodyBytes = 1 << 20});
  auto give_back = [&](std::vector<Header> request, std::vector<Header> response) {
    auto rec = store.NewRecord();
    rec->request.headers = std::move(request);
    rec->response.headers = std::move(response);
    store.Add(std::move(rec));
    store.Add(store.NewRecord());  // evicts it: nobody else holds it
  };

  give_back({{"Host", "h"}, {"User-Agent", agent}, {"Cookie", cookie}}, {{"Content-Type", std::string(40, 't')}});
  SpareFields spare;
  auto rec = store.NewRecord(&spare);
  EXPECT_EQ(*rec, Exchange{});
  ASSERT_EQ(spare.request.size(), 3u);
  EXPECT_GE(spare.request[1].value.capacity(), agent.size());
  EXPECT_LT(spare.request[2].value.capacity(), cookie.size());  // over the budget: released
  ASSERT_EQ(spare.response.size(), 1u);
  EXPECT_GE(spare.response[0].value.capacity(), 40u);

  // The request side still has its fields: only the response side takes new ones.
  spare.response.clear();
  give_back({{"X-New", std::string(60, 'n')}}, {{"Server", std::string(50, 's')}});
  rec = store.NewRecord(&spare);
  EXPECT_EQ(*rec, Exchange{});
  ASSERT_EQ(spare.request.size(), 3u);
  EXPECT_EQ(spare.request[0].name, "Host");
  ASSERT_EQ(spare.response.size(), 1u);
  EXPECT_GE(spare.response[0].value.capacity(), 50u);

  // Taken without asking for them, a record keeps the room of its lists.
  give_back({{"A", "1"}, {"B", "2"}}, {});
  rec = store.NewRecord();
  EXPECT_EQ(*rec, Exchange{});
  EXPECT_GE(rec->request.headers.capacity(), 2u);
}

// Writers build each exchange in a record from the store while a reader keeps
// the records of its last batch: none of those may change under it, and every
// record read is whole (its target and body belong together).
TEST(CaptureStoreReuse, RecordsAReaderHoldsAreNeverReused) {
  CaptureStore store(CaptureLimits{.maxExchanges = 8, .maxBodyBytes = 1 << 20});
  constexpr int kWriters = 2, kEach = 3000;
  std::atomic<int> writersLeft{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto rec = store.NewRecord();
        rec->target = "/w" + std::to_string(w) + "/" + std::to_string(i);
        rec->request.body.assign(static_cast<std::size_t>(i % 50), 'q');
        store.Add(std::move(rec));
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

// A join hands the tap each chunk when it reads it and again once it has
// written it on. The chunks are parsed in the order they were read, whichever
// write ends first, with the times they were read; a chunk whose write never
// ended is dropped at the close without being looked at.
TEST(InspectorCapture, ChunksParsedInReadOrderWithTheirReadTimes) {
  using namespace std::chrono_literals;
  auto insp = orv::inspect::Inspector::Create();
  insp->SetCaptureEnabled(true);
  const std::string req = "POST /hook HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  const std::string resp = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";

  // The request's write to the local service is still under way when the
  // answer is read and written on: the request is parsed first.
  auto tap = insp->OpenConnection({"web", "t", "http", ""}, true);
  tap->Read(Direction::kRequest, req);
  std::this_thread::sleep_for(20ms);
  tap->Read(Direction::kResponse, resp);
  EXPECT_EQ(insp->Store().Size(), 0u);  // nothing is parsed before it is written on
  tap->Forwarded(Direction::kResponse);
  ASSERT_EQ(insp->Store().Size(), 1u);
  auto ex = insp->Store().All()[0];
  EXPECT_TRUE(ex->complete);
  EXPECT_EQ(ex->target, "/hook");
  EXPECT_EQ(ex->request.body, "hello");
  EXPECT_EQ(ex->response.body, "ok");
  ASSERT_TRUE(ex->timeToFirstByte.has_value());
  EXPECT_GE(*ex->timeToFirstByte, 20ms);  // from the reads, not from when they were parsed
  tap->Forwarded(Direction::kRequest);    // already parsed: nothing more
  EXPECT_EQ(tap->State(), orv::inspect::ParserState::kWatching);
  EXPECT_EQ(insp->Store().Size(), 1u);

  // The local service closes while the next request is still being written
  // to it: that request is parsed before the end.
  tap->Read(Direction::kRequest, "GET /next HTTP/1.1\r\n\r\n");
  tap->OnEof(Direction::kResponse);
  tap->Close();
  auto all = insp->Store().All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]->target, "/next");
  EXPECT_FALSE(all[1]->complete);

  // The bytes of a chunk whose write never ended may be gone at the close.
  auto cut = insp->OpenConnection({"web", "t", "http", ""}, true);
  auto gone = std::make_unique<std::string>(req);
  cut->Read(Direction::kRequest, *gone);
  gone.reset();
  cut->Close();
  EXPECT_EQ(insp->Store().Size(), 2u);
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

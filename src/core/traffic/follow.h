// Following captured traffic live from a front end's own thread. The engine
// adds each finished exchange to the inspector's capture store; the follower
// is woken by the store and takes what is new with Since(cursor), so the
// engine's thread never waits for a slow reader (a reader that falls behind
// the store's limits learns how many it missed instead).
//
// The follower wakes at most once per batch window: the first exchange after
// a delivery wakes it, it lets the window pass and takes everything that came
// meanwhile in one batch. Waking a thread for every exchange would cost the
// engine more than capturing it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/traffic/exchange.h"
#include "engine/inspect/inspector.h"

namespace zl::traffic {

// The inspector a front end shares with the engine (RunOptions::service.inspector).
using Inspector = orv::inspect::Inspector;
// One proxy's counters (Inspector::Traffic()).
using ProxyTraffic = orv::inspect::ProxyTraffic;

// A new inspector with the default limits and capture on.
std::shared_ptr<Inspector> makeCapturingInspector();

class Follower {
 public:
  using OnExchange = std::function<void(const Exchange&)>;
  // How many exchanges were evicted before they were delivered.
  using OnMissed = std::function<void(std::uint64_t)>;
  // After the last exchange of a batch: a reader that writes somewhere slow
  // collects the batch and writes it here at once.
  using OnBatchEnd = std::function<void()>;

  // How long a batch may collect after its first exchange before it is delivered.
  static constexpr std::chrono::milliseconds kDefaultBatchWindow{20};

  // Delivers every exchange the store gets from now on, in order, on the
  // follower's own thread, within about `batchWindow` of its adding.
  Follower(std::shared_ptr<Inspector> inspector, OnExchange onExchange, OnMissed onMissed = {},
           std::chrono::milliseconds batchWindow = kDefaultBatchWindow, OnBatchEnd onBatchEnd = {});
  // Delivers what is still in the store, then stops.
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

 private:
  void run();
  void drain();

  std::shared_ptr<Inspector> inspector_;
  OnExchange onExchange_;
  OnMissed onMissed_;
  OnBatchEnd onBatchEnd_;
  std::chrono::milliseconds batchWindow_;
  std::uint64_t cursor_ = 0;
  std::uint64_t subscription_ = 0;
  // Shared with the store's callback, which may still run on the engine's
  // thread after Unsubscribe returns.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    // Set by the first exchange after a delivery; while it is set, later ones
    // neither lock nor notify (the follower is coming for them anyway).
    std::atomic<bool> pending{false};
    bool stop = false;  // guarded by mu
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::thread thread_;
};

}  // namespace zl::traffic

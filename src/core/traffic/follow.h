// Following captured traffic live from a front end's own thread. The engine
// adds each finished exchange to the inspector's capture store; the follower
// is woken by the store and takes what is new with Since(cursor), so the
// engine's thread never waits for a slow reader (a reader that falls behind
// the store's limits learns how many it missed instead).
#pragma once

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

  // Delivers every exchange the store gets from now on, in order, on the
  // follower's own thread.
  Follower(std::shared_ptr<Inspector> inspector, OnExchange onExchange, OnMissed onMissed = {});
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
  std::uint64_t cursor_ = 0;
  std::uint64_t subscription_ = 0;
  // Shared with the store's callback, which may still run on the engine's
  // thread after Unsubscribe returns.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
    bool stop = false;
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::thread thread_;
};

}  // namespace zl::traffic

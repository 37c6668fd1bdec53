// Lines that background work reports (log lines, status strings, ...), kept in arrival order;
// a test waits for one to arrive instead of sleeping.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zl::test {

class EventLog {
 public:
  // `wait`: how long WaitFor waits when it is not told.
  explicit EventLog(std::chrono::milliseconds wait) : wait_(wait) {}

  void Add(std::string e) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return items_;
  }
  bool WaitFor(const std::string& e) { return WaitFor(e, wait_); }
  bool WaitFor(const std::string& e, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return std::find(items_.begin(), items_.end(), e) != items_.end(); });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  const std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

}  // namespace zl::test

/*
 * Polls a condition against a steady-clock deadline; the step run between two polls sits in one
 * function-local static that both public functions reach.
 */
#include "support/wait.h"

#include <thread>
#include <utility>

namespace zl::test {
namespace {

std::function<void()>& betweenPolls() {
  static std::function<void()> between;
  return between;
}

}  // namespace

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // One last check, so that a condition which came true during the final pause still counts.
    if (std::chrono::steady_clock::now() > end) return cond();
    if (const auto& between = betweenPolls()) {
      between();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

void setBetweenPolls(std::function<void()> between) { betweenPolls() = std::move(between); }

}  // namespace zl::test

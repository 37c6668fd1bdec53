// Waiting for a condition in tests, without Qt: poll it until it holds or the time is up. Programs
// with an event loop to keep turning (the Qt support) install what runs between two polls.
#pragma once

#include <chrono>
#include <functional>

namespace zl::test {

// Polls `cond` until it holds; false when it still does not after `timeout`. Between two polls it
// runs what setBetweenPolls installed, else it sleeps 10 ms.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Replaces what waitUntil runs between two polls, for the whole program (an empty function restores
// the sleep). Call it before any test waits, as the Qt support does when it registers.
void setBetweenPolls(std::function<void()> between);

}  // namespace zl::test

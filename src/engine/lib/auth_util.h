// Helpers of the login: the privilege key and the randomised sleep of the
// reconnect loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"

namespace orv {

// 32 lowercase hex digits of MD5(token bytes followed by the decimal timestamp).
std::string GetAuthKey(std::string_view token, std::int64_t timestamp);

// d scaled by a random factor: f = trunc(minRatio*1000); when f is below
// trunc(maxRatio*1000), f grows by a uniform integer in [0, difference);
// the result is d * f / 1000.
std::chrono::nanoseconds RandomDuration(std::chrono::nanoseconds d, double min_ratio, double max_ratio);

// Sleeps RandomDuration(d, ...) and returns the time slept.
std::chrono::nanoseconds RandomSleep(std::chrono::nanoseconds d, double min_ratio, double max_ratio);

// As RandomSleep, but returns early when `ctx` ends (the full planned
// duration is still returned).
std::chrono::nanoseconds RandomSleep(const Context& ctx, std::chrono::nanoseconds d, double min_ratio,
                                     double max_ratio);

}  // namespace orv

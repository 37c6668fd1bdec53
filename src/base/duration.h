// Compact duration text: hours, minutes and seconds with unit letters
// ("1s", "20s", "1m4s", "1.5s", "500ms", "2h0m0s"), the form log lines use
// for "%v" of a duration.
#pragma once

#include <chrono>
#include <string>

namespace orv {

std::string FormatDuration(std::chrono::nanoseconds d);

template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace orv

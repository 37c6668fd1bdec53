// Name rules of the dev service.
#pragma once
#include <string_view>

namespace zl::dev {

// One DNS label as the service hands them out: 1 to 63 lower-case letters, digits and
// dashes, starting and ending with a letter or digit.
inline bool ValidDnsLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace zl::dev

// Wall-clock times of the dev service: Unix seconds in storage, RFC 3339 on the wire.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zl::dev {

int64_t UnixNow();
// "2026-12-15T11:54:07Z".
std::string FormatRfc3339(int64_t unix_seconds);
// Parses "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)"; fractions are dropped.
std::optional<int64_t> ParseRfc3339(std::string_view text);

}  // namespace zl::dev

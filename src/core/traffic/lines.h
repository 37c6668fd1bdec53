// One captured exchange as one line of text: a compact human line for a
// terminal, or a JSON object for scripts. Credentials are masked
// (redact.h) unless the caller asks for them.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/traffic/exchange.h"

namespace zl::traffic {

struct LineOptions {
  // Credential headers and query values as they were sent, instead of "<redacted>".
  bool showSecrets = false;
  // Added to the exchange's UTC start for the human line's clock time
  // (the local zone's offset at that moment; see localUtcOffset).
  std::chrono::seconds utcOffset{0};
};

// The local time zone's offset from UTC at `t`.
std::chrono::seconds localUtcOffset(std::chrono::system_clock::time_point t);

// "12:03:04  storefront-api    POST     200     12 ms    1.2 kB  /hook": the
// start's clock time, the tunnel's name, the method, the status ("---" when
// no response head came), the duration, the response body's size and the
// target; " (incomplete)" at the end of an exchange that was not seen whole.
// The name, method and status are padded so that lines stay aligned. Control
// characters in the variable fields are shown as "?".
std::string humanLine(const Exchange& e, std::string_view tunnelName, const LineOptions& o = {});

// The exchange as an object with the keys time, tunnel_id, tunnel,
// client_addr, method, target, version, status, duration_ms, request_bytes,
// response_bytes, request_headers, response_headers, incomplete and replay,
// in that order. `time` is the start in RFC 3339 UTC with milliseconds;
// header lists are [name, value] pairs in wire order.
nlohmann::ordered_json exchangeJSON(const Exchange& e, std::string_view tunnelName, const LineOptions& o = {});

// exchangeJSON on one line. Bytes that are not UTF-8 (header values and
// targets are the sender's bytes) become U+FFFD, so the line is always valid JSON.
std::string jsonLine(const Exchange& e, std::string_view tunnelName, const LineOptions& o = {});

// "0 B", "512 B", "1.2 kB", "3.4 MB", "1.0 GB" (powers of 1000).
std::string formatSize(std::int64_t bytes);
// "0.4 ms" under 10 ms with a fraction, "12 ms" under 10 s, then "12.3 s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace zl::traffic

#include "core/traffic/lines.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "core/traffic/redact.h"

namespace zl::traffic {
namespace {

using namespace std::chrono;

// Control characters (and DEL) would move a terminal's cursor or start an
// escape sequence.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

nlohmann::ordered_json headerPairs(const std::vector<Header>& headers) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& h : headers) out.push_back(nlohmann::ordered_json::array({h.name, h.value}));
  return out;
}

std::string rfc3339Millis(system_clock::time_point t) {
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

}  // namespace

seconds localUtcOffset(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return seconds{0};
  return seconds{tm.tm_gmtoff};
}

std::string formatSize(std::int64_t bytes) {
  if (bytes < 1000) return fmt::format(FMT_COMPILE("{} B"), bytes);
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  std::size_t unit = 0;
  v /= 1000;
  // Rounding to one decimal can reach the next unit (999.96 kB is "1.0 MB").
  while (std::round(v * 10) / 10 >= 1000 && unit + 1 < std::size(kUnits)) {
    v /= 1000;
    ++unit;
  }
  return fmt::format(FMT_COMPILE("{:.1f} {}"), v, kUnits[unit]);
}

std::string formatDuration(nanoseconds d) {
  if (d < nanoseconds{0}) d = nanoseconds{0};
  double ms = duration<double, std::milli>(d).count();
  if (std::round(ms * 10) / 10 < 10) return fmt::format(FMT_COMPILE("{:.1f} ms"), ms);
  if (std::round(ms) < 10000) return fmt::format(FMT_COMPILE("{:.0f} ms"), ms);
  return fmt::format(FMT_COMPILE("{:.1f} s"), ms / 1000);
}

std::string humanLine(const Exchange& e, std::string_view tunnelName, const LineOptions& o) {
  auto local = floor<seconds>(e.started) + o.utcOffset;
  hh_mm_ss clock{local - floor<days>(local)};
  std::string target = o.showSecrets ? e.target : redactTarget(e.target);
  std::string status = e.status > 0 ? std::to_string(e.status) : "---";
  // One line per exchange: a compiled format into a stack buffer, so that the
  // format is not parsed again for each and the line is allocated once.
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), FMT_COMPILE("{:02}:{:02}:{:02}  {:<16}  {:<7}  {:>3}  {:>8}  {:>8}  {}{}"),
                 clock.hours().count(), clock.minutes().count(), clock.seconds().count(), printable(tunnelName),
                 printable(e.method), status, formatDuration(e.duration), formatSize(e.response.bodySize),
                 printable(target), e.complete ? "" : " (incomplete)");
  return fmt::to_string(out);
}

nlohmann::ordered_json exchangeJSON(const Exchange& e, std::string_view tunnelName, const LineOptions& o) {
  const bool mask = !o.showSecrets;
  nlohmann::ordered_json j;
  j["time"] = rfc3339Millis(e.started);
  j["tunnel_id"] = e.tunnelId;
  j["tunnel"] = std::string(tunnelName);
  j["client_addr"] = e.clientAddr;
  j["method"] = e.method;
  j["target"] = mask ? redactTarget(e.target) : e.target;
  j["version"] = e.version;
  j["status"] = e.status;
  // Microsecond resolution; the shortest decimal form prints (12.345, not 12.3450000001).
  j["duration_ms"] = static_cast<double>(duration_cast<microseconds>(e.duration).count()) / 1000.0;
  j["request_bytes"] = e.request.bodySize;
  j["response_bytes"] = e.response.bodySize;
  j["request_headers"] = headerPairs(mask ? redactHeaders(e.request.headers) : e.request.headers);
  j["response_headers"] = headerPairs(mask ? redactHeaders(e.response.headers) : e.response.headers);
  j["incomplete"] = !e.complete;
  j["replay"] = false;
  return j;
}

std::string jsonLine(const Exchange& e, std::string_view tunnelName, const LineOptions& o) {
  return exchangeJSON(e, tunnelName, o).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zl::traffic

/*
 * Renders one exchange as text, either padded columns for a terminal or a JSON object. humanLine
 * appends field by field to a single string through the padding and printable helpers, while
 * exchangeJSON builds the object that jsonLine then serialises. Both pass the target through
 * redactTarget unless secrets are wanted, and exchangeJSON masks the header lists too. The
 * system's time zone is read only in localUtcOffset; humanLine takes the offset from its options.
 */
#include "core/traffic/lines.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "core/traffic/redact.h"

namespace zl::traffic {
namespace {

using namespace std::chrono;

// Control characters (and DEL) would move a terminal's cursor or start an
// escape sequence: they are appended as "?".
void appendPrintable(std::string& out, std::string_view text) {
  // Only the bytes appended now are scanned. One byte replaces one byte, so the length stays
  // text.size(), which appendPadded counts on. Bytes from 0x80 up pass unchanged, which keeps
  // UTF-8 sequences whole.
  const std::size_t at = out.size();
  out.append(text);
  for (std::size_t i = at; i < out.size(); ++i) {
    auto u = static_cast<unsigned char>(out[i]);
    if (u < 0x20 || u == 0x7F) out[i] = '?';
  }
}

void appendTwoDigits(std::string& out, long v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

enum class Align { kLeft, kRight };

// `text` (printable) padded with spaces to `width` terminal columns. ASCII is
// one column a byte; other text is measured by fmt, which counts a wide
// (East Asian) character as two columns.
void appendPadded(std::string& out, std::string_view text, std::size_t width, Align align) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    std::string shown;
    // Control characters are replaced before measuring, so fmt counts the text that is shown.
    appendPrintable(shown, text);
    if (align == Align::kLeft) {
      fmt::format_to(std::back_inserter(out), "{:<{}}", shown, width);
    } else {
      fmt::format_to(std::back_inserter(out), "{:>{}}", shown, width);
    }
    return;
  }
  // The width is a minimum: a 20-byte name in a 16-column field gets no padding and is not cut.
  // The comparison keeps the unsigned subtraction from wrapping.
  const std::size_t pad = text.size() < width ? width - text.size() : 0;
  if (align == Align::kRight) out.append(pad, ' ');
  appendPrintable(out, text);
  if (align == Align::kLeft) out.append(pad, ' ');
}

// Pairs instead of an object, because a header name may occur more than once and keys would
// collapse the repeats.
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

// Asked for t itself, since daylight saving can give two exchanges different offsets. A failed
// conversion counts as UTC.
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
  // 1234567 bytes become 1234.567, then 1.234567 in the loop, and print as "1.2 MB". Past the last
  // unit the number just grows, as in "1000.0 TB".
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
  // Each limit is tested on the rounded value, so 9.96 ms prints as "10 ms", not "10.0 ms", and
  // 9999.7 ms as "10.0 s", not "10000 ms".
  if (std::round(ms * 10) / 10 < 10) return fmt::format(FMT_COMPILE("{:.1f} ms"), ms);
  if (std::round(ms) < 10000) return fmt::format(FMT_COMPILE("{:.0f} ms"), ms);
  return fmt::format(FMT_COMPILE("{:.1f} s"), ms / 1000);
}

std::string humanLine(const Exchange& e, std::string_view tunnelName, const LineOptions& o) {
  // Written straight into the line, without a temporary per field: the CLI
  // prints one of these for every request a busy tunnel carries.
  auto local = floor<seconds>(e.started) + o.utcOffset;
  // Subtracting the floored day keeps the clock within one day even when the offset crosses
  // midnight: 01:00 UTC at -2 h gives 23:00.
  hh_mm_ss clock{local - floor<days>(local)};
  std::string out;
  out.reserve(64 + tunnelName.size() + e.target.size());
  appendTwoDigits(out, clock.hours().count());
  out += ':';
  appendTwoDigits(out, clock.minutes().count());
  out += ':';
  appendTwoDigits(out, clock.seconds().count());
  out += "  ";
  appendPadded(out, tunnelName, 16, Align::kLeft);
  out += "  ";
  appendPadded(out, e.method, 7, Align::kLeft);
  out += "  ";
  char digits[16];
  const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), e.status);
  const std::string_view status = e.status > 0 && ec == std::errc() ? std::string_view(digits, end - digits) : "---";
  appendPadded(out, status, 3, Align::kRight);
  out += "  ";
  appendPadded(out, formatDuration(e.duration), 8, Align::kRight);
  out += "  ";
  appendPadded(out, formatSize(e.response.bodySize), 8, Align::kRight);
  out += "  ";
  // Without a "?" redactTarget would return the target unchanged, so that copy is skipped.
  if (o.showSecrets || e.target.find('?') == std::string::npos) {
    appendPrintable(out, e.target);
  } else {
    appendPrintable(out, redactTarget(e.target));
  }
  if (!e.complete) out += " (incomplete)";
  return out;
}

nlohmann::ordered_json exchangeJSON(const Exchange& e, std::string_view tunnelName, const LineOptions& o) {
  const bool mask = !o.showSecrets;
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // output.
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
  // Indent -1 keeps the object on one line. The default error handler would throw on invalid UTF-8
  // instead of replacing it.
  return exchangeJSON(e, tunnelName, o).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zl::traffic

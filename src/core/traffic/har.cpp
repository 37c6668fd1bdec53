/*
 * Turns captured exchanges into one HAR 1.2 document, printed as JSON with two-space indents.
 * Unless credentials are wanted, each exchange is redacted first; entry() then builds the URL,
 * request, response and timings from that one copy, and the entries keep the input order. The
 * overload with a fixed base URL wraps it in a callback and takes the same path. Nothing is kept
 * between calls.
 */
#include "core/traffic/har.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/traffic/encoding.h"
#include "core/traffic/redact.h"

namespace zl::traffic {

namespace {

using nlohmann::json;

// "2026-12-16T06:45:41.123Z"
std::string isoTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  // Rounding down, not toward zero, keeps the fraction in 0..999 for times before 1970 too. 41007
  // ms splits into 41 s and 7, printed as "41.007".
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  const auto frac = (ms - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", secs, frac);
}

double millis(std::chrono::nanoseconds d) { return std::max(0.0, static_cast<double>(d.count()) / 1e6); }

json headerList(const std::vector<Header>& headers) {
  json out = json::array();
  for (const auto& h : headers) out.push_back({{"name", h.name}, {"value", h.value}});
  return out;
}

// Names compare without letter case and the first match wins; a missing header gives an empty
// string, which the callers write out as it is.
std::string headerValue(const std::vector<Header>& headers, std::string_view name) {
  const std::string lower = orv::ToLower(name);
  for (const auto& h : headers)
    if (orv::ToLower(h.name) == lower) return h.value;
  return {};
}

json queryList(std::string_view target) {
  json out = json::array();
  const auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  // Pairs are split before they are decoded, so an escaped "%26" stays inside its value.
  // "a=1&&b=x+y&c" gives a="1", b="x y" and c="": the empty pair is dropped, and repeated names
  // each keep their own item.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (!param.empty()) {
      const auto eq = param.find('=');
      const std::string_view name = param.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
      out.push_back({{"name", percentDecode(name, true)}, {"value", percentDecode(value, true)}});
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// NUL is valid UTF-8 but marks a body as binary here. A text body cut in the middle of a character
// also fails the check and goes out as base64.
bool isText(std::string_view body) { return body.find('\0') == std::string_view::npos && isUtf8(body); }

json entry(const Exchange& e, const std::string& base) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // A fragment is never part of a HAR URL.
  url += e.target.substr(0, e.target.find('#'));

  json request = {
      {"method", e.method},
      {"url", url},
      {"httpVersion", e.version},
      {"cookies", json::array()},
      {"headers", headerList(e.request.headers)},
      {"queryString", queryList(e.target)},
      {"headersSize", -1},
      {"bodySize", e.request.bodySize},
  };
  // A body that had bytes but of which none were kept still gets postData, with an empty text, so
  // its type is not lost.
  if (e.request.bodySize > 0 || !e.request.body.empty()) {
    json post = {{"mimeType", headerValue(e.request.headers, "Content-Type")}};
    if (isText(e.request.body)) {
      post["text"] = e.request.body;
    } else {
      post["text"] = base64(e.request.body);
      // HAR defines an encoding field for response content but not for postData; the underscore
      // marks this one as a custom field.
      post["_encoding"] = "base64";
    }
    request["postData"] = std::move(post);
  }

  json content = {{"size", e.response.bodySize}, {"mimeType", headerValue(e.response.headers, "Content-Type")}};
  if (!e.response.body.empty()) {
    if (isText(e.response.body)) {
      content["text"] = e.response.body;
    } else {
      content["text"] = base64(e.response.body);
      content["encoding"] = "base64";
    }
  }
  // Status 0 stands for no response, and its bodySize is then -1, HAR's value for unknown, rather
  // than 0 for an empty body.
  json response = {
      {"status", e.status},
      {"statusText", e.reason},
      {"httpVersion", e.responseVersion},
      {"cookies", json::array()},
      {"headers", headerList(e.response.headers)},
      {"content", std::move(content)},
      {"redirectURL", headerValue(e.response.headers, "Location")},
      {"headersSize", -1},
      {"bodySize", e.status == 0 ? std::int64_t{-1} : e.response.bodySize},
  };

  // Only the first response byte is known between the two ends: the request
  // counts as sent at once, the wait runs to that byte, the rest is receiving.
  const double total = millis(e.duration);
  // The cap keeps receive from going negative, and the three parts add up to the total: 120 ms
  // with the first byte at 80 gives wait 80 and receive 40. With no first byte, the whole time is
  // wait.
  const double wait = e.timeToFirstByte ? std::min(total, millis(*e.timeToFirstByte)) : total;
  json timings = {{"send", 0}, {"wait", wait}, {"receive", total - wait}};

  std::vector<std::string> notes;
  if (e.replay) notes.push_back(fmt::format("replay of exchange {}", e.replayOf));
  if (!e.complete) notes.push_back("incomplete exchange");
  if (e.upgraded) notes.push_back("the connection switched protocols after this exchange");
  if (e.request.bodyTruncated)
    notes.push_back(fmt::format("request body cut at {} of {} bytes", e.request.body.size(), e.request.bodySize));
  if (e.response.bodyTruncated)
    notes.push_back(fmt::format("response body cut at {} of {} bytes", e.response.body.size(), e.response.bodySize));

  json out = {
      {"startedDateTime", isoTime(e.started)}, {"time", total},           {"request", std::move(request)},
      {"response", std::move(response)},       {"cache", json::object()}, {"timings", std::move(timings)},
  };
  if (!notes.empty()) out["comment"] = fmt::format("{}", fmt::join(notes, "; "));
  return out;
}

}  // namespace

std::string harJson(std::span<const Exchange> exchanges, const PublicBaseUrl& baseUrl, const HarOptions& opts) {
  json entries = json::array();
  for (const auto& e : exchanges) {
    const std::string base = baseUrl ? baseUrl(e) : std::string();
    // Redaction comes before entry() because the target feeds both the URL and the query list. The
    // base URL callback above still gets the exchange as captured.
    entries.push_back(entry(opts.includeCredentials ? e : redactExchange(e), base));
  }
  json har = {{"log",
               {{"version", "1.2"},
                {"creator", {{"name", "Zephlane"}, {"version", opts.creatorVersion}}},
                {"entries", std::move(entries)}}}};
  // Header values may hold bytes that are not UTF-8; they become U+FFFD
  // rather than failing the export.
  return har.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string harJson(std::span<const Exchange> exchanges, std::string_view publicBaseUrl, const HarOptions& opts) {
  const std::string base(publicBaseUrl);
  // The callback refers to the local string, which outlives it because the export is finished
  // before this call returns.
  return harJson(exchanges, PublicBaseUrl([&](const Exchange&) { return base; }), opts);
}

}  // namespace zl::traffic

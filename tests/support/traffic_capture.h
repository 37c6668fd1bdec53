// Captured exchanges for traffic tests, made the way the inspector makes them: the bytes of one
// connection fed through its parser. Header-only; link zl_traffic (or orv_inspect).
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/inspect/http_parser.h"

namespace zl::testsupport {

// The first exchange of a connection that carried `request` one way and `response` the other
// (empty: no answer) and then closed; nullopt when the parser reported none.
inline std::optional<orv::inspect::Exchange> CaptureExchange(std::string_view request, std::string_view response,
                                                             std::size_t maxBodyCapture = 256 * 1024) {
  using orv::inspect::Direction;
  std::optional<orv::inspect::Exchange> out;
  orv::inspect::ExchangeParser parser(
      [&](orv::inspect::Exchange&& e) {
        if (!out) out = std::move(e);
      },
      orv::inspect::ParserLimits{.maxBodyCapture = maxBodyCapture});
  const auto now = orv::inspect::Stamp::Now();
  parser.Feed(Direction::kRequest, std::span<const char>(request.data(), request.size()), now);
  if (!response.empty())
    parser.Feed(Direction::kResponse, std::span<const char>(response.data(), response.size()), now);
  parser.OnEof(Direction::kResponse, now);
  parser.Finish(now);
  return out;
}

// An exchange with every field away from its default and buffers of every size (a long target,
// a 100 KiB body, many fields): what a record that is reused might still hold.
inline orv::inspect::Exchange FilledExchange() {
  using orv::inspect::Header;
  orv::inspect::Exchange e;
  e.id = 41;
  e.connectionId = 7;
  e.tunnelId = "tun_filled_0123456789";
  e.proxyName = "filled-proxy-name";
  e.clientAddr = "[2001:db8::1]:65000";
  e.started = std::chrono::system_clock::now();
  e.timeToFirstByte = std::chrono::milliseconds(3);
  e.duration = std::chrono::milliseconds(9);
  e.method = "PROPFIND";
  e.target = "/a/long/target/" + std::string(200, 't');
  e.version = "HTTP/1.0";
  for (int i = 0; i < 40; ++i) e.request.headers.push_back({"X-Field-" + std::to_string(i), std::string(20, 'v')});
  e.request.trailers = {{"Checksum", "abc"}};
  e.request.bodySize = 1 << 20;
  e.request.body.assign(100 * 1024, 'b');
  e.request.bodyTruncated = true;
  e.request.complete = true;
  e.interimStatuses = {100, 103};
  e.status = 503;
  e.reason = "Service Unavailable For A While";
  e.responseVersion = "HTTP/1.1";
  e.response.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  e.response.trailers = {{"Server-Timing", "db;dur=53"}};
  e.response.bodySize = 12;
  e.response.body = "{\"ok\":false}";
  e.response.bodyTruncated = true;
  e.response.complete = true;
  e.upgraded = true;
  e.complete = true;
  e.replay = true;
  e.replayOf = 40;
  return e;
}

}  // namespace zl::testsupport

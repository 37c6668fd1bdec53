// Captured exchanges for traffic tests, made the way the inspector makes them: the bytes of one
// connection fed through its parser. Header-only; link zl_traffic (or orv_inspect).
#pragma once

#include <optional>
#include <span>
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

}  // namespace zl::testsupport

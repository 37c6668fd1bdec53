// Sending a captured request again, to the tunnel's local service only.
//
// The request goes over a fresh TCP connection to the tunnel's local address
// (never to the public host, never anywhere a response points to): the same
// request line, the same header fields in their order and spelling (Host
// too), the same body. A redirect is not followed; the 3xx is the result.
// The answer is parsed by the inspector's own parser, so the result is an
// exchange record like the captured ones, marked as a replay.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/traffic/exchange.h"

namespace zl::traffic {

// "Replay with changes": what replaces the captured part. An empty field
// keeps the captured one; `headers` replaces the whole list (order and names
// as given).
struct ReplayChanges {
  std::optional<std::string> method{};
  std::optional<std::string> target{};
  std::optional<std::vector<Header>> headers{};
  std::optional<std::string> body{};
};

struct ReplayOptions {
  ReplayChanges changes{};
  // Connecting, sending and the whole response together.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(30);
  // Bytes of each body kept in the result; the rest is only counted.
  std::size_t maxBodyCapture = 256 * 1024;
};

// The bytes a replay of `original` sends, or why it cannot be replayed:
//   "the captured body was cut at N bytes; replay needs the whole body"
//     (unless the change gives a body of its own)
//   "the request holds a masked credential (header \"Name\"); replay needs the captured value"
//   "the request holds a masked credential (parameter \"name\"); replay needs the captured value"
//   "the method \"...\" is not a valid HTTP method", "the request target is empty or holds a space
//   or control character", "the header name \"...\" is not valid", "the value of header \"...\"
//   holds a line break or NUL"   (an edit that would break the request apart)
// The second and third come when a value reads "<redacted>", i.e. the
// exchange was handed over masked: a masked value is never sent. No error
// text carries a header or parameter value.
orv::Result<std::string> replayRequestBytes(const Exchange& original, const ReplayChanges& changes = {});

// Sends the request again to `localAddr` ("host:port", the tunnel's
// local_addr; an empty host is 127.0.0.1) and returns the new exchange:
// replay set, replayOf the original's id, tunnel id and proxy name copied,
// started and times those of the replay. The caller adds it to the store.
// Errors, besides those of replayRequestBytes:
//   "local_addr \"...\": ..."                          the address does not parse
//   "replay to HOST:PORT: resolve: ..."                no address for the host
//   "replay to HOST:PORT: connect: ..."                the connection failed (refused, ...)
//   "replay to HOST:PORT: no complete response within N ms"   the time limit passed
//   "replay to HOST:PORT: the connection closed without a response"
//   "replay to HOST:PORT: context canceled"            `ctx` ended (wraps the context's error)
orv::Result<Exchange> replay(const orv::Context& ctx, const Exchange& original, const std::string& localAddr,
                             const ReplayOptions& opts = {});

}  // namespace zl::traffic

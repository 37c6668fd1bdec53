// Readers of an outbound proxy's answers, kept apart from the socket work so
// that they can be checked on any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace orv {

// The longest CONNECT response head a proxy may send.
inline constexpr std::size_t kMaxConnectResponseHead = 16 * 1024;

// Whether `head`, the bytes of a CONNECT response read so far, is the whole
// head (it ends with the empty line); an error once it has grown to
// kMaxConnectResponseHead bytes without ending.
Result<bool> ConnectResponseHeadComplete(std::string_view head);

// The status of a proxy's CONNECT response head (status line up to the empty
// line), or an error for a malformed head.
Result<int> ParseConnectResponse(std::string_view head);

// The longest SOCKS5 CONNECT reply: a 255-byte host name plus port.
inline constexpr std::size_t kMaxSocks5Reply = 4 + 1 + 255 + 2;

// The total size of the SOCKS5 CONNECT reply that starts with `data`: 0 while
// more bytes are needed to tell, or an error for a malformed or failed reply.
Result<std::size_t> Socks5ReplySize(const std::uint8_t* data, std::size_t n);

}  // namespace orv

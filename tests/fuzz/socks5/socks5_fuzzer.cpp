// libFuzzer target for the reader of a SOCKS5 proxy's CONNECT reply: the bytes
// are taken in the pieces the dialer asks the socket for (five first, then
// the rest of the size they announce).
// Properties: no crash or sanitizer report on any bytes; the reply never
// needs more room than the dialer's reply buffer nor ends before the bytes
// already read; once the size of a reply, or its failure, is known, more
// bytes do not change it; a reply is accepted exactly when it starts with
// version 5 and status 0 and has a known address type.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/transport/proxy_reply.h"

namespace {

// The size the reply announces, computed by hand: 0 for a refused one.
std::size_t ExpectedSize(const std::uint8_t* d) {
  if (d[0] != 5 || d[1] != 0) return 0;
  switch (d[3]) {
    case 1:
      return 10;
    case 3:
      return 7u + d[4];
    case 4:
      return 22;
    default:
      return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the dialer reads it.
  std::uint8_t reply[orv::kMaxSocks5Reply];
  std::size_t have = 0, need = 0, pos = 0;
  bool failed = false;
  while (need == 0 || have < need) {
    std::size_t want = need == 0 ? (have < 5 ? 5 - have : 1) : need - have;
    if (have + want > sizeof reply) std::abort();
    if (size - pos < want) break;  // the proxy closed early
    std::memcpy(reply + have, data + pos, want);
    have += want;
    pos += want;
    auto total = orv::Socks5ReplySize(reply, have);
    if (!total) {
      if (total.error().Text().rfind("socks5: ", 0) != 0) std::abort();
      failed = true;
      break;
    }
    need = *total;
    if (need != 0 && (need < have || need > sizeof reply)) std::abort();
  }
  if (!failed && need != 0 && have == need) {
    if (ExpectedSize(reply) != need) std::abort();
  }
  if (failed && ExpectedSize(reply) != 0) std::abort();

  // Every prefix: the answer, once known, stays the same.
  bool known = false, knownFailed = false;
  std::size_t knownSize = 0;
  for (std::size_t n = 0; n <= std::min(size, orv::kMaxSocks5Reply); ++n) {
    auto total = orv::Socks5ReplySize(data, n);
    if (known) {
      if (total.ok() == knownFailed) std::abort();
      if (total.ok() && *total != knownSize) std::abort();
    } else if (!total || *total != 0) {
      known = true;
      knownFailed = !total;
      knownSize = total ? *total : 0;
      if (n > 5) std::abort();  // five bytes always tell
    }
  }
  return 0;
}

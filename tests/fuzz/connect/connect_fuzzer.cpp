// libFuzzer target for the reader of a proxy's CONNECT response: the bytes
// are taken one at a time, as the dialer takes them from the socket, until the
// head is complete, then its status line is read.
// Properties: no crash or sanitizer report on any bytes; the head ends at the
// first empty line and never goes past its size limit, which fails only when
// reached; a status is read exactly when the first line is
// "HTTP/1.x DDD" (alone or followed by a space) and is the number DDD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/transport/proxy_reply.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void CheckStatus(std::string_view head) {
  auto status = orv::ParseConnectResponse(head);
  std::string_view line = head.substr(0, head.find("\r\n"));
  bool wellFormed = line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && line[8] == ' ' && IsDigit(line[9]) &&
                    IsDigit(line[10]) && IsDigit(line[11]) && (line.size() == 12 || line[12] == ' ');
  if (status.ok() != wellFormed) std::abort();
  if (status.ok()) {
    int expect = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (*status != expect) std::abort();
  } else if (status.error().Text().empty()) {
    std::abort();
  }
}

// Feeds the bytes `next(0)`, `next(1)`, ... of a stream of `available` bytes
// one at a time, as the dialer does, and checks the head it ends with.
template <class Next>
void ReadHead(std::size_t available, Next next) {
  std::string head;
  std::size_t pos = 0;
  for (;;) {
    auto complete = orv::ConnectResponseHeadComplete(head);
    if (!complete) {
      if (head.size() != orv::kMaxConnectResponseHead) std::abort();
      if (head.find("\r\n\r\n") != std::string::npos) std::abort();
      return;
    }
    if (*complete) break;
    if (pos == available) return;  // the proxy closed early
    head.push_back(next(pos++));
  }
  if (head.size() > orv::kMaxConnectResponseHead) std::abort();
  if (head.find("\r\n\r\n") != head.size() - 4) std::abort();
  CheckStatus(head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ReadHead(in.size(), [&](std::size_t i) { return in[i]; });
  // A proxy that repeats these bytes without ever ending its head runs into
  // the limit. That takes a while, so only for inputs whose last byte has its
  // low four bits set.
  if (!in.empty() && (in.back() & 0x0F) == 0x0F && in.find("\r\n\r\n") == std::string_view::npos) {
    ReadHead(orv::kMaxConnectResponseHead + 8, [&](std::size_t i) { return in[i % in.size()]; });
  }
  // The status line reader on its own, for any text.
  CheckStatus(in);
  return 0;
}

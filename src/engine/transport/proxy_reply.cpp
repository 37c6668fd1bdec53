/*
 * Judges a proxy's answer from the bytes gathered so far, without reading any itself. The CONNECT
 * functions find the end of the head and then its status; the SOCKS5 one tells the caller how long
 * the reply will be.
 */
#include "engine/transport/proxy_reply.h"

#include <string>

namespace orv {

Result<bool> ConnectResponseHeadComplete(std::string_view head) {
  if (head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n") return true;
  if (head.size() >= kMaxConnectResponseHead) return Error::New("proxy response head too long");
  return false;
}

Result<int> ParseConnectResponse(std::string_view head) {
  // "HTTP/1.x SSS reason"
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The length check comes first because it makes indexes 8 to 11 valid below. Without a line
  // break, the whole head counts as the line.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') {
    return Error::New("malformed HTTP response from proxy");
  }
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return Error::New("malformed HTTP status from proxy");
    // For "HTTP/1.1 200 OK" this gives 2, 20, then 200.
    status = status * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return Error::New("malformed HTTP status from proxy");
  return status;
}

Result<std::size_t> Socks5ReplySize(const std::uint8_t* data, std::size_t n) {
  if (n < 2) return std::size_t{0};
  if (data[0] != 5) return Error::New("socks5: unexpected protocol version in reply");
  // Checked before the length test below, so a refusal is reported from its first two bytes, even
  // if nothing more arrives.
  if (data[1] != 0) {
    static const char* const kReasons[] = {"succeeded",
                                           "general SOCKS server failure",
                                           "connection not allowed by ruleset",
                                           "network unreachable",
                                           "host unreachable",
                                           "connection refused",
                                           "TTL expired",
                                           "command not supported",
                                           "address type not supported"};
    std::string why = data[1] < 9 ? kReasons[data[1]] : "unknown code " + std::to_string(data[1]);
    return Error::New("socks5: connect failed: " + why);
  }
  // Byte 4 is read below as the length of a host name.
  if (n < 5) return std::size_t{0};
  switch (data[3]) {
    case 1:
      return std::size_t{4 + 4 + 2};
    case 4:
      return std::size_t{4 + 16 + 2};
    case 3:
      // An 11-byte name gives 4 + 1 + 11 + 2 = 18.
      return std::size_t{4 + 1 + 2} + data[4];
    default:
      return Error::New("socks5: unknown address type in reply");
  }
}

}  // namespace orv

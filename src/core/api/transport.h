// One HTTP exchange on libcurl, shared by the REST client and the tunnel
// handshake. Each exchange has its own easy handle, so one caller's exchanges
// never wait for another's; cookies, when wanted, live in a CookieJar.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zl::http {

// An in-memory cookie store (a curl share handle). Exchanges that name the
// same jar see each other's cookies; different jars share nothing.
class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  void* Handle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Replies larger than this fail instead of filling memory.
inline constexpr std::size_t kMaxResponseBody = 16u << 20;

struct Request {
  std::string method;                        // "GET", "POST", "DELETE"
  std::string url;                           // absolute
  std::vector<std::string> headers;          // "Name: value"
  std::optional<std::string> body;           // sent as is when present
  std::string caFile;                        // PEM trust anchors; empty = system roots
  std::chrono::milliseconds timeout{30000};  // whole exchange
  const CookieJar* jar = nullptr;            // none = no cookies at all
  std::size_t maxBody = kMaxResponseBody;    // larger replies fail
};

struct Response {
  long status = 0;
  std::string body;
};

// Runs one exchange. TLS peers are always verified (certificate chain and
// host name). The exchange ends early when `ctx` ends (the error is then the
// context's), when `timeout` or the context's deadline passes, or when the
// reply body grows beyond `maxBody`. The error is the bare cause; callers add
// their own prefix.
orv::Result<Response> Perform(const orv::Context& ctx, const Request& req);

}  // namespace zl::http

// A recording front for the dev service's REST API: an HTTPS server on loopback that presents
// the service's own certificate, hands every request on to the real service unchanged (except
// the Origin header, which names the front and is put back to the service's own origin), and
// keeps every exchange in memory.
//
// The window's end-to-end tests point the app at this front instead of the service itself. The
// service keeps only hashes of the session cookie and of the tokens, so this is how a test learns
// the values the app really received (to look for them afterwards in logs and files) without any
// hook in the app or the service. The transcript never leaves memory.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zl::e2e {

struct Exchange {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  std::string requestBody;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  std::string responseBody;
};

class ServiceTap {
 public:
  // Serves with `certFile`/`keyFile` and forwards to https://127.0.0.1:`upstreamPort`, trusting
  // `caFile`.
  ServiceTap(std::string certFile, std::string keyFile, std::string caFile, int upstreamPort);
  ~ServiceTap();
  ServiceTap(const ServiceTap&) = delete;
  ServiceTap& operator=(const ServiceTap&) = delete;

  bool ready() const { return port_ > 0; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::vector<Exchange> exchanges() const;

 private:
  struct Server;
  std::string caFile_;
  int upstreamPort_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Exchange> log_;
};

}  // namespace zl::e2e

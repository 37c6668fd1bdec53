/*
 * Requests arriving on the loopback port are repeated over a new TLS connection to the upstream
 * port, and the answer is copied back. Each exchange enters the mutex-guarded log before its
 * handler returns, so a client holding a complete answer can already find it through exchanges().
 * The constructor binds and starts the listening thread; if setup fails early, the port stays 0
 * and ready() is false.
 */
#include "service_tap.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <strings.h>

#include <chrono>

namespace zl::e2e {
namespace {

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Headers that belong to one hop (or that the server library adds for its handlers).
bool hopHeader(const std::string& name) {
  for (const char* h : {"Host", "Content-Length", "Connection", "Keep-Alive", "Transfer-Encoding", "REMOTE_ADDR",
                        "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (same(name, h)) return true;
  }
  return false;
}

}  // namespace

// Defined here to keep httplib out of the header, so the destructor must also live where this type
// is complete.
struct ServiceTap::Server {
  Server(const std::string& cert, const std::string& key) : https(cert.c_str(), key.c_str()) {}
  httplib::SSLServer https;
};

ServiceTap::ServiceTap(std::string certFile, std::string keyFile, std::string caFile, int upstreamPort)
    : caFile_(std::move(caFile)), upstreamPort_(upstreamPort), server_(std::make_unique<Server>(certFile, keyFile)) {
  if (!server_->https.is_valid()) return;
  auto forward = [this](const httplib::Request& req, httplib::Response& res) {
    Exchange ex;
    ex.method = req.method;
    ex.path = req.path;
    ex.requestBody = req.body;

    httplib::Request out;
    out.method = req.method;
    out.path = req.path;
    // The logged path has no query; only the forwarded one gets it back, rebuilt from the parsed
    // parameters.
    if (!req.params.empty()) out.path += "?" + httplib::detail::params_to_query_str(req.params);
    out.body = req.body;
    for (const auto& [name, value] : req.headers) {
      if (same(name, "REMOTE_ADDR") || same(name, "REMOTE_PORT") || same(name, "LOCAL_ADDR") ||
          same(name, "LOCAL_PORT")) {
        continue;
      }
      ex.requestHeaders.emplace_back(name, value);
      // Host or Connection, for example, is logged but not forwarded.
      if (hopHeader(name)) continue;
      // The app names this front as its origin; the service accepts only its own.
      out.headers.emplace(name, same(name, "Origin") ? "https://127.0.0.1:" + std::to_string(upstreamPort_) : value);
    }

    httplib::SSLClient up("127.0.0.1", upstreamPort_);
    up.set_ca_cert_path(caFile_.c_str());
    up.enable_server_certificate_verification(true);
    // A compressed body stays compressed, matching the Content-Encoding header passed along with
    // it.
    up.set_decompress(false);
    up.set_connection_timeout(30);
    up.set_read_timeout(60);
    up.set_write_timeout(60);
    auto reply = up.send(out);
    if (!reply) {
      res.status = 502;
      res.set_content("tap: the service did not answer", "text/plain");
    } else {
      res.status = reply->status;
      res.body = reply->body;
      for (const auto& [name, value] : reply->headers) {
        ex.responseHeaders.emplace_back(name, value);
        if (!hopHeader(name)) res.headers.emplace(name, value);
      }
    }
    ex.status = res.status;
    ex.responseBody = res.body;
    // Locked only after the upstream call, so slow requests don't block each other; entries are in
    // completion order.
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(std::move(ex));
  };
  auto& s = server_->https;
  s.Get(".*", forward);
  s.Post(".*", forward);
  s.Put(".*", forward);
  s.Patch(".*", forward);
  s.Delete(".*", forward);
  s.Options(".*", forward);
  const int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) return;
  port_ = port;
  thread_ = std::thread([this] { server_->https.listen_after_bind(); });
  // Waits at most 1000 × 10 ms, about ten seconds.
  for (int i = 0; i < 1000 && !server_->https.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServiceTap::~ServiceTap() {
  // Joining comes before member destruction because handlers on the server's threads use mu_ and
  // log_, which are destroyed first.
  server_->https.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<Exchange> ServiceTap::exchanges() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

}  // namespace zl::e2e

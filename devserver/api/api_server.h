// The REST API of the dev service over HTTPS: sign-in with a session cookie, account,
// desktop tokens, tunnels, access state, the release manifest, the tunnel handshake and
// the plain web pages the desktop app links to.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "devserver/store/store.h"

namespace zl::dev {

struct ApiConfig {
  std::string cert_path;  // PEM server certificate
  std::string key_path;   // PEM private key
  std::string domain = "localhost";
  int http_port = 8080;    // public HTTP port named in http tunnels' public_url
  int tunnel_port = 7000;  // the tunnel server, named in the handshake's server_addr
  PortRange tcp_ports;
  int64_t session_ttl_seconds = 7 * 24 * 3600;
  int login_max_failures = 5;  // failed sign-ins per account within the window
  int64_t login_window_seconds = 60;
  // Manifest served by GET /api/client/updates until an admin sets one.
  nlohmann::ordered_json default_release = nlohmann::ordered_json::object();
  std::function<int64_t()> now;                 // Unix seconds; the system clock when empty
  std::function<void(const std::string&)> log;  // one line per request; nothing secret
};

class ApiServer {
 public:
  ApiServer(Store& store, ApiConfig config);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port) and returns the bound port.
  orv::Result<int> Bind(int port);
  // Serves until Stop(); call after a successful Bind, on a thread of its own.
  void Run();
  // True once Run() accepts connections.
  bool Running() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zl::dev

// The tunnel server of the dev service: engines log in over TLS + yamux with the client
// token of their handshake, register the tunnels that token grants, and keep work
// connections waiting; public HTTP connections (routed by the Host header's subdomain)
// and connections to a TCP tunnel's port are carried to the engine over those.
#pragma once
#include <memory>
#include <string>

#include "base/error.h"
#include "devserver/store/store.h"

namespace zl::dev {

struct TunnelServerConfig {
  std::string cert_path;  // server certificate chain (PEM)
  std::string key_path;   // its private key (PEM)
  std::string domain;     // HTTP tunnels answer at SUB.DOMAIN
  // Listening sockets the server takes over (duplicated; the caller keeps its own).
  int tunnel_fd = -1;
  int http_fd = -1;
  int http_port = 0;
};

class TunnelServer {
 public:
  // Starts serving on a thread of its own.
  static orv::Result<std::unique_ptr<TunnelServer>> Start(Store& store, TunnelServerConfig cfg);
  ~TunnelServer();
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;
  // Closes every listener and session and waits for the thread; safe to call twice.
  void Stop();

 private:
  TunnelServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zl::dev

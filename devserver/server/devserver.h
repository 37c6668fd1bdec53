// One running dev service: certificates, database, demo account and listeners.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "base/error.h"
#include "devserver/api/api_server.h"
#include "devserver/common/pki.h"
#include "devserver/server/options.h"
#include "devserver/store/store.h"
#include "devserver/tunnel/tunnel_server.h"

namespace zl::dev {

// A bound, listening TCP socket on 127.0.0.1 that holds a port; the tunnel server
// accepts on it.
class ReservedPort {
 public:
  static orv::Result<std::unique_ptr<ReservedPort>> Listen(int port, const char* what);
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  ReservedPort(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

class DevServer {
 public:
  // Prepares DIR (certificates, database, demo account; credentials of a newly created
  // demo account are written to `out`), binds every listener and starts serving.
  static orv::Result<std::unique_ptr<DevServer>> Start(const Options& options, std::ostream& out,
                                                       std::function<void(const std::string&)> log = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // "zephlane-devserver ready api=https://127.0.0.1:PORT tunnel=127.0.0.1:PORT http=PORT"
  std::string ReadyLine() const;
  int api_port() const { return api_port_; }
  int tunnel_port() const { return tunnel_->port(); }
  int http_port() const { return http_->port(); }
  Store& store() { return *store_; }
  const CertificatePaths& certificates() const { return certs_; }
  // Stops serving and waits for the server thread; safe to call twice.
  void Stop();

 private:
  DevServer() = default;

  Options options_;
  CertificatePaths certs_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<ReservedPort> tunnel_;
  std::unique_ptr<ReservedPort> http_;
  std::unique_ptr<TunnelServer> tunnel_server_;
  std::unique_ptr<ApiServer> api_;
  int api_port_ = 0;
  std::atomic<bool> api_ended_{false};
  std::thread api_thread_;
};

// The default release manifest: this version, a linux-amd64 package on /downloads.
nlohmann::ordered_json DefaultRelease(const std::string& version);

}  // namespace zl::dev

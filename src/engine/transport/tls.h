// TLS toward the tunnel server (Asio SSL over OpenSSL), over any Conn.
#pragma once

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "engine/transport/conn.h"

namespace orv {

// Client TLS settings: trust anchors, optional client certificate and the
// name sent as SNI and checked against the server's certificate.
struct TLSConfig {
  std::shared_ptr<asio::ssl::context> ctx;
  std::string server_name;
};

// Builds client TLS settings. With both certFile and keyFile the pair is the
// client certificate; with trustedCaFile its PEM certificates are the only
// trust anchors, else the system roots. The chain and the name are always
// verified.
Result<std::shared_ptr<TLSConfig>> NewClientTLSConfig(const std::string& certFile, const std::string& keyFile,
                                                      const std::string& trustedCaFile, const std::string& serverName);

// A TLS client stream over `inner`. The handshake runs on the first read or
// write (or on Handshake()); its failure is the error of that call.
class TlsConn final : public Conn {
 public:
  TlsConn(ConnPtr inner, std::shared_ptr<TLSConfig> cfg);
  ~TlsConn() override;

  executor_type get_executor() override;
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<IoResult> WriteSome(asio::const_buffer buf) override;
  void Close() override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;

  // Runs the handshake now; the error names the verification failure.
  asio::awaitable<Error> Handshake();

 private:
  struct Impl;
  asio::awaitable<asio::error_code> EnsureHandshake();
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv

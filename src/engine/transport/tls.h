// TLS toward the tunnel server (OpenSSL), over any Conn.
#pragma once

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "engine/transport/conn.h"

namespace orv {

// TLS settings: the OpenSSL context (trust anchors, own certificate) and, for
// a client, the name sent as SNI and checked against the server's
// certificate.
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

// Builds server TLS settings from a PEM certificate chain and its key.
Result<std::shared_ptr<TLSConfig>> NewServerTLSConfig(const std::string& certFile, const std::string& keyFile);

enum class TlsRole { kClient, kServer };

// A TLS stream over `inner`. The handshake runs on the first read or write
// (or on Handshake()); its failure is the error of that call.
//
// OpenSSL works on in-memory buffers here: a Write encrypts all it is given
// and hands the records to `inner` in one write, and reads take as much as
// the connection has ready, so a bulk transfer costs few system calls.
// One read and any number of writes may be in progress at a time.
class TlsConn final : public Conn {
 public:
  TlsConn(ConnPtr inner, std::shared_ptr<TLSConfig> cfg, TlsRole role = TlsRole::kClient);
  ~TlsConn() override;

  executor_type get_executor() override;
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<IoResult> WriteSome(asio::const_buffer buf) override;
  asio::awaitable<IoResult> Write(asio::const_buffer buf) override;
  void Close() override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;
  void LimitUnsentBytes(std::size_t bytes) override;

  // Runs the handshake now; the error names the verification failure.
  asio::awaitable<Error> Handshake();

 private:
  struct Impl;
  asio::awaitable<asio::error_code> EnsureHandshake();
  bool Ready() const;
  // Runs `op(buf)` once the handshake has succeeded; the handshake's error otherwise.
  template <class Buffer, class Op>
  asio::awaitable<IoResult> AfterHandshake(Buffer buf, Op op);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orv

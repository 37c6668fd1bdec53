#include "engine/transport/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <asio/ssl/stream.hpp>

#include "engine/transport/runtime.h"

namespace orv {

namespace {

// Adapts a Conn to the next-layer interface asio::ssl::stream expects; plain
// TCP goes straight to the socket.
class ConnLayer {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = ConnLayer;

  explicit ConnLayer(ConnPtr c) : conn_(std::move(c)), tcp_(dynamic_cast<TcpConn*>(conn_.get())) {}
  executor_type get_executor() { return conn_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  Conn& conn() { return *conn_; }

  template <class B, class H>
  void async_read_some(const B& b, H&& h) {
    if (tcp_) {
      tcp_->socket().async_read_some(b, std::forward<H>(h));
    } else {
      conn_->async_read_some(b, std::forward<H>(h));
    }
  }
  template <class B, class H>
  void async_write_some(const B& b, H&& h) {
    if (tcp_) {
      tcp_->socket().async_write_some(b, std::forward<H>(h));
    } else {
      conn_->async_write_some(b, std::forward<H>(h));
    }
  }

 private:
  ConnPtr conn_;
  TcpConn* tcp_;
};

bool IsIPLiteral(const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct TlsConn::Impl {
  Impl(ConnPtr inner, std::shared_ptr<TLSConfig> c)
      : cfg(std::move(c)), stream(ConnLayer(std::move(inner)), *cfg->ctx), done_ev(stream.get_executor()) {}
  std::shared_ptr<TLSConfig> cfg;
  asio::ssl::stream<ConnLayer> stream;
  enum { kNone, kRunning, kDone } state = kNone;
  asio::error_code result;
  std::string verify_error;
  Event done_ev;
};

Result<std::shared_ptr<TLSConfig>> NewClientTLSConfig(const std::string& certFile, const std::string& keyFile,
                                                      const std::string& trustedCaFile, const std::string& serverName) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  asio::error_code ec;
  if (!certFile.empty() && !keyFile.empty()) {
    ctx->use_certificate_chain_file(certFile, ec);
    if (ec) return errorf("load client certificate {}: {}", certFile, FromErrorCode(ec));
    ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    if (ec) return errorf("load client key {}: {}", keyFile, FromErrorCode(ec));
  }
  if (!trustedCaFile.empty()) {
    ctx->load_verify_file(trustedCaFile, ec);
    if (ec) return errorf("load trusted CA file {}: {}", trustedCaFile, FromErrorCode(ec));
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return errorf("load system trust anchors: {}", FromErrorCode(ec));
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  auto cfg = std::make_shared<TLSConfig>();
  cfg->ctx = std::move(ctx);
  cfg->server_name = serverName;
  return cfg;
}

TlsConn::TlsConn(ConnPtr inner, std::shared_ptr<TLSConfig> cfg)
    : impl_(std::make_unique<Impl>(std::move(inner), std::move(cfg))) {
  SSL* ssl = impl_->stream.native_handle();
  const std::string& name = impl_->cfg->server_name;
  if (IsIPLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
}

TlsConn::~TlsConn() { Close(); }

TlsConn::executor_type TlsConn::get_executor() { return impl_->stream.get_executor(); }

asio::awaitable<asio::error_code> TlsConn::EnsureHandshake() {
  auto& s = *impl_;
  while (s.state != Impl::kDone) {
    if (s.state == Impl::kNone) {
      s.state = Impl::kRunning;
      auto [ec] = co_await s.stream.async_handshake(asio::ssl::stream_base::client, kAwaitTuple);
      if (ec) {
        long v = SSL_get_verify_result(s.stream.native_handle());
        if (v != X509_V_OK) s.verify_error = X509_verify_cert_error_string(v);
      }
      s.result = ec;
      s.state = Impl::kDone;
      s.done_ev.NotifyAll();
    } else {
      co_await s.done_ev.Wait();
    }
  }
  co_return s.result;
}

asio::awaitable<Error> TlsConn::Handshake() {
  auto ec = co_await EnsureHandshake();
  if (!ec) co_return Error();
  if (!impl_->verify_error.empty()) {
    co_return FromErrorCode(ec, "tls: failed to verify certificate: " + impl_->verify_error);
  }
  co_return FromErrorCode(ec, "tls handshake: " + ec.message());
}

asio::awaitable<IoResult> TlsConn::ReadSome(asio::mutable_buffer buf) {
  auto hs = co_await EnsureHandshake();
  if (hs) co_return IoResult{hs, 0};
  auto [ec, n] = co_await impl_->stream.async_read_some(buf, kAwaitTuple);
  if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TlsConn::WriteSome(asio::const_buffer buf) {
  auto hs = co_await EnsureHandshake();
  if (hs) co_return IoResult{hs, 0};
  auto [ec, n] = co_await impl_->stream.async_write_some(buf, kAwaitTuple);
  co_return IoResult{ec, n};
}

void TlsConn::Close() {
  if (impl_) impl_->stream.next_layer().conn().Close();
}

std::string TlsConn::LocalAddress() const { return impl_->stream.next_layer().conn().LocalAddress(); }
std::string TlsConn::RemoteAddress() const { return impl_->stream.next_layer().conn().RemoteAddress(); }

}  // namespace orv

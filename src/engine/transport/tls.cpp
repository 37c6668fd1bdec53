#include "engine/transport/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ssl/error.hpp>
#include <cstring>
#include <vector>

#include "engine/transport/runtime.h"

namespace orv {

namespace {

// Plain text handed to OpenSSL per call: its records go out in one write.
constexpr std::size_t kWriteChunk = 256 * 1024;
// Ciphertext read from the connection per call: small at first, larger once
// a read fills it.
constexpr std::size_t kReadBufferFirst = 16 * 1024;
constexpr std::size_t kReadBufferMax = 64 * 1024;
// The TLS 1.3 suites a client offers, in the order it prefers them.
constexpr const char* kClientSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// SSL_get_error() reads the thread's error queue, so the queue has to be empty
// before each TLS call. Emptying it costs several hundred instructions even
// when there is nothing in it (a dozen slots are reset), and a small request
// makes several such calls; looking first is a fraction of that.
void ClearErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

bool IsIPLiteral(const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// OpenSSL reads ciphertext from `in` and writes it to `out` through a small
// BIO of our own, so records never pass through a fixed-size BIO pair.
struct TlsConn::Impl : std::enable_shared_from_this<TlsConn::Impl> {
  Impl(ConnPtr c, std::shared_ptr<TLSConfig> config)
      : inner(std::move(c)), cfg(std::move(config)), flushed(inner->get_executor()), done_ev(inner->get_executor()) {}
  ~Impl() {
    if (ssl != nullptr) SSL_free(ssl);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  asio::awaitable<asio::error_code> DoHandshake();
  asio::awaitable<IoResult> Read(asio::mutable_buffer buf);
  asio::awaitable<IoResult> Write(asio::const_buffer buf);
  // Waits until every record written so far is handed to `inner`.
  asio::awaitable<asio::error_code> Flush();
  // Starts a flush in the background unless one runs (records a read
  // produced, such as an answer to a key update).
  void KickFlush();
  // Reads more ciphertext from `inner`; the end of the connection before
  // OpenSSL saw the peer's close is a truncated stream.
  asio::awaitable<asio::error_code> Fill();
  // The error of a failed OpenSSL call, taken from its error queue.
  static asio::error_code SslError(int sslError);

  static BIO_METHOD* Method();
  static int BioWrite(BIO* b, const char* data, std::size_t n, std::size_t* written);
  static int BioRead(BIO* b, char* data, std::size_t n, std::size_t* read);
  static long BioCtrl(BIO* b, int cmd, long num, void* ptr);

  ConnPtr inner;
  std::shared_ptr<TLSConfig> cfg;
  SSL* ssl = nullptr;

  std::vector<std::uint8_t> in;  // ciphertext from the peer, [in_pos, in_end) not yet taken
  std::size_t in_pos = 0;
  std::size_t in_end = 0;

  std::vector<std::uint8_t> out;      // records for the peer not yet handed to `inner`
  std::vector<std::uint8_t> sending;  // records being written to `inner`
  bool flushing = false;
  asio::error_code write_err;  // the first failed write; the stream is broken after it
  Event flushed;

  enum { kNone, kRunning, kDone } state = kNone;
  asio::error_code result;
  std::string verify_error;
  Event done_ev;
};

BIO_METHOD* TlsConn::Impl::Method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orv conn");
    BIO_meth_set_write_ex(m, &Impl::BioWrite);
    BIO_meth_set_read_ex(m, &Impl::BioRead);
    BIO_meth_set_ctrl(m, &Impl::BioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

int TlsConn::Impl::BioWrite(BIO* b, const char* data, std::size_t n, std::size_t* written) {
  auto* s = static_cast<Impl*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  s->out.insert(s->out.end(), reinterpret_cast<const std::uint8_t*>(data),
                reinterpret_cast<const std::uint8_t*>(data) + n);
  *written = n;
  return 1;
}

int TlsConn::Impl::BioRead(BIO* b, char* data, std::size_t n, std::size_t* read) {
  auto* s = static_cast<Impl*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  *read = 0;
  const std::size_t avail = s->in_end - s->in_pos;
  if (avail == 0) {
    BIO_set_retry_read(b);
    return 0;
  }
  const std::size_t k = std::min(n, avail);
  std::memcpy(data, s->in.data() + s->in_pos, k);
  s->in_pos += k;
  *read = k;
  return 1;
}

long TlsConn::Impl::BioCtrl(BIO* b, int cmd, long, void*) {
  auto* s = static_cast<Impl*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(s->in_end - s->in_pos);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(s->out.size());
    default:
      return 0;
  }
}

asio::error_code TlsConn::Impl::SslError(int sslError) {
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (err == 0) {
    return sslError == SSL_ERROR_SYSCALL ? asio::error_code(asio::ssl::error::unspecified_system_error)
                                         : asio::error_code(asio::error::fault);
  }
  if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
  return {static_cast<int>(err), asio::error::get_ssl_category()};
}

asio::awaitable<asio::error_code> TlsConn::Impl::Fill() {
  if (in_pos == in_end) {
    in_pos = in_end = 0;
  } else if (in_pos > 0) {
    std::memmove(in.data(), in.data() + in_pos, in_end - in_pos);
    in_end -= in_pos;
    in_pos = 0;
  }
  if (in.empty()) {
    in.resize(kReadBufferFirst);
  } else if (in_end == in.size()) {
    in.resize(in.size() + kReadBufferFirst);
  }
  const std::size_t room = in.size() - in_end;
  auto r = co_await inner->ReadSome(asio::buffer(in.data() + in_end, room));
  in_end += r.n;
  if (r.n == room && in.size() < kReadBufferMax) in.resize(kReadBufferMax);
  if (r.ec == asio::error::eof) co_return asio::ssl::error::stream_truncated;
  co_return r.ec;
}

asio::awaitable<asio::error_code> TlsConn::Impl::Flush() {
  auto self = shared_from_this();
  while (true) {
    if (write_err) co_return write_err;
    if (flushing) {
      co_await flushed.Wait();
      auto cs = co_await asio::this_coro::cancellation_state;
      if (Cancelled(cs)) co_return asio::error::operation_aborted;
      continue;
    }
    if (out.empty()) co_return asio::error_code();
    flushing = true;
    sending.swap(out);
    auto r = co_await inner->Write(asio::buffer(sending));
    sending.clear();
    flushing = false;
    if (r.ec) write_err = r.ec;
    flushed.NotifyAll();
  }
}

void TlsConn::Impl::KickFlush() {
  if (flushing || out.empty()) return;
  asio::co_spawn(
      inner->get_executor(), [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->Flush(); },
      asio::detached);
}

asio::awaitable<asio::error_code> TlsConn::Impl::DoHandshake() {
  while (true) {
    ClearErrorQueue();
    const int r = SSL_do_handshake(ssl);
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    asio::error_code ec;
    if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) ec = SslError(e);
    // Our flight, or the alert that tells the peer why we give up.
    const asio::error_code fec = co_await Flush();
    if (ec) co_return ec;
    if (fec) co_return fec;
    if (e == SSL_ERROR_NONE) co_return asio::error_code();
    const asio::error_code rec = co_await Fill();
    if (rec) co_return rec;
  }
}

asio::awaitable<IoResult> TlsConn::Impl::Read(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return IoResult{};
  auto self = shared_from_this();
  while (true) {
    ClearErrorQueue();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl, buf.data(), buf.size(), &n);
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    KickFlush();
    if (e == SSL_ERROR_NONE) co_return IoResult{{}, n};
    if (e == SSL_ERROR_ZERO_RETURN) co_return IoResult{asio::error::eof, 0};
    asio::error_code ec;
    if (e == SSL_ERROR_WANT_READ) {
      ec = co_await Fill();
    } else {
      ec = SslError(e);
    }
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    if (ec) co_return IoResult{ec, 0};
  }
}

asio::awaitable<IoResult> TlsConn::Impl::Write(asio::const_buffer buf) {
  auto self = shared_from_this();
  std::size_t done = 0;
  while (done < buf.size()) {
    if (write_err) co_return IoResult{write_err, done};
    const std::size_t chunk = std::min(buf.size() - done, kWriteChunk);
    ClearErrorQueue();
    std::size_t n = 0;
    const int r = SSL_write_ex(ssl, static_cast<const std::uint8_t*>(buf.data()) + done, chunk, &n);
    if (r != 1) {
      const auto ec = SslError(SSL_get_error(ssl, r));
      KickFlush();
      co_return IoResult{ec, done};
    }
    const asio::error_code ec = co_await Flush();
    if (ec) co_return IoResult{ec, done};
    done += n;
  }
  co_return IoResult{{}, done};
}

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
  // Every TLS 1.3 suite stays on offer, AES-128-GCM first: with the AES
  // instructions of today's processors it costs the two ends about a third
  // less than AES-256-GCM per byte, which a tunnel carrying bulk data feels.
  if (SSL_CTX_set_ciphersuites(ctx->native_handle(), kClientSuites) != 1) {
    return errorf("set TLS 1.3 cipher suites: {}", ERR_reason_error_string(ERR_get_error()));
  }
  auto cfg = std::make_shared<TLSConfig>();
  cfg->ctx = std::move(ctx);
  cfg->server_name = serverName;
  return cfg;
}

Result<std::shared_ptr<TLSConfig>> NewServerTLSConfig(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  asio::error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return errorf("load server certificate {}: {}", certFile, FromErrorCode(ec));
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return errorf("load server key {}: {}", keyFile, FromErrorCode(ec));
  auto cfg = std::make_shared<TLSConfig>();
  cfg->ctx = std::move(ctx);
  return cfg;
}

TlsConn::TlsConn(ConnPtr inner, std::shared_ptr<TLSConfig> cfg, TlsRole role)
    : impl_(std::make_shared<Impl>(std::move(inner), std::move(cfg))) {
  Impl& s = *impl_;
  s.ssl = SSL_new(s.cfg->ctx->native_handle());
  if (s.ssl == nullptr) {
    s.state = Impl::kDone;
    s.result = asio::error::no_memory;
    return;
  }
  // OpenSSL keeps its record buffers (about 34 KiB) for the life of the
  // connection. Giving them back while idle (SSL_MODE_RELEASE_BUFFERS) cost a
  // malloc and a free per record, and a session has one TLS connection for all
  // of its streams.
  // Take whole records and more per read from what the connection delivered.
  SSL_set_read_ahead(s.ssl, 1);
  BIO* bio = BIO_new(Impl::Method());
  if (bio == nullptr) {
    s.state = Impl::kDone;
    s.result = asio::error::no_memory;
    return;
  }
  BIO_set_data(bio, &s);
  SSL_set_bio(s.ssl, bio, bio);  // one BIO both ways: the SSL owns its one reference
  if (role == TlsRole::kServer) {
    SSL_set_accept_state(s.ssl);
    return;
  }
  SSL_set_connect_state(s.ssl);
  const std::string& name = s.cfg->server_name;
  if (IsIPLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(s.ssl, name.c_str());
    SSL_set1_host(s.ssl, name.c_str());
  }
}

TlsConn::~TlsConn() { Close(); }

TlsConn::executor_type TlsConn::get_executor() { return impl_->inner->get_executor(); }

asio::awaitable<asio::error_code> TlsConn::EnsureHandshake() {
  auto impl = impl_;
  auto& s = *impl;
  while (s.state != Impl::kDone) {
    if (s.state == Impl::kNone) {
      s.state = Impl::kRunning;
      auto ec = co_await s.DoHandshake();
      if (ec) {
        long v = SSL_get_verify_result(s.ssl);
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

// Once the handshake has succeeded, reads and writes go to the stream itself
// without a coroutine of their own in between.
bool TlsConn::Ready() const { return impl_->state == Impl::kDone && !impl_->result; }

template <class Buffer, class Op>
asio::awaitable<IoResult> TlsConn::AfterHandshake(Buffer buf, Op op) {
  auto hs = co_await EnsureHandshake();
  if (hs) co_return IoResult{hs, 0};
  co_return co_await op(buf);
}

asio::awaitable<IoResult> TlsConn::ReadSome(asio::mutable_buffer buf) {
  auto read = [impl = impl_](asio::mutable_buffer b) { return impl->Read(b); };
  if (Ready()) return read(buf);
  return AfterHandshake(buf, read);
}

asio::awaitable<IoResult> TlsConn::WriteSome(asio::const_buffer buf) { return Write(buf); }

asio::awaitable<IoResult> TlsConn::Write(asio::const_buffer buf) {
  auto write = [impl = impl_](asio::const_buffer b) { return impl->Write(b); };
  if (Ready()) return write(buf);
  return AfterHandshake(buf, write);
}

void TlsConn::Close() {
  if (impl_) impl_->inner->Close();
}

std::string TlsConn::LocalAddress() const { return impl_->inner->LocalAddress(); }
std::string TlsConn::RemoteAddress() const { return impl_->inner->RemoteAddress(); }
void TlsConn::LimitUnsentBytes(std::size_t bytes) { impl_->inner->LimitUnsentBytes(bytes); }

}  // namespace orv

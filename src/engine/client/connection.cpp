/*
 * Provides the ways to reach the tunnel server behind the one ServerConnection interface.
 * OpenManagedConnection leaves everything to the transport's ConnectionManager, while
 * OpenPlainConnection dials TCP itself and wraps the result as a yamux session or as separate
 * connections. Both openers connect before they return, so an unreachable server shows up as a
 * failed open and not at the first Connect.
 */
#include "engine/client/connection.h"

#include <asio/socket_base.hpp>
#include <asio/this_coro.hpp>

#include "engine/proxy/proxy.h"
#include "engine/transport/connection_manager.h"
#include "engine/transport/runtime.h"
#include "engine/transport/yamux.h"

namespace orv::client {

namespace {

// The context and configuration are taken by value so that the coroutine holds its own copies
// while it is suspended.
asio::awaitable<Result<ConnPtr>> DialServer(Context ctx, config::ClientCommonConfig cfg) {
  auto r = co_await RunUntil(
      ctx, proxy::DialTcp(cfg.ServerAddr, cfg.ServerPort, std::chrono::seconds(cfg.Transport.DialServerTimeout)));
  // `r` has two layers: the outer one is empty when the wait was cut short, the inner one is the
  // dial's own result, which may still be an error.
  if (!r) co_return ctx.Err() ? ctx.Err() : ErrCanceled();
  if (r->ok() && cfg.Transport.DialServerKeepAlive > 0) {
    if (auto* tcp = dynamic_cast<TcpConn*>(r->value().get())) {
      asio::error_code ec;
      // Taking the error code keeps a refused option from throwing; the connection is used without
      // keep-alive then. The configured number acts here as an on/off switch, not as a period.
      tcp->socket().set_option(asio::socket_base::keep_alive(true), ec);
    }
  }
  co_return std::move(*r);
}

class MuxConnection final : public ServerConnection {
 public:
  explicit MuxConnection(std::shared_ptr<yamux::Session> s) : session_(std::move(s)) {}
  ~MuxConnection() override { Close(); }
  asio::awaitable<Result<ConnPtr>> Connect() override {
    auto o = co_await session_->Open();
    if (o.ec) co_return FromErrorCode(o.ec);
    co_return ConnPtr(std::move(o.value));
  }
  void Close() override { session_->Close(); }

 private:
  std::shared_ptr<yamux::Session> session_;
};

class DirectConnection final : public ServerConnection {
 public:
  DirectConnection(Context ctx, config::ClientCommonConfig cfg, ConnPtr first)
      : ctx_(std::move(ctx)), cfg_(std::move(cfg)), first_(std::move(first)) {}
  asio::awaitable<Result<ConnPtr>> Connect() override {
    if (closed_) co_return Error::New("connection manager is closed");
    // The connection dialled while opening serves the first Connect. Moving it out empties
    // `first_`, so later calls dial anew.
    if (first_) co_return std::move(first_);
    co_return co_await DialServer(ctx_, cfg_);
  }
  void Close() override {
    closed_ = true;
    // Drops the first connection if nobody has asked for it yet.
    first_.reset();
  }

 private:
  Context ctx_;
  config::ClientCommonConfig cfg_;
  ConnPtr first_;
  bool closed_ = false;
};

class ManagedConnection final : public ServerConnection {
 public:
  explicit ManagedConnection(std::unique_ptr<ConnectionManager> m) : manager_(std::move(m)) {}
  ~ManagedConnection() override { Close(); }
  asio::awaitable<Result<ConnPtr>> Connect() override { co_return co_await manager_->Connect(); }
  void Close() override { manager_->Close(); }

 private:
  std::unique_ptr<ConnectionManager> manager_;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<ServerConnection>>> OpenManagedConnection(
    Context ctx, config::ClientCommonConfig cfg, std::shared_ptr<const log::Logger> xl) {
  auto manager = std::make_unique<ConnectionManager>(ctx, cfg, std::move(xl));
  Error err = co_await manager->OpenConnection();
  if (err) {
    // The manager is closed before the error is passed on, as no ManagedConnection exists yet
    // whose destructor would do it.
    manager->Close();
    co_return err;
  }
  co_return std::shared_ptr<ServerConnection>(std::make_shared<ManagedConnection>(std::move(manager)));
}

asio::awaitable<Result<std::shared_ptr<ServerConnection>>> OpenPlainConnection(Context ctx,
                                                                               config::ClientCommonConfig cfg) {
  // An unset flag counts as on, so this opener needs TLS switched off explicitly. Refusing beats
  // dialling: the connection would otherwise run without the TLS or proxy that the configuration
  // asks for.
  if (config::FlagOr(cfg.Transport.TLS.Enable, true)) {
    co_return Error::New("TLS to the tunnel server needs the transport's connection manager");
  }
  if (!cfg.Transport.ProxyURL.empty()) {
    co_return Error::New("outbound proxies need the transport's connection manager");
  }
  auto conn = co_await DialServer(ctx, cfg);
  if (!conn) co_return conn.error();
  // TCPMux is likewise on when unset. With it off, the dialled connection is handed to
  // DirectConnection as its first one, and the context and configuration go along for later dials.
  if (!config::FlagOr(cfg.Transport.TCPMux, true)) {
    co_return std::shared_ptr<ServerConnection>(std::make_shared<DirectConnection>(ctx, cfg, std::move(*conn)));
  }
  yamux::Config ycfg;
  ycfg.keepalive_interval = std::chrono::seconds(cfg.Transport.TCPMuxKeepaliveInterval);
  auto session = yamux::Session::Client(std::move(*conn), ycfg);
  co_return std::shared_ptr<ServerConnection>(std::make_shared<MuxConnection>(std::move(session)));
}

}  // namespace orv::client

// The transport session to the tunnel server for one login: the control
// connection and every work connection are connections handed out by it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/config/config.h"
#include "engine/log/log.h"
#include "engine/transport/conn.h"

namespace orv::client {

class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  // A new connection to the server (a new multiplexed stream).
  virtual asio::awaitable<Result<ConnPtr>> Connect() = 0;
  // Ends the session and every connection of it. Idempotent.
  virtual void Close() = 0;
};

// Opens the session for one login attempt; runs on the run's executor and
// gives up when `ctx` ends.
using ConnectionOpener = std::function<asio::awaitable<Result<std::shared_ptr<ServerConnection>>>(
    const Context& ctx, const config::ClientCommonConfig& cfg)>;

// The engine's own opener: the transport's ConnectionManager (outbound proxy,
// marker byte, TLS, yamux), exactly as the configuration asks. The manager
// logs through `xl` (the run's logger; none: no prefixes).
asio::awaitable<Result<std::shared_ptr<ServerConnection>>> OpenManagedConnection(
    Context ctx, config::ClientCommonConfig cfg, std::shared_ptr<const log::Logger> xl = nullptr);

// TCP to ServerAddr:ServerPort (DialServerTimeout, DialServerKeepAlive) with
// a yamux client session over it (TCPMuxKeepaliveInterval); without TCPMux
// every Connect is a fresh TCP connection. TLS and outbound proxies are the
// transport's job and are refused here when configured.

asio::awaitable<Result<std::shared_ptr<ServerConnection>>> OpenPlainConnection(Context ctx,
                                                                               config::ClientCommonConfig cfg);

}  // namespace orv::client

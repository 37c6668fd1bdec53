// Hands out connections to the tunnel server: with TCPMux on, one TCP (+TLS)
// connection carrying a yamux client session whose streams are the
// connections; otherwise a fresh dial per connection. One manager per login;
// call it on the engine run's executor.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "engine/config/config.h"
#include "engine/log/log.h"
#include "engine/transport/dial.h"
#include "engine/transport/yamux.h"

namespace orv {

// The yamux settings of the server connection (keep-alive from the config).
yamux::Config MuxConfigFor(const config::ClientCommonConfig& cfg);

// An outbound proxy URL (scheme://[user[:password]@]host:port) taken apart:
// the scheme is the proxy type, the host part (port included, an IPv6 host
// in brackets) the proxy address, the user information the credentials. A
// URL without a host ("", "http://", "proxy.corp:3128", which is the scheme
// "proxy.corp" with an opaque part) has an empty address: no proxy.
struct ProxyURL {
  std::string type;
  std::string address;
  ProxyAuth auth;
};
Result<ProxyURL> ParseProxyURL(const std::string& url);

class ConnectionManager {
 public:
  // Logs through `xl`, shared with its owner so that prefixes added later
  // (the run id after a login) show on the manager's lines too; none: the
  // root logger.
  ConnectionManager(Context ctx, const config::ClientCommonConfig& cfg,
                    std::shared_ptr<const log::Logger> xl = nullptr);
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Dials and, with TCPMux, starts the yamux session.
  asio::awaitable<Error> OpenConnection();
  // A new stream of the session, or a fresh connection without one.
  asio::awaitable<Result<ConnPtr>> Connect();
  // Ends the session and with it every stream and the connection.
  void Close();

  const std::shared_ptr<yamux::Session>& session() const { return muxSession_; }

  // One fully prepared connection to the server (proxy, marker byte, TLS).
  asio::awaitable<Result<ConnPtr>> realConnect();

 private:
  const log::Logger& xl() const { return xl_ ? *xl_ : log::Root(); }

  Context ctx_;
  config::ClientCommonConfig cfg_;
  std::shared_ptr<const log::Logger> xl_;
  std::shared_ptr<yamux::Session> muxSession_;
};

}  // namespace orv

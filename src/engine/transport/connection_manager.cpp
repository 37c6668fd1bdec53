#include "engine/transport/connection_manager.h"

namespace orv {

namespace {

std::string PercentDecode(const std::string& s, bool& ok) {
  std::string out;
  ok = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      ok = false;
      return {};
    }
    out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace

yamux::Config MuxConfigFor(const config::ClientCommonConfig& cfg) {
  yamux::Config c;
  c.accept_backlog = 256;
  c.enable_keepalive = true;
  c.keepalive_interval =
      std::chrono::seconds(cfg.Transport.TCPMuxKeepaliveInterval > 0 ? cfg.Transport.TCPMuxKeepaliveInterval : 60);
  c.connection_write_timeout = 10s;
  c.max_stream_window = 6 * 1024 * 1024;
  c.stream_close_timeout = 5min;
  c.stream_open_timeout = 75s;
  return c;
}

Result<ProxyURL> ParseProxyURL(const std::string& url) {
  ProxyURL p;
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return Error::New("missing scheme in proxy url");
  p.type = url.substr(0, sep);
  for (char& c : p.type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto at = rest.rfind('@');
  if (at != std::string::npos) {
    std::string info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = info.find(':');
    bool ok1 = true, ok2 = true;
    p.auth.enable = true;
    p.auth.username = PercentDecode(info.substr(0, colon), ok1);
    if (colon != std::string::npos) p.auth.password = PercentDecode(info.substr(colon + 1), ok2);
    if (!ok1 || !ok2) return Error::New("invalid escape in proxy url user information");
  }
  if (rest.empty()) return Error::New("missing host in proxy url");
  p.address = rest;
  return p;
}

ConnectionManager::ConnectionManager(Context ctx, const config::ClientCommonConfig& cfg, log::Logger xl)
    : ctx_(std::move(ctx)), cfg_(cfg), xl_(std::move(xl)) {}

ConnectionManager::~ConnectionManager() { Close(); }

asio::awaitable<Error> ConnectionManager::OpenConnection() {
  if (!config::FlagOr(cfg_.Transport.TCPMux, true)) co_return Error();
  auto conn = co_await realConnect();
  if (!conn) co_return conn.error();
  muxSession_ = yamux::Session::Client(std::move(conn).value(), MuxConfigFor(cfg_));
  co_return Error();
}

asio::awaitable<Result<ConnPtr>> ConnectionManager::Connect() {
  if (muxSession_) {
    auto o = co_await muxSession_->Open();
    if (o.ec) co_return FromErrorCode(o.ec);
    co_return ConnPtr(std::move(o.value));
  }
  co_return co_await realConnect();
}

void ConnectionManager::Close() {
  if (muxSession_) muxSession_->Close();
}

asio::awaitable<Result<ConnPtr>> ConnectionManager::realConnect() {
  const auto& t = cfg_.Transport;
  std::shared_ptr<TLSConfig> tls;
  if (config::FlagOr(t.TLS.Enable, true) || t.Protocol == "wss") {
    std::string name = t.TLS.ServerName.empty() ? cfg_.ServerAddr : t.TLS.ServerName;
    auto built = NewClientTLSConfig(t.TLS.CertFile, t.TLS.KeyFile, t.TLS.TrustedCaFile, name);
    if (!built) {
      xl_.Warnf("fail to build tls configuration, err: %v", built.error().Text());
      co_return built.error();
    }
    tls = *built;
  }
  ProxyURL proxy;
  if (!t.ProxyURL.empty()) {
    auto parsed = ParseProxyURL(t.ProxyURL);
    if (!parsed) {
      xl_.Errorf("fail to parse proxy url");
      co_return parsed.error();
    }
    proxy = *parsed;
  }
  std::vector<DialOption> opts;
  std::string protocol = t.Protocol.empty() ? "tcp" : t.Protocol;
  // The marker byte goes out before the TLS handshake when enabled.
  const bool marker = tls && !config::FlagOr(t.TLS.DisableCustomTLSFirstByte, true);
  opts.push_back(WithAfterHook(
      AfterHook{10, [marker](DialState&, ConnPtr c, const std::string&) -> asio::awaitable<Result<ConnPtr>> {
                  if (marker) {
                    const std::uint8_t b = 0x17;
                    auto w = co_await c->Write(asio::buffer(&b, 1));
                    if (w.ec) co_return FromErrorCode(w.ec);
                  }
                  co_return std::move(c);
                }}));
  if (tls) opts.push_back(WithTLSConfig(tls));
  if (!t.ConnectServerLocalIP.empty()) opts.push_back(WithLocalAddr(t.ConnectServerLocalIP));
  opts.push_back(WithProtocol(protocol));
  opts.push_back(WithTimeout(std::chrono::seconds(t.DialServerTimeout > 0 ? t.DialServerTimeout : 10)));
  opts.push_back(WithKeepAlive(std::chrono::seconds(t.DialServerKeepAlive)));
  opts.push_back(WithProxy(proxy.type, proxy.address));
  opts.push_back(WithProxyAuth(proxy.auth));
  co_return co_await DialContext(ctx_, JoinHostPort(cfg_.ServerAddr, cfg_.ServerPort), std::move(opts));
}

}  // namespace orv

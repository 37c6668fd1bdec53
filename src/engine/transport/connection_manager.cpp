/*
 * Turns the client's configuration into ready connections to the tunnel server. With multiplexing
 * on, OpenConnection() has to come first: it dials once through realConnect() and keeps the yamux
 * session in muxSession_. Connect() then opens streams on that session, or dials anew while there
 * is none. realConnect() gathers TLS settings, the parsed proxy URL and the time-outs into dial
 * options and leaves the network work to DialContext(). The URL parser cuts off fragment, scheme,
 * query and user information in turn, and what is left up to the next slash is the proxy address.
 */
#include "engine/transport/connection_manager.h"

#include <fmt/format.h>

#include <cctype>
#include <string_view>

namespace orv {

namespace {

// -1 marks a character that is no hex digit, which Unescape() turns into an error. Both cases are
// taken: 'c' and 'C' give 12.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Plain ASCII ranges, so the answer does not hang on the locale and a negative char is simply
// refused.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a host may hold as they are: letters, digits, "-._~", the
// sub-delimiters, ":" and the brackets and quotes that show up in zones.
bool HostChar(char c) {
  // ":" and the brackets must pass because ParseHost() hands over the host with its port, as in
  // "[::1]:1080". "%" is absent since Unescape() deals with it before it asks here.
  return IsAlpha(c) || IsDigit(c) || std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Characters user information may hold before unescaping.
bool UserinfoChar(char c) {
  // Runs on the raw text, so "%" has to be in the set, and "@" too: the user information ends at
  // the last "@", and earlier ones belong to it.
  return IsAlpha(c) || IsDigit(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// Percent-decodes `s`. In a host only escapes of bytes from 0x80 up (and
// "%25", the zone separator) are allowed, and unescaped characters must be
// host characters.
Result<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two digits must follow. For "%4" i + 2 equals the size, 2, and the escape is refused
      // before s[i + 2] is read.
      if (i + 2 >= s.size()) return Error::New("invalid URL escape");
      const int hi = Unhex(s[i + 1]);
      const int lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return Error::New("invalid URL escape");
      // hi < 8 means a byte below 0x80. In a host "%41" (hi is 4) is refused, "%c3" passes as 12 *
      // 16 + 3 = 195, and "%25" becomes a plain "%".
      if (host && hi < 8 && s.substr(i, 3) != "%25") return Error::New("invalid URL escape");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    // The cast matters where char is signed: a UTF-8 byte would be negative there, count as below
    // 0x80 and be refused.
    if (host && static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) {
      return Error::New(fmt::format("invalid character \"{}\" in host name", c));
    }
    out.push_back(c);
  }
  return out;
}

// ":" followed by digits only, or nothing at all.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // Judges the form alone: a bare ":" passes, and the size of the number is not looked at.
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Checks the port's form, then unescapes host and port together, so the result keeps the port and
// any brackets, which is the form SplitHostPort() takes apart when dialing. An empty host gives an
// empty string, not an error.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    if (!ValidOptionalPort(host.substr(close + 1))) {
      return Error::New(fmt::format("invalid port \"{}\" after host", host.substr(close + 1)));
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) {
      return Error::New(fmt::format("invalid port \"{}\" after host", host.substr(colon)));
    }
  }
  return Unescape(host, true);
}

}  // namespace

yamux::Config MuxConfigFor(const config::ClientCommonConfig& cfg) {
  yamux::Config c;
  c.accept_backlog = 256;
  c.enable_keepalive = true;
  // Zero or a negative number in the config means 60 seconds, not keep-alive off.
  c.keepalive_interval =
      std::chrono::seconds(cfg.Transport.TCPMuxKeepaliveInterval > 0 ? cfg.Transport.TCPMuxKeepaliveInterval : 60);
  c.connection_write_timeout = 10s;
  c.max_stream_window = 6 * 1024 * 1024;
  c.stream_close_timeout = 5min;
  c.stream_open_timeout = 75s;
  return c;
}

// URL parsing as the standard library of the service's own tooling does it:
// "scheme:opaque" forms and URLs without "//" carry no host and so name no
// proxy. Error texts never repeat the URL (its user information may hold a
// password).
Result<ProxyURL> ParseProxyURL(const std::string& url) {
  ProxyURL p;
  // An empty URL is no error: the empty address makes the dial go straight to the server.
  if (url.empty()) return p;
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error::New("invalid control character in URL");
  }
  // The fragment goes first; it must still be well escaped.
  std::string_view rest(url);
  // Cut before the scheme is looked for, so that a ":", "?" or "@" after the "#" cannot be taken
  // for a separator.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (auto frag = Unescape(rest.substr(hash + 1), false); !frag) return frag.error();
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to a ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      p.type = std::string(rest.substr(0, i));
      // This shortens the very text the loop walks, so the loop has to end right after it; i
      // counts from the old start.
      rest = rest.substr(i + 1);
    }
    break;
  }
  for (char& c : p.type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest[0] != '/') {
    // "proxy.corp:3128" is scheme "proxy.corp" with the opaque part "3128".
    if (!p.type.empty()) return p;
    // Without a scheme a colon before the first slash is refused.
    const auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return Error::New("first path segment in URL cannot contain colon");
    return p;
  }
  if (!rest.starts_with("//") || (p.type.empty() && rest.starts_with("///"))) return p;
  rest = rest.substr(2);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view hostPart = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    hostPart = authority.substr(at + 1);
    for (char c : info) {
      if (!UserinfoChar(c)) return Error::New("invalid userinfo");
    }
    // The first colon splits: "u:a:b" is the user "u" with the password "a:b". Splitting comes
    // before unescaping, so a "%3a" in the name does not count as the separator.
    const auto colon = info.find(':');
    auto user = Unescape(info.substr(0, colon), false);
    if (!user) return user.error();
    p.auth.enable = true;
    p.auth.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = Unescape(info.substr(colon + 1), false);
      if (!pass) return pass.error();
      p.auth.password = std::move(*pass);
    }
  }
  auto host = ParseHost(hostPart);
  if (!host) return host.error();
  p.address = std::move(*host);
  return p;
}

// The configuration is copied, so the caller's object may change or go away without touching later
// dials.
ConnectionManager::ConnectionManager(Context ctx, const config::ClientCommonConfig& cfg,
                                     std::shared_ptr<const log::Logger> xl)
    : ctx_(std::move(ctx)), cfg_(cfg), xl_(std::move(xl)) {}

ConnectionManager::~ConnectionManager() { Close(); }

asio::awaitable<Error> ConnectionManager::OpenConnection() {
  // Success here means nothing was dialed; a server out of reach then shows up in the first
  // Connect().
  if (!config::FlagOr(cfg_.Transport.TCPMux, true)) co_return Error();
  auto conn = co_await realConnect();
  if (!conn) co_return conn.error();
  muxSession_ = yamux::Session::Client(std::move(conn).value(), MuxConfigFor(cfg_));
  co_return Error();
}

asio::awaitable<Result<ConnPtr>> ConnectionManager::Connect() {
  // Tests the session, not the config: called before OpenConnection(), this dials a connection of
  // its own even with TCPMux on.
  if (muxSession_) {
    auto o = co_await muxSession_->Open();
    if (o.ec) co_return FromErrorCode(o.ec);
    co_return ConnPtr(std::move(o.value));
  }
  co_return co_await realConnect();
}

void ConnectionManager::Close() {
  // The pointer stays set, so a later Connect() still asks the ended session for a stream and does
  // not fall back to a fresh dial.
  if (muxSession_) muxSession_->Close();
}

asio::awaitable<Result<ConnPtr>> ConnectionManager::realConnect() {
  const auto& t = cfg_.Transport;
  std::shared_ptr<TLSConfig> tls;
  if (config::FlagOr(t.TLS.Enable, true) || t.Protocol == "wss") {
    // The server's address stands in as the TLS name when none is configured.
    std::string name = t.TLS.ServerName.empty() ? cfg_.ServerAddr : t.TLS.ServerName;
    auto built = NewClientTLSConfig(t.TLS.CertFile, t.TLS.KeyFile, t.TLS.TrustedCaFile, name);
    if (!built) {
      xl().Warnf("fail to build tls configuration, err: %v", built.error().Text());
      co_return built.error();
    }
    tls = *built;
  }
  ProxyURL proxy;
  if (!t.ProxyURL.empty()) {
    auto parsed = ParseProxyURL(t.ProxyURL);
    if (!parsed) {
      // Says nothing of the URL or the reason, in keeping with the rule that credentials stay out
      // of error texts.
      xl().Errorf("fail to parse proxy url");
      co_return errorf("parse proxy url: {}", parsed.error());
    }
    proxy = *parsed;
  }
  std::vector<DialOption> opts;
  std::string protocol = t.Protocol.empty() ? "tcp" : t.Protocol;
  // The marker byte goes out before the TLS handshake when enabled.
  const bool marker = tls && !config::FlagOr(t.TLS.DisableCustomTLSFirstByte, true);
  // Priority 10 puts this after the proxy step (0), so the byte travels through the proxy's tunnel
  // to the server and not to the proxy. The hook is added in either case and hands the connection
  // on untouched when there is no marker.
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
  // Passed on as it is, because the sign has a meaning in SetKeepAlive(): negative leaves
  // keep-alive alone, zero turns it on with the system's timings.
  opts.push_back(WithKeepAlive(std::chrono::seconds(t.DialServerKeepAlive)));
  // With an empty address no proxy step is added, whatever the type says.
  opts.push_back(WithProxy(proxy.type, proxy.address));
  opts.push_back(WithProxyAuth(proxy.auth));
  co_return co_await DialContext(ctx_, JoinHostPort(cfg_.ServerAddr, cfg_.ServerPort), std::move(opts));
}

}  // namespace orv

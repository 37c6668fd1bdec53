/*
 * Fills unset engine settings with defaults, parses bandwidth limits and converts proxy
 * definitions to and from the NewProxy message. Completion runs top down: the client record fills
 * its own fields, then has its auth, log, transport and web server parts fill theirs, and
 * transport does the same for QUIC and TLS. The typed proxy records let the shared base copy its
 * fields first, then add their own. Bandwidth limits cross the message as text and are parsed
 * again on the way in.
 */
#include "engine/config/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text.h"

namespace orv::config {

// The copy into a std::string supplies the terminating zero that getenv needs and a string_view
// may lack. A variable set to nothing yields an empty string, not nullopt.
std::optional<std::string> OsEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

// A zero value counts as unset, so an explicit 0 cannot survive: a PoolCount of 0 becomes 1.
template <class T>
void Default(T& field, T value) {
  if (field == T{}) field = std::move(value);
}

// Unlike Default, this keeps an explicit false, because only an empty optional is filled.
void DefaultFlag(std::optional<bool>& flag, bool value) {
  if (!flag.has_value()) flag = value;
}

}  // namespace

void AuthClientConfig::Complete() { Default(Method, std::string("token")); }

// The match is exact, and an empty method fails, so Complete() has to come first.
Error AuthClientConfig::Validate() const {
  if (Method == "token" || Method == "oidc") return {};
  return errorf("wrong method: '{}'", Method);
}

void LogConfig::Complete() {
  Default(To, std::string("console"));
  Default(Level, std::string("info"));
  // The template argument is spelled out because the literal 3 is an int and deduction against an
  // int64_t field would conflict.
  Default<std::int64_t>(MaxDays, 3);
}

void WebServerConfig::Complete() { Default(Addr, std::string("127.0.0.1")); }

void TLSClientConfig::Complete() {
  DefaultFlag(Enable, true);
  DefaultFlag(DisableCustomTLSFirstByte, true);
}

void QUICOptions::Complete() {
  Default(KeepalivePeriod, 10);
  Default(MaxIdleTimeout, 30);
  Default(MaxIncomingStreams, 100000);
}

void ClientTransportConfig::Complete(const EnvLookup& env) {
  Default(Protocol, std::string("tcp"));
  Default<std::int64_t>(DialServerTimeout, 10);
  Default<std::int64_t>(DialServerKeepAlive, 7200);
  // A configured URL wins over the environment, and an empty lookup function is skipped, since
  // calling it would throw.
  if (ProxyURL.empty() && env) {
    // Only the lower-case name is read.
    if (auto v = env("http_proxy")) ProxyURL = *v;
  }
  Default(PoolCount, 1);
  DefaultFlag(TCPMux, true);
  Default<std::int64_t>(TCPMuxKeepaliveInterval, 60);
  Default<std::int64_t>(HeartbeatInterval, 30);
  Default<std::int64_t>(HeartbeatTimeout, 90);
  QUIC.Complete();
  TLS.Complete();
}

void ClientCommonConfig::Complete(const EnvLookup& env) {
  Default(ServerAddr, std::string("0.0.0.0"));
  Default(ServerPort, 7000);
  DefaultFlag(LoginFailExit, true);
  Default(NatHoleSTUNServer, std::string(kDefaultStunServer));
  Auth.Complete();
  Log.Complete();
  Transport.Complete(env);
  WebServer.Complete();
  Default<std::int64_t>(UDPPacketSize, 1500);
}

// "1.5MB" splits into "1.5" and the unit 1048576, giving 1572864 bytes; a fraction of a byte is
// cut off.
Result<BandwidthQuantity> BandwidthQuantity::Parse(std::string_view text) {
  BandwidthQuantity q;
  if (text.empty()) return q;
  std::int64_t unit = 0;
  if (text.size() >= 2 && text.substr(text.size() - 2) == "MB") {
    unit = 1024 * 1024;
  } else if (text.size() >= 2 && text.substr(text.size() - 2) == "KB") {
    unit = 1024;
  } else {
    return Error::New("unit not support");
  }
  std::string_view number = text.substr(0, text.size() - 2);
  double f = 0;
  // The number must be consumed to its end, so "1.5 MB" fails on the space and a bare "MB" on the
  // empty number. The 9.2e18 bound lies just below 2^63, which keeps the cast below defined.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), f);
  // The byte count must fit a 64-bit integer (no infinity, no NaN).
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !std::isfinite(f) ||
      std::fabs(f * static_cast<double>(unit)) >= 9.2e18) {
    return errorf("invalid bandwidth number {}", Quote(number));
  }
  // The original text is kept for MarshalToMsg and takes part in equality, so "1MB" and "1024KB"
  // compare unequal despite equal byte counts.
  q.text_ = std::string(text);
  q.bytes_ = static_cast<std::int64_t>(f * static_cast<double>(unit));
  return q;
}

// Each call with a prefix adds it again, so call this once per definition: "web" with "u" becomes
// "u.web", then "u.u.web".
void ProxyBaseConfig::Complete(std::string_view name_prefix) {
  if (!name_prefix.empty()) Name = std::string(name_prefix) + "." + Name;
  Default(LocalIP, std::string("127.0.0.1"));
  Default(Transport.BandwidthLimitMode, std::string("client"));
}

// The backend address, plugin, health check and proxy protocol version are not put in the message.
void ProxyBaseConfig::MarshalToMsg(msg::NewProxy& m) const {
  m.ProxyName = Name;
  m.ProxyType = Type;
  m.UseEncryption = Transport.UseEncryption;
  m.UseCompression = Transport.UseCompression;
  m.BandwidthLimit = Transport.BandwidthLimit.String();
  // The default mode is left out of the message; UnmarshalFromMsg turns an empty mode back into
  // "client".
  if (Transport.BandwidthLimitMode != "client") m.BandwidthLimitMode = Transport.BandwidthLimitMode;
  m.Group = LoadBalancer.Group;
  m.GroupKey = LoadBalancer.GroupKey;
  m.Metas = Metadatas;
}

void ProxyBaseConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  Name = m.ProxyName;
  Type = m.ProxyType;
  Transport.UseEncryption = m.UseEncryption;
  Transport.UseCompression = m.UseCompression;
  // Text that does not parse leaves the current limit as it was.
  if (auto q = BandwidthQuantity::Parse(m.BandwidthLimit); q.ok()) Transport.BandwidthLimit = *q;
  Transport.BandwidthLimitMode = m.BandwidthLimitMode.empty() ? "client" : m.BandwidthLimitMode;
  LoadBalancer.Group = m.Group;
  LoadBalancer.GroupKey = m.GroupKey;
  Metadatas = m.Metas;
}

void TCPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  ProxyBaseConfig::MarshalToMsg(m);
  m.RemotePort = RemotePort;
}

void TCPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  RemotePort = m.RemotePort;
}

// The cast gives null for another proxy type, so differing types compare unequal rather than fail.
bool TCPProxyConfig::Equals(const ProxyConfigurer& other) const {
  auto* o = dynamic_cast<const TCPProxyConfig*>(&other);
  return o != nullptr && *this == *o;
}

void HTTPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  ProxyBaseConfig::MarshalToMsg(m);
  m.CustomDomains = CustomDomains;
  m.SubDomain = SubDomain;
  m.Locations = Locations;
  m.HostHeaderRewrite = HostHeaderRewrite;
  m.HTTPUser = HTTPUser;
  m.HTTPPwd = HTTPPassword;
  m.Headers = RequestHeaders.Set;
  m.RouteByHTTPUser = RouteByHTTPUser;
}

void HTTPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  CustomDomains = m.CustomDomains;
  SubDomain = m.SubDomain;
  Locations = m.Locations;
  HostHeaderRewrite = m.HostHeaderRewrite;
  HTTPUser = m.HTTPUser;
  HTTPPassword = m.HTTPPwd;
  RequestHeaders.Set = m.Headers;
  RouteByHTTPUser = m.RouteByHTTPUser;
}

bool HTTPProxyConfig::Equals(const ProxyConfigurer& other) const {
  auto* o = dynamic_cast<const HTTPProxyConfig*>(&other);
  return o != nullptr && *this == *o;
}

}  // namespace orv::config

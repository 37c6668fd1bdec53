// Engine configuration records. The runner builds a ClientCommonConfig in
// memory, sets the server address, port and metadata, calls Complete() to
// fill every unset field with its default, and builds one proxy definition
// per tunnel. Durations are whole seconds. Tri-state flags are optional
// booleans: unset, true or false; Complete() fills only unset ones.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/msg/msg.h"

namespace orv::config {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> OsEnv(std::string_view name);

using StringMap = std::map<std::string, std::string>;

inline constexpr std::string_view kDefaultStunServer = "stun.cloudflare.com:3478";

struct AuthOIDCClientConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string Audience;
  std::string Scope;
  std::string TokenEndpointURL;
  StringMap AdditionalEndpointParams;
  bool operator==(const AuthOIDCClientConfig&) const = default;
};

// Scopes that also carry the privilege key.
inline constexpr std::string_view kAuthScopeHeartBeats = "HeartBeats";
inline constexpr std::string_view kAuthScopeNewWorkConns = "NewWorkConns";

struct AuthClientConfig {
  std::string Method;  // "token" (default) or "oidc"
  std::vector<std::string> AdditionalScopes;
  std::string Token;
  AuthOIDCClientConfig OIDC;
  void Complete();
  // "wrong method: '%s'" for anything but "token" and "oidc".
  Error Validate() const;
  bool operator==(const AuthClientConfig&) const = default;
};

struct LogConfig {
  std::string To;
  std::string Level;
  std::int64_t MaxDays = 0;
  bool DisablePrintColor = false;
  void Complete();
  bool operator==(const LogConfig&) const = default;
};

struct WebServerConfig {
  std::string Addr;
  int Port = 0;  // the local admin API runs only when non-zero
  std::string User;
  std::string Password;
  void Complete();
  bool operator==(const WebServerConfig&) const = default;
};

struct TLSClientConfig {
  std::optional<bool> Enable;
  std::optional<bool> DisableCustomTLSFirstByte;
  std::string CertFile;
  std::string KeyFile;
  std::string TrustedCaFile;
  std::string ServerName;
  void Complete();
  bool operator==(const TLSClientConfig&) const = default;
};

struct QUICOptions {
  int KeepalivePeriod = 0;
  int MaxIdleTimeout = 0;
  int MaxIncomingStreams = 0;
  void Complete();
  bool operator==(const QUICOptions&) const = default;
};

struct ClientTransportConfig {
  std::string Protocol;
  std::int64_t DialServerTimeout = 0;
  std::int64_t DialServerKeepAlive = 0;
  std::string ConnectServerLocalIP;
  std::string ProxyURL;
  int PoolCount = 0;
  std::optional<bool> TCPMux;
  std::int64_t TCPMuxKeepaliveInterval = 0;
  QUICOptions QUIC;
  std::int64_t HeartbeatInterval = 0;
  std::int64_t HeartbeatTimeout = 0;
  TLSClientConfig TLS;
  // ProxyURL comes from the lower-case "http_proxy" variable when empty.
  void Complete(const EnvLookup& env = OsEnv);
  bool operator==(const ClientTransportConfig&) const = default;
};

struct ClientCommonConfig {
  std::string Version;
  AuthClientConfig Auth;
  std::string User;
  std::string ServerAddr;
  int ServerPort = 0;
  std::string NatHoleSTUNServer;
  std::string DNSServer;
  std::optional<bool> LoginFailExit;
  std::vector<std::string> Start;
  LogConfig Log;
  WebServerConfig WebServer;
  ClientTransportConfig Transport;
  std::int64_t UDPPacketSize = 0;
  StringMap Metadatas;
  std::vector<std::string> IncludeConfigFiles;

  // Fills every field that holds its zero value with its default; calling it
  // again changes nothing.
  void Complete(const EnvLookup& env = OsEnv);
  bool operator==(const ClientCommonConfig&) const = default;
};

// Value of a tri-state flag, with the default for an unset one.
inline bool FlagOr(const std::optional<bool>& flag, bool dflt) { return flag.value_or(dflt); }

// A bandwidth such as "1.5MB" or "512KB": the text as written and its bytes.
class BandwidthQuantity {
 public:
  BandwidthQuantity() = default;
  // Empty text = no limit. Units "MB" (x 1048576) and "KB" (x 1024);
  // anything else fails with "unit not support".
  static Result<BandwidthQuantity> Parse(std::string_view text);
  const std::string& String() const { return text_; }
  std::int64_t Bytes() const { return bytes_; }
  bool operator==(const BandwidthQuantity&) const = default;

 private:
  std::string text_;
  std::int64_t bytes_ = 0;
};

struct ProxyTransport {
  bool UseEncryption = false;
  bool UseCompression = false;
  BandwidthQuantity BandwidthLimit;
  std::string BandwidthLimitMode;
  std::string ProxyProtocolVersion;
  bool operator==(const ProxyTransport&) const = default;
};

struct LoadBalancerConfig {
  std::string Group;
  std::string GroupKey;
  bool operator==(const LoadBalancerConfig&) const = default;
};

struct HealthCheckConfig {
  std::string Type;
  int TimeoutSeconds = 0;
  int MaxFailed = 0;
  int IntervalSeconds = 0;
  std::string Path;
  bool operator==(const HealthCheckConfig&) const = default;
};

struct TypedClientPluginOptions {
  std::string Type;
  StringMap Options;
  bool operator==(const TypedClientPluginOptions&) const = default;
};

// Fields shared by every proxy definition. LocalIP, LocalPort and Plugin
// form the backend: where public connections are forwarded.
struct ProxyBaseConfig {
  std::string Name;
  std::string Type;
  ProxyTransport Transport;
  StringMap Metadatas;
  LoadBalancerConfig LoadBalancer;
  HealthCheckConfig HealthCheck;
  std::string LocalIP;
  int LocalPort = 0;
  TypedClientPluginOptions Plugin;

  // namePrefix + "." + Name when namePrefix is set; LocalIP "127.0.0.1" and
  // BandwidthLimitMode "client" when empty.
  void Complete(std::string_view name_prefix);
  // The common part of a NewProxy message.
  void MarshalToMsg(msg::NewProxy& m) const;
  void UnmarshalFromMsg(const msg::NewProxy& m);
  bool operator==(const ProxyBaseConfig&) const = default;
};

class ProxyConfigurer {
 public:
  virtual ~ProxyConfigurer() = default;
  virtual void Complete(std::string_view name_prefix) = 0;
  virtual const ProxyBaseConfig& GetBaseConfig() const = 0;
  virtual void MarshalToMsg(msg::NewProxy& m) const = 0;
  virtual void UnmarshalFromMsg(const msg::NewProxy& m) = 0;
  // Deep comparison (every field) and copy.
  virtual bool Equals(const ProxyConfigurer& other) const = 0;
  virtual std::unique_ptr<ProxyConfigurer> Clone() const = 0;
};

struct TCPProxyConfig : ProxyBaseConfig, ProxyConfigurer {
  int RemotePort = 0;

  void Complete(std::string_view name_prefix) override { ProxyBaseConfig::Complete(name_prefix); }
  const ProxyBaseConfig& GetBaseConfig() const override { return *this; }
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  bool Equals(const ProxyConfigurer& other) const override;
  std::unique_ptr<ProxyConfigurer> Clone() const override { return std::make_unique<TCPProxyConfig>(*this); }
  bool operator==(const TCPProxyConfig& o) const {
    return static_cast<const ProxyBaseConfig&>(*this) == o && RemotePort == o.RemotePort;
  }
};

struct HeaderOperations {
  StringMap Set;
  bool operator==(const HeaderOperations&) const = default;
};

struct HTTPProxyConfig : ProxyBaseConfig, ProxyConfigurer {
  // Domain part.
  std::vector<std::string> CustomDomains;
  std::string SubDomain;

  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPassword;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  std::string RouteByHTTPUser;

  void Complete(std::string_view name_prefix) override { ProxyBaseConfig::Complete(name_prefix); }
  const ProxyBaseConfig& GetBaseConfig() const override { return *this; }
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  bool Equals(const ProxyConfigurer& other) const override;
  std::unique_ptr<ProxyConfigurer> Clone() const override { return std::make_unique<HTTPProxyConfig>(*this); }
  bool operator==(const HTTPProxyConfig& o) const {
    return static_cast<const ProxyBaseConfig&>(*this) == o && CustomDomains == o.CustomDomains &&
           SubDomain == o.SubDomain && Locations == o.Locations && HTTPUser == o.HTTPUser &&
           HTTPPassword == o.HTTPPassword && HostHeaderRewrite == o.HostHeaderRewrite &&
           RequestHeaders == o.RequestHeaders && RouteByHTTPUser == o.RouteByHTTPUser;
  }
};

}  // namespace orv::config

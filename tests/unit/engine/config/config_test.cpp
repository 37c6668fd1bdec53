/*
 * Checks how a client configuration is filled with defaults, how bandwidth texts are parsed, and
 * what a proxy configuration puts into its registration message. The default tests start from a
 * small base configuration and pass Complete a made-up environment, so the machine's own proxy
 * settings cannot change the result. One test uses the process environment instead and removes its
 * variable again. The message tests compare encoded JSON as text, so field order and left-out
 * fields are part of what they fix.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "engine/config/config.h"
#include "engine/msg/ctl.h"

namespace orv::config {
namespace {

// A fixed environment for Complete().
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  // The map moves into the returned function, which can then outlive the call. A missing name
  // gives nullopt and a variable set to nothing gives an empty string, so the two cases stay
  // distinct.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Sets just the server address, port and one metadata entry; whatever else a test sees was filled
// in by Complete or set by the test itself.
ClientCommonConfig RunnerConfig() {
  ClientCommonConfig c;
  c.ServerAddr = "tunnel.example.com";
  c.ServerPort = 7443;
  c.Metadatas = {{"client_token", "ct"}};
  return c;
}

TEST(ClientCommonConfig, DefaultsAfterComplete) {
  ClientCommonConfig c = RunnerConfig();
  c.Complete(FakeEnv({}));
  EXPECT_EQ(c.ServerAddr, "tunnel.example.com");
  EXPECT_EQ(c.ServerPort, 7443);
  EXPECT_EQ(c.Metadatas.at("client_token"), "ct");
  EXPECT_EQ(c.Auth.Method, "token");
  EXPECT_EQ(c.Auth.Token, "");
  // The switches are optional<bool> so that "not set" differs from false: only an unset one
  // receives the default.
  EXPECT_EQ(c.LoginFailExit, std::optional<bool>(true));
  // Compares just the port at the end and leaves the host open.
  EXPECT_EQ(c.NatHoleSTUNServer.substr(c.NatHoleSTUNServer.size() - 5), ":3478");
  EXPECT_EQ(c.Log.To, "console");
  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_EQ(c.Log.MaxDays, 3);
  EXPECT_FALSE(c.Log.DisablePrintColor);
  EXPECT_EQ(c.WebServer.Addr, "127.0.0.1");
  EXPECT_EQ(c.WebServer.Port, 0);
  EXPECT_EQ(c.UDPPacketSize, 1500);
  const ClientTransportConfig& t = c.Transport;
  EXPECT_EQ(t.Protocol, "tcp");
  EXPECT_EQ(t.DialServerTimeout, 10);
  EXPECT_EQ(t.DialServerKeepAlive, 7200);
  EXPECT_EQ(t.ProxyURL, "");
  EXPECT_EQ(t.PoolCount, 1);
  EXPECT_EQ(t.TCPMux, std::optional<bool>(true));
  EXPECT_EQ(t.TCPMuxKeepaliveInterval, 60);
  EXPECT_EQ(t.HeartbeatInterval, 30);
  EXPECT_EQ(t.HeartbeatTimeout, 90);
  EXPECT_EQ(t.QUIC.KeepalivePeriod, 10);
  EXPECT_EQ(t.QUIC.MaxIdleTimeout, 30);
  EXPECT_EQ(t.QUIC.MaxIncomingStreams, 100000);
  EXPECT_EQ(t.TLS.Enable, std::optional<bool>(true));
  EXPECT_EQ(t.TLS.DisableCustomTLSFirstByte, std::optional<bool>(true));
  EXPECT_EQ(t.TLS.ServerName, "");
}

TEST(ClientCommonConfig, EmptyAddressAndZeroPortGetDefaults) {
  ClientCommonConfig c;
  c.Complete(FakeEnv({}));
  EXPECT_EQ(c.ServerAddr, "0.0.0.0");
  EXPECT_EQ(c.ServerPort, 7000);
}

TEST(ClientCommonConfig, CompleteIsIdempotent) {
  ClientCommonConfig c = RunnerConfig();
  c.Complete(FakeEnv({{"http_proxy", "http://proxy:3128"}}));
  ClientCommonConfig once = c;
  // The second run is offered a different proxy. The address taken in the first run must stay, as
  // a value already present is not replaced.
  c.Complete(FakeEnv({{"http_proxy", "http://other:1"}}));
  EXPECT_EQ(c, once);
}

TEST(ClientCommonConfig, ExplicitValuesSurvive) {
  ClientCommonConfig c = RunnerConfig();
  c.LoginFailExit = false;
  c.Transport.TCPMux = false;
  c.Transport.TLS.Enable = false;
  c.Transport.TLS.DisableCustomTLSFirstByte = false;
  c.Transport.HeartbeatInterval = 5;
  c.Transport.ProxyURL = "socks5://s:1080";
  c.Auth.Method = "oidc";
  // http_proxy is set here to show that it does not displace the explicit socks5 address.
  c.Complete(FakeEnv({{"http_proxy", "http://proxy:3128"}}));
  EXPECT_EQ(c.LoginFailExit, std::optional<bool>(false));
  EXPECT_EQ(c.Transport.TCPMux, std::optional<bool>(false));
  EXPECT_EQ(c.Transport.TLS.Enable, std::optional<bool>(false));
  EXPECT_EQ(c.Transport.TLS.DisableCustomTLSFirstByte, std::optional<bool>(false));
  EXPECT_EQ(c.Transport.HeartbeatInterval, 5);
  EXPECT_EQ(c.Transport.ProxyURL, "socks5://s:1080");
  EXPECT_EQ(c.Auth.Method, "oidc");
}

TEST(ClientCommonConfig, ProxyUrlFromLowerCaseHttpProxyOnly) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Only the lower-case http_proxy counts; the upper-case name is ignored both alone and beside
  // it, and so are https_proxy and all_proxy.
  const Case cases[] = {
      {{{"http_proxy", "http://u:p@proxy:3128"}}, "http://u:p@proxy:3128"},
      {{{"HTTP_PROXY", "http://upper:3128"}}, ""},
      {{{"HTTP_PROXY", "http://upper:3128"}, {"http_proxy", "http://lower:8080"}}, "http://lower:8080"},
      {{{"https_proxy", "http://s:1"}, {"all_proxy", "http://a:1"}}, ""},
      {{{"http_proxy", ""}}, ""},
  };
  for (const auto& c : cases) {
    ClientCommonConfig cfg = RunnerConfig();
    cfg.Complete(FakeEnv(c.env));
    EXPECT_EQ(cfg.Transport.ProxyURL, c.want);
  }
}

TEST(ClientCommonConfig, DefaultLookupReadsTheProcessEnvironment) {
  ::setenv("http_proxy", "http://from-env:3128", 1);
  ClientCommonConfig c = RunnerConfig();
  // Without an argument Complete reads the real environment. The variable is removed again before
  // the result is checked, so a failed expectation cannot leave it behind for later tests.
  c.Complete();
  ::unsetenv("http_proxy");
  EXPECT_EQ(c.Transport.ProxyURL, "http://from-env:3128");
}

TEST(AuthClientConfig, Method) {
  AuthClientConfig a;
  a.Complete();
  // Validate returns an error, so false means the method is accepted.
  EXPECT_FALSE(a.Validate());
  a.Method = "oidc";
  EXPECT_FALSE(a.Validate());
  a.Method = "ldap";
  EXPECT_EQ(a.Validate().Text(), "wrong method: 'ldap'");
}

TEST(BandwidthQuantity, Parse) {
  struct Case {
    std::string text;
    std::int64_t bytes;
    std::string err;
  };
  // Units are case-sensitive and count in steps of 1024: 1.5MB is 1.5 * 1048576 = 1572864 bytes.
  // The unit is checked before the number, so "100" is reported for its unit and "MB" for its
  // empty number. "inf" and "1e30" are refused because the byte count would not fit into 64 bits.
  // Empty text is valid and means 0.
  const Case cases[] = {
      {"", 0, ""},
      {"1MB", 1048576, ""},
      {"1.5MB", 1572864, ""},
      {"512KB", 524288, ""},
      {"0.5KB", 512, ""},
      {"1GB", 0, "unit not support"},
      {"100", 0, "unit not support"},
      {"1mb", 0, "unit not support"},
      {"xMB", 0, "invalid bandwidth number \"x\""},
      {"MB", 0, "invalid bandwidth number \"\""},
      {"infMB", 0, "invalid bandwidth number \"inf\""},
      {"1e30MB", 0, "invalid bandwidth number \"1e30\""},
  };
  for (const auto& c : cases) {
    auto q = BandwidthQuantity::Parse(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(q.ok()) << c.text << ": " << q.error().Text();
      EXPECT_EQ(q->Bytes(), c.bytes) << c.text;
      // String gives back the text as written, not a form computed from the byte count.
      EXPECT_EQ(q->String(), c.text);
    } else {
      ASSERT_FALSE(q.ok()) << c.text;
      EXPECT_EQ(q.error().Text(), c.err);
    }
  }
}

TEST(ProxyConfig, TcpMarshalsOnlyWhatTheRunnerSets) {
  TCPProxyConfig tcp;
  tcp.Name = "db";
  tcp.Type = "tcp";
  tcp.RemotePort = 6000;
  tcp.LocalPort = 5432;
  tcp.Metadatas = {{"tunnel_id", "7"}};
  msg::NewProxy m;
  // Called through the base reference to show that the TCP fields are written by the virtual
  // method. The local port set above does not appear in the message.
  const ProxyConfigurer& pc = tcp;
  pc.MarshalToMsg(m);
  EXPECT_EQ(msg::EncodeBody(m),
            R"({"proxy_name":"db","proxy_type":"tcp","metas":{"tunnel_id":"7"},"remote_port":6000})");
  EXPECT_EQ(pc.GetBaseConfig().LocalIP, "");  // not completed: stays empty

  // Zero counts as unset, so the field disappears from the JSON instead of being sent as 0.
  tcp.RemotePort = 0;
  msg::NewProxy zero;
  tcp.MarshalToMsg(zero);
  EXPECT_EQ(msg::EncodeBody(zero), R"({"proxy_name":"db","proxy_type":"tcp","metas":{"tunnel_id":"7"}})");
}

TEST(ProxyConfig, HttpMarshalsEveryField) {
  HTTPProxyConfig http;
  http.Name = "web";
  http.Type = "http";
  http.SubDomain = "demo";
  http.LocalIP = "127.0.0.1";
  http.LocalPort = 3000;
  msg::NewProxy m;
  http.MarshalToMsg(m);
  EXPECT_EQ(msg::EncodeBody(m), R"({"proxy_name":"web","proxy_type":"http","subdomain":"demo"})");

  http.CustomDomains = {"a.example"};
  http.Locations = {"/api"};
  http.HTTPUser = "u";
  http.HTTPPassword = "p";
  http.HostHeaderRewrite = "h";
  http.RequestHeaders.Set = {{"X-A", "1"}};
  http.RouteByHTTPUser = "r";
  http.Transport.UseEncryption = true;
  // Read without a check because "1MB" is a valid quantity; an error result must not be
  // dereferenced this way.
  http.Transport.BandwidthLimit = *BandwidthQuantity::Parse("1MB");
  http.Transport.BandwidthLimitMode = "server";
  // Sent as "group" and "group_key", in this order.
  http.LoadBalancer = {"g", "k"};
  msg::NewProxy full;
  http.MarshalToMsg(full);
  EXPECT_EQ(msg::EncodeBody(full),
            R"({"proxy_name":"web","proxy_type":"http","use_encryption":true,"bandwidth_limit":"1MB",)"
            R"("bandwidth_limit_mode":"server","group":"g","group_key":"k","custom_domains":["a.example"],)"
            R"("subdomain":"demo","locations":["/api"],"http_user":"u","http_pwd":"p","host_header_rewrite":"h",)"
            R"("headers":{"X-A":"1"},"route_by_http_user":"r"})");

  // "client" is the default mode and is not written.
  http.Transport.BandwidthLimitMode = "client";
  msg::NewProxy client_mode;
  http.MarshalToMsg(client_mode);
  EXPECT_EQ(client_mode.BandwidthLimitMode, "");

  HTTPProxyConfig back;
  back.UnmarshalFromMsg(full);
  // The message carries no local address, so both fields have to be copied by hand before the two
  // configurations can be equal.
  back.LocalIP = http.LocalIP;
  back.LocalPort = http.LocalPort;
  back.Transport.BandwidthLimitMode = "server";
  // Undoes the switch to "client" above, which came after the full message was built.
  http.Transport.BandwidthLimitMode = "server";
  EXPECT_TRUE(back.Equals(http));
}

TEST(ProxyConfig, CompleteEqualsAndClone) {
  TCPProxyConfig a;
  a.Name = "db";
  // A user name goes in front of the proxy name with a dot; the empty one below adds neither
  // prefix nor dot.
  a.Complete("user");
  EXPECT_EQ(a.Name, "user.db");
  EXPECT_EQ(a.LocalIP, "127.0.0.1");
  EXPECT_EQ(a.Transport.BandwidthLimitMode, "client");
  TCPProxyConfig b;
  b.Name = "db";
  b.Complete("");
  EXPECT_EQ(b.Name, "db");

  auto copy = a.Clone();
  EXPECT_TRUE(copy->Equals(a));
  // Changes only the original: the copy must keep its old port and therefore stop being equal.
  a.LocalPort = 1;
  EXPECT_FALSE(copy->Equals(a));
  HTTPProxyConfig h;
  // Equals accepts a configuration of another proxy type and answers false.
  EXPECT_FALSE(h.Equals(b));
}

}  // namespace
}  // namespace orv::config

// The dialer and the connection manager against real peers on loopback: a
// TLS server with a CA made by the test, tinyproxy and microsocks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <cstdio>
#include <fstream>

#include "engine/transport/connection_manager.h"
#include "engine/transport/dial.h"
#include "support/asio_tls.h"
#include "support/https_fixture.h"
#include "support/transport_test_support.h"

namespace orv {
namespace {

using orv::testing::ChildProcess;
using orv::testing::RunCoro;
using namespace std::chrono_literals;

std::uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Echo server: answers every line read with the same bytes.
asio::awaitable<void> ServeEcho(asio::ip::tcp::acceptor& acc) {
  while (true) {
    auto [ec, sock] = co_await acc.async_accept(kAwaitTuple);
    if (ec) co_return;
    asio::co_spawn(
        acc.get_executor(),
        [s = std::move(sock)]() mutable -> asio::awaitable<void> {
          char buf[1024];
          while (true) {
            auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kAwaitTuple);
            if (rec) co_return;
            auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf, n), kAwaitTuple);
            if (wec) co_return;
          }
        },
        asio::detached);
  }
}

asio::awaitable<std::string> RoundTrip(Conn& c, const std::string& msg) {
  auto w = co_await c.Write(asio::buffer(msg));
  if (w.ec) co_return "write error: " + w.ec.message();
  std::string got(msg.size(), '\0');
  auto r = co_await c.ReadFull(asio::buffer(got));
  if (r.ec) co_return "read error: " + r.ec.message();
  co_return got;
}

// ---------------------------------------------------------------------------
// TLS

struct TlsServer {
  explicit TlsServer(asio::any_io_executor ex, const zltest::TestCA& ca)
      : acc(ex, {asio::ip::make_address("127.0.0.1"), 0}), ctx(asio::ssl::context::tls_server) {
    auto cert = ca.Issue({"DNS:localhost", "IP:127.0.0.1"});
    SSL_CTX_use_certificate(ctx.native_handle(), cert.cert.get());
    SSL_CTX_use_PrivateKey(ctx.native_handle(), cert.key.get());
  }
  // Accepts one connection: records its first byte, drops a 0x17 marker, then speaks TLS (echo).
  asio::awaitable<void> ServeOne() {
    auto [ec, sock] = co_await acc.async_accept(kAwaitTuple);
    if (ec) co_return;
    std::uint8_t b = 0;
    auto [pec, pn] = co_await sock.async_receive(asio::buffer(&b, 1), asio::socket_base::message_peek, kAwaitTuple);
    if (pec || pn != 1) co_return;
    first_byte = b;
    if (b == 0x17) sock.receive(asio::buffer(&b, 1));
    asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(sock), ctx);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kAwaitTuple);
    if (hec) co_return;
    char buf[64];
    auto [rec, n] = co_await tls.async_read_some(asio::buffer(buf), kAwaitTuple);
    if (rec) co_return;
    co_await asio::async_write(tls, asio::buffer(buf, n), kAwaitTuple);
  }
  asio::ip::tcp::acceptor acc;
  asio::ssl::context ctx;
  int first_byte = -1;
};

struct TlsCase {
  const char* name;
  const char* server_name;
  bool own_ca;
  bool marker;
  const char* want;  // "ok" or a piece of the error text
  int first_byte;
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class TlsDial : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsDial, Case) {
  const auto& tc = GetParam();
  zltest::TestCA ca;
  zltest::TestCA other("Somebody Else");
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TlsServer server(ex, ca);
    asio::co_spawn(ex, server.ServeOne(), asio::detached);
    config::ClientCommonConfig cfg;
    cfg.ServerAddr = "127.0.0.1";
    cfg.ServerPort = server.acc.local_endpoint().port();
    cfg.Transport.TLS.TrustedCaFile = tc.own_ca ? ca.CertFile() : other.CertFile();
    cfg.Transport.TLS.ServerName = tc.server_name;
    cfg.Transport.TLS.DisableCustomTLSFirstByte = !tc.marker;
    cfg.Transport.ProxyURL = "";
    cfg.Complete([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    ConnectionManager cm(Context::Background(), cfg);
    auto conn = co_await cm.realConnect();
    if (!conn) {
      ADD_FAILURE() << conn.error().Text();
      co_return;
    }
    auto* tls = dynamic_cast<TlsConn*>(conn->get());
    EXPECT_NE(tls, nullptr);
    if (!tls) co_return;
    Error hs = co_await tls->Handshake();
    if (std::string(tc.want) == "ok") {
      EXPECT_FALSE(hs) << hs.Text();
      auto echoed = co_await RoundTrip(*tls, "ping");
      EXPECT_EQ(echoed, std::string("ping"));
    } else {
      EXPECT_TRUE(hs);
      EXPECT_NE(hs.Text().find(tc.want), std::string::npos) << hs.Text();
      // The failure is also what the first read reports.
      char c;
      auto r = co_await tls->ReadSome(asio::buffer(&c, 1));
      EXPECT_TRUE(r.ec);
    }
    (*conn)->Close();
    server.acc.close();
    EXPECT_EQ(server.first_byte, tc.first_byte);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Transport, TlsDial,
    ::testing::Values(TlsCase{"GoodCertificate", "localhost", true, false, "ok", 0x16},
                      TlsCase{"GoodCertificateByIp", "127.0.0.1", true, false, "ok", 0x16},
                      TlsCase{"MarkerByteFirst", "localhost", true, true, "ok", 0x17},
                      TlsCase{"WrongHostName", "tunnel.example.com", true, false,
                              "tls: failed to verify certificate: hostname mismatch", 0x16},
                      TlsCase{"UnknownCA", "localhost", false, false,
                              "tls: failed to verify certificate: unable to get local issuer certificate", 0x16}),
    [](const ::testing::TestParamInfo<TlsCase>& p) { return std::string(p.param.name); });

TEST(TlsConfig, MissingTrustedCaFileFails) {
  auto r = NewClientTLSConfig("", "", "/nonexistent/ca.pem", "localhost");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("/nonexistent/ca.pem"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Outbound proxies

class ProxyDial : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> StartTinyproxy(const std::string& basic_auth) {
    port_ = FreePort();
    conf_ = ::testing::TempDir() + "tinyproxy-" + std::to_string(port_) + ".conf";
    std::ofstream f(conf_);
    f << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n";
    if (!basic_auth.empty()) f << "BasicAuth " << basic_auth << "\n";
    f.close();
    auto p = ChildProcess::Start({"/usr/bin/tinyproxy", "-d", "-c", conf_});
    WaitListening();
    return p;
  }
  std::unique_ptr<ChildProcess> StartMicrosocks(const std::string& user, const std::string& pass) {
    port_ = FreePort();
    auto p = ChildProcess::Start(
        {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", pass});
    WaitListening();
    return p;
  }
  void WaitListening() {
    for (int i = 0; i < 200; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      asio::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return;
      usleep(25000);
    }
  }
  void TearDown() override {
    if (!conf_.empty()) std::remove(conf_.c_str());
  }
  // Dials the echo server through the proxy and reports "ping" round trip or the error.
  std::string DialThrough(std::initializer_list<DialOption> list) {
    std::vector<DialOption> opts(list);
    std::string result;
    RunCoro([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
      asio::co_spawn(ex, ServeEcho(acc), asio::detached);
      auto target = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
      auto conn = co_await DialContext(Context::Background(), target, opts);
      if (!conn) {
        result = conn.error().Text();
      } else {
        result = co_await RoundTrip(**conn, "ping");
        (*conn)->Close();
      }
      acc.close();
    });
    return result;
  }
  std::string ProxyAddr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port_ = 0;
  std::string conf_;
};

TEST_F(ProxyDial, HttpConnectWithoutCredentials) {
  auto proxy = StartTinyproxy("");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(DialThrough({WithProxy("http", ProxyAddr())}), std::string("ping"));
}

TEST_F(ProxyDial, HttpConnectWithBasicCredentials) {
  auto proxy = StartTinyproxy("alice s3cret");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(DialThrough({WithProxy("http", ProxyAddr()), WithProxyAuth({true, "alice", "s3cret"})}),
            std::string("ping"));
  // Missing credentials: 407; wrong ones: this proxy answers 401. Either fails with its code.
  EXPECT_EQ(DialThrough({WithProxy("http", ProxyAddr())}), std::string("DialTcpByHttpProxy error, StatusCode [407]"));
  EXPECT_EQ(DialThrough({WithProxy("http", ProxyAddr()), WithProxyAuth({true, "alice", "wrong"})}),
            std::string("DialTcpByHttpProxy error, StatusCode [401]"));
}

TEST_F(ProxyDial, Socks5WithUserAndPassword) {
  auto proxy = StartMicrosocks("bob", "pa55");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(DialThrough({WithProxy("socks5", ProxyAddr()), WithProxyAuth({true, "bob", "pa55"})}), std::string("ping"));
  auto refused = DialThrough({WithProxy("socks5", ProxyAddr()), WithProxyAuth({true, "bob", "nope"})});
  EXPECT_EQ(refused, std::string("socks5: username/password authentication failed"));
}

TEST_F(ProxyDial, ProxyTypesOutsideTheListAreRefused) {
  EXPECT_EQ(DialThrough({WithProxy("ftp", std::string("127.0.0.1:1"))}),
            "ProxyType must be http or socks5 or ntlm, not [ftp]");
  auto port = FreePort();
  asio::io_context io;
  asio::ip::tcp::acceptor listening(io, {asio::ip::make_address("127.0.0.1"), port});
  listening.listen();
  EXPECT_EQ(DialThrough({WithProxy("ntlm", "127.0.0.1:" + std::to_string(port))}),
            std::string("ntlm proxy is not supported"));
}

TEST(ConnectionManagerProxy, FtpProxyUrlFailsEveryDial) {
  RunCoro([&]() -> asio::awaitable<void> {
    config::ClientCommonConfig cfg;
    cfg.ServerAddr = "127.0.0.1";
    cfg.ServerPort = 7000;
    cfg.Complete([](std::string_view name) -> std::optional<std::string> {
      if (name == "http_proxy") return std::string("ftp://127.0.0.1:2121");
      return std::nullopt;
    });
    ConnectionManager cm(Context::Background(), cfg);
    auto err = co_await cm.OpenConnection();
    EXPECT_EQ(err.Text(), std::string("ProxyType must be http or socks5 or ntlm, not [ftp]"));
    auto conn = co_await cm.realConnect();
    EXPECT_FALSE(conn);
  });
}

// How "http_proxy" values are taken apart. A value without a host names no
// proxy; one that does not parse fails every dial; error texts never repeat
// the user information.
TEST(ProxyUrl, ParsesLikeAUrlAndAHostlessValueNamesNoProxy) {
  struct Case {
    const char* url;
    const char* error;  // a piece of the error text, or nullptr
    const char* type;
    const char* address;
    bool auth;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"", nullptr, "", "", false, "", ""},
      {"http://127.0.0.1:3128", nullptr, "http", "127.0.0.1:3128", false, "", ""},
      {"HTTP://Proxy.Corp:3128/", nullptr, "http", "Proxy.Corp:3128", false, "", ""},
      {"http://alice:s3cret@proxy.corp:3128", nullptr, "http", "proxy.corp:3128", true, "alice", "s3cret"},
      {"http://a%40b:p%3Ass%2F@proxy.corp:3128", nullptr, "http", "proxy.corp:3128", true, "a@b", "p:ss/"},
      {"http://a:b:c@d@proxy.corp:3128", nullptr, "http", "proxy.corp:3128", true, "a", "b:c@d"},
      {"socks5://bob@127.0.0.1:1080", nullptr, "socks5", "127.0.0.1:1080", true, "bob", ""},
      {"socks5://127.0.0.1:1080/path?q=1#frag", nullptr, "socks5", "127.0.0.1:1080", false, "", ""},
      // IPv6 hosts keep their brackets; the dial splits them off.
      {"http://[::1]:3128", nullptr, "http", "[::1]:3128", false, "", ""},
      {"http://u:p@[fe80::1]:8080", nullptr, "http", "[fe80::1]:8080", true, "u", "p"},
      // Missing ports are left for the dial to report.
      {"http://proxy.corp", nullptr, "http", "proxy.corp", false, "", ""},
      {"http://[::1]", nullptr, "http", "[::1]", false, "", ""},
      {"http://proxy.corp:", nullptr, "http", "proxy.corp:", false, "", ""},
      // Unknown schemes parse; the dial refuses their type.
      {"ftp://127.0.0.1:2121", nullptr, "ftp", "127.0.0.1:2121", false, "", ""},
      {"https://proxy.corp:443", nullptr, "https", "proxy.corp:443", false, "", ""},
      {"//proxy.corp:3128", nullptr, "", "proxy.corp:3128", false, "", ""},
      // No host: no proxy, the server is dialled directly.
      {"proxy.corp:3128", nullptr, "proxy.corp", "", false, "", ""},
      {"localhost:3128", nullptr, "localhost", "", false, "", ""},
      {"http://", nullptr, "http", "", false, "", ""},
      {"http:///proxy.corp:3128", nullptr, "http", "", false, "", ""},
      {"http://alice:s3cret@", nullptr, "http", "", true, "alice", "s3cret"},
      {"proxy.corp", nullptr, "", "", false, "", ""},
      // Values that are no URL at all.
      {"127.0.0.1:3128", "first path segment in URL cannot contain colon", "", "", false, "", ""},
      {":3128", "missing protocol scheme", "", "", false, "", ""},
      {"http://[::1:3128", "missing ']' in host", "", "", false, "", ""},
      {"http://[::1]x:3128", "invalid port", "", "", false, "", ""},
      {"http://proxy.corp:31x8", "invalid port", "", "", false, "", ""},
      {"http://alice:s3 cret@proxy.corp:3128", "invalid userinfo", "", "", false, "", ""},
      {"http://alice:s3cret%zz@proxy.corp:3128", "invalid URL escape", "", "", false, "", ""},
      {"http://pro xy:3128", "invalid character", "", "", false, "", ""},
      {"http://alice:s3cret@proxy.corp:3128\n", "invalid control character", "", "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = ParseProxyURL(c.url);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
      EXPECT_EQ(r.error().Text().find("s3"), std::string::npos) << "the password reached the error text";
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->address, c.address);
    EXPECT_EQ(r->auth.enable, c.auth);
    EXPECT_EQ(r->auth.username, c.user);
    EXPECT_EQ(r->auth.password, c.password);
  }
}

// A proxy value without a host leaves the dial direct; one that is no URL
// fails it.
TEST(ConnectionManagerProxy, HostlessProxyUrlDialsTheServerDirectly) {
  struct Case {
    const char* proxy;
    const char* error;  // nullptr: the dial reaches the server
  };
  const Case cases[] = {
      {"proxy.corp:3128", nullptr},
      {"http://", nullptr},
      {"127.0.0.1:3128", "parse proxy url: first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    RunCoro([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
      asio::co_spawn(ex, ServeEcho(acc), asio::detached);
      config::ClientCommonConfig cfg;
      cfg.ServerAddr = "127.0.0.1";
      cfg.ServerPort = acc.local_endpoint().port();
      cfg.Transport.TLS.Enable = false;
      cfg.Complete([&](std::string_view name) -> std::optional<std::string> {
        if (name == "http_proxy") return std::string(c.proxy);
        return std::nullopt;
      });
      ConnectionManager cm(Context::Background(), cfg);
      auto conn = co_await cm.realConnect();
      if (c.error) {
        EXPECT_FALSE(conn);
        if (!conn) {
          EXPECT_EQ(conn.error().Text(), std::string(c.error));
        }
      } else {
        EXPECT_TRUE(conn) << conn.error().Text();
        if (conn) {
          EXPECT_EQ(co_await RoundTrip(**conn, "direct"), std::string("direct"));
          (*conn)->Close();
        }
      }
      acc.close();
    });
  }
}

TEST(ConnectionManagerMux, StreamsOfOneTlsConnection) {
  zltest::TestCA ca;
  int accepted = 0;
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server_ptr = std::make_shared<TlsServer>(ex, ca);
    TlsServer& server = *server_ptr;
    asio::co_spawn(
        ex,
        [&accepted, server_ptr, ex]() -> asio::awaitable<void> {
          while (true) {
            auto [ec, sock] = co_await server_ptr->acc.async_accept(kAwaitTuple);
            if (ec) co_return;
            ++accepted;
            auto tls = std::make_unique<orv::testing::AsioTls>(std::move(sock), server_ptr->ctx);
            auto [hec] = co_await tls->stream().async_handshake(asio::ssl::stream_base::server, kAwaitTuple);
            if (hec) co_return;
            auto sess = yamux::Session::Server(std::move(tls));
            while (true) {
              auto a = co_await sess->Accept();
              if (a.ec) break;
              std::shared_ptr<yamux::Stream> st = std::move(a.value);
              asio::co_spawn(
                  ex,
                  [st]() -> asio::awaitable<void> {
                    char buf[64];
                    auto r = co_await st->ReadSome(asio::buffer(buf));
                    if (!r.ec) co_await st->Write(asio::buffer(buf, r.n));
                  },
                  asio::detached);
            }
            sess->Close();
          }
        },
        asio::detached);
    config::ClientCommonConfig cfg;
    cfg.ServerAddr = "localhost";
    cfg.ServerPort = server.acc.local_endpoint().port();
    cfg.Transport.TLS.TrustedCaFile = ca.CertFile();
    cfg.Complete([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    ConnectionManager cm(Context::Background(), cfg);
    Error err = co_await cm.OpenConnection();
    EXPECT_FALSE(err) << err.Text();
    auto c1 = co_await cm.Connect();
    auto c2 = co_await cm.Connect();
    EXPECT_TRUE(c1 && c2);
    if (c1 && c2) {
      auto r1 = co_await RoundTrip(**c1, "one");
      auto r2 = co_await RoundTrip(**c2, "two");
      EXPECT_EQ(r1, std::string("one"));
      EXPECT_EQ(r2, std::string("two"));
    }
    cm.Close();
    auto after = co_await cm.Connect();
    EXPECT_FALSE(after);
    server.acc.close();
  });
  EXPECT_EQ(accepted, 1);
}

// ---------------------------------------------------------------------------
// Dialer

TEST(Dialer, AddressJoinPutsIpv6HostsInBrackets) {
  EXPECT_EQ(JoinHostPort("::1", 7000), std::string("[::1]:7000"));
  EXPECT_EQ(JoinHostPort("127.0.0.1", 7000), std::string("127.0.0.1:7000"));
  EXPECT_EQ(JoinHostPort("tunnel.example.com", 443), std::string("tunnel.example.com:443"));
}

TEST(Dialer, DialsIpv6Loopback) {
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::error_code ec;
    asio::ip::tcp::acceptor acc(ex);
    acc.open(asio::ip::tcp::v6(), ec);
    if (!ec) acc.bind({asio::ip::make_address("::1"), 0}, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "no IPv6 loopback: %s\n", ec.message().c_str());
      co_return;
    }
    asio::co_spawn(ex, ServeEcho(acc), asio::detached);
    std::vector<DialOption> none;
    auto conn = co_await DialContext(Context::Background(), JoinHostPort("::1", acc.local_endpoint().port()), none);
    EXPECT_TRUE(conn) << conn.error().Text();
    if (conn) {
      EXPECT_EQ((*conn)->RemoteAddress(), "[::1]:" + std::to_string(acc.local_endpoint().port()));
      (*conn)->Close();
    }
    acc.close();
  });
}

TEST(Dialer, UnsupportedProtocol) {
  RunCoro([&]() -> asio::awaitable<void> {
    std::vector<DialOption> opts{WithProtocol("kcp")};
    auto conn = co_await DialContext(Context::Background(), std::string("127.0.0.1:1"), std::move(opts));
    EXPECT_EQ(conn.error().Text(), std::string("unsupport protocol: kcp"));
  });
}

TEST(Dialer, AfterStepsRunByPriorityAndInInsertionOrderAmongEquals) {
  std::vector<std::string> order;
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(ex, ServeEcho(acc), asio::detached);
    auto step = [&order](std::string name) {
      return [&order, name](DialState& d, ConnPtr c, const std::string&) -> asio::awaitable<Result<ConnPtr>> {
        order.push_back(name + (d.store.count("seen") ? "+" : ""));
        co_return std::move(c);
      };
    };
    std::vector<DialOption> opts{WithAfterHook({20, step("c")}), WithAfterHook({10, step("a")}),
                                 WithAfterHook({10, step("b")}), WithAfterHook({5, step("first")}),
                                 WithBeforeHook([](DialState& d) { d.store["seen"] = true; })};
    auto conn = co_await DialContext(Context::Background(), "127.0.0.1:" + std::to_string(acc.local_endpoint().port()),
                                     std::move(opts));
    EXPECT_TRUE(conn);
    acc.close();
  });
  EXPECT_EQ(order, (std::vector<std::string>{"first+", "a+", "b+", "c+"}));
}

TEST(Dialer, FailingStepFailsTheDial) {
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(ex, ServeEcho(acc), asio::detached);
    std::vector<DialOption> opts{
        WithAfterHook({1, [](DialState&, ConnPtr, const std::string&) -> asio::awaitable<Result<ConnPtr>> {
                         co_return Error::New("step failed");
                       }})};
    auto conn = co_await DialContext(Context::Background(), "127.0.0.1:" + std::to_string(acc.local_endpoint().port()),
                                     std::move(opts));
    EXPECT_EQ(conn.error().Text(), std::string("step failed"));
    acc.close();
  });
}

TEST(Dialer, CancelledRunAbortsADialInProgress) {
  // A proxy that accepts but never answers keeps the dial in its proxy step;
  // cancelling the context must end it at once.
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket held(ex);
    silent.async_accept(held, [](asio::error_code) {});
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    asio::steady_timer t(ex, 200ms);
    t.async_wait([cancel = cancel](asio::error_code) { cancel(); });
    const auto start = Clock::now();
    std::vector<DialOption> opts{WithProxy("http", "127.0.0.1:" + std::to_string(silent.local_endpoint().port())),
                                 WithTimeout(60s)};
    auto conn = co_await DialContext(ctx, std::string("127.0.0.1:9"), std::move(opts));
    EXPECT_FALSE(conn);
    EXPECT_TRUE(IsContextError(conn.error())) << conn.error().Text();
    EXPECT_LT(Clock::now() - start, 10s);
    silent.close();
  });
}

// A loopback listener that never accepts and whose accept queue is full: the
// kernel drops the SYN of any further connect, which so gets no answer.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // Fill the queue: connects complete until one is left without an answer.
    for (int i = 0; i < 16 && !full_; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 1000) == 1) {
        fillers_.push_back(c);
      } else {
        ::close(c);
        full_ = true;
      }
    }
  }
  ~SilentPeer() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  bool full() const { return full_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// A name look-up that answers `eps` after `after`, or never.
Resolver LookupAnswering(std::optional<Clock::duration> after, Endpoints eps) {
  return [after, eps](const asio::any_io_executor& ex, std::string, std::string, LookupDone done) {
    if (!after) return;  // drops `done`: no answer, ever
    auto t = std::make_shared<asio::steady_timer>(ex, *after);
    t->async_wait([t, eps, done](asio::error_code) { done(eps); });
  };
}

// A dial whose peer never answers fails with "i/o timeout" once its time-out
// has passed, neither sooner nor much later; a refused connect fails at once
// with the refusal, without waiting for the time-out. The silent peer is a
// look-up that never answers: on loopback nothing else keeps a dial waiting.
TEST(Dialer, ConnectTimeout) {
  struct Case {
    const char* name;
    std::string address;
    Resolver resolver;
    Clock::duration timeout;
    const char* want;  // the error's text after "dial tcp <address>: "
  };
  const Case cases[] = {
      {"peer never answers", "tunnel.test:7000", LookupAnswering(std::nullopt, {}), 300ms, "i/o timeout"},
      {"connect refused", "127.0.0.1:1", nullptr, 30s, "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCoro(
        [&]() -> asio::awaitable<void> {
          std::vector<DialOption> opts{WithTimeout(c.timeout)};
          if (c.resolver) opts.push_back(WithResolver(c.resolver));
          const auto start = Clock::now();
          auto conn = co_await DialContext(Context::Background(), c.address, std::move(opts));
          const auto elapsed = Clock::now() - start;
          EXPECT_FALSE(conn);
          if (!conn) {
            EXPECT_EQ(conn.error().Text(), "dial tcp " + c.address + ": " + c.want);
          }
          if (std::string_view(c.want) == "i/o timeout") {
            EXPECT_GE(elapsed, c.timeout - 10ms) << "ended before its time-out";
            EXPECT_LT(elapsed, 10 * c.timeout) << "the time-out did not end the dial";
          } else {
            EXPECT_LT(elapsed, c.timeout) << "a refused connect waited for the time-out";
          }
        },
        10s);
  }
}

// One time-out ends look-up and connect together: a look-up that never
// answers, a connect that never answers, and a slow look-up followed by a
// connect that never answers all fail once the dial's time-out has passed,
// not later.
TEST(Dialer, TimeOutCoversLookupAndConnectTogether) {
  SilentPeer silent;
  ASSERT_TRUE(silent.full()) << "could not fill the listener's queue";
  const auto silentPort = std::to_string(silent.port());
  const Endpoints silentEp{{asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(silent.port())}};
  struct Case {
    const char* name;
    std::string address;
    Resolver resolver;
  };
  const Case cases[] = {
      {"look-up never answers", "tunnel.test:7000", LookupAnswering(std::nullopt, {})},
      {"connect never answers", "127.0.0.1:" + silentPort, nullptr},
      {"slow look-up, then a connect that never answers", "tunnel.test:" + silentPort,
       LookupAnswering(1200ms, silentEp)},
  };
  constexpr auto kTimeout = 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCoro(
        [&]() -> asio::awaitable<void> {
          std::vector<DialOption> opts{WithTimeout(kTimeout)};
          if (c.resolver) opts.push_back(WithResolver(c.resolver));
          const auto start = Clock::now();
          auto conn = co_await DialContext(Context::Background(), c.address, std::move(opts));
          const auto elapsed = Clock::now() - start;
          EXPECT_FALSE(conn);
          if (!conn) {
            EXPECT_EQ(conn.error().Text(), "dial tcp " + c.address + ": i/o timeout");
          }
          EXPECT_GE(elapsed, kTimeout);
          EXPECT_LT(elapsed, kTimeout + 1s) << "the time-out did not cover the whole dial";
        },
        20s);
  }
}

TEST(Dialer, CancelDuringTheLookupReturnsAtOnce) {
  RunCoro(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [ctx, cancel] = Context::WithCancel(Context::Background());
        asio::steady_timer t(ex, 200ms);
        t.async_wait([cancel = cancel](asio::error_code) { cancel(); });
        const auto start = Clock::now();
        std::vector<DialOption> opts{WithTimeout(60s), WithResolver(LookupAnswering(std::nullopt, {}))};
        auto conn = co_await DialContext(ctx, std::string("tunnel.test:7000"), std::move(opts));
        EXPECT_FALSE(conn);
        if (!conn) {
          EXPECT_TRUE(IsContextError(conn.error())) << conn.error().Text();
        }
        EXPECT_LT(Clock::now() - start, 10s);
      },
      30s);
}

// The system's look-up still serves names (here from the hosts file).
TEST(Dialer, DialsByNameThroughTheSystemLookup) {
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(ex, ServeEcho(acc), asio::detached);
    std::vector<DialOption> opts{WithTimeout(10s)};
    auto conn = co_await DialContext(Context::Background(), "localhost:" + std::to_string(acc.local_endpoint().port()),
                                     std::move(opts));
    EXPECT_TRUE(conn) << conn.error().Text();
    if (conn) {
      EXPECT_EQ(co_await RoundTrip(**conn, "by name"), std::string("by name"));
      (*conn)->Close();
    }
    acc.close();
  });
}

}  // namespace
}  // namespace orv

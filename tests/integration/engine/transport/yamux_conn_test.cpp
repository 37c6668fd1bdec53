// yamux streams over a real loopback connection, plain and through our TLS
// stream: what a stream reports about the connection it runs on.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "engine/transport/tls.h"
#include "engine/transport/yamux.h"
#include "support/https_fixture.h"
#include "support/transport_test_support.h"

namespace orv::yamux {
namespace {

using orv::testing::RunCoro;

class StreamAddresses : public ::testing::TestWithParam<bool> {};

// Both ends of a stream report the addresses of the TCP socket under the
// session (under TLS too), as the work-connection log lines print them.
TEST_P(StreamAddresses, AreThoseOfTheSocketUnderTheSession) {
  const bool tls = GetParam();
  zltest::TestCA ca;
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket cs(ex);
    co_await cs.async_connect(acc.local_endpoint(), kAwaitTuple);
    auto [aec, ss] = co_await acc.async_accept(kAwaitTuple);
    EXPECT_FALSE(aec);
    const std::string client_addr = FormatEndpoint(cs.local_endpoint());
    const std::string server_addr = FormatEndpoint(ss.local_endpoint());
    ConnPtr client = std::make_unique<TcpConn>(std::move(cs));
    ConnPtr server = std::make_unique<TcpConn>(std::move(ss));
    if (tls) {
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      auto cert = ca.Issue({"DNS:localhost", "IP:127.0.0.1"});
      SSL_CTX_use_certificate(ctx->native_handle(), cert.cert.get());
      SSL_CTX_use_PrivateKey(ctx->native_handle(), cert.key.get());
      auto server_cfg = std::make_shared<TLSConfig>();
      server_cfg->ctx = ctx;
      auto client_cfg = NewClientTLSConfig("", "", ca.CertFile(), "localhost");
      EXPECT_TRUE(client_cfg);
      if (!client_cfg) co_return;
      client = std::make_unique<TlsConn>(std::move(client), *client_cfg, TlsRole::kClient);
      server = std::make_unique<TlsConn>(std::move(server), server_cfg, TlsRole::kServer);
    }
    auto cli = Session::Client(std::move(client));
    auto srv = Session::Server(std::move(server));
    auto o = co_await cli->Open();
    EXPECT_FALSE(o.ec);
    const std::string hello = "hello";
    co_await o.value->Write(asio::buffer(hello));
    auto a = co_await srv->Accept();
    EXPECT_FALSE(a.ec);
    if (o.ec || a.ec) co_return;
    // The TLS handshake has run once the first bytes arrived.
    std::string got(hello.size(), '\0');
    auto r = co_await a.value->ReadFull(asio::buffer(got));
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(got, hello);

    EXPECT_EQ(o.value->LocalAddress(), client_addr);
    EXPECT_EQ(o.value->RemoteAddress(), server_addr);
    EXPECT_EQ(a.value->LocalAddress(), server_addr);
    EXPECT_EQ(a.value->RemoteAddress(), client_addr);
    cli->Close();
    srv->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Yamux, StreamAddresses, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "OverTls" : "OverTcp"; });

}  // namespace
}  // namespace orv::yamux

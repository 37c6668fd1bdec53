// The TLS stream on loopback, in both roles, against Asio's OpenSSL stream as
// the other end and against itself: bytes in order under every write size,
// several writers at once, a key update the peer asks for, the ends of a
// stream, and a writer held back by a peer that does not read.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <memory>
#include <vector>

#include "engine/transport/tls.h"
#include "support/asio_tls.h"
#include "support/https_fixture.h"
#include "support/transport_test_support.h"

namespace orv {
namespace {

using orv::testing::AsioTls;
using orv::testing::RunCoro;
using namespace std::chrono_literals;

// Which end runs our stream.
enum class Ends { kOurClient, kOurServer, kBothOurs };

struct Pair {
  ConnPtr client;
  ConnPtr server;
  AsioTls* asioClient = nullptr;
  AsioTls* asioServer = nullptr;
  std::string clientError;
  std::string serverError;
};

// Runs coroutines on the current executor and waits for all of them.
asio::awaitable<void> All(std::vector<asio::awaitable<void>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  auto left = std::make_shared<int>(static_cast<int>(tasks.size()));
  auto done = std::make_shared<Event>(ex);
  for (auto& t : tasks) {
    asio::co_spawn(ex, std::move(t), [left, done](std::exception_ptr) {
      --*left;
      done->NotifyAll();
    });
  }
  while (*left > 0) co_await done->Wait();
}

class TlsPeers {
 public:
  TlsPeers() : serverCtx_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server)) {
    auto cert = ca_.Issue({"DNS:localhost", "IP:127.0.0.1"});
    SSL_CTX_use_certificate(serverCtx_->native_handle(), cert.cert.get());
    SSL_CTX_use_PrivateKey(serverCtx_->native_handle(), cert.key.get());
    clientCfg_ = *NewClientTLSConfig("", "", ca_.CertFile(), "localhost");
    asioClientCtx_.load_verify_file(ca_.CertFile());
    asioClientCtx_.set_verify_mode(asio::ssl::verify_peer);
  }
  SSL_CTX* serverCtx() { return serverCtx_->native_handle(); }

  // A connected, handshaken pair; the errors name a failed handshake.
  asio::awaitable<Pair> Connect(Ends ends) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket cs(ex);
    co_await cs.async_connect(acc.local_endpoint(), kAwaitTuple);
    auto [aec, ss] = co_await acc.async_accept(kAwaitTuple);
    Pair p;
    if (aec) {
      p.serverError = aec.message();
      co_return p;
    }
    if (ends == Ends::kOurServer) {
      auto a = std::make_unique<AsioTls>(std::move(cs), asioClientCtx_);
      p.asioClient = a.get();
      p.client = std::move(a);
    } else {
      p.client = std::make_unique<TlsConn>(std::make_unique<TcpConn>(std::move(cs)), clientCfg_);
    }
    if (ends == Ends::kOurClient) {
      auto a = std::make_unique<AsioTls>(std::move(ss), *serverCtx_);
      p.asioServer = a.get();
      p.server = std::move(a);
    } else {
      auto cfg = std::make_shared<TLSConfig>();
      cfg->ctx = serverCtx_;
      p.server = std::make_unique<TlsConn>(std::make_unique<TcpConn>(std::move(ss)), cfg, TlsRole::kServer);
    }
    // Both handshakes at once, each end on its own coroutine.
    auto run = [](Conn& c, AsioTls* a, std::string& err,
                  asio::ssl::stream_base::handshake_type role) -> asio::awaitable<void> {
      if (a != nullptr) {
        auto [ec] = co_await a->stream().async_handshake(role, kAwaitTuple);
        if (ec) err = ec.message();
      } else {
        Error e = co_await static_cast<TlsConn&>(c).Handshake();
        if (e) err = e.Text();
      }
    };
    std::vector<asio::awaitable<void>> handshakes;
    handshakes.push_back(run(*p.client, p.asioClient, p.clientError, asio::ssl::stream_base::client));
    handshakes.push_back(run(*p.server, p.asioServer, p.serverError, asio::ssl::stream_base::server));
    co_await All(std::move(handshakes));
    co_return p;
  }

 private:
  zltest::TestCA ca_;
  std::shared_ptr<asio::ssl::context> serverCtx_;
  std::shared_ptr<TLSConfig> clientCfg_;
  asio::ssl::context asioClientCtx_{asio::ssl::context::tls_client};
};

// `n` (a multiple of 8) bytes of the shared test pattern.
std::vector<std::uint8_t> PatternBytes(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> v(n);
  orv::testing::Pattern(seed).Fill(v.data(), n);
  return v;
}

// Writes `data` in pieces of the given sizes (cycled), then ends nothing: the
// reader knows the length.
asio::awaitable<void> SendInPieces(Conn& c, const std::vector<std::uint8_t>& data, std::vector<std::size_t> sizes,
                                   std::string& err) {
  std::size_t done = 0;
  for (std::size_t i = 0; done < data.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], data.size() - done);
    auto r = co_await c.Write(asio::buffer(data.data() + done, n));
    if (r.ec) {
      err = "write: " + r.ec.message();
      co_return;
    }
    done += n;
  }
}

asio::awaitable<void> ReceiveAll(Conn& c, std::vector<std::uint8_t>& got, std::size_t want, std::string& err) {
  got.clear();
  std::vector<std::uint8_t> buf(100'000);
  while (got.size() < want) {
    auto r = co_await c.ReadSome(asio::buffer(buf));
    if (r.ec) {
      err = "read after " + std::to_string(got.size()) + " bytes: " + r.ec.message();
      co_return;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
}

struct EndsCase {
  const char* name;
  Ends ends;
};
void PrintTo(const EndsCase& c, std::ostream* os) { *os << c.name; }

class TlsBothWays : public ::testing::TestWithParam<EndsCase> {};

// Both directions at once, with writes from one byte to several records long:
// every byte arrives, in order.
TEST_P(TlsBothWays, EveryWriteSizeArrivesByteForByte) {
  TlsPeers peers;
  RunCoro([&]() -> asio::awaitable<void> {
    Pair p = co_await peers.Connect(GetParam().ends);
    EXPECT_EQ(p.clientError, "");
    EXPECT_EQ(p.serverError, "");
    if (!p.clientError.empty() || !p.serverError.empty()) co_return;
    const auto up = PatternBytes(6u << 20, 1);
    const auto down = PatternBytes(5u << 20, 2);
    std::vector<std::uint8_t> gotUp, gotDown;
    std::string e1, e2, e3, e4;
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(SendInPieces(*p.client, up, {1, 7, 16383, 16384, 16385, 300'000, 1u << 20, 5}, e1));
    tasks.push_back(ReceiveAll(*p.server, gotUp, up.size(), e2));
    tasks.push_back(SendInPieces(*p.server, down, {2u << 20, 3, 65536, 100'001}, e3));
    tasks.push_back(ReceiveAll(*p.client, gotDown, down.size(), e4));
    co_await All(std::move(tasks));
    EXPECT_EQ(e1 + e2 + e3 + e4, "");
    EXPECT_TRUE(gotUp == up) << "client to server: " << gotUp.size() << " bytes, content differs";
    EXPECT_TRUE(gotDown == down) << "server to client: " << gotDown.size() << " bytes, content differs";
  });
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsBothWays,
                         ::testing::Values(EndsCase{"OurClient", Ends::kOurClient},
                                           EndsCase{"OurServer", Ends::kOurServer},
                                           EndsCase{"BothOurs", Ends::kBothOurs}),
                         [](const auto& param) { return std::string(param.param.name); });

// The client offers every TLS 1.3 suite with AES-128-GCM first (the cheapest
// per byte where the processor has AES instructions): a server that leaves
// the choice to the client agrees on it, a server that allows only another
// suite still gets a connection.
TEST(TlsStream, ClientPrefersAes128GcmAndStillAcceptsTheOthers) {
  struct Case {
    const char* serverSuites;  // null: OpenSSL's default list
    const char* agreed;
  };
  const Case cases[] = {
      {nullptr, "TLS_AES_128_GCM_SHA256"},
      {"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverSuites != nullptr ? c.serverSuites : "default");
    TlsPeers peers;
    if (c.serverSuites != nullptr) {
      ASSERT_EQ(SSL_CTX_set_ciphersuites(peers.serverCtx(), c.serverSuites), 1);
    }
    RunCoro([&]() -> asio::awaitable<void> {
      Pair p = co_await peers.Connect(Ends::kOurClient);
      EXPECT_EQ(p.clientError, "");
      EXPECT_EQ(p.serverError, "");
      if (p.asioServer == nullptr || !p.serverError.empty()) co_return;
      const SSL_CIPHER* suite = SSL_get_current_cipher(p.asioServer->stream().native_handle());
      EXPECT_STREQ(suite != nullptr ? SSL_CIPHER_get_name(suite) : "", c.agreed);
    });
  }
}

// Writers on several coroutines share one stream: each write's bytes arrive
// whole and uncorrupted (records of different writes never interleave inside
// a record).
TEST(TlsStream, SeveralWritersAtOnceKeepTheStreamIntact) {
  TlsPeers peers;
  RunCoro([&]() -> asio::awaitable<void> {
    Pair p = co_await peers.Connect(Ends::kOurClient);
    if (!p.clientError.empty() || !p.serverError.empty()) {
      ADD_FAILURE() << p.clientError << p.serverError;
      co_return;
    }
    constexpr int kWriters = 4;
    constexpr std::size_t kEach = 3u << 20;
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<std::string> errs(kWriters + 1);
    std::vector<asio::awaitable<void>> tasks;
    for (int i = 0; i < kWriters; ++i) data.emplace_back(kEach, static_cast<std::uint8_t>('a' + i));
    for (int i = 0; i < kWriters; ++i) tasks.push_back(SendInPieces(*p.client, data[i], {70'000, 1, 400'000}, errs[i]));
    std::vector<std::uint8_t> got;
    tasks.push_back(ReceiveAll(*p.server, got, kWriters * kEach, errs[kWriters]));
    co_await All(std::move(tasks));
    for (const auto& e : errs) EXPECT_EQ(e, "");
    std::size_t count[kWriters] = {};
    std::size_t stray = 0;
    for (std::uint8_t b : got) {
      if (b >= 'a' && b < 'a' + kWriters) {
        ++count[b - 'a'];
      } else {
        ++stray;
      }
    }
    EXPECT_EQ(stray, 0u);
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(count[i], kEach) << "writer " << i;
  });
}

// The peer asks for a key update: this end takes the peer's new keys and sends
// its own update ahead of its next data, so the stream goes on both ways.
TEST(TlsStream, FollowsAKeyUpdateThePeerAsksFor) {
  TlsPeers peers;
  static std::atomic<int> keyUpdatesSeen;
  keyUpdatesSeen = 0;
  SSL_CTX_set_msg_callback(peers.serverCtx(),
                           [](int writeP, int, int contentType, const void* buf, size_t len, SSL*, void*) {
                             if (writeP == 0 && contentType == SSL3_RT_HANDSHAKE && len > 0 &&
                                 static_cast<const std::uint8_t*>(buf)[0] == SSL3_MT_KEY_UPDATE) {
                               ++keyUpdatesSeen;
                             }
                           });
  RunCoro([&]() -> asio::awaitable<void> {
    Pair p = co_await peers.Connect(Ends::kOurClient);
    if (!p.clientError.empty() || !p.serverError.empty()) {
      ADD_FAILURE() << p.clientError << p.serverError;
      co_return;
    }
    // Sends `msg` from one end and checks that the other reads exactly it.
    auto pass = [](Conn& from, Conn& to, std::string msg) -> asio::awaitable<void> {
      co_await from.Write(asio::buffer(msg));
      std::string got(msg.size(), '\0');
      auto r = co_await to.ReadFull(asio::buffer(got));
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(got, msg);
    };
    SSL* ssl = p.asioServer->stream().native_handle();
    for (int round = 1; round <= 3; ++round) {
      EXPECT_EQ(SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED), 1);
      co_await pass(*p.server, *p.client, "after update " + std::to_string(round));
      co_await pass(*p.client, *p.server, "reply " + std::to_string(round));
      EXPECT_EQ(keyUpdatesSeen.load(), round) << "no key update of its own before the reply";
    }
  });
}

// Reads by the end whose peer went away: a closing alert and a bare close
// both read as the end of the stream; a handshake cut short says so.
TEST(TlsStream, EndsOfTheStream) {
  TlsPeers peers;
  RunCoro([&]() -> asio::awaitable<void> {
    {
      Pair p = co_await peers.Connect(Ends::kOurClient);
      co_await p.server->Write(asio::buffer("bye", 3));
      // Sends the closing alert, then waits for the answer this end never sends.
      bool shutDown = false;
      p.asioServer->stream().async_shutdown([&](asio::error_code) { shutDown = true; });
      char buf[8];
      auto r = co_await p.client->ReadFull(asio::buffer(buf, 3));
      EXPECT_FALSE(r.ec);
      r = co_await p.client->ReadSome(asio::buffer(buf));
      EXPECT_EQ(r.ec, asio::error::eof) << "after a closing alert: " << r.ec.message();
      p.server->Close();
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!shutDown) {
        t.expires_after(5ms);
        co_await t.async_wait(kAwaitTuple);
      }
    }
    {
      Pair p = co_await peers.Connect(Ends::kBothOurs);
      co_await p.server->Write(asio::buffer("bye", 3));
      p.server->Close();
      char buf[8];
      auto r = co_await p.client->ReadFull(asio::buffer(buf, 3));
      EXPECT_FALSE(r.ec);
      r = co_await p.client->ReadSome(asio::buffer(buf));
      EXPECT_EQ(r.ec, asio::error::eof) << "after a bare close: " << r.ec.message();
    }
    {
      // The server hangs up on the ClientHello.
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
      asio::ip::tcp::socket cs(ex);
      co_await cs.async_connect(acc.local_endpoint(), kAwaitTuple);
      auto [aec, ss] = co_await acc.async_accept(kAwaitTuple);
      auto cfg = *NewClientTLSConfig("", "", "", "localhost");
      TlsConn client(std::make_unique<TcpConn>(std::move(cs)), cfg);
      asio::co_spawn(
          ex,
          [s = std::move(ss)]() mutable -> asio::awaitable<void> {
            char b[512];
            co_await s.async_read_some(asio::buffer(b), kAwaitTuple);
            s.close();
          },
          asio::detached);
      Error e = co_await client.Handshake();
      EXPECT_EQ(e.Text(), "tls handshake: stream truncated");
      char c;
      auto r = co_await client.ReadSome(asio::buffer(&c, 1));
      EXPECT_TRUE(r.ec);
    }
  });
}

// An error some other OpenSSL call left on the thread's queue is not taken for
// the stream's own: the handshake, a read that has to wait for the peer and a
// write all go through.
TEST(TlsStream, AnErrorLeftOnTheThreadsQueueIsNotTheStreams) {
  TlsPeers peers;
  const auto leaveError = [] { ERR_raise(ERR_LIB_SYS, EINVAL); };
  RunCoro([&]() -> asio::awaitable<void> {
    leaveError();
    Pair p = co_await peers.Connect(Ends::kBothOurs);
    EXPECT_EQ(p.clientError, "");
    EXPECT_EQ(p.serverError, "");
    if (!p.clientError.empty() || !p.serverError.empty()) co_return;
    std::string got(5, '\0');
    IoResult read;
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back([](Conn& c, std::string& buf, IoResult& r, auto leave) -> asio::awaitable<void> {
      leave();
      r = co_await c.ReadFull(asio::buffer(buf));  // nothing has been sent yet: it waits
    }(*p.server, got, read, leaveError));
    tasks.push_back([](Conn& c, auto leave) -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      leave();
      auto w = co_await c.Write(asio::buffer("hello", 5));
      EXPECT_FALSE(w.ec) << w.ec.message();
    }(*p.client, leaveError));
    co_await All(std::move(tasks));
    EXPECT_FALSE(read.ec) << read.ec.message();
    EXPECT_EQ(got, "hello");
  });
  ERR_clear_error();
}

// A peer that stops reading holds the writer back instead of letting the
// stream buffer without bound; closing the stream ends the wait.
TEST(TlsStream, APeerThatDoesNotReadHoldsTheWriterBack) {
  TlsPeers peers;
  RunCoro([&]() -> asio::awaitable<void> {
    Pair p = co_await peers.Connect(Ends::kBothOurs);
    auto ex = co_await asio::this_coro::executor;
    const std::vector<std::uint8_t> block(1u << 20, 'z');
    std::size_t written = 0;
    bool ended = false;
    asio::error_code last;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          while (true) {
            auto r = co_await p.client->Write(asio::buffer(block));
            if (r.ec) {
              last = r.ec;
              break;
            }
            written += r.n;
          }
          ended = true;
        },
        asio::detached);
    asio::steady_timer t(ex, 1500ms);
    co_await t.async_wait(kAwaitTuple);
    // Loopback socket buffers take a few MiB at most.
    EXPECT_LT(written, 64u << 20);
    EXPECT_FALSE(ended);
    p.client->Close();
    for (int i = 0; i < 100 && !ended; ++i) {
      t.expires_after(20ms);
      co_await t.async_wait(kAwaitTuple);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(last);
  });
}

}  // namespace
}  // namespace orv

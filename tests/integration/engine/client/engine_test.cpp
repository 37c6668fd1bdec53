// The engine service against the scriptable test tunnel server on loopback:
// login outcomes, forwarding, reconnection, proxy registration phases and
// shutdown.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <poll.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <filesystem>
#include <future>
#include <random>

#include "engine/lib/auth_util.h"
#include "engine/proxy/proxy.h"
#include "support/asio_tls.h"
#include "support/digest.h"
#include "support/engine_harness.h"
#include "support/https_fixture.h"
#include "support/tunnelserver/tunnel_server.h"

namespace {

using namespace enginetest;
using zltest::TunnelServer;
using Reply = TunnelServer::Reply;

orv::client::ServiceOptions FastOptions() {
  orv::client::ServiceOptions o;
  o.reconnectTimeScale = 0.001;
  o.control.proxyTimings.statusCheckInterval = 20ms;
  o.control.proxyTimings.resendAfter = 300ms;
  o.control.proxyTimings.retryAfterError = 300ms;
  return o;
}

// Engine lines at warning or error level.
std::vector<std::string> WarningsAndErrors(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find("[W] ") != std::string::npos || l.find("[E] ") != std::string::npos) out.push_back(l);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// A TLS front for the test tunnel server on a thread of its own: it
// terminates TLS with a certificate of `ca` for 127.0.0.1 and passes the
// bytes of each connection on to the server (a session the server drops
// ends here too).
class TlsFront {
 public:
  TlsFront(const zltest::TestCA& ca, int backendPort) : backend_(backendPort) {
    auto cert = ca.Issue({"IP:127.0.0.1"});
    SSL_CTX_use_certificate(ssl_.native_handle(), cert.cert.get());
    SSL_CTX_use_PrivateKey(ssl_.native_handle(), cert.key.get());
    port_ = acc_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsFront() {
    io_.stop();
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(orv::kAwaitTuple);
      if (ec) co_return;
      asio::co_spawn(io_, Relay(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> Relay(asio::ip::tcp::socket sock) {
    orv::testing::AsioTls front(std::move(sock), ssl_);
    auto [hec] = co_await front.stream().async_handshake(asio::ssl::stream_base::server, orv::kAwaitTuple);
    if (hec) co_return;
    asio::ip::tcp::socket back(io_);
    auto [cec] = co_await back.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend_)}, orv::kAwaitTuple);
    if (cec) co_return;
    orv::TcpConn plain(std::move(back));
    co_await orv::proxy::Join(front, plain);
  }

  int backend_;
  int port_ = 0;
  asio::ssl::context ssl_{asio::ssl::context::tls_server};
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
};

// The message part of an engine line: what follows "[file:line] ".
std::string MessageOf(const std::string& line) {
  auto loc = line.find(".cpp:");
  if (loc == std::string::npos) return line;
  auto start = line.find("] ", loc);
  auto end = line.rfind("\x1b[0m");
  if (start == std::string::npos || end == std::string::npos || end < start) return line;
  return line.substr(start + 2, end - start - 2);
}

TEST(EngineForwarding, FiftyMiBBothWaysThroughHttpAndTcpProxiesAtOnce) {
  LogCapture logs;
  TunnelServer server;
  EchoServer echo;
  const std::size_t kSize = 50u << 20;
  const std::string upload = RandomBytes(kSize, 1);
  const std::string download = RandomBytes(kSize, 2);

  httplib::Server http;
  http.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(zl::test::sha256Hex(req.body), "text/plain");
  });
  http.Get("/download", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(download, "application/octet-stream");
  });
  int httpPort = http.bind_to_any_port("127.0.0.1");
  std::thread httpThread([&] { http.listen_after_bind(); });

  EngineRun run(ClientConfig(server.Port()), {HttpProxy("web", httpPort), TcpProxy("db", echo.Port())});
  auto webPort = server.PublicPort("web");
  auto dbPort = server.PublicPort("db");
  ASSERT_TRUE(webPort && dbPort);
  ASSERT_TRUE(logs.WaitFor("[web] start proxy success"));
  ASSERT_TRUE(logs.WaitFor("[db] start proxy success"));

  // TCP: write 50 MiB and read the echo back at the same time.
  auto tcpDone = std::async(std::launch::async, [&] {
    int fd = ConnectLoopback(*dbPort);
    if (fd < 0) return std::string("connect failed");
    // No half-close: an ending direction ends the whole tunnelled connection.
    std::thread writer([&] { WriteAll(fd, upload.data(), upload.size()); });
    std::string got;
    got.reserve(kSize);
    std::vector<char> buf(64 * 1024);
    while (got.size() < kSize) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
    writer.join();
    ::close(fd);
    return zl::test::sha256Hex(got);
  });

  httplib::Client web("127.0.0.1", *webPort);
  web.set_read_timeout(120, 0);
  web.set_write_timeout(120, 0);
  auto up = web.Post("/upload", upload, "application/octet-stream");
  ASSERT_TRUE(up) << httplib::to_string(up.error());
  EXPECT_EQ(up->body, zl::test::sha256Hex(upload));
  auto down = web.Get("/download");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->body.size(), kSize);
  EXPECT_EQ(zl::test::sha256Hex(down->body), zl::test::sha256Hex(download));

  EXPECT_EQ(tcpDone.get(), zl::test::sha256Hex(upload));
  // The echo service saw the end of stream and closed: the join ended.
  EXPECT_TRUE(logs.WaitFor("[db] join connections closed"));
  http.stop();
  httpThread.join();
}

TEST(EngineForwarding, LocalSideClosingClosesThePublicSide) {
  LogCapture logs;
  TunnelServer server;
  // A local service that reads five bytes and hangs up.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 4);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread local([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    char b[5];
    std::size_t got = 0;
    while (c >= 0 && got < sizeof b) {
      ssize_t n = ::recv(c, b + got, sizeof b - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (c >= 0) ::close(c);
  });

  EngineRun run(ClientConfig(server.Port()), {TcpProxy("svc", ntohs(a.sin_port))});
  auto port = server.PublicPort("svc");
  ASSERT_TRUE(port);
  ASSERT_TRUE(logs.WaitFor("[svc] start proxy success"));
  int fd = ConnectLoopback(*port);
  ASSERT_GE(fd, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(WriteAll(fd, "hello", 5));
  char b;
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0);  // end of stream, not a time-out
  ::close(fd);
  local.join();
  ::close(lfd);
  EXPECT_TRUE(logs.WaitFor("[svc] join connections closed"));
}

// The local address of a tunnel as the user writes it: a host name, no
// host at all (this machine) or the IPv6 loopback address.
struct LocalAddressCase {
  const char* name;
  const char* localIP;
  bool ipv6Service;  // the local service listens on ::1 instead of 127.0.0.1
};

void PrintTo(const LocalAddressCase& c, std::ostream* os) { *os << c.name; }

class EngineLocalAddress : public ::testing::TestWithParam<LocalAddressCase> {};

TEST_P(EngineLocalAddress, BytesReachTheLocalServiceAndComeBackExactly) {
  const auto& c = GetParam();
  EchoServer echo(c.ipv6Service);
  if (!echo.Listening()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  LogCapture logs;
  TunnelServer server;
  auto proxy = std::make_shared<orv::config::TCPProxyConfig>();
  proxy->Name = "svc";
  proxy->Type = "tcp";
  proxy->LocalIP = c.localIP;
  proxy->LocalPort = echo.Port();
  EngineRun run(ClientConfig(server.Port()), {proxy}, FastOptions());
  ASSERT_TRUE(logs.WaitFor("[svc] start proxy success")) << logs.Dump();
  auto port = server.PublicPort("svc");
  ASSERT_TRUE(port);
  // Every byte value, in more than one window of the multiplexer.
  const std::string payload = RandomBytes(300 * 1024 + 5, 7) + std::string("\0\xff\r\n", 4);
  EXPECT_TRUE(EchoRoundTrip(*port, payload)) << logs.Dump();
  EXPECT_EQ(logs.Count("connect to local service"), 0u) << logs.Dump();
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineLocalAddress,
                         ::testing::Values(LocalAddressCase{"HostName", "localhost", false},
                                           LocalAddressCase{"EmptyHost", "", false},
                                           LocalAddressCase{"Ipv6Loopback", "::1", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A local service whose accept queue is full: the kernel drops further
// connection attempts, so a connect to it never completes. The engine gives
// the dial up after its time-out, closes the public connection and logs the
// cause; the proxy keeps running.
TEST(EngineForwarding, LocalDialThatNeverCompletesTimesOutAndClosesThePublicSide) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);  // room for one connection, never accepted
  socklen_t alen = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
  const int localPort = ntohs(a.sin_port);
  // Fill the queue; a further connect must then hang.
  auto startConnect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  };
  auto connected = [](int fd, int waitMs) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, waitMs) == 1;
  };
  int filler = startConnect();
  ASSERT_TRUE(connected(filler, 10000));
  int probe = startConnect();
  const bool probeHangs = !connected(probe, 500);
  ::close(probe);
  if (!probeHangs) {
    ::close(filler);
    ::close(lfd);
    GTEST_SKIP() << "this kernel completes connects beyond a full accept queue";
  }

  LogCapture logs;
  TunnelServer server;
  auto opts = FastOptions();
  const auto kDialTimeout = 300ms;
  opts.control.proxyTimings.localDialTimeout = kDialTimeout;
  EngineRun run(ClientConfig(server.Port()), {TcpProxy("slow", localPort)}, opts);
  ASSERT_TRUE(logs.WaitFor("[slow] start proxy success"));
  auto port = server.PublicPort("slow");
  ASSERT_TRUE(port);
  const std::string expect = "[srv-run-1] [slow] connect to local service [127.0.0.1:" + std::to_string(localPort) +
                             "] error: dial tcp 127.0.0.1:" + std::to_string(localPort) + ": i/o timeout";
  for (std::size_t i = 1; i <= 2; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    int fd = ConnectLoopback(*port);
    ASSERT_GE(fd, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    // The public side sees the end of stream, not a time-out of its own.
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, kDialTimeout);
    ::close(fd);
    ASSERT_TRUE(logs.WaitFor("connect to local service", i)) << logs.Dump();
  }
  auto lines = logs.Matching("connect to local service");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(MessageOf(l), expect);
    EXPECT_NE(l.find("[E] "), std::string::npos) << l;
  }
  EXPECT_EQ(logs.Count("join connections"), 0u);
  ::close(filler);
  ::close(lfd);
}

TEST(EngineLogin, RefusalLogsTheServerTextAloneThenTheWarningAndRunReturnsIt) {
  LogCapture logs;
  TunnelServer server;
  server.SetLoginReply(Reply::kRefuse, "token rejected: 100% sure");
  EngineRun run(ClientConfig(server.Port()), {});
  ASSERT_TRUE(run.Join(30s));
  EXPECT_EQ(run.Result().Text(), "token rejected: 100% sure");
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u) << logs.Dump();
  EXPECT_NE(lines[0].find("[E] "), std::string::npos);
  EXPECT_EQ(MessageOf(lines[0]), "token rejected: 100% sure");
  EXPECT_NE(lines[1].find("[W] "), std::string::npos);
  EXPECT_EQ(MessageOf(lines[1]), "login to server failed: token rejected: 100% sure");
  EXPECT_EQ(server.Snapshot().logins.size(), 1u);
}

TEST(EngineLogin, LoginCarriesVersionMetadataAndPrivilegeKey) {
  LogCapture logs;
  TunnelServer server;
  EngineRun run(ClientConfig(server.Port()), {});
  ASSERT_TRUE(logs.WaitFor("login to server success, get run id [srv-run-1]"));
  auto login = server.Snapshot().logins.at(0);
  EXPECT_EQ(login.Version, "0.52.3");
  EXPECT_EQ(login.Os, "linux");
  EXPECT_EQ(login.Arch, "amd64");
  EXPECT_EQ(login.PoolCount, 1);
  EXPECT_EQ(login.RunID, "");
  EXPECT_EQ(login.Metas.at("client_token"), "ct-secret");
  EXPECT_EQ(login.PrivilegeKey, orv::GetAuthKey("", login.Timestamp));
  // The client token never reaches the log.
  EXPECT_EQ(logs.Dump().find("ct-secret"), std::string::npos);
}

TEST(EngineLogin, FailuresBeforeAnyReplyEndTheRunAfterOneAttempt) {
  struct Case {
    const char* name;
    bool unreachable;
    Reply reply;
    const char* errorPart;
    bool whole;  // the error's whole text, not a part of it
  };
  const Case cases[] = {
      {"unreachable", true, Reply::kAccept, "onnection refused", false},
      {"silent", false, Reply::kSilent, "read login response: i/o timeout", true},
      // The server reads the login and ends the session: the stream ends
      // before any reply frame.
      {"dropped", false, Reply::kDrop, "EOF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    TunnelServer server;
    server.SetLoginReply(c.reply);
    auto opts = FastOptions();
    opts.loginReplyTimeout = 500ms;
    EngineRun run(ClientConfig(c.unreachable ? ClosedPort() : server.Port()), {}, opts);
    ASSERT_TRUE(run.Join(30s));
    ASSERT_TRUE(run.Result());
    if (c.whole) {
      EXPECT_EQ(run.Result().Text(), c.errorPart);
    } else {
      EXPECT_NE(run.Result().Text().find(c.errorPart), std::string::npos) << run.Result().Text();
    }
    EXPECT_EQ(logs.Count("login to server failed: " + run.Result().Text()), 1u) << logs.Dump();
    EXPECT_EQ(logs.Lines().size(), 1u) << logs.Dump();
    EXPECT_LE(server.Snapshot().logins.size(), 1u);
  }
}

TEST(EngineReconnect, RetryDelaysDoubleToTwentySecondsThenTheRunIdIsReusedAndForwardingWorks) {
  LogCapture logs;
  TunnelServer server;
  EchoServer echo;
  EngineRun run(ClientConfig(server.Port()), {TcpProxy("db", echo.Port())}, FastOptions());
  ASSERT_TRUE(logs.WaitFor("[db] start proxy success"));
  auto port = server.PublicPort("db");
  ASSERT_TRUE(port);
  ASSERT_TRUE(EchoRoundTrip(*port, "before"));

  server.SetLoginReply(Reply::kRefuse, "maintenance");
  server.DropSessions();
  ASSERT_TRUE(logs.WaitFor("reconnect to server error", 8)) << logs.Dump();
  std::vector<std::string> waits;
  for (auto& l : logs.Matching("reconnect to server error")) {
    const std::string msg = MessageOf(l);
    const std::string head = "[srv-run-1] reconnect to server error: maintenance, wait ";
    const std::string tail = " for another retry";
    ASSERT_EQ(msg.rfind(head, 0), 0u) << msg;
    ASSERT_TRUE(msg.ends_with(tail)) << msg;
    waits.push_back(msg.substr(head.size(), msg.size() - head.size() - tail.size()));
  }
  waits.resize(8);
  EXPECT_EQ(waits, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "20s", "20s", "20s"}));

  server.SetLoginReply(Reply::kAccept);
  ASSERT_TRUE(logs.WaitFor("login to server success", 2));
  auto rec = server.Snapshot();
  ASSERT_GE(rec.logins.size(), 2u);
  EXPECT_EQ(rec.logins.back().RunID, "srv-run-1");
  ASSERT_TRUE(logs.WaitFor("[srv-run-1] [db] start proxy success", 2));
  EXPECT_TRUE(EchoRoundTrip(*port, "after"));
}

TEST(EngineReconnect, FirstThreeLossesReconnectAtOnceLaterOnesWaitLonger) {
  LogCapture logs;
  TunnelServer server;
  auto opts = FastOptions();
  // All five losses fall in one window however slowly the machine runs them.
  opts.reconnectWindow = 60s;
  EngineRun run(ClientConfig(server.Port()), {}, opts);
  ASSERT_TRUE(logs.WaitFor("login to server success", 1));
  for (std::size_t loss = 1; loss <= 5; ++loss) {
    server.DropSessions();
    ASSERT_TRUE(logs.WaitFor("login to server success", loss + 1)) << logs.Dump();
    if (loss <= 3) {
      EXPECT_EQ(logs.Count("s to reconnect"), 0u) << "loss " << loss;
    }
  }
  auto waits = logs.Matching("s to reconnect");
  ASSERT_EQ(waits.size(), 2u) << logs.Dump();
  EXPECT_EQ(MessageOf(waits[0]), "[srv-run-1] wait 1s to reconnect");
  EXPECT_EQ(MessageOf(waits[1]), "[srv-run-1] wait 2s to reconnect");
  EXPECT_EQ(logs.Count("try to reconnect to server..."), 5u);
}

TEST(EngineShutdown, CancelWhileConnectedReturnsNoErrorAndDoesNotReconnect) {
  LogCapture logs;
  TunnelServer server;
  EngineRun run(ClientConfig(server.Port()), {TcpProxy("db", ClosedPort())});
  ASSERT_TRUE(logs.WaitFor("[db] start proxy success"));
  run.Stop();
  EXPECT_FALSE(run.Result()) << run.Result().Text();
  EXPECT_EQ(logs.Count("try to reconnect"), 0u);
  EXPECT_EQ(logs.Count("gracefully shutdown visitor manager"), 1u);
  EXPECT_TRUE(server.WaitFor([](const auto& r) { return r.sessionsClosed == r.sessionsOpened; }));
  // A clean cancel is no failure: no warning or error line, whatever the
  // close did to the proxies' queued close messages.
  EXPECT_TRUE(WarningsAndErrors(logs.Lines()).empty()) << logs.Dump();
  EXPECT_LE(logs.Count("control writer is closing"), 1u);
}

// Nor is a cancel while a login waits for its reply, the first one or one
// after a lost session.
TEST(EngineShutdown, CancelDuringALoginLogsNoWarningOrError) {
  for (bool relogin : {false, true}) {
    SCOPED_TRACE(relogin ? "re-login" : "first login");
    LogCapture logs;
    TunnelServer server;
    if (!relogin) server.SetLoginReply(Reply::kSilent);
    EngineRun run(ClientConfig(server.Port()), {}, FastOptions());
    if (relogin) {
      ASSERT_TRUE(logs.WaitFor("login to server success"));
      server.SetLoginReply(Reply::kSilent);
      server.DropSessions();
    }
    const std::size_t logins = relogin ? 2 : 1;
    ASSERT_TRUE(server.WaitFor([&](const auto& r) { return r.logins.size() >= logins; })) << logs.Dump();
    const std::size_t before = logs.Lines().size();
    run.Stop();
    auto lines = logs.Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_TRUE(WarningsAndErrors(lines).empty()) << Joined(lines);
    EXPECT_EQ(logs.Count("try to reconnect to server..."), relogin ? 1u : 0u) << logs.Dump();
  }
}

TEST(EngineShutdown, ServerClosingTheControlConnectionEndsTheSessionInOrder) {
  LogCapture logs;
  TunnelServer server;
  server.SetLoginReply(Reply::kAccept);
  EngineRun run(ClientConfig(server.Port()), {}, FastOptions());
  ASSERT_TRUE(logs.WaitFor("login to server success"));
  server.SetLoginReply(Reply::kSilent);
  server.DropSessions();
  ASSERT_TRUE(logs.WaitFor("try to reconnect to server..."));
  auto lines = logs.Lines();
  auto pos = [&](const std::string& part) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  int eof = pos("read from control connection EOF");
  int writer = pos("control writer is closing");
  int visitors = pos("gracefully shutdown visitor manager");
  ASSERT_GE(eof, 0) << logs.Dump();
  EXPECT_NE(lines[eof].find("[D] "), std::string::npos);
  EXPECT_GT(writer, eof);
  EXPECT_GT(visitors, writer);
  EXPECT_NE(lines[writer].find("[I] "), std::string::npos);
}

TEST(EngineShutdown, CloseDuringReloginLeavesNoSessionBehind) {
  LogCapture logs;
  TunnelServer server;
  auto opts = FastOptions();
  orv::client::Service* svc = nullptr;
  std::atomic<int> hooks{0};
  opts.afterReloginForTest = [&] {
    hooks++;
    svc->GracefulClose(0s);  // closing begins while the new login is complete
  };
  EngineRun run(ClientConfig(server.Port()), {TcpProxy("db", ClosedPort())}, opts);
  svc = &run.Svc();
  ASSERT_TRUE(logs.WaitFor("[db] start proxy success"));
  server.DropSessions();
  ASSERT_TRUE(run.Join(30s)) << logs.Dump();
  EXPECT_FALSE(run.Result());
  EXPECT_EQ(hooks.load(), 1);
  auto rec = server.Snapshot();
  EXPECT_EQ(rec.logins.size(), 2u);
  EXPECT_EQ(rec.newProxies.size(), 1u);  // the second login never became a session
  EXPECT_TRUE(server.WaitFor([](const auto& r) { return r.sessionsClosed == r.sessionsOpened; }));
}

// The connection manager's own lines after the first login carry the run id
// like every other line of the run: here the trusted CA file is gone when
// the engine logs in again after losing its session.
TEST(EngineLog, ConnectionManagerLinesAfterTheFirstLoginCarryTheRunId) {
  LogCapture logs;
  TunnelServer server;
  zltest::TestCA ca;
  TlsFront front(ca, server.Port());
  const std::string caFile = ::testing::TempDir() + "engine-ca-" + std::to_string(front.Port()) + ".pem";
  std::filesystem::copy_file(ca.CertFile(), caFile, std::filesystem::copy_options::overwrite_existing);
  auto cfg = ClientConfig(front.Port());
  cfg.Transport.TLS.Enable = true;
  cfg.Transport.TLS.TrustedCaFile = caFile;
  EngineRun run(cfg, {}, FastOptions());
  ASSERT_TRUE(logs.WaitFor("login to server success")) << logs.Dump();
  std::filesystem::remove(caFile);
  server.DropSessions();
  ASSERT_TRUE(logs.WaitFor("fail to build tls configuration", 2)) << logs.Dump();
  run.Stop();
  for (const auto& l : logs.Matching("fail to build tls configuration")) {
    EXPECT_EQ(MessageOf(l).rfind("[srv-run-1] fail to build tls configuration, err: ", 0), 0u) << l;
  }
}

TEST(EngineControl, CipherIvAndHeartbeatsFollowTheLogin) {
  LogCapture logs;
  TunnelServer server;
  auto cfg = ClientConfig(server.Port());
  cfg.Transport.HeartbeatInterval = 1;
  EngineRun run(cfg, {});
  ASSERT_TRUE(server.WaitFor([](const auto& r) { return r.pings >= 2; }));
  ASSERT_TRUE(logs.WaitFor("receive heartbeat from server"));
  EXPECT_GE(logs.Count("send heartbeat to server"), 2u);
  EXPECT_EQ(logs.Count("heartbeat timeout"), 0u);
  auto rec = server.Snapshot();
  ASSERT_EQ(rec.clientIvs.size(), 1u);
  EXPECT_EQ(rec.clientIvs[0].size(), 16u);
}

TEST(EngineControl, ExceptionInTheHandlerIsLoggedAndEndsTheSession) {
  LogCapture logs;
  TunnelServer server;
  auto opts = FastOptions();
  std::atomic<bool> thrown{false};
  opts.control.onMessageForTest = [&](const orv::msg::Message& m) {
    if (std::holds_alternative<orv::msg::NewProxyResp>(m) && !thrown.exchange(true)) {
      throw std::runtime_error("boom");
    }
  };
  EngineRun run(ClientConfig(server.Port()), {TcpProxy("db", ClosedPort())}, opts);
  ASSERT_TRUE(logs.WaitFor("panic error: boom"));
  ASSERT_TRUE(logs.WaitFor("try to reconnect to server..."));
  auto lines = logs.Lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("panic error: boom") == std::string::npos) continue;
    ASSERT_LT(i + 1, lines.size());
    EXPECT_NE(lines[i].find("[E] "), std::string::npos);
    EXPECT_NE(lines[i + 1].find("[E] "), std::string::npos);
  }
  EXPECT_TRUE(logs.WaitFor("[db] start proxy success"));
}

TEST(EngineProxy, RefusedRegistrationIsRetriedAfterTheErrorDelayWithTheTextUnchanged) {
  LogCapture logs;
  TunnelServer server;
  server.SetProxyReply("db", Reply::kRefuse, "port 80% taken");
  auto opts = FastOptions();
  // The error delay is the only way back to NewProxy: an unanswered
  // registration would not be resent within the test.
  const auto kErrorDelay = 400ms;
  opts.control.proxyTimings.retryAfterError = kErrorDelay;
  opts.control.proxyTimings.resendAfter = 1h;
  EngineRun run(ClientConfig(server.Port()), {TcpProxy("db", ClosedPort())}, opts);
  ASSERT_TRUE(server.WaitFor([](const auto& r) { return r.newProxies.size() >= 3; })) << logs.Dump();
  ASSERT_TRUE(logs.WaitFor("start error", 2));
  auto errs = logs.Matching("start error");
  for (const auto& e : errs) {
    EXPECT_EQ(MessageOf(e), "[srv-run-1] [db] start error: port 80% taken");
    EXPECT_NE(e.find("[W] "), std::string::npos);
  }
  // Each refusal reaches the client after its NewProxy reached the server,
  // so consecutive registrations arrive at least the delay apart (less a
  // little for the two clocks' reading).
  auto rec = server.Snapshot();
  ASSERT_EQ(rec.newProxyTimes.size(), rec.newProxies.size());
  for (std::size_t i = 1; i < 3; ++i) {
    const auto gap = rec.newProxyTimes[i] - rec.newProxyTimes[i - 1];
    EXPECT_GE(gap, kErrorDelay - 5ms) << "retry " << i << " after "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms";
  }
}

TEST(EngineProxy, UnansweredRegistrationIsResentAndItsWorkConnectionsAreClosed) {
  LogCapture logs;
  TunnelServer server;
  server.SetProxyReply("db", Reply::kSilent);
  auto start = std::chrono::steady_clock::now();
  EngineRun run(ClientConfig(server.Port()), {TcpProxy("db", ClosedPort())}, FastOptions());
  ASSERT_TRUE(server.WaitFor([](const auto& r) { return r.newProxies.size() >= 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);  // two resend periods of 300 ms
  EXPECT_TRUE(server.ProbeWorkConn("db", 10s));
}

TEST(EngineProxy, LateReplyForARunningProxyIsIgnored) {
  LogCapture logs;
  TunnelServer server;
  EchoServer echo;
  EngineRun run(ClientConfig(server.Port()), {TcpProxy("db", echo.Port())}, FastOptions());
  ASSERT_TRUE(logs.WaitFor("[db] start proxy success"));
  orv::msg::NewProxyResp late;
  late.ProxyName = "db";
  late.Error = "too late";
  server.SendToClient(late);
  ASSERT_TRUE(logs.WaitFor("[db] start error: status not wait start, ignore start message"));
  auto port = server.PublicPort("db");
  EXPECT_TRUE(EchoRoundTrip(*port, "still running"));
  EXPECT_EQ(server.Snapshot().newProxies.size(), 1u);
}

TEST(EngineProxy, WorkConnectionsForUnknownProxiesAreClosedAndStartErrorsSpareTheSession) {
  LogCapture logs;
  TunnelServer server;
  EchoServer echo;
  EngineRun run(ClientConfig(server.Port()), {TcpProxy("db", echo.Port())}, FastOptions());
  ASSERT_TRUE(logs.WaitFor("[db] start proxy success"));
  EXPECT_TRUE(server.ProbeWorkConn("ghost", 10s));
  EXPECT_EQ(logs.Count("proxy [ghost] not found"), 0u);

  server.SetStartWorkConnError("no route to you");
  auto port = server.PublicPort("db");
  int fd = ConnectLoopback(*port);
  ASSERT_TRUE(logs.WaitFor("StartWorkConn contains error: no route to you"));
  ::close(fd);
  server.SetStartWorkConnError("");
  EXPECT_TRUE(EchoRoundTrip(*port, "session still up"));
  auto rec = server.Snapshot();
  ASSERT_GE(rec.workConns.size(), 3u);
  for (auto& w : rec.workConns) EXPECT_EQ(w.RunID, "srv-run-1");
}

TEST(EngineProxy, LocalServiceDownGivesOneErrorLinePerPublicConnection) {
  LogCapture logs;
  TunnelServer server;
  int down = ClosedPort();
  EngineRun run(ClientConfig(server.Port()), {TcpProxy("db", down)}, FastOptions());
  ASSERT_TRUE(logs.WaitFor("[db] start proxy success"));
  auto port = server.PublicPort("db");
  const std::string expect = "connect to local service [127.0.0.1:" + std::to_string(down) + "] error: ";
  for (std::size_t i = 1; i <= 2; ++i) {
    int fd = ConnectLoopback(*port);
    ASSERT_GE(fd, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0);  // refused: the public side is closed
    ::close(fd);
    ASSERT_TRUE(logs.WaitFor(expect, i));
  }
  auto lines = logs.Matching(expect);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[E] "), std::string::npos);
  EXPECT_NE(lines[0].find("[srv-run-1] [db] "), std::string::npos);
}

}  // namespace

// The control loop ends its session when heartbeats go wrong: with TCPMux
// off it watches for Pongs itself, and a Pong carrying an error is fatal
// with or without TCPMux. Either way the engine logs the cause, logs in
// again with its run id and keeps running.
TEST(EngineControl, HeartbeatFailuresEndTheSessionAndTheEngineLogsInAgain) {
  struct Case {
    const char* name;
    bool multiplexed;
    Reply pong;
    const char* pongError;
    std::int64_t heartbeatTimeout;  // seconds
    const char* line;               // the message of the line that ends the session
    const char* level;              // its level tag
    // How the reader takes the closed control connection: a closed stream
    // of the multiplexer reads as its end, a closed socket as an error.
    const char* readerLine;
  };
  // A Ping goes out every second and the time-out is checked every second;
  // with a time-out of two seconds and no Pong the check at two seconds ends
  // the session after two Pings. A Pong's error ends it at once.
  const Case cases[] = {
      {"no Pong with TCPMux off", false, Reply::kSilent, "", 2, "[srv-run-1] heartbeat timeout", "[W] ",
       "[srv-run-1] read error: Operation aborted."},
      {"Pong with an error", true, Reply::kRefuse, "auth 100% expired", 60,
       "[srv-run-1] Pong contains error: auth 100% expired", "[E] ", "[srv-run-1] read from control connection EOF"},
      {"Pong with an error, TCPMux off", false, Reply::kRefuse, "auth 100% expired", 60,
       "[srv-run-1] Pong contains error: auth 100% expired", "[E] ", "[srv-run-1] read error: Operation aborted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    TunnelServer server;
    server.SetMultiplexed(c.multiplexed);
    server.SetPongReply(c.pong, c.pongError);
    auto cfg = ClientConfig(server.Port());
    cfg.Transport.TCPMux = c.multiplexed;
    cfg.Transport.HeartbeatInterval = 1;
    cfg.Transport.HeartbeatTimeout = c.heartbeatTimeout;
    EngineRun run(cfg, {}, FastOptions());
    ASSERT_TRUE(logs.WaitFor("login to server success")) << logs.Dump();
    ASSERT_TRUE(logs.WaitFor(std::string(c.line).substr(std::string("[srv-run-1] ").size()))) << logs.Dump();
    // Only the first session is judged: later ones meet the same script.
    const auto first = logs.Matching(std::string(c.line).substr(std::string("[srv-run-1] ").size()))[0];
    EXPECT_EQ(MessageOf(first), c.line);
    EXPECT_NE(first.find(c.level), std::string::npos) << first;
    ASSERT_TRUE(logs.WaitFor("login to server success", 2)) << logs.Dump();
    EXPECT_FALSE(run.Done());
    auto rec = server.Snapshot();
    ASSERT_GE(rec.logins.size(), 2u);
    EXPECT_EQ(rec.logins[1].RunID, "srv-run-1");
    EXPECT_GE(rec.pings, 1);
    // The session ended on the client's side: the server saw it go.
    EXPECT_TRUE(server.WaitFor([](const auto& r) { return r.sessionsClosed >= 1; }));
    // The session ends in order after the cause, then the engine logs in again.
    const std::vector<std::string> expected = {c.line, c.readerLine, "[srv-run-1] gracefully shutdown visitor manager",
                                               "[srv-run-1] try to reconnect to server...",
                                               "[srv-run-1] login to server success, get run id [srv-run-1]"};
    std::size_t next = 0;
    for (const auto& l : logs.Lines()) {
      if (next < expected.size() && MessageOf(l) == expected[next]) ++next;
    }
    EXPECT_EQ(next, expected.size()) << "missing: " << (next < expected.size() ? expected[next] : "") << "\n"
                                     << logs.Dump();
    run.Stop();
    EXPECT_FALSE(run.Result()) << run.Result().Text();
  }
}

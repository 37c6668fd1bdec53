// The traffic tap in the engine's join, through the real engine and the test
// tunnel server on loopback: forwarding stays byte for byte the same with
// capture on, a connection the parser gives up on keeps forwarding, exchanges
// are recorded with their fields, and every proxy's counters move.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <future>
#include <string>
#include <thread>

#include "engine/inspect/inspector.h"
#include "support/digest.h"
#include "support/engine_harness.h"
#include "support/tunnelserver/tunnel_server.h"

namespace {

using namespace enginetest;
using orv::inspect::ExchangePtr;
using orv::inspect::Inspector;
using orv::inspect::ProxyTraffic;
using zltest::TunnelServer;

std::shared_ptr<const orv::config::ProxyConfigurer> Tunnel(const std::string& type, const std::string& name,
                                                           int localPort, const std::string& tunnelId) {
  std::shared_ptr<orv::config::ProxyConfigurer> p;
  if (type == "http") {
    auto h = std::make_shared<orv::config::HTTPProxyConfig>();
    h->SubDomain = name;
    p = h;
  } else {
    p = std::make_shared<orv::config::TCPProxyConfig>();
  }
  auto& base = const_cast<orv::config::ProxyBaseConfig&>(p->GetBaseConfig());
  base.Name = name;
  base.Type = type;
  base.LocalIP = "127.0.0.1";
  base.LocalPort = localPort;
  base.Metadatas = {{"tunnel_id", tunnelId}};
  return p;
}

std::optional<ProxyTraffic> TrafficOf(Inspector& insp, const std::string& name) {
  for (auto& t : insp.Traffic()) {
    if (t.proxyName == name) return t;
  }
  return std::nullopt;
}

// Reads from `fd` until `n` bytes came or the stream ended.
std::string ReadN(int fd, std::size_t n) {
  std::string got;
  std::vector<char> buf(64 * 1024);
  while (got.size() < n) {
    ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(r));
  }
  return got;
}

// Sends `data` and reads as many bytes back at the same time.
std::string EchoAll(int port, const std::string& data) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "connect failed";
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread writer([&] { WriteAll(fd, data.data(), data.size()); });
  std::string got = ReadN(fd, data.size());
  writer.join();
  ::close(fd);
  return got;
}

class TapTest : public ::testing::Test {
 protected:
  orv::client::ServiceOptions Options() {
    orv::client::ServiceOptions o;
    o.reconnectTimeScale = 0.001;
    o.control.proxyTimings.statusCheckInterval = 20ms;
    o.inspector = inspector;
    return o;
  }
  std::shared_ptr<Inspector> inspector = Inspector::Create();
  LogCapture logs;
  TunnelServer server;
};

// Several MiB each way through an http proxy (uploads and downloads on one
// keep-alive connection) and a tcp proxy, capture on: every byte arrives as
// sent, the exchanges carry their sizes in full and the first 256 KiB of each
// body, and the counters of both proxies add up.
TEST_F(TapTest, BulkAndHttpBytesUnchangedWithCaptureOn) {
  EchoServer echo;
  const std::size_t kSize = 6u << 20;
  const std::string upload = RandomBytes(kSize, 11);
  const std::string download = RandomBytes(kSize, 12);
  httplib::Server http;
  http.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(zl::test::sha256Hex(req.body), "text/plain");
  });
  http.Get("/download", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(download, "application/octet-stream");
  });
  const int httpPort = http.bind_to_any_port("127.0.0.1");
  std::thread httpThread([&] { http.listen_after_bind(); });

  inspector->SetCaptureEnabled(true);
  EngineRun run(ClientConfig(server.Port()),
                {Tunnel("http", "web", httpPort, "tun-web"), Tunnel("tcp", "db", echo.Port(), "tun-db")}, Options());
  auto webPort = server.PublicPort("web");
  auto dbPort = server.PublicPort("db");
  ASSERT_TRUE(webPort && dbPort);
  ASSERT_TRUE(logs.WaitFor("[web] start proxy success"));
  ASSERT_TRUE(logs.WaitFor("[db] start proxy success"));

  auto tcp = std::async(std::launch::async, [&] { return zl::test::sha256Hex(EchoAll(*dbPort, upload)); });
  {
    httplib::Client web("127.0.0.1", *webPort);
    web.set_keep_alive(true);
    web.set_read_timeout(120, 0);
    web.set_write_timeout(120, 0);
    auto up = web.Post("/upload", upload, "application/octet-stream");
    ASSERT_TRUE(up) << httplib::to_string(up.error());
    EXPECT_EQ(up->body, zl::test::sha256Hex(upload));
    auto down = web.Get("/download");
    ASSERT_TRUE(down);
    EXPECT_EQ(zl::test::sha256Hex(down->body), zl::test::sha256Hex(download));
  }
  EXPECT_EQ(tcp.get(), zl::test::sha256Hex(upload));
  ASSERT_TRUE(logs.WaitFor("[db] join connections closed"));
  ASSERT_TRUE(logs.WaitFor("[web] join connections closed"));

  auto all = inspector->Store().All();
  ASSERT_EQ(all.size(), 2u);
  const auto& up = *all[0];
  const auto& down = *all[1];
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.target, "/upload");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.request.bodySize, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(up.request.body, upload.substr(0, 256 * 1024));
  EXPECT_TRUE(up.request.bodyTruncated);
  EXPECT_EQ(up.response.body, zl::test::sha256Hex(upload));
  EXPECT_FALSE(up.response.bodyTruncated);
  EXPECT_EQ(down.target, "/download");
  EXPECT_EQ(down.response.bodySize, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(down.response.body, download.substr(0, 256 * 1024));
  EXPECT_TRUE(down.response.bodyTruncated);
  EXPECT_TRUE(up.complete && down.complete);
  EXPECT_EQ(up.connectionId, down.connectionId);
  EXPECT_EQ(up.proxyName, "web");
  EXPECT_EQ(up.tunnelId, "tun-web");
  EXPECT_EQ(up.clientAddr.rfind("127.0.0.1:", 0), 0u) << up.clientAddr;

  auto db = TrafficOf(*inspector, "db");
  auto webT = TrafficOf(*inspector, "web");
  ASSERT_TRUE(db && webT);
  EXPECT_EQ(db->proxyType, "tcp");
  EXPECT_EQ(db->tunnelId, "tun-db");
  EXPECT_EQ(db->totalConnections, 1);
  EXPECT_EQ(db->openConnections, 0);
  EXPECT_EQ(db->bytesIn, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(db->bytesOut, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(webT->openConnections, 0);
  EXPECT_GT(webT->bytesIn, static_cast<std::int64_t>(kSize));
  EXPECT_GT(webT->bytesOut, static_cast<std::int64_t>(kSize));
  http.stop();
  httpThread.join();
}

// An http proxy whose connection does not start with HTTP: the parser gives
// up at the first byte, the bytes (an HTTP request among them) keep flowing
// both ways unchanged, nothing is recorded, and the counters still move.
TEST_F(TapTest, ConnectionTheParserGaveUpOnKeepsForwarding) {
  EchoServer echo;
  inspector->SetCaptureEnabled(true);
  EngineRun run(ClientConfig(server.Port()), {Tunnel("http", "web", echo.Port(), "tun-1")}, Options());
  auto port = server.PublicPort("web");
  ASSERT_TRUE(port);
  ASSERT_TRUE(logs.WaitFor("[web] start proxy success"));

  std::string data = std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 16) + "GET / HTTP/1.1\r\n\r\n";
  data += RandomBytes(1 << 20, 3);
  EXPECT_EQ(zl::test::sha256Hex(EchoAll(*port, data)), zl::test::sha256Hex(data));
  ASSERT_TRUE(logs.WaitFor("[web] join connections closed"));
  EXPECT_EQ(inspector->Store().Size(), 0u);

  auto t = TrafficOf(*inspector, "web");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->totalConnections, 1);
  EXPECT_EQ(t->bytesIn, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(t->bytesOut, static_cast<std::int64_t>(data.size()));
}

// Exchanges as a raw client sends them: capture off records nothing (but
// counts); on, the requests of a keep-alive connection are recorded in order
// with the fields as on the wire.
TEST_F(TapTest, ExchangesRecordedWithTheirFields) {
  httplib::Server http;
  http.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Reply", "yes");
    res.set_content("hi " + req.get_param_value("n"), "text/plain");
  });
  http.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(req.body, "text/plain");
  });
  const int httpPort = http.bind_to_any_port("127.0.0.1");
  std::thread httpThread([&] { http.listen_after_bind(); });
  EngineRun run(ClientConfig(server.Port()), {Tunnel("http", "web", httpPort, "tun-7")}, Options());
  auto port = server.PublicPort("web");
  ASSERT_TRUE(port);
  ASSERT_TRUE(logs.WaitFor("[web] start proxy success"));

  // One keep-alive connection, each request sent once the answer to the one
  // before it has come (the local service does not take pipelined requests).
  const std::vector<std::string> requests = {"GET /hello?n=1 HTTP/1.1\r\nHost: web\r\nX-MiXeD-Case: a b\r\n\r\n",
                                             "POST /echo HTTP/1.1\r\nHost: web\r\nContent-Length: 5\r\n\r\nabcde",
                                             "GET /hello?n=3 HTTP/1.1\r\nHost: web\r\nConnection: close\r\n\r\n"};
  std::size_t requestBytes = 0;
  for (const auto& r : requests) requestBytes += r.size();
  auto exchange = [&] {
    std::string got;
    int fd = ConnectLoopback(*port);
    EXPECT_GE(fd, 0);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (const auto& r : requests) {
      EXPECT_TRUE(WriteAll(fd, r.data(), r.size()));
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        std::string b = ReadN(fd, 1);
        if (b.empty()) break;
        head += b;
      }
      const std::size_t cl = head.find("Content-Length: ");
      const std::size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
      got += head + ReadN(fd, len);
    }
    ::close(fd);
    return got;
  };

  // Capture off: forwarded, counted, not recorded.
  std::string off = exchange();
  EXPECT_NE(off.find("hi 3"), std::string::npos) << off;
  ASSERT_TRUE(logs.WaitFor("[web] join connections closed"));
  EXPECT_EQ(inspector->Store().Size(), 0u);
  auto t = TrafficOf(*inspector, "web");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->bytesIn, static_cast<std::int64_t>(requestBytes));

  const auto before = std::chrono::system_clock::now();
  inspector->SetCaptureEnabled(true);
  std::string on = exchange();
  ASSERT_TRUE(logs.WaitFor("[web] join connections closed", 2));
  EXPECT_EQ(on.size(), off.size());

  auto all = inspector->Store().All();
  ASSERT_EQ(all.size(), 3u);
  const auto& a = *all[0];
  EXPECT_EQ(a.method, "GET");
  EXPECT_EQ(a.target, "/hello?n=1");
  EXPECT_EQ(a.version, "HTTP/1.1");
  ASSERT_EQ(a.request.headers.size(), 2u);
  EXPECT_EQ(a.request.headers[1].name, "X-MiXeD-Case");
  EXPECT_EQ(a.request.headers[1].value, "a b");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.reason, "OK");
  EXPECT_EQ(a.responseVersion, "HTTP/1.1");
  EXPECT_EQ(a.response.body, "hi 1");
  bool reply = false;
  for (const auto& h : a.response.headers) reply = reply || (h.name == "X-Reply" && h.value == "yes");
  EXPECT_TRUE(reply);
  EXPECT_GE(a.started, before);
  ASSERT_TRUE(a.timeToFirstByte.has_value());
  EXPECT_LE(*a.timeToFirstByte, a.duration);
  EXPECT_EQ(a.tunnelId, "tun-7");
  EXPECT_EQ(a.clientAddr.rfind("127.0.0.1:", 0), 0u) << a.clientAddr;

  EXPECT_EQ(all[1]->method, "POST");
  EXPECT_EQ(all[1]->status, 201);
  EXPECT_EQ(all[1]->request.body, "abcde");
  EXPECT_EQ(all[1]->response.body, "abcde");
  EXPECT_EQ(all[2]->response.body, "hi 3");
  for (const auto& x : all) {
    EXPECT_TRUE(x->complete);
    EXPECT_EQ(x->connectionId, a.connectionId);
  }
  t = TrafficOf(*inspector, "web");
  EXPECT_EQ(t->totalConnections, 2);
  EXPECT_EQ(t->openConnections, 0);
  EXPECT_EQ(t->bytesIn, 2 * static_cast<std::int64_t>(requestBytes));
  EXPECT_EQ(t->bytesOut, static_cast<std::int64_t>(off.size() + on.size()));
  http.stop();
  httpThread.join();
}

}  // namespace

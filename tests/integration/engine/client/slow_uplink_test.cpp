// The engine behind an outbound proxy whose uplink (engine to tunnel server)
// passes 16 KB/s: a download served by the local app crawls through it on one
// session, without a new login, while a second request still gets through.
// Slow by nature (the download takes about 90 s).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "support/engine_harness.h"
#include "support/https_fixture.h"
#include "support/loopback.h"
#include "support/tunnelserver/tunnel_server.h"
#include "support/wait.h"

namespace {

using namespace enginetest;
using zltest::TunnelServer;

// An HTTP CONNECT proxy on loopback that passes at most `rate` bytes per
// second from its client to the target, and the other way at full speed.
class ThrottlingRelay {
 public:
  explicit ThrottlingRelay(std::size_t rate) : rate_(rate), server_([this](int fd) { Serve(fd); }) {}
  int Port() const { return server_.port(); }
  int Tunnels() const { return tunnels_.load(); }
  // Bytes passed from the client to the target so far.
  std::size_t Uplinked() const { return up_.load(); }

 private:
  void Serve(int fd) {
    // Little buffering of its own, as a link of that speed would have.
    const int rcvbuf = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      if (::recv(fd, &c, 1, 0) != 1) return;
      head += c;
    }
    // "CONNECT 127.0.0.1:port HTTP/1.1"
    const auto sp = head.find(' ');
    const auto colon = head.rfind(':', head.find(' ', sp + 1));
    if (head.rfind("CONNECT ", 0) != 0 || colon == std::string::npos) return;
    const int port = std::atoi(head.c_str() + colon + 1);
    const int up = zl::testsupport::ConnectLoopback(port, 0);
    if (up < 0) {
      zl::testsupport::SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
      return;
    }
    zl::testsupport::SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    ++tunnels_;
    std::thread down([fd, up] {
      std::vector<char> buf(64 * 1024);
      for (;;) {
        const ssize_t n = ::recv(up, buf.data(), buf.size(), 0);
        if (n <= 0 || !zl::testsupport::SendAll(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
      }
      ::shutdown(fd, SHUT_RDWR);
    });
    // The uplink: 1 KiB at a time, each sent when the rate allows it.
    auto next = std::chrono::steady_clock::now();
    char buf[1024];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::this_thread::sleep_until(next);
      if (!zl::testsupport::SendAll(up, std::string_view(buf, static_cast<std::size_t>(n)))) break;
      up_ += static_cast<std::size_t>(n);
      next = std::max(next, std::chrono::steady_clock::now()) +
             std::chrono::microseconds(static_cast<std::int64_t>(n) * 1'000'000 / static_cast<std::int64_t>(rate_));
    }
    ::shutdown(up, SHUT_RDWR);
    down.join();
    ::close(up);
  }

  std::size_t rate_;
  std::atomic<int> tunnels_{0};
  std::atomic<std::size_t> up_{0};
  zl::testsupport::LoopbackServer server_;
};

// The local app: a download and a short answer, on its own thread.
struct LocalApp {
  explicit LocalApp(const std::string& download) {
    http.Get("/download", [&download](const httplib::Request&, httplib::Response& res) {
      res.set_content(download, "application/octet-stream");
    });
    http.Get("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("small", "text/plain"); });
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
  }
  ~LocalApp() {
    http.stop();
    thread.join();
  }
  httplib::Server http;
  int port = 0;
  std::thread thread;
};

TEST(EngineSlowUplink, DownloadThrough16KBpsProxyCompletesOnOneSession) {
  LogCapture logs;
  TunnelServer server;
  ThrottlingRelay relay(16 * 1024);
  const std::string download = RandomBytes(1'500'000, 7);

  LocalApp app(download);

  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(relay.Port());
  auto cfg = ClientConfig(server.Port(), [&](std::string_view name) -> std::optional<std::string> {
    if (name == "http_proxy") return proxyUrl;
    return std::nullopt;
  });
  {
    EngineRun run(cfg, {HttpProxy("web", app.port)});
    auto webPort = server.PublicPort("web", 60s);
    ASSERT_TRUE(webPort);
    ASSERT_TRUE(logs.WaitFor("[web] start proxy success", 1, 60s)) << logs.Dump();

    auto big = std::async(std::launch::async, [&] {
      httplib::Client web("127.0.0.1", *webPort);
      web.set_read_timeout(200, 0);
      return web.Get("/download");
    });
    // While the download crawls with its backlog queued in the engine, a
    // request on a new work connection still gets its answer.
    ASSERT_TRUE(zl::test::waitUntil([&] { return relay.Uplinked() > 300'000; }, 120s));
    const auto t0 = std::chrono::steady_clock::now();
    httplib::Client other("127.0.0.1", *webPort);
    other.set_read_timeout(60, 0);
    auto small = other.Get("/small");
    const auto smallMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(small) << httplib::to_string(small.error());
    EXPECT_EQ(small ? small->body : std::string(), "small");
    const std::size_t uplinkedAtSmall = relay.Uplinked();

    auto res = big.get();
    ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << logs.Dump();
    EXPECT_EQ(res->body.size(), download.size());
    EXPECT_TRUE(res->body == download) << "the download differs";
    RecordProperty("small_request_ms", static_cast<int>(smallMs));
    std::printf("second request answered in %lld ms, %zu bytes into the download\n", static_cast<long long>(smallMs),
                uplinkedAtSmall);

    // One session, one login, one connection through the proxy.
    const auto rec = server.Snapshot();
    EXPECT_EQ(rec.logins.size(), 1u);
    EXPECT_EQ(rec.sessionsOpened, 1);
    EXPECT_EQ(rec.sessionsClosed, 0);
    EXPECT_EQ(logs.Count("login to server success"), 1u) << logs.Dump();
    EXPECT_EQ(relay.Tunnels(), 1);
  }
}

}  // namespace

// The dev service's tunnel server driven by our own controller and engine: the real
// executable on free ports, the engine over TLS trusting the service's CA, an HTTP tunnel
// reached by its Host header and a TCP tunnel carrying a large checksummed stream.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "core/controller/controller.h"
#include "core/runner/run.h"
#include "engine/log/log.h"
#include "support/devservice/harness.h"
#include "support/loopback.h"

namespace zl::dev::test {
namespace {

using namespace std::chrono_literals;
using zl::testsupport::ConnectLoopback;
using zl::testsupport::SendAll;

const std::string kPassword = "tunnel-Passw0rd-for-tests";

// The engine's own connection path (connection manager, TLS on by default),
// trusting the dev service's CA the way a deployment with a private CA does.
zl::RunOptions TlsRunOptions(const std::string& ca_file) {
  zl::RunOptions o;
  o.trustedCaFile = ca_file;
  return o;
}

class NoPlatform : public zl::Platform {
 public:
  void PostToUi(std::function<void()> fn) override { fn(); }
  orv::Error OpenURL(const std::string&) override { return {}; }
};

bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// "A-B" of four free ports (re-checked by the service when it binds one).
std::string FreeRange() {
  for (int base = 31000 + static_cast<int>(::getpid() % 2000) * 4; base < 60000; base += 4) {
    if (Bindable(base) && Bindable(base + 1) && Bindable(base + 2) && Bindable(base + 3)) {
      return std::to_string(base) + "-" + std::to_string(base + 3);
    }
  }
  return "40000-40003";
}

// A TCP echo server on 127.0.0.1 with a thread per connection.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([c] {
          std::vector<char> buf(64 * 1024);
          for (;;) {
            ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0 || !SendAll(c, std::string_view(buf.data(), static_cast<size_t>(n)))) break;
          }
          ::shutdown(c, SHUT_WR);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// Sends `data` through `port` and reads the same number of bytes back. The write side
// stays open until everything is back: a tunnel carries no half-close.
bool EchoThrough(int port, const std::string& data, std::string& back) {
  int fd = ConnectLoopback(port, 60);
  if (fd < 0) return false;
  std::thread writer([&] { SendAll(fd, data); });
  back.clear();
  std::vector<char> buf(64 * 1024);
  while (back.size() < data.size()) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    back.append(buf.data(), static_cast<size_t>(n));
  }
  writer.join();
  ::close(fd);
  return back.size() == data.size();
}

uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// GET http://HOST:PORT/ with HOST resolved to 127.0.0.1.
Response PlainGet(const std::string& host, int port) {
  Response r;
  CURL* c = curl_easy_init();
  std::string url = "http://" + host + ":" + std::to_string(port) + "/";
  std::string resolve = host + ":" + std::to_string(port) + ":127.0.0.1";
  curl_slist* res = curl_slist_append(nullptr, resolve.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, res);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(res);
  curl_easy_cleanup(c);
  return r;
}

class DevTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = std::make_unique<ServiceProcess>(
        dir.path(), std::vector<std::string>{"--tcp-ports", FreeRange(), "--demo-password", kPassword});
    ASSERT_TRUE(svc->ready()) << svc->failure();
    zl::ControllerOptions o;
    o.apiURL = svc->origin();
    o.caFile = svc->ca_file();
    o.supportEmail = "support@example.test";
    o.platform = &platform;
    o.hostName = [] { return orv::Result<std::string>("box"); };
    o.runEngine = zl::MakeEngineRunner(TlsRunOptions(svc->ca_file()));
    ctl = std::make_unique<zl::Controller>(std::move(o));
    ctl->SetStatusSink([this](const std::string& s) {
      std::lock_guard lock(mu);
      statuses.push_back(s);
    });
    ASSERT_FALSE(ctl->Login("demo@localhost", kPassword)) << "sign-in failed";
  }
  void TearDown() override {
    if (ctl) ctl->Disconnect();
    ctl.reset();
    if (svc) {
      std::string err = svc->Stderr();
      EXPECT_EQ(err.find("zlc_"), std::string::npos) << "a client token reached the log";
    }
  }

  std::optional<zl::Tunnel> Find(const std::string& id) {
    auto list = ctl->ListTunnels();
    if (!list) return std::nullopt;
    for (auto& t : *list) {
      if (t.ID == id) return t;
    }
    return std::nullopt;
  }
  // Waits for the tunnel's run status the service reports.
  bool WaitStatus(const std::string& id, const std::string& status) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      auto t = Find(id);
      if (t && t->Status == status) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  TempDir dir;
  std::unique_ptr<ServiceProcess> svc;
  NoPlatform platform;
  std::unique_ptr<zl::Controller> ctl;
  std::mutex mu;
  std::vector<std::string> statuses;
};

TEST_F(DevTunnel, HttpTunnelRoutedByHostReachesLocalServer) {
  httplib::Server local;
  local.Get("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("hello from local, host " + req.get_header_value("Host"), "text/plain");
  });
  int local_port = local.bind_to_any_port("127.0.0.1");
  std::thread local_thread([&] { local.listen_after_bind(); });

  auto t = ctl->CreateTunnel("http", "web", "webapp", "127.0.0.1:" + std::to_string(local_port));
  ASSERT_TRUE(t) << t.error().Text();
  ctl->Connect({t->ID});
  ASSERT_TRUE(WaitStatus(t->ID, "online"));

  const std::string host = "webapp.localhost";
  Response r = PlainGet(host, svc->http_port());
  EXPECT_EQ(r.status, 200) << r.error << r.body;
  // The request arrives unchanged, Host header included.
  EXPECT_EQ(r.body, "hello from local, host " + host + ":" + std::to_string(svc->http_port()));
  // A second request on a new connection uses the replenished pool.
  EXPECT_EQ(PlainGet("WebApp.localhost", svc->http_port()).status, 200);

  // Unknown hosts (another subdomain, another domain, no subdomain) get the 404 page.
  for (const char* other : {"nosuch.localhost", "webapp.example.test", "localhost"}) {
    Response miss = PlainGet(other, svc->http_port());
    EXPECT_EQ(miss.status, 404) << other << " " << miss.error;
    EXPECT_NE(miss.body.find("Tunnel not found"), std::string::npos) << other;
  }

  ctl->Disconnect();
  EXPECT_TRUE(WaitStatus(t->ID, "offline"));
  EXPECT_EQ(PlainGet(host, svc->http_port()).status, 404);
  local.stop();
  local_thread.join();
}

TEST_F(DevTunnel, TcpTunnelEchoesTenMebibytesDespiteGarbageOnTheTunnelPort) {
  EchoServer echo;
  auto t = ctl->CreateTunnel("tcp", "echo", "", "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(t) << t.error().Text();
  ctl->Connect({t->ID});
  ASSERT_TRUE(WaitStatus(t->ID, "online"));
  auto tun = Find(t->ID);
  ASSERT_TRUE(tun && tun->RemotePort);
  int port = static_cast<int>(*tun->RemotePort);

  // Garbage on the tunnel port: random bytes, a bare marker byte, a silent connection.
  std::mt19937_64 rng(7);
  std::string junk(4096, '\0');
  for (auto& ch : junk) ch = static_cast<char>(rng());
  int g1 = ConnectLoopback(svc->tunnel_port(), 60);
  int g2 = ConnectLoopback(svc->tunnel_port(), 60);
  int g3 = ConnectLoopback(svc->tunnel_port(), 60);
  ASSERT_GE(g1, 0);
  ASSERT_GE(g2, 0);
  ASSERT_GE(g3, 0);
  SendAll(g1, junk);
  SendAll(g2, "\x17");
  SendAll(g2, junk);

  std::string data(10 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  std::string back;
  ASSERT_TRUE(EchoThrough(port, data, back)) << "echoed " << back.size() << " bytes";
  EXPECT_EQ(Fnv1a(back), Fnv1a(data));
  EXPECT_TRUE(back == data);

  // A few short exchanges in parallel over the same tunnel.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      std::string msg = "exchange " + std::to_string(i), got;
      if (EchoThrough(port, msg, got) && got == msg) ok++;
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(ok.load(), 4);
  ::close(g1);
  ::close(g2);
  ::close(g3);

  ctl->Disconnect();
  EXPECT_TRUE(WaitStatus(t->ID, "offline"));
  // The tunnel's public port closes with its registration.
  int after = -1;
  for (int i = 0; i < 100 && (after = ConnectLoopback(port, 60)) >= 0; ++i) {
    ::close(after);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(after, 0);
}

// The engine asks for a tunnel of its account that the handshake did not grant: the
// registration is refused, the granted one runs.
TEST_F(DevTunnel, RegistrationOutsideTheGrantIsRefused) {
  auto granted = ctl->CreateTunnel("http", "granted", "granted", "127.0.0.1:9");
  auto extra = ctl->CreateTunnel("http", "extra", "extra", "127.0.0.1:9");
  ASSERT_TRUE(granted && extra);
  struct Lines {
    std::mutex mu;
    std::vector<std::string> v;
  };
  auto log = std::make_shared<Lines>();
  orv::log::EngineLogger::Get().SetSinkForTest([log](std::string_view l) {
    std::lock_guard lock(log->mu);
    log->v.emplace_back(l);
  });
  struct SinkReset {
    ~SinkReset() { orv::log::EngineLogger::Get().SetSinkForTest({}); }
  } sink_reset;
  auto run = zl::MakeEngineRunner(TlsRunOptions(svc->ca_file()));
  zl::ProxyCfg smuggled;
  smuggled.Type = "http";
  smuggled.Name = extra->ID;
  smuggled.Subdomain = "extra";
  smuggled.LocalAddr = "127.0.0.1:9";
  smuggled.Metas = {{"tunnel_id", extra->ID}};
  ctl.reset();  // a controller whose engine adds the extra proxy to the reply
  zl::ControllerOptions o;
  o.apiURL = svc->origin();
  o.caFile = svc->ca_file();
  o.platform = &platform;
  o.hostName = [] { return orv::Result<std::string>("box"); };
  o.runEngine = [run, smuggled](const orv::Context& ctx, const zl::HandshakeResponse& reply) {
    auto r = reply;
    r.Proxies.push_back(smuggled);
    return run(ctx, r);
  };
  ctl = std::make_unique<zl::Controller>(std::move(o));
  ASSERT_FALSE(ctl->Login("demo@localhost", kPassword));
  ctl->Connect({granted->ID});
  EXPECT_TRUE(WaitStatus(granted->ID, "online"));
  bool refused = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !refused && std::chrono::steady_clock::now() < deadline;) {
    {
      std::lock_guard lock(log->mu);
      for (auto& l : log->v)
        refused |= l.find("[" + extra->ID + "] start error") != std::string::npos &&
                   l.find("not granted") != std::string::npos;
    }
    if (!refused) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(refused);
  auto t = Find(extra->ID);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Status, "offline");
  EXPECT_EQ(PlainGet("extra.localhost", svc->http_port()).status, 404);
  ctl->Disconnect();
  ctl.reset();
}

// An engine logging in with a client token the service never issued is refused.
TEST_F(DevTunnel, LoginWithUnknownClientTokenIsRefused) {
  zl::HandshakeResponse reply;
  reply.ServerAddr = "127.0.0.1:" + std::to_string(svc->tunnel_port());
  reply.ClientToken = "zlc_0000000000000000000000000000000000000000000000000000000000000000";
  auto [ctx, cancel] = orv::Context::WithTimeout(orv::Context::Background(), 60s);
  orv::Error err = zl::Run(ctx, reply, TlsRunOptions(svc->ca_file()));
  cancel();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("invalid client token"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find(reply.ClientToken), std::string::npos);
}

}  // namespace
}  // namespace zl::dev::test

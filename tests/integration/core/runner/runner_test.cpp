// The engine launch: configuration from a handshake reply, Run against the
// test tunnel server, and the real engine plugged into the Controller.
#include <dirent.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "core/controller/controller.h"
#include "core/runner/run.h"
#include "support/engine_harness.h"
#include "support/event_log.h"
#include "support/https_fixture.h"
#include "support/tunnelserver/tunnel_server.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using zltest::TunnelServer;

// A lookup that finds no variable, so the environment of the machine running the tests cannot
// change the configuration being completed.
orv::config::EnvLookup NoEnv() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

// The test tunnel server speaks plain TCP: the runner's TLS default is
// turned off on the way to the engine.
zl::RunOptions PlainRunOptions() {
  zl::RunOptions o;
  o.env = NoEnv();
  // The configuration arrives as a const reference, so the opener changes a copy and connects with
  // that. What buildORVConfig produced stays as it was, TLS still enabled.
  o.service.opener = [](const orv::Context& ctx, const orv::config::ClientCommonConfig& cfg) {
    auto plain = cfg;
    plain.Transport.TLS.Enable = false;
    return orv::client::OpenPlainConnection(ctx, plain);
  };
  return o;
}

// Sets just the three fields that the tests here always need. Subdomain, RemotePort and Metas keep
// their defaults until a test assigns them.
zl::ProxyCfg Proxy(std::string type, std::string name, std::string local) {
  zl::ProxyCfg p;
  p.Type = std::move(type);
  p.Name = std::move(name);
  p.LocalAddr = std::move(local);
  return p;
}

TEST(BuildORVConfig, FillsServerTokenAndProxiesAndCompletesTheRest) {
  zl::HandshakeResponse reply;
  // An IPv6 host needs brackets to separate it from the port. The expected result is the host
  // without them, 2001:db8::1, and the number 7000.
  reply.ServerAddr = "[2001:db8::1]:7000";
  reply.ClientToken = "ct";
  auto web = Proxy("http", "web", "127.0.0.1:3000");
  web.Subdomain = "ann";
  web.Metas = {{"k", "v"}};
  auto db = Proxy("tcp", "db", ":5432");
  db.RemotePort = 6000;
  reply.Proxies = {web, db};
  auto cfg = zl::buildORVConfig(reply, NoEnv());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->common.ServerAddr, "2001:db8::1");
  EXPECT_EQ(cfg->common.ServerPort, 7000);
  // Compares the whole map, so the client token must be the one metadata entry sent at login,
  // under the key client_token.
  EXPECT_EQ(cfg->common.Metadatas, (orv::config::StringMap{{"client_token", "ct"}}));
  EXPECT_EQ(cfg->common.Transport.HeartbeatInterval, 30);
  // The fallback is false, so a flag left unset fails here just like one set to false. The same
  // holds for LoginFailExit below, which makes a refused login end the run.
  EXPECT_TRUE(orv::config::FlagOr(cfg->common.Transport.TLS.Enable, false));
  EXPECT_TRUE(orv::config::FlagOr(cfg->common.LoginFailExit, false));
  ASSERT_EQ(cfg->proxies.size(), 2u);
  // The proxies are held through a base type, so the cast proves which concrete kind was built.
  // Index 0 being the http one also shows that the reply's order is kept.
  auto* h = dynamic_cast<const orv::config::HTTPProxyConfig*>(cfg->proxies[0].get());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Name, "web");
  EXPECT_EQ(h->SubDomain, "ann");
  EXPECT_EQ(h->LocalIP, "127.0.0.1");
  EXPECT_EQ(h->LocalPort, 3000);
  EXPECT_EQ(h->Metadatas.at("k"), "v");
  auto* t = dynamic_cast<const orv::config::TCPProxyConfig*>(cfg->proxies[1].get());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RemotePort, 6000);
  EXPECT_EQ(t->LocalIP, "");  // not completed: an empty host dials this machine
  EXPECT_EQ(t->LocalPort, 5432);

  // A reply without proxies is a valid configuration, not an error.
  reply.Proxies.clear();
  cfg = zl::buildORVConfig(reply, NoEnv());
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->proxies.empty());
}

TEST(BuildORVConfig, RefusesBadAddressesAndTypesWithTheirTexts) {
  struct Case {
    std::string server;
    zl::ProxyCfg proxy;
    std::string error;
  };
  // Each row has one thing wrong, so the expected text can come from just one check. The type is
  // compared with its case: "HTTP" is refused although "http" is supported. The host "t" is never
  // dialled, since these replies fail while the configuration is being built.
  const Case cases[] = {
      {"tunnel.example", Proxy("tcp", "a", "127.0.0.1:1"),
       "parse server_addr \"tunnel.example\": address tunnel.example: missing port in address"},
      {"tunnel.example:http", Proxy("tcp", "a", "127.0.0.1:1"),
       "parse server port: strconv.Atoi: parsing \"http\": invalid syntax"},
      {"t:7000", Proxy("udp", "a", "127.0.0.1:1"), "unsupported proxy type \"udp\""},
      {"t:7000", Proxy("HTTP", "a", "127.0.0.1:1"), "unsupported proxy type \"HTTP\""},
      {"t:7000", Proxy("tcp", "a", "localhost"),
       "local_addr \"localhost\": address localhost: missing port in address"},
      {"t:7000", Proxy("http", "a", "localhost:web"),
       "local_addr port \"web\": strconv.Atoi: parsing \"web\": invalid syntax"},
  };
  for (const auto& c : cases) {
    zl::HandshakeResponse reply;
    reply.ServerAddr = c.server;
    reply.Proxies = {c.proxy};
    auto cfg = zl::buildORVConfig(reply, NoEnv());
    ASSERT_FALSE(cfg) << c.error;
    EXPECT_EQ(cfg.error().Text(), c.error);
    // An unsupported type starts no engine: Run fails the same way at once.
    auto err = zl::Run(orv::Context::Background(), reply, PlainRunOptions());
    EXPECT_EQ(err.Text(), c.error);
  }
}

TEST(SplitHostPort, StandardHostPortRule) {
  // The host comes back without brackets and the port as a number. An empty host is accepted and
  // stays empty.
  auto ok = zl::splitHostPort(":3000");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "");
  EXPECT_EQ(ok->second, 3000);
  ok = zl::splitHostPort("[::1]:8080");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "::1");
  EXPECT_EQ(ok->second, 8080);
  ok = zl::splitHostPort("host:99999");  // no range check
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->second, 99999);
  // Without brackets it is ambiguous which colon starts the port, so "::1:80" is refused while
  // "[::1]:8080" above is split.
  EXPECT_EQ(zl::splitHostPort("::1:80").error().Text(),
            "local_addr \"::1:80\": address ::1:80: too many colons in address");
}

TEST(RunEngine, CancellationIsNotAnErrorAndLoginFailuresComeBackUnchanged) {
  enginetest::LogCapture logs;
  TunnelServer server;
  zl::HandshakeResponse reply;
  reply.ServerAddr = "127.0.0.1:" + std::to_string(server.Port());
  reply.ClientToken = "ct-secret";
  // Nothing listens on this local port. The proxy is still expected to start, because registering
  // it with the tunnel server does not depend on the local service being up.
  reply.Proxies = {Proxy("tcp", "db", "127.0.0.1:" + std::to_string(enginetest::ClosedPort()))};

  auto [ctx, cancel] = orv::Context::WithCancel(orv::Context::Background());
  // Starts as a real error so that the check after the join passes only if Run returned and its
  // empty result replaced this one.
  orv::Error result = orv::Error::New("not returned");
  // Run blocks until its context ends, hence the thread. It writes result without a lock; the test
  // reads it only after join, which orders the two accesses.
  std::thread t([&, c = ctx] { result = zl::Run(c, reply, PlainRunOptions()); });
  ASSERT_TRUE(logs.WaitFor("[db] start proxy success"));
  EXPECT_EQ(server.Snapshot().logins.at(0).Metas.at("client_token"), "ct-secret");
  // Cancelled only after the proxy has started, so this covers ending a running engine and not one
  // that is still logging in.
  cancel();
  t.join();
  EXPECT_FALSE(result) << result.Text();

  // The second run uses a context that is never cancelled, so it can return only because the
  // refused login ends it. The server's words must come back with no prefix added.
  server.SetLoginReply(TunnelServer::Reply::kRefuse, "account suspended");
  EXPECT_EQ(zl::Run(orv::Context::Background(), reply, PlainRunOptions()).Text(), "account suspended");
}

// The process's open descriptors and threads.
int OpenFds() {
  // The count includes the "." and ".." entries and the descriptor that opendir itself holds. With
  // descriptors 0, 1 and 2 open it gives 3 + 2 + 1 = 6. That surplus is the same on each call, so
  // the numbers are good for comparing with each other, not as exact totals.
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}
int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The label is 8 characters long, so for "Threads:\t12" the rest is "\t12", and stoi skips the
    // tab. If the line is not found the function returns -1.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

using Sinks = zl::test::EventLog;

// Stands in for the desktop. Posted functions run at once on the calling thread, so events reach
// the sinks without a UI loop, and the sinks may be called from threads other than the test's.
class NoPlatform : public zl::Platform {
 public:
  void PostToUi(std::function<void()> fn) override { fn(); }
  orv::Error OpenURL(const std::string&) override { return {}; }
};

// A service whose handshake names the test tunnel server.
class ControllerWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    api.Routes().Post("/api/client/handshake", [this](const httplib::Request&, httplib::Response& res) {
      // The braces after "proxies" matter: the outer pair makes an array, the next one an object,
      // the inner ones key and value pairs. With one level fewer the initializer would turn into
      // an object and the reply would no longer hold a list.
      nlohmann::json j = {{"server_addr", "127.0.0.1:" + std::to_string(server.Port())},
                          {"client_token", "ct-secret"},
                          {"proxies",
                           {{{"type", "tcp"},
                             {"name", "db"},
                             {"local_addr", "127.0.0.1:" + std::to_string(echo.Port())},
                             {"metas", nlohmann::json::object()}}}}};
      res.set_content(j.dump(), "application/json");
    });
    api.Start();
    zl::ControllerOptions o;
    o.apiURL = api.Origin();
    o.caFile = ca.CertFile();
    o.platform = &platform;
    o.hostName = [] { return orv::Result<std::string>("box"); };
    // Plugs the real engine into the controller, with the same options as the direct Run tests: no
    // environment and no TLS towards the test tunnel server.
    o.runEngine = zl::MakeEngineRunner(PlainRunOptions());
    ctl = std::make_unique<zl::Controller>(std::move(o));
    // Both sinks write to one event log with different prefixes, so tests can check the order of
    // log lines and status changes relative to each other.
    ctl->SetLogSink([this](const std::string& l) { sinks.Add("log:" + l); });
    ctl->SetStatusSink([this](const std::string& s) { sinks.Add("status:" + s); });
  }
  void TearDown() override {
    // The controller goes first so that whatever it still logs while shutting down is in the event
    // log before the scan. The scan runs after each test of the fixture: the client token from the
    // handshake must never show up in a log line or status.
    ctl.reset();
    for (auto& e : sinks.Get()) EXPECT_EQ(e.find("ct-secret"), std::string::npos) << e;
  }

  enginetest::LogCapture logs;
  TunnelServer server;
  enginetest::EchoServer echo;
  zltest::TestCA ca;
  zltest::HttpsServer api{ca};
  NoPlatform platform;
  Sinks sinks{30s};
  // Declared last because it holds a pointer to the platform and callbacks that use the event log,
  // so those have to outlive it.
  std::unique_ptr<zl::Controller> ctl;
};

TEST_F(ControllerWithEngine, DisconnectWhileRunningEndsCleanly) {
  ctl->Connect({"t1"});
  // Waits for the engine's own log line rather than the connected status, since the public port
  // asked for next exists once the proxy has started.
  ASSERT_TRUE(logs.WaitFor("[db] start proxy success"));
  auto port = server.PublicPort("db");
  ASSERT_TRUE(port);
  EXPECT_TRUE(enginetest::EchoRoundTrip(*port, "through the controller"));
  ctl->Disconnect();
  ASSERT_TRUE(sinks.WaitFor("status:disconnected"));
  EXPECT_FALSE(ctl->IsConnected());
  auto ev = sinks.Get();
  // Guards the fixed indexes 0 to 5 below. The last event is checked separately through back(),
  // which leaves room for further events in between.
  ASSERT_GE(ev.size(), 6u);
  EXPECT_EQ(ev[0], "status:connecting…");
  // Matched in part, because the line starts with something ending in "]" that the test does not
  // pin down.
  EXPECT_NE(ev[1].find("] handshaking " + api.Origin()), std::string::npos);
  EXPECT_EQ(ev[2], "log:[handshake ok] server=127.0.0.1:" + std::to_string(server.Port()) + " proxies=1");
  EXPECT_EQ(ev[3], "status:connected (1 active)");
  EXPECT_EQ(ev[4], "log:[disconnect] cancelling…");
  EXPECT_EQ(ev[5], "log:[shutdown] orv client exited cleanly");
  EXPECT_EQ(ev.back(), "status:disconnected");
  // The server notices the end of a session a little after the client, so the two counters are
  // waited for and not compared at once.
  EXPECT_TRUE(server.WaitFor([](const auto& r) { return r.sessionsClosed == r.sessionsOpened; }));
}

// The engine's refused login ends the connection as a run error (a refused handshake never reaches
// the engine: the controller's tests cover it).
TEST_F(ControllerWithEngine, RefusedLoginIsARunError) {
  server.SetLoginReply(TunnelServer::Reply::kRefuse, "quota exceeded");
  ctl->Connect({"t1"});
  ASSERT_TRUE(sinks.WaitFor("status:disconnected"));
  // The test does not fix which of the two events comes first, so the error line gets up to a
  // second more after the status.
  EXPECT_TRUE(sinks.WaitFor("log:[run error] quota exceeded", 1s));
}

TEST_F(ControllerWithEngine, TwentyConnectDisconnectCyclesLeaveNoDescriptorOrThread) {
  // One warm-up cycle so that lazily created process-wide state exists.
  std::size_t successes = 0;
  // A failed step ends the whole test: the cycles after it would only wait out their timeouts.
  auto cycle = [&]() -> ::testing::AssertionResult {
    // Without this, the wait for "status:disconnected" at the end of the cycle would be satisfied
    // by the event of the cycle before.
    sinks.Clear();
    ctl->Connect({"t1"});
    // The engine log is not cleared between cycles, so each one waits for one more occurrence than
    // the last: the warm-up for the first, the final cycle for number 21.
    if (!logs.WaitFor("[db] start proxy success", ++successes)) {
      return ::testing::AssertionFailure() << "no \"[db] start proxy success\" number " << successes;
    }
    auto port = server.PublicPort("db");
    if (!port) return ::testing::AssertionFailure() << "no public port for db";
    if (!enginetest::EchoRoundTrip(*port, "cycle")) return ::testing::AssertionFailure() << "no echo on " << *port;
    ctl->Disconnect();
    if (!sinks.WaitFor("status:disconnected")) return ::testing::AssertionFailure() << "no status:disconnected";
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(cycle()) << "warm-up cycle";
  // The baseline is taken after the warm-up and while disconnected, the same state in which the
  // final comparison is made.
  const int fds = OpenFds();
  const int threads = Threads();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(cycle()) << "cycle " << i + 1;
  // Server-side and echo-side sockets close on their own threads shortly after.
  EXPECT_TRUE(zl::test::waitUntil([&] { return OpenFds() <= fds && Threads() <= threads; }, 20s))
      << "fds " << OpenFds() << " vs " << fds << ", threads " << Threads() << " vs " << threads;
}

}  // namespace

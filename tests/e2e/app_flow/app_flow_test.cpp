// The real window, end to end, under the offscreen platform: the dev service as a child process,
// a local app on loopback, the app's own shell with the real tunnel engine, driven only through
// its widgets as a user would (typing, clicking, the space bar on a tick box). One session per
// test: sign in, create a tunnel in the New tunnel dialog, tick it, Connect, use the public
// address, read the Activity log, Disconnect, Sign out; then the service must show the desktop
// token revoked and the session ended, and no secret of the session may be found in the Activity
// log, the process's standard error, the service's output or any file of the build tree or of
// the run's temporary directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_session.h"

extern char** environ;

namespace zl::e2e {
namespace {

// ---------------------------------------------------------------------------------------------
// Processes

// A child process with stdout and stderr going to one file; SIGTERM at the end.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& outFile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// The session, and tinyproxy for the tests that go through an HTTP proxy.
class AppFlow : public AppSession {
 protected:
  void TearDown() override {
    shell_.reset();
    proxy_.reset();
    AppSession::TearDown();
  }

  // tinyproxy on a free loopback port with its own configuration and log, allowed to CONNECT to
  // `connectPort` only, and the lower-case "http_proxy" naming it (the engine reads it when it
  // starts).
  void startProxy(int connectPort) {
    const int port = freePort();
    ASSERT_GT(port, 0);
    const std::string conf = root_->path() + "/tinyproxy.conf";
    proxyLog_ = root_->path() + "/tinyproxy.log";
    {
      std::ofstream f(conf);
      f << fmt::format(
          "Port {}\nListen 127.0.0.1\nTimeout 120\nMaxClients 20\nAllow 127.0.0.1\nConnectPort {}\nLogFile \"{}\"\n"
          "LogLevel Info\n",
          port, connectPort, proxyLog_);
    }
    proxy_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf},
                                     root_->path() + "/tinyproxy.out");
    ASSERT_TRUE(proxy_->started());
    ASSERT_TRUE(waitUntil([&] {
      const int fd = ConnectLoopback(port);
      if (fd >= 0) ::close(fd);
      return fd >= 0 || !proxy_->running();
    }));
    ASSERT_TRUE(proxy_->running()) << dev::test::ReadFile(root_->path() + "/tinyproxy.out");
    ::setenv("http_proxy", fmt::format("http://127.0.0.1:{}", port).c_str(), 1);
  }

  std::unique_ptr<Child> proxy_;
  std::string proxyLog_;
};

// Keys only, from the sign-in screen to a connection and back: the e-mail, Tab, the password and
// Enter sign in; Ctrl+R lists a tunnel made meanwhile; Tab reaches its tick box, Space ticks it,
// Tab goes on round to Connect and Enter connects.
TEST_F(AppFlow, KeyboardAloneSignsInTicksAndConnects) {
  ASSERT_TRUE(waitUntil([&] { return shell_->loginView() != nullptr; }));
  const views::LoginViewProbe form(*shell_->loginView());
  auto focused = [] { return QApplication::focusWidget(); };
  ASSERT_EQ(focused(), form.emailEntry()) << "typing first goes elsewhere";
  QTest::keyClicks(focused(), QString::fromStdString(email_));
  QTest::keyClick(focused(), Qt::Key_Tab);
  ASSERT_EQ(focused(), form.passwordEntry());
  QTest::keyClicks(focused(), QString::fromStdString(password_));
  ASSERT_EQ(form.emailEntry()->text().toStdString(), email_);
  QTest::keyClick(focused(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return view() != nullptr; }, 60s)) << "Enter in the password field did not sign in";
  ASSERT_TRUE(waitUntil([&] { return page() && view()->state().loaded && view()->state().permissionLoaded; }));

  auto made = shell_->controller().CreateTunnel("http", "keys", "k" + randomHex(4), "127.0.0.1:3000");
  ASSERT_TRUE(made.ok()) << made.error().Text();
  QWidget* window = &shell_->window();
  QTest::keyClick(focused() ? focused() : window, Qt::Key_R, Qt::ControlModifier);
  ASSERT_TRUE(waitUntil([&] { return row() != nullptr; })) << "Ctrl+R did not list the tunnel";
  ASSERT_FALSE(row()->check->isChecked());

  auto tabTo = [&](QWidget* target) {
    for (int i = 0; i < 40 && focused() != target; ++i) QTest::keyClick(focused() ? focused() : window, Qt::Key_Tab);
    return focused() == target;
  };
  ASSERT_TRUE(tabTo(row()->check));
  QTest::keyClick(focused(), Qt::Key_Space);
  ASSERT_TRUE(row()->check->isChecked());
  ASSERT_TRUE(tabTo(ui().connectBtn()));
  QTest::keyClick(focused(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return view()->state().connected; }, 60s)) << joinLines(activity());
  EXPECT_EQ(shell_->controller().Connection().tunnelIDs, std::vector<std::string>{made.value().ID});
  // Disconnect took Connect's place and its focus, so Enter again disconnects.
  ASSERT_TRUE(waitUntil([&] { return focused() == ui().disconnectBtn(); })) << "the focus did not follow to Disconnect";
  QTest::keyClick(focused(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !shell_->controller().IsConnected() && focused() == ui().connectBtn(); }, 60s))
      << "Disconnect did not hand the focus back to Connect";
}

TEST_F(AppFlow, HttpTunnelServesTheLocalAppByHostNameUntilDisconnectAndSignOutRevokesEverything) {
  const std::string content = "hello from the local app " + randomHex(8) + "\n";
  std::mutex mu;
  std::vector<std::string> heads;
  LoopbackServer web([&](int c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
    {
      std::lock_guard<std::mutex> lock(mu);
      heads.push_back(head);
    }
    SendAll(c, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: "
                           "close\r\n\r\n{}",
                           content.size(), content));
  });
  ASSERT_GT(web.port(), 0);

  ASSERT_NO_FATAL_FAILURE(signIn(/*mistypeFirst=*/true));
  const std::string sub = "e2e" + randomHex(4);
  const Tunnel t = createTunnel("http", "web app", sub, fmt::format("127.0.0.1:{}", web.port()));
  ASSERT_FALSE(t.ID.empty());
  EXPECT_EQ(t.Name, "web app");
  EXPECT_EQ(t.Type, "http");
  EXPECT_EQ(t.LocalAddr, fmt::format("127.0.0.1:{}", web.port()));
  ASSERT_EQ(hostPortOf(t.PublicURL), fmt::format("{}.localhost:{}", sub, svc_->http_port())) << t.PublicURL;

  ASSERT_NO_FATAL_FAILURE(tickOnly());
  ASSERT_NO_FATAL_FAILURE(connect(t));
  ASSERT_NO_FATAL_FAILURE(learnSecrets());

  // The public address, routed by its host name, serves the local app's page.
  const std::string reply = fetchPublic(svc_->http_port(), hostPortOf(t.PublicURL));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n" + content)) << reply;
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("GET /hello?from=e2e HTTP/1.1\r\n")) << heads[0];
    EXPECT_NE(heads[0].find("Host: " + hostPortOf(t.PublicURL) + "\r\n"), std::string::npos) << heads[0];
  }
  // Another host name is not this tunnel.
  EXPECT_TRUE(
      fetchPublic(svc_->http_port(), fmt::format("other.localhost:{}", svc_->http_port())).starts_with("HTTP/1.1 404"));

  ASSERT_NO_FATAL_FAILURE(checkActivityAfterConnect(t));
  ASSERT_NO_FATAL_FAILURE(disconnect());
  // Once disconnected the address no longer reaches the app.
  EXPECT_TRUE(fetchPublic(svc_->http_port(), hostPortOf(t.PublicURL)).starts_with("HTTP/1.1 404"));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(heads.size(), 1u);
  }

  ASSERT_NO_FATAL_FAILURE(signOut());
  expectServiceStopsCleanly();
  expectNoSecretsLeft();
}

TEST_F(AppFlow, TcpTunnelThroughAnHttpProxyEchoesDataAndSignOutRevokesEverything) {
  LoopbackServer echo([](int c) {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
      if (!SendAll(c, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  });
  ASSERT_GT(echo.port(), 0);

  // tinyproxy on a free loopback port, allowed to CONNECT to the tunnel server's port only.
  ASSERT_NO_FATAL_FAILURE(startProxy(svc_->tunnel_port()));

  ASSERT_NO_FATAL_FAILURE(signIn());
  const Tunnel t = createTunnel("tcp", "echo", "", fmt::format("127.0.0.1:{}", echo.port()));
  ASSERT_FALSE(t.ID.empty());
  EXPECT_EQ(t.Type, "tcp");
  const int publicPort = portOf(t.PublicURL);
  ASSERT_GT(publicPort, 0) << t.PublicURL;

  ASSERT_NO_FATAL_FAILURE(tickOnly());
  ASSERT_NO_FATAL_FAILURE(connect(t));
  ASSERT_NO_FATAL_FAILURE(learnSecrets());

  // The engine's connection to the tunnel server went through the proxy.
  const std::string connectLine = fmt::format("CONNECT 127.0.0.1:{} ", svc_->tunnel_port());
  EXPECT_TRUE(waitUntil([&] { return dev::test::ReadFile(proxyLog_).find(connectLine) != std::string::npos; }))
      << dev::test::ReadFile(proxyLog_);

  // 256 KiB through the public port and back.
  const int fd = ConnectLoopback(publicPort);
  ASSERT_GE(fd, 0);
  std::string data(256 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
  std::thread writer([&] { SendAll(fd, data); });
  const std::string back = ReadUpTo(fd, data.size());
  writer.join();
  ::close(fd);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "echoed bytes differ";

  ASSERT_NO_FATAL_FAILURE(checkActivityAfterConnect(t));
  ASSERT_NO_FATAL_FAILURE(disconnect());
  // Once disconnected nothing listens on the public port any more.
  EXPECT_TRUE(waitUntil([&] {
    const int c = ConnectLoopback(publicPort);
    if (c >= 0) ::close(c);
    return c < 0;
  }));

  ASSERT_NO_FATAL_FAILURE(signOut());
  expectServiceStopsCleanly();
  expectNoSecretsLeft();
}

// The proxy refuses to CONNECT to the tunnel server's port: the engine's first login fails, the
// window says so and lets the user try again; the session still ends cleanly and leaks nothing.
TEST_F(AppFlow, EngineRefusedByTheProxyShowsTheFailureAndReenablesTheList) {
  const int otherPort = freePort();
  ASSERT_NO_FATAL_FAILURE(startProxy(otherPort == svc_->tunnel_port() ? otherPort + 1 : otherPort));

  ASSERT_NO_FATAL_FAILURE(signIn());
  const Tunnel t = createTunnel("tcp", "refused", "", "127.0.0.1:9");
  ASSERT_FALSE(t.ID.empty());
  ASSERT_NO_FATAL_FAILURE(tickOnly());
  click(ui().connectBtn());
  EXPECT_EQ(ui().heroTitle()->text(), "Connecting…");
  ASSERT_TRUE(waitUntil([&] { return hasLine(activity(), contains("[run error] ")); }, 60s)) << joinLines(activity());
  ASSERT_TRUE(waitUntil([&] {
    return view()->state().status == statusIdle && ui().heroHelper()->text.starts_with("Connection failed: ");
  })) << ui().heroHelper()->text;
  ASSERT_NO_FATAL_FAILURE(learnSecrets());
  EXPECT_TRUE(dev::test::ReadFile(proxyLog_).find(fmt::format("CONNECT 127.0.0.1:{} ", svc_->tunnel_port())) !=
              std::string::npos)
      << dev::test::ReadFile(proxyLog_);

  // The hero shows the error text of the "[run error]" line, in the danger colour; the list and
  // Connect are usable again.
  size_t at = 0;
  ASSERT_TRUE(hasLine(activity(), contains("[run error] "), &at));
  const std::string line = activity()[at];
  const std::string text = line.substr(line.find(']') + 2);
  EXPECT_NE(text.find("403"), std::string::npos) << "the proxy's refusal is not named: " << line;
  EXPECT_EQ(ui().heroHelper()->text, "Connection failed: " + text);
  EXPECT_EQ(ui().heroHelper()->color, kit::themeColor("pl-danger-text"));
  EXPECT_EQ(ui().heroTitle()->text(), "Offline");
  ASSERT_NO_FATAL_FAILURE(expectWindowAgrees(ConnectionPhase::failed));
  EXPECT_EQ(shell_->controller().Connection().lastError, text);
  EXPECT_TRUE(waitUntil([&] { return row() && row()->check->isEnabled() && !ui().connectBtn()->Disabled(); }));
  EXPECT_FALSE(shell_->controller().IsConnected());
  // The error arrived while the Tunnels page was shown: the Activity item counts it.
  const views::SidebarProbe::Nav item = views::SidebarProbe(view()->sidebar()).nav(pageActivity);
  EXPECT_TRUE(kit::isShown(item.badge()));
  EXPECT_GE(std::atoi(item.badge()->text->text().c_str()), 1) << item.badge()->text->text();
  click(item.obj());
  EXPECT_FALSE(kit::isShown(item.badge())) << "opening the Activity page clears the count";
  activityText_ = joinLines(activity());
  EXPECT_TRUE(hasLine(activity(),
                      equals("[handshake ok] server=127.0.0.1:" + std::to_string(svc_->tunnel_port()) + " proxies=1")));
  click(views::SidebarProbe(view()->sidebar()).nav(pageTunnels).obj());

  ASSERT_NO_FATAL_FAILURE(signOut());
  expectServiceStopsCleanly();
  expectNoSecretsLeft();
}

}  // namespace
}  // namespace zl::e2e

// The app-flow tests' session, shared by their files: the dev service as a child process behind a
// recording front (ServiceTap), the app's own shell with the real tunnel engine under the
// offscreen platform, the steps of a session driven through the widgets (sign in, create a
// tunnel, tick it, connect, disconnect, sign out) and the search for secrets afterwards.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/pages.h"
#include "app/shell.h"
#include "core/runner/run.h"
#include "core/traffic/follow.h"
#include "service_tap.h"
#include "support/devservice/harness.h"
#include "support/digest.h"
#include "support/gui/window.h"
#include "support/loopback.h"
#include "ui/kit/object.h"
#include "ui/kit/pure/theme_tables.h"
#include "ui/views/activity_page.h"
#include "ui/views/activity_page_probe.h"
#include "ui/views/login_view_probe.h"
#include "ui/views/sidebar.h"
#include "ui/views/sidebar_probe.h"
#include "ui/views/tunnels/new_tunnel_dialog.h"
#include "ui/views/tunnels/tunnels_page.h"
#include "ui/views/tunnels/tunnels_page_probe.h"

namespace zl::e2e {

using guitest::waitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ConnectLoopback;
using testsupport::LoopbackServer;
using testsupport::ReadUpTo;
using testsupport::SendAll;

// ---------------------------------------------------------------------------------------------
// Loopback plumbing

// Binds 127.0.0.1:`port` (0: any free port) and returns the port, or 0 when it is taken.
inline int tryBind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    bound = ntohs(a.sin_port);
  }
  ::close(fd);
  return bound;
}

inline int freePort() { return tryBind(0); }

// A free port below the kernel's range for outgoing connections (so no client socket takes it
// before the service binds it) and away from the dev service's default TCP tunnel ports.
inline int freeFixedPort() {
  unsigned char r[2];
  for (int attempt = 0; attempt < 200; ++attempt) {
    RAND_bytes(r, sizeof r);
    const int port = 21000 + (r[0] << 8 | r[1]) % 9000;
    if (tryBind(port) == port) return port;
  }
  return 0;
}

// "http://sub.localhost:8080" -> "sub.localhost:8080"; "tcp://localhost:20001" -> "localhost:20001".
inline std::string hostPortOf(const std::string& url) {
  const auto scheme = url.find("://");
  return scheme == std::string::npos ? url : url.substr(scheme + 3);
}
inline int portOf(const std::string& url) {
  const auto colon = url.rfind(':');
  return colon == std::string::npos ? -1 : std::atoi(url.c_str() + colon + 1);
}

// One GET through the tunnel server's http port, routed by the public host name.
inline std::string fetchPublic(int httpPort, const std::string& hostHeader) {
  const int fd = ConnectLoopback(httpPort);
  if (fd < 0) return "";
  SendAll(fd, "GET /hello?from=e2e HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: close\r\n\r\n");
  std::string reply = ReadUpTo(fd, 1 << 20);
  ::close(fd);
  return reply;
}

// ---------------------------------------------------------------------------------------------
// Descriptors

// Standard error of this process goes to a file until `finish`, which puts the old one back and
// returns what was written.
class StderrToFile {
 public:
  explicit StderrToFile(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() { finish(); }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  std::string finish() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    return dev::test::ReadFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// The app replaces descriptor 1 by its log capture (engine lines reach the Activity log that
// way). The test's own report keeps going to the original standard output.
inline void keepTestReportOnOriginalStdout() {
  static FILE* const original = [] {
    std::fflush(stdout);
    FILE* f = ::fdopen(::fcntl(1, F_DUPFD_CLOEXEC, 3), "w");
    std::setvbuf(f, nullptr, _IOLBF, 0);
    return f;
  }();
  stdout = original;
}

inline std::string randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

inline std::string joinLines(const std::deque<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// ---------------------------------------------------------------------------------------------
// Looking for secrets

struct Secret {
  std::string name;
  std::string value;
};

// Where a secret turned up: "<what>: <secret name>" (never the value itself).
inline std::vector<std::string> findSecrets(const std::vector<Secret>& secrets, const std::string& what,
                                            const std::string& text) {
  std::vector<std::string> hits;
  for (const Secret& s : secrets) {
    if (!s.value.empty() && text.find(s.value) != std::string::npos) hits.push_back(what + ": " + s.name);
  }
  return hits;
}

// Compiled code and archives cannot hold a value made at run time; everything else is read whole,
// SQLite databases and other binary data included (a plain-text secret shows up in them too).
inline bool compiledArtefact(const std::string& head) {
  return head.rfind(
             "\x7f"
             "ELF",
             0) == 0 ||
         head.rfind("!<arch>\n", 0) == 0;
}

struct TreeScan {
  int files = 0;
  std::vector<std::string> hits;
  std::vector<std::string> seen;  // paths read, for the checks on what was covered
};

inline void scanTree(const std::vector<Secret>& secrets, const std::string& root, TreeScan& scan) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
    const std::string path = it->path().string();
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;  // gone meanwhile (other builds share the tree)
    char head[8] = {};
    in.read(head, sizeof head);
    if (compiledArtefact(std::string(head, static_cast<size_t>(in.gcount())))) continue;
    in.clear();
    in.seekg(0);
    std::stringstream ss;
    ss << in.rdbuf();
    ++scan.files;
    scan.seen.push_back(path);
    for (auto& h : findSecrets(secrets, path, ss.str())) scan.hits.push_back(std::move(h));
  }
}

// ---------------------------------------------------------------------------------------------
// Driving the window

inline void typeInto(QLineEdit* entry, const std::string& text) {
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->isVisible() && entry->isEnabled());
  entry->setFocus();
  QTest::keyClicks(entry, QString::fromStdString(text));
  ASSERT_EQ(entry->text().toStdString(), text);
}

// A left click in the middle of a shown, enabled control.
inline void click(QWidget* w) {
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->isVisible()) << w->metaObject()->className() << " is not shown";
  if (auto* b = qobject_cast<kit::uiButton*>(w)) {
    ASSERT_FALSE(b->Disabled()) << b->text() << " is disabled";
  }
  // No event processing afterwards: what the click changes at once can be checked before any
  // reply from the network has been handled.
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
}

inline views::NewTunnelDialog* openDialog() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<views::NewTunnelDialog*>(w); d && d->isVisible()) return d;
  }
  return nullptr;
}

inline bool hasLine(const std::deque<std::string>& lines, const std::function<bool(const std::string&)>& match,
                    size_t* at = nullptr) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (match(lines[i])) {
      if (at) *at = i;
      return true;
    }
  }
  return false;
}
// `line` starts with `shape`, where '#' stands for any digit and every other character for itself.
inline bool startsWithShape(const std::string& line, std::string_view shape) {
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    if (shape[i] == '#' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  return true;
}
// An engine line as the Activity log shows it: "2026/12/15 09:05:03 [I] [file.cpp:42] message".
inline bool engineInfoLine(const std::string& line) {
  if (!startsWithShape(line, "####/##/## ##:##:## [I] [")) return false;
  const auto cpp = line.find(".cpp:", 25);
  const auto close = line.find("] ", 25);
  return cpp != std::string::npos && close != std::string::npos && cpp < close;
}

inline auto contains(std::string needle) {
  return [n = std::move(needle)](const std::string& l) { return l.find(n) != std::string::npos; };
}
inline auto equals(std::string want) {
  return [w = std::move(want)](const std::string& l) { return l == w; };
}

// ---------------------------------------------------------------------------------------------
// The fixture: everything one session needs, started fresh for each test. A test that wants the
// traffic capture sets `traffic_` before SetUp runs; the shell and the engine then share it, as
// the app's main has them.

class AppSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every temporary file of the run (the service's data and logs, proxy files, the captured
    // standard error) goes under one directory, which the secret scan reads before it goes.
    root_ = std::make_unique<dev::test::TempDir>();
    if (const char* t = std::getenv("TMPDIR")) savedTmpdir_ = t;
    ::setenv("TMPDIR", root_->path().c_str(), 1);
    if (const char* p = std::getenv("http_proxy")) savedProxy_ = p;
    ::unsetenv("http_proxy");
    keepTestReportOnOriginalStdout();
    stderr_ = std::make_unique<StderrToFile>(root_->path() + "/stderr.txt");

    dataDir_ = std::make_unique<dev::test::TempDir>();
    const int tcpPort = freeFixedPort();
    ASSERT_GT(tcpPort, 0);
    svc_ = std::make_unique<dev::test::ServiceProcess>(
        dataDir_->path(), std::vector<std::string>{"--tcp-ports", fmt::format("{}-{}", tcpPort, tcpPort)});
    ASSERT_TRUE(svc_->ready()) << svc_->failure();
    tap_ = std::make_unique<ServiceTap>(dataDir_->path() + "/server.pem", dataDir_->path() + "/server-key.pem",
                                        svc_->ca_file(), svc_->api_port());
    ASSERT_TRUE(tap_->ready());

    password_ = "Pw-" + randomHex(12);
    email_ = dev::test::UniqueEmail("e2e");
    svc_->Admin({"create-account", "--email", email_, "--password", password_, "--plan", "pro", "--limit", "5"});

    app::ShellOptions o;
    o.build = {.serviceOrigin = tap_->origin(),
               .appVersion = "1.5.1",
               .tunnelDomain = "localhost",
               .supportEmail = "support@example.test"};
    o.caFile = svc_->ca_file();
    o.plugPages = app::plugPages;
    RunOptions engine;
    engine.trustedCaFile = svc_->ca_file();
    o.traffic = traffic_;
    engine.service.inspector = traffic_;
    o.runEngine = MakeEngineRunner(std::move(engine));
    shell_ = std::make_unique<app::Shell>(std::move(o));
    shell_->installLogging(/*withStdout=*/true);
    shell_->start();
    guitest::settle();
  }

  void TearDown() override {
    shell_.reset();
    tap_.reset();
    svc_.reset();
    if (stderr_) {
      const std::string err = stderr_->finish();
      // Shown for diagnosis unless it holds a secret (then only the scan's finding is shown).
      if (!secrets_.empty() && !findSecrets(secrets_, "stderr", err).empty()) {
        std::fprintf(stderr, "[standard error of the run withheld: it holds a secret]\n");
      } else {
        std::fwrite(err.data(), 1, err.size(), stderr);
      }
    }
    savedTmpdir_ ? (void)::setenv("TMPDIR", savedTmpdir_->c_str(), 1) : (void)::unsetenv("TMPDIR");
    savedProxy_ ? (void)::setenv("http_proxy", savedProxy_->c_str(), 1) : (void)::unsetenv("http_proxy");
    dataDir_.reset();
    root_.reset();
  }

  views::MainView* view() const { return shell_->mainView(); }
  views::TunnelsPage* page() const {
    return view() ? views::TunnelsPage::of(view()->pageWidget(pageTunnels)) : nullptr;
  }
  const std::deque<std::string>& activity() const { return view()->activity().logLines(); }
  views::TunnelsPageProbe ui() const { return views::TunnelsPageProbe(*page()); }
  views::tunnelRow* row() const { return page() && ui().rows().size() == 1 ? ui().rows()[0].get() : nullptr; }

  // The service's request log: "METHOD PATH -> STATUS", oldest first.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(svc_->Stderr());
    std::string line;
    while (std::getline(in, line)) {
      const auto pos = line.find("api: ");
      if (pos != std::string::npos) out.push_back(line.substr(pos + 5));
    }
    return out;
  }

  // With `mistypeFirst`, a wrong password is tried first: the screen says so and stays.
  void signIn(bool mistypeFirst = false) {
    ASSERT_TRUE(waitUntil([&] { return shell_->loginView() != nullptr; }));
    views::LoginView* login = shell_->loginView();
    const views::LoginViewProbe form(*login);
    typeInto(form.emailEntry(), email_);
    if (mistypeFirst) {
      mistyped_ = "Wrong-" + randomHex(10);
      typeInto(form.passwordEntry(), mistyped_);
      click(form.signInButton());
      ASSERT_TRUE(waitUntil([&] { return form.errorCallout()->isVisible(); })) << "no error shown";
      EXPECT_EQ(form.errorCallout()->title->text(), "Couldn't sign in");
      EXPECT_EQ(form.errorCallout()->message->text, "Incorrect email or password.");
      EXPECT_EQ(shell_->loginView(), login);
      EXPECT_FALSE(shell_->controller().IsLoggedIn());
      // Select all and delete, as a user would before typing again.
      QTest::keyClick(form.passwordEntry(), Qt::Key_A, Qt::ControlModifier);
      QTest::keyClick(form.passwordEntry(), Qt::Key_Backspace);
      ASSERT_TRUE(form.passwordEntry()->text().isEmpty());
    }
    typeInto(form.passwordEntry(), password_);
    click(form.signInButton());
    ASSERT_TRUE(waitUntil([&] { return view() != nullptr; }, 60s)) << "no main view after signing in";
    ASSERT_TRUE(waitUntil([&] {
      return page() && view()->state().loaded && view()->state().permissionLoaded && !ui().newBtn()->Disabled();
    })) << "the first list and plan check never made New tunnel available";
    EXPECT_TRUE(ui().rows().empty());
    EXPECT_TRUE(ui().emptyState()->isVisible()) << "a new account shows the empty state";
  }

  // Fills in the New tunnel dialog and creates the tunnel; returns it as the list shows it.
  Tunnel createTunnel(const std::string& type, const std::string& name, const std::string& subdomain,
                      const std::string& local) {
    click(ui().newBtn());
    EXPECT_TRUE(waitUntil([&] { return openDialog() != nullptr; }));
    QPointer<views::NewTunnelDialog> d = openDialog();
    if (!d) return {};
    EXPECT_EQ(d->windowTitle(), "New tunnel");
    typeInto(d->nameEntry, name);
    if (type == "tcp") {
      click(d->protocol->segments.at(1));
      EXPECT_EQ(d->protocol->Selected(), "tcp");
      EXPECT_FALSE(d->subdomainPart->isVisible());
      EXPECT_TRUE(d->portPart->isVisible());
    } else {
      EXPECT_EQ(d->protocol->Selected(), "http");
      typeInto(d->subdomainEntry, subdomain);
      EXPECT_EQ(d->urlHint->text(), "Your app will be available at https://" + subdomain + ".localhost");
    }
    typeInto(d->localEntry, local);
    click(d->createBtn);
    EXPECT_TRUE(waitUntil([&] { return d.isNull() || !d->isVisible(); })) << "the dialog stays open";
    EXPECT_TRUE(waitUntil([&] { return row() != nullptr; })) << "the new tunnel is not listed";
    return row() ? row()->tunnel : Tunnel{};
  }

  // The new tunnel starts ticked; the space bar unticks and ticks it again, as a user would.
  void tickOnly() {
    ASSERT_NE(row(), nullptr);
    EXPECT_TRUE(row()->selected) << "a created tunnel starts ticked";
    EXPECT_FALSE(ui().connectBtn()->Disabled());
    QTest::keyClick(row()->check, Qt::Key_Space);
    guitest::settle();
    EXPECT_FALSE(row()->check->isChecked());
    EXPECT_TRUE(ui().connectBtn()->Disabled()) << "nothing ticked, nothing to connect";
    EXPECT_EQ(ui().heroHelper()->text, "Select the tunnels you want to share below, then connect.");
    QTest::keyClick(row()->check, Qt::Key_Space);
    guitest::settle();
    ASSERT_TRUE(row()->check->isChecked());
    EXPECT_TRUE(row()->selected);
    EXPECT_EQ(ui().heroHelper()->text, "1 tunnel selected. Connect to make them reachable from the internet.");
    ASSERT_FALSE(ui().connectBtn()->Disabled());
  }

  // Connect, then wait for "Online", the row's "Forwarding" pill and the engine's registration.
  void connect(const Tunnel& t) {
    click(ui().connectBtn());
    EXPECT_EQ(ui().heroTitle()->text(), "Connecting…") << "shown before any reply";
    ASSERT_TRUE(waitUntil([&] { return ui().heroTitle()->text() == "Online — 1 tunnel forwarding"; }, 60s))
        << ui().heroTitle()->text() << "\n"
        << joinLines(activity());
    ASSERT_TRUE(waitUntil([&] { return row() && row()->statePill->text->text() == "Forwarding"; }));
    EXPECT_FALSE(row()->check->isEnabled()) << "ticks are locked while connected";
    EXPECT_TRUE(row()->deleteBtn->Disabled());
    ASSERT_TRUE(waitUntil([&] { return hasLine(activity(), contains("[" + t.ID + "] start proxy success")); }, 60s))
        << joinLines(activity());
    ASSERT_NO_FATAL_FAILURE(expectWindowAgrees(ConnectionPhase::online));
    EXPECT_EQ(shell_->controller().Connection().tunnelIDs, std::vector<std::string>{t.ID});
  }

  // The hero, the sidebar's connection card and the tray all show the controller's connection as
  // it is once it has reached `phase`, and the rows marked connected are the ones it serves.
  void expectWindowAgrees(ConnectionPhase phase) {
    ConnectionState s;
    ASSERT_TRUE(waitUntil([&] {
      s = shell_->controller().Connection();
      return s.phase == phase && view()->state().connection == s;
    })) << "the view never caught up with phase "
        << static_cast<int>(phase);
    std::string title = "Offline", label = "Offline";
    if (phase == ConnectionPhase::connecting) {
      title = label = "Connecting…";
    } else if (phase == ConnectionPhase::online) {
      title = "Online — " + pluralize(s.activeCount, "tunnel", "tunnels") + " forwarding";
      label = "Online";
    }
    EXPECT_EQ(ui().heroTitle()->text(), title);
    EXPECT_EQ(views::SidebarProbe(view()->sidebar()).connLabel()->text(), label);
    EXPECT_EQ(shell_->tray().toolTip().toStdString(), "Zephlane: " + title);
    EXPECT_EQ(shell_->tray().iconStatus(), statusVariantOf(s));
    EXPECT_EQ(shell_->tray().state().activeCount, s.activeCount);
    if (phase == ConnectionPhase::failed) {
      EXPECT_FALSE(s.lastError.empty());
      EXPECT_EQ(ui().heroHelper()->text, "Connection failed: " + s.lastError);
    }
    const auto active = view()->activeTunnelIDSet();
    if (phase == ConnectionPhase::online) {
      ASSERT_TRUE(active.has_value());
      EXPECT_EQ(*active, std::set<std::string>(s.tunnelIDs.begin(), s.tunnelIDs.end()));
    } else {
      EXPECT_FALSE(active.has_value());
    }
  }

  // The Activity page, opened from the sidebar, shows the connection's lines in order.
  void checkActivityAfterConnect(const Tunnel& t) {
    click(views::SidebarProbe(view()->sidebar()).nav(pageActivity).obj());
    ASSERT_EQ(view()->currentPage(), pageActivity);
    const auto& lines = activity();
    size_t hs = 0, ok = 0, login = 0, proxy = 0;
    EXPECT_TRUE(hasLine(
        lines,
        [&](const std::string& l) {
          return startsWithShape(l, "[##:##:##] handshaking ") && l.substr(23) == tap_->origin();
        },
        &hs))
        << joinLines(lines);
    EXPECT_TRUE(
        hasLine(lines, equals(fmt::format("[handshake ok] server=127.0.0.1:{} proxies=1", svc_->tunnel_port())), &ok))
        << joinLines(lines);
    // Engine lines come through the standard-output capture, colour sequences removed.
    EXPECT_TRUE(hasLine(
        lines,
        [&](const std::string& l) {
          return engineInfoLine(l) && l.find("login to server success, get run id [") != std::string::npos;
        },
        &login))
        << joinLines(lines);
    EXPECT_TRUE(hasLine(lines, contains("[" + t.ID + "] start proxy success"), &proxy));
    EXPECT_LT(hs, ok);
    EXPECT_LT(ok, login);
    EXPECT_LT(login, proxy);
    EXPECT_FALSE(hasLine(lines, contains("\x1b"))) << "a colour sequence reached the Activity log";
    EXPECT_FALSE(hasLine(lines, [](const std::string& l) { return l.starts_with("[handshake error]"); }));
    EXPECT_FALSE(hasLine(lines, [](const std::string& l) { return l.starts_with("[run error]"); }));

    // Copy logs puts exactly the shown lines on the clipboard.
    const std::string shown = joinLines(lines);
    click(views::ActivityPageProbe(view()->activity()).copyLogsBtn());
    EXPECT_EQ(views::ActivityPageProbe(view()->activity()).copyLogsBtn()->text(), "Copied");
    clipboard_ = QApplication::clipboard()->text().toStdString();
    EXPECT_TRUE(clipboard_ == shown) << "the clipboard differs from the Activity log";

    click(views::SidebarProbe(view()->sidebar()).nav(pageTunnels).obj());
    ASSERT_EQ(view()->currentPage(), pageTunnels);
  }

  void disconnect() {
    click(ui().disconnectBtn());
    EXPECT_TRUE(ui().disconnectBtn()->Disabled()) << "disabled at once";
    ASSERT_TRUE(waitUntil([&] {
      return view()->state().status == statusIdle && view()->state().listMutable && !shell_->controller().IsConnected();
    })) << joinLines(activity());
    EXPECT_EQ(ui().heroTitle()->text(), "Offline");
    EXPECT_TRUE(ui().connectBtn()->isVisible());
    EXPECT_FALSE(ui().disconnectBtn()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return row() && row()->check->isEnabled(); }));
    EXPECT_NE(row()->statePill->text->text(), "Forwarding");
    size_t cancel = 0, shutdown = 0;
    ASSERT_TRUE(hasLine(activity(), equals("[disconnect] cancelling…"), &cancel)) << joinLines(activity());
    ASSERT_TRUE(waitUntil([&] {
      return hasLine(activity(), equals("[shutdown] orv client exited cleanly"), &shutdown);
    })) << joinLines(activity());
    EXPECT_LT(cancel, shutdown);

    // A clean Disconnect is no failure. The engine's lines come through the standard-output
    // capture, which may trail the controller's own: a line written to it now arrives after
    // every engine line of the run.
    const std::string drained = "[e2e] capture drained " + randomHex(4);
    const std::string marker = drained + "\n";
    ASSERT_EQ(::write(1, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
    ASSERT_TRUE(waitUntil([&] { return hasLine(activity(), equals(drained)); })) << joinLines(activity());
    for (size_t i = cancel; i < activity().size(); ++i) {
      const std::string& l = activity()[i];
      EXPECT_FALSE(l.find(" [W] ") != std::string::npos || l.find(" [E] ") != std::string::npos)
          << "a warning or an error on a clean Disconnect: " << l;
    }
    const views::SidebarProbe::Nav item = views::SidebarProbe(view()->sidebar()).nav(pageActivity);
    EXPECT_FALSE(kit::isShown(item.badge()))
        << "the Activity item counts " << item.badge()->text->text() << " unread errors after a clean Disconnect\n"
        << joinLines(activity());
    ASSERT_NO_FATAL_FAILURE(expectWindowAgrees(ConnectionPhase::offline));
  }

  // The secrets of the session. The service stores only SHA-256 hashes of the session cookie and
  // of both tokens, and its request log holds method, path and status only, so the values come
  // from the recording front the app talks to (ServiceTap): the Set-Cookie of the sign-in reply,
  // the token in the reply that minted the desktop token, and the client token in the handshake
  // reply. They are then checked against the service itself: both tokens' hashes appear in its
  // token list (admin list-tokens) and the cookie opens /api/auth/me. The passwords are the
  // test's own. The values stay in memory; failure messages name a secret, never show it.
  void learnSecrets() {
    std::string cookie, desktop, client, bearer;
    for (const Exchange& ex : tap_->exchanges()) {
      if (ex.method == "POST" && ex.path == "/api/auth/login" && ex.status == 200) {
        for (const auto& [name, value] : ex.responseHeaders) {
          if (strcasecmp(name.c_str(), "Set-Cookie") == 0 && value.rfind("zl_session=", 0) == 0) {
            cookie = value.substr(11, value.find(';') - 11);
          }
        }
      }
      if (ex.method == "POST" && ex.path == "/api/client-tokens" && ex.status / 100 == 2) {
        desktop = nlohmann::json::parse(ex.responseBody).value("token", "");
      }
      if (ex.method == "POST" && ex.path == "/api/client/handshake" && ex.status == 200) {
        client = nlohmann::json::parse(ex.responseBody).value("client_token", "");
        for (const auto& [name, value] : ex.requestHeaders) {
          if (strcasecmp(name.c_str(), "Authorization") == 0) bearer = value;
        }
      }
    }
    ASSERT_GE(cookie.size(), 16u) << "no session cookie seen";
    ASSERT_GE(desktop.size(), 16u) << "no desktop token seen";
    ASSERT_GE(client.size(), 16u) << "no client token seen";
    EXPECT_TRUE(bearer == "Bearer " + desktop) << "the handshake did not carry the desktop token";
    // The service's own record: these are the live tokens (it keeps their SHA-256 only).
    const std::string tokens = svc_->Admin({"list-tokens"});
    EXPECT_NE(tokens.find("sha256=" + zl::test::sha256Hex(desktop) + " revoked=false"), std::string::npos) << tokens;
    EXPECT_NE(tokens.find("sha256=" + zl::test::sha256Hex(client)), std::string::npos) << tokens;
    // And the cookie is the live session.
    dev::test::Client probe(svc_->origin(), svc_->ca_file());
    probe.set_cookie(cookie);
    EXPECT_EQ(probe.Get("/api/auth/me").status, 200);
    secrets_ = {
        {"password", password_}, {"desktop token", desktop}, {"client token", client}, {"session cookie", cookie}};
    if (!mistyped_.empty()) secrets_.push_back({"mistyped password", mistyped_});
  }

  // Sign out from the sidebar: back to the sign-in screen, the token revoked, the session ended.
  void signOut() {
    QPointer<views::MainView> old = view();
    activityText_ = joinLines(activity());
    const size_t before = requests().size();
    click(views::SidebarProbe(old->sidebar()).signOutBtn());
    ASSERT_NE(shell_->loginView(), nullptr);
    EXPECT_FALSE(shell_->controller().IsLoggedIn());
    // Lines the sign-out itself wrote, while the old view still exists.
    if (old) activityText_ = joinLines(old->activity().logLines());

    // The service writes a request's log line after its answer: the lines may trail a little.
    int del = -1, out = -1;
    waitUntil(
        [&] {
          const std::vector<std::string> log = requests();
          for (size_t i = before; i < log.size(); ++i) {
            if (log[i].starts_with("DELETE /api/client-tokens/") && log[i].ends_with("-> 204")) {
              del = static_cast<int>(i);
            }
            if (log[i].starts_with("POST /api/auth/logout -> 2")) out = static_cast<int>(i);
          }
          return del >= 0 && out >= 0;
        },
        10s);
    EXPECT_GE(del, 0) << "no token revocation in the request log";
    EXPECT_GT(out, del) << "the session must end after the token is revoked";

    const std::string tokens = svc_->Admin({"list-tokens"});
    EXPECT_EQ(tokens.find("revoked=false"), std::string::npos) << tokens;
    if (secrets_.size() >= 4) {
      EXPECT_NE(tokens.find("sha256=" + zl::test::sha256Hex(secrets_[1].value) + " revoked=true"), std::string::npos)
          << tokens;
      dev::test::Client probe(svc_->origin(), svc_->ca_file());
      probe.set_cookie(secrets_[3].value);
      EXPECT_EQ(probe.Get("/api/auth/me").status, 401) << "the session outlived the sign-out";
      dev::test::Client bearer(svc_->origin(), svc_->ca_file());
      const auto hs = bearer.Send("POST", "/api/client/handshake", R"({"tunnels":[]})",
                                  {"Authorization: Bearer " + secrets_[1].value});
      EXPECT_EQ(hs.status, 401) << "the desktop token still opens a handshake " << hs.error << "\n" << svc_->Stderr();
    }
  }

  // The service survived the whole session: it stops on SIGTERM with exit code 0 (a crash, or a
  // sanitizer report in the service, gives anything else).
  void expectServiceStopsCleanly() {
    const int code = svc_->Stop();
    EXPECT_EQ(code, 0) << "the dev service did not stop cleanly:\n" << svc_->Stderr();
  }

  // After the session: no secret in the Activity log, the clipboard copy of it, this process's
  // standard error, the service's output, or any file of the build tree or of the run's temporary
  // directory (the service's data directory included).
  void expectNoSecretsLeft() {
    ASSERT_GE(secrets_.size(), 4u);
    std::vector<std::string> hits;
    auto add = [&](const std::string& what, const std::string& text) {
      for (auto& h : findSecrets(secrets_, what, text)) hits.push_back(std::move(h));
    };
    EXPECT_FALSE(activityText_.empty());
    add("Activity log", activityText_);
    add("copied Activity log", clipboard_);
    const std::string err = stderr_->finish();
    add("standard error", err);
    add("dev service standard output", svc_->Stdout());
    add("dev service standard error", svc_->Stderr());
    EXPECT_NE(svc_->Stderr().find("api: POST /api/auth/login -> 200"), std::string::npos)
        << "the service's log was not where the scan looked";

    TreeScan scan;
    scanTree(secrets_, ZL_BUILD_TREE, scan);
    const int buildFiles = scan.files;
    scanTree(secrets_, root_->path(), scan);
    EXPECT_GT(buildFiles, 10) << "the build tree was not scanned";
    auto seen = [&](const std::string& suffix) {
      return std::any_of(scan.seen.begin(), scan.seen.end(), [&](const std::string& p) { return p.ends_with(suffix); });
    };
    EXPECT_TRUE(seen("/zephlane.db")) << "the service's database was not scanned";
    EXPECT_TRUE(seen("/stderr.txt")) << "the captured standard error was not scanned";
    for (auto& h : scan.hits) hits.push_back(std::move(h));
    EXPECT_TRUE(hits.empty()) << "secrets found:\n" << fmt::format("{}", fmt::join(hits, "\n"));
  }

  std::unique_ptr<dev::test::TempDir> root_;
  std::optional<std::string> savedTmpdir_, savedProxy_;
  std::unique_ptr<StderrToFile> stderr_;
  std::unique_ptr<dev::test::TempDir> dataDir_;
  std::unique_ptr<dev::test::ServiceProcess> svc_;
  std::unique_ptr<ServiceTap> tap_;
  std::shared_ptr<traffic::Inspector> traffic_;
  std::unique_ptr<app::Shell> shell_;
  std::string email_, password_, mistyped_;
  std::vector<Secret> secrets_;
  std::string activityText_, clipboard_;
};

}  // namespace zl::e2e

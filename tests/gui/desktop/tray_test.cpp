// The tray status icon: its pixels, tooltip and menu for each connection state, the one
// notification when an established connection ends with an error, and the menu wired into the
// real window shell against the dev service. A desktop tray is not available under the
// offscreen platform, so the icon, menu and notice objects are checked directly.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QSystemTrayIcon>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/pages.h"
#include "app/shell.h"
#include "app/tray.h"
#include "app/tray_model.h"
#include "support/gui/window.h"
#include "ui/kit/pure/brand_pixels.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/theme.h"
#include "ui/views/login_view_probe.h"
#include "ui/views/sidebar.h"
#include "ui/views/sidebar_probe.h"
#include "ui/views/tunnels/tunnels_page.h"
#include "ui/views/tunnels/tunnels_page_probe.h"

namespace zl::app {
namespace {

using guitest::waitUntil;
using namespace std::chrono_literals;

kit::Color at(const QImage& img, int x, int y) { return kit::fromQColor(img.pixelColor(x, y)); }

// An icon's pixmap is stored premultiplied: compare in that form.
QImage premultiplied(const QImage& img) { return img.convertToFormat(QImage::Format_ARGB32_Premultiplied); }

TEST(TrayIcon, LogoWithASharpDotInTheStatusColour) {
  for (statusVariant st : {statusIdle, statusConnecting, statusConnected}) {
    for (int size : {16, 22, 32, 64}) {
      SCOPED_TRACE(testing::Message() << "status " << st << " size " << size);
      const QImage img = trayIconImage(st, size);
      ASSERT_EQ(img.size(), QSize(size, size));
      ASSERT_TRUE(img.hasAlphaChannel());
      // The dot is a disc of radius 0.2 * size tucked into the bottom-right corner, inside a white
      // ring 0.07 * size wide (at least 1 px). A pixel whose whole square lies in one zone has that
      // zone's colour exactly; a pixel across the dot's edge blends dot and white.
      const double radius = 0.2 * size, ring = std::max(1.0, 0.07 * size);
      const double centre = size - radius - ring;
      const double half = 0.75;  // a little over half a pixel's diagonal
      const kit::Color dot = trayDotColor(st), white = kit::palette::surface;
      const auto blends = [](std::uint8_t v, std::uint8_t a, std::uint8_t b) {
        return v >= std::min(a, b) && v <= std::max(a, b);
      };
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
          SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
          const double d = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
          const kit::Color p = at(img, x, y);
          if (d <= radius - half) {
            ASSERT_EQ(p, dot);
          } else if (d < radius + half && d <= radius + ring - half) {
            ASSERT_TRUE(blends(p.r, dot.r, white.r) && blends(p.g, dot.g, white.g) && blends(p.b, dot.b, white.b));
          } else if (d >= radius + half && d <= radius + ring - half) {
            ASSERT_EQ(p, white);
          } else if (d >= radius + ring + half) {
            ASSERT_EQ(p, kit::logoPixel(x, y, size, size));
          }
        }
      }

      const int c = static_cast<int>(size - radius - ring);
      EXPECT_EQ(at(img, c, c), trayDotColor(st));
      // The ring between dot and logo is plain white.
      const int ringX = static_cast<int>(std::floor(size - radius - ring + radius + ring / 2));
      if (ring >= 2) {
        EXPECT_EQ(at(img, ringX, c), kit::palette::surface);
      }
      // Away from the dot the logo is untouched.
      for (auto [x, y] : {std::pair{size / 2, size / 4}, std::pair{0, 0}, std::pair{size / 4, size / 2}})
        EXPECT_EQ(at(img, x, y), kit::logoPixel(x, y, size, size)) << x << "," << y;
      // A hard edge: going right from the dot's centre, at most 2 pixels lie between the dot's
      // colour and the ring's white.
      int between = 0;
      for (int x = c; x < size; ++x) {
        const kit::Color p = at(img, x, c);
        if (p == kit::palette::surface) break;
        if (p != trayDotColor(st)) ++between;
      }
      EXPECT_LE(between, 2);
    }
  }
  // Every state has its own icon in the sizes a tray asks for.
  const QIcon icon = trayIcon(statusConnected);
  for (int size : {16, 22, 24, 32, 48, 64}) EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
  EXPECT_TRUE(premultiplied(icon.pixmap(QSize(32, 32)).toImage()) == premultiplied(trayIconImage(statusConnected, 32)));
}

TEST(TrayIcon, DotAndTooltipSpeakLikeTheSidebar) {
  // The sidebar object belongs to its root widget.
  auto* sidebar = new views::Sidebar(
      "someone@example.test", [](page) {}, [] {});
  std::unique_ptr<QWidget> root(sidebar->widget());
  views::Sidebar& bar = *sidebar;
  struct Case {
    statusVariant st;
    std::int64_t count;
  };
  for (Case c : {Case{statusIdle, 0}, Case{statusConnecting, 0}, Case{statusConnected, 1}, Case{statusConnected, 3}}) {
    SCOPED_TRACE(testing::Message() << c.st << "/" << c.count);
    bar.applyStatus(c.st, c.count);
    EXPECT_EQ(trayDotColor(c.st), views::SidebarProbe(bar).connDot()->fill);
    const std::string tip = trayToolTip({.signedIn = true, .status = c.st, .activeCount = c.count});
    EXPECT_EQ(tip.rfind("Zephlane: " + views::SidebarProbe(bar).connLabel()->text(), 0), 0u) << tip;
    if (c.st == statusConnected) {
      EXPECT_NE(tip.find(views::SidebarProbe(bar).connDetail()->text()), std::string::npos) << tip;
    }
  }
  EXPECT_EQ(trayToolTip({.signedIn = true, .status = statusConnected, .activeCount = 2}),
            "Zephlane: Online — 2 tunnels forwarding");
  EXPECT_EQ(trayToolTip({.signedIn = false, .status = statusConnected, .activeCount = 2}), "Zephlane: Signed out");
}

TEST(TrayMenu, DisconnectOnlyWhileTheEngineRuns) {
  struct Case {
    TrayState s;
    bool visible, enabled;
  };
  const std::vector<Case> cases = {
      {{.signedIn = false, .status = statusIdle}, false, false},
      {{.signedIn = false, .status = statusConnected}, false, false},
      {{.signedIn = true, .status = statusIdle}, false, false},
      {{.signedIn = true, .status = statusConnecting}, true, true},
      {{.signedIn = true, .status = statusConnected, .activeCount = 1}, true, true},
      {{.signedIn = true, .status = statusConnected, .activeCount = 1, .disconnecting = true}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(trayToolTip(c.s) + (c.s.disconnecting ? " (disconnecting)" : ""));
    const TrayMenuModel m = trayMenuModel(c.s);
    EXPECT_EQ(m.disconnectVisible, c.visible);
    EXPECT_EQ(m.disconnectEnabled, c.enabled);
  }
}

ConnectionState connState(ConnectionPhase phase, std::int64_t active = 0, std::string error = "") {
  ConnectionState s;
  s.phase = phase;
  if (s.running()) s.tunnelIDs = {"t1"};
  s.activeCount = active;
  s.lastError = std::move(error);
  return s;
}
const ConnectionState kConnecting = connState(ConnectionPhase::connecting);
const ConnectionState kOffline = connState(ConnectionPhase::offline);
ConnectionState online(std::int64_t active) { return connState(ConnectionPhase::online, active); }
ConnectionState failed(std::string error) { return connState(ConnectionPhase::failed, 0, std::move(error)); }

TEST(TrayNotice, OncePerEstablishedConnectionThatEndsWithAnError) {
  struct Case {
    const char* name;
    std::vector<ConnectionState> states;
    std::vector<std::string> bodies;
  };
  const std::string lost = "The connection ended with an error: control connection lost";
  const std::vector<Case> cases = {
      {"run error after connecting", {kConnecting, online(1), failed("control connection lost")}, {lost}},
      {"stopped on purpose", {online(2), kOffline}, {}},
      {"never established", {kConnecting, failed("403 forbidden")}, {}},
      {"repeated idle states notify once",
       {online(1), failed("control connection lost"), failed("control connection lost"), kOffline},
       {lost}},
      {"an error from before the connection does not count",
       {failed("control connection lost"), online(1), kOffline},
       {}},
      {"each failing connection once",
       {online(1), failed("control connection lost"), kConnecting, online(1), failed("login refused")},
       {lost, "The connection ended with an error: login refused"}},
      {"an error without text", {online(1), failed("")}, {"The connection ended with an error."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionEndWatch w;
    std::vector<std::string> got;
    for (const ConnectionState& s : c.states) {
      if (auto n = w.onConnection(s)) {
        EXPECT_EQ(n->title, "Zephlane is offline");
        got.push_back(n->body);
      }
    }
    EXPECT_EQ(got, c.bodies);
  }
  // Signing out forgets the connection under way.
  ConnectionEndWatch w;
  w.onConnection(online(1));
  w.reset();
  EXPECT_FALSE(w.onConnection(failed("boom")));
}

TEST(TrayObject, MenuIconAndTooltipFollowTheState) {
  int shows = 0, disconnects = 0, quits = 0;
  Tray tray({.showWindow = [&] { ++shows; }, .disconnect = [&] { ++disconnects; }, .quit = [&] { ++quits; }}, true);
  std::vector<QString> notes;
  tray.notify = [&](const QString& t, const QString& b) { notes.push_back(t + "|" + b); };
  EXPECT_EQ(tray.systemTrayIcon() != nullptr, QSystemTrayIcon::isSystemTrayAvailable());
  const QList<QAction*> items = tray.menu().actions();
  ASSERT_EQ(items.size(), 4);  // the separator before Quit included
  EXPECT_EQ(items[0]->text(), "Show window");
  EXPECT_EQ(items[1]->text(), "Disconnect");
  EXPECT_EQ(items[3]->text(), "Quit");
  EXPECT_EQ(tray.toolTip(), "Zephlane: Signed out");
  EXPECT_FALSE(tray.disconnectAction()->isVisible());

  tray.setSignedIn(true);
  tray.onConnection(kConnecting);
  EXPECT_EQ(tray.iconStatus(), statusConnecting);
  tray.onConnection(online(2));
  EXPECT_EQ(tray.toolTip(), "Zephlane: Online — 2 tunnels forwarding");
  EXPECT_EQ(tray.iconStatus(), statusConnected);
  EXPECT_TRUE(premultiplied(tray.icon().pixmap(QSize(32, 32)).toImage()) ==
              premultiplied(trayIconImage(statusConnected, 32)));
  ASSERT_TRUE(tray.disconnectAction()->isVisible());
  ASSERT_TRUE(tray.disconnectAction()->isEnabled());
  tray.disconnectAction()->trigger();
  tray.disconnectAction()->trigger();  // disabled by the first: nothing happens
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(tray.disconnectAction()->isEnabled());
  tray.onConnection(kOffline);
  EXPECT_FALSE(tray.disconnectAction()->isVisible());
  EXPECT_EQ(tray.toolTip(), "Zephlane: Offline");
  EXPECT_TRUE(notes.empty());

  tray.onConnection(online(1));
  tray.onConnection(failed("control connection lost"));
  tray.onConnection(kOffline);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "Zephlane is offline|The connection ended with an error: control connection lost");

  tray.showAction()->trigger();
  tray.quitAction()->trigger();
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(quits, 1);
  tray.setSignedIn(false);
  EXPECT_EQ(tray.iconStatus(), statusIdle);
  EXPECT_EQ(tray.toolTip(), "Zephlane: Signed out");
}

// An engine the test ends: it serves until cancelled (a clean stop) or until told to fail.
class HeldEngine {
 public:
  EngineRunner runner() {
    return [this](const orv::Context& ctx, const HandshakeResponse&) -> orv::Error {
      std::unique_lock lock(mu_);
      ++runs_;
      while (!fail_) {
        lock.unlock();
        if (ctx.WaitFor(20ms)) return orv::Error();  // cancelled: a clean stop
        lock.lock();
      }
      fail_ = false;
      return orv::Error::New("control connection lost");
    };
  }
  void fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  bool fail_ = false;
  int runs_ = 0;
};

class TrayShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ready()) << svc.proc.failure();
    ShellOptions o = guitest::shellOptionsFor(svc);
    o.plugPages = plugPages;
    o.runEngine = engine.runner();
    o.autoRefreshInterval = 1h;
    shell = std::make_unique<Shell>(std::move(o));
    shell->tray().notify = [this](const QString& t, const QString& b) { notes.push_back(t + "|" + b); };
    shell->start();
    guitest::settle();
  }
  void TearDown() override { shell.reset(); }

  // Signs in with one runnable tunnel ticked.
  void signInWithATunnel(const std::string& tag) {
    const std::string email = svc.createAccount(tag, "pw-123456");
    views::LoginView* login = shell->loginView();
    ASSERT_NE(login, nullptr);
    views::LoginViewProbe(*login).emailEntry()->setText(QString::fromStdString(email));
    views::LoginViewProbe(*login).passwordEntry()->setText("pw-123456");
    views::LoginViewProbe(*login).signInButton()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return shell->mainView() != nullptr; }));
    auto t = shell->controller().CreateTunnel("http", "web", tag, "127.0.0.1:3000");
    ASSERT_TRUE(t.ok()) << t.error().Text();
    page()->onRefresh();
    ASSERT_TRUE(waitUntil([&] {
      return views::TunnelsPageProbe(*page()).rows().size() == 1 && shell->mainView()->state().permissionLoaded;
    }));
    views::TunnelsPageProbe(*page()).rows()[0]->check->click();
  }
  views::TunnelsPage* page() const { return views::TunnelsPage::of(shell->mainView()->pageWidget(pageTunnels)); }
  bool trayIs(statusVariant st) const { return shell->tray().state().status == st; }

  guitest::DevService svc;
  HeldEngine engine;
  std::unique_ptr<Shell> shell;
  std::vector<QString> notes;
};

TEST_F(TrayShellTest, FollowsTheConnectionNotifiesOnceAndDisconnectsThroughThePage) {
  Tray& tray = shell->tray();
  EXPECT_EQ(tray.toolTip(), "Zephlane: Signed out");
  signInWithATunnel("traynote");
  EXPECT_EQ(tray.toolTip(), "Zephlane: Offline");
  EXPECT_FALSE(tray.disconnectAction()->isVisible());

  page()->onConnect();
  ASSERT_TRUE(waitUntil([&] { return trayIs(statusConnected); }));
  EXPECT_EQ(tray.toolTip(), "Zephlane: Online — 1 tunnel forwarding");
  EXPECT_TRUE(tray.disconnectAction()->isVisible());
  engine.fail();
  ASSERT_TRUE(waitUntil([&] { return trayIs(statusIdle); }));
  guitest::pumpFor(200ms);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "Zephlane is offline|The connection ended with an error: control connection lost");
  // The same failure is what the window shows.
  EXPECT_EQ(shell->mainView()->state().lastError, "control connection lost");

  // Disconnect from the tray goes through the page: its button is disabled at once, and the stop
  // is clean, so no notification follows.
  page()->onConnect();
  ASSERT_TRUE(waitUntil([&] { return trayIs(statusConnected); }));
  tray.disconnectAction()->trigger();
  EXPECT_TRUE(views::TunnelsPageProbe(*page()).disconnectBtn()->Disabled());
  EXPECT_FALSE(tray.disconnectAction()->isEnabled());
  ASSERT_TRUE(waitUntil([&] { return trayIs(statusIdle) && shell->mainView()->state().listMutable; }));
  EXPECT_FALSE(shell->controller().IsConnected());
  guitest::pumpFor(200ms);
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(engine.runs(), 2);
}

TEST_F(TrayShellTest, ShowWindowRestoresItAndQuitSignsOutFirst) {
  signInWithATunnel("trayquit");
  QWidget& w = shell->window();
  w.showMinimized();
  guitest::settle();
  shell->tray().showAction()->trigger();
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.windowState() & Qt::WindowMinimized);

  page()->onConnect();
  ASSERT_TRUE(waitUntil([&] { return trayIs(statusConnected); }));
  shell->tray().quitAction()->trigger();
  // As closing the window: the engine stopped, the token revoked and the session ended before
  // the window went.
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(shell->controller().IsLoggedIn());
  EXPECT_FALSE(shell->controller().IsConnected());
  // The token is revoked in the service's store by now; its request log may trail a little.
  const std::string tokens = svc.proc.Admin({"list-tokens"});
  EXPECT_EQ(tokens.find("revoked=false"), std::string::npos) << tokens;
  EXPECT_NE(tokens.find("revoked=true"), std::string::npos) << tokens;
  EXPECT_TRUE(waitUntil([&] { return svc.count("POST", "/api/auth/logout") == 1; }, 10s));
  EXPECT_TRUE(waitUntil([&] { return svc.count("DELETE", "/api/client-tokens/") == 1; }, 10s));
  guitest::pumpFor(200ms);
  EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace zl::app

// The main view frame against the real dev service: sidebar, page switching, the Activity badge,
// the sinks, the tunnel list reload and its loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThreadPool>
#include <thread>

#include "support.h"
#include "ui/kit/pure/palette.h"
#include "ui/views/activity_page.h"
#include "ui/views/main_view.h"
#include "ui/views/sidebar.h"

namespace zl::views {
namespace {

using guitest::waitUntil;
using namespace kit::palette;
using namespace std::chrono_literals;

// A Tunnels page that records what the frame tells it.
struct RecordingPage {
  std::vector<std::string> statuses;
  std::vector<bool> wasConnected;
  int ready = 0, reloaded = 0, lastErrors = 0, shown = 0, signOuts = 0, permissions = 0;

  PageFactory factory() {
    return [this](MainView&, PageHooks& h) -> QWidget* {
      h.onViewReady = [this] { ++ready; };
      h.onStatus = [this](const std::string& s, bool was) {
        statuses.push_back(s);
        wasConnected.push_back(was);
      };
      h.onTunnelsReloaded = [this] { ++reloaded; };
      h.onLastErrorChanged = [this] { ++lastErrors; };
      h.onShown = [this] { ++shown; };
      h.onSignOut = [this] { ++signOuts; };
      h.onPermissionChanged = [this] { ++permissions; };
      return new QWidget;
    };
  }
};

class MainViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ready()) << svc.proc.failure();
    email = svc.createAccount("main", "pw-123456");
    c = guitest::makeController(platform, svc.origin(), svc.caFile());
    ASSERT_FALSE(c->Login(email, "pw-123456"));
  }
  void build(std::chrono::milliseconds refresh = 10s) {
    MainViewOptions o;
    o.tunnelsPage = page.factory();
    o.autoRefreshInterval = refresh;
    view = std::make_unique<MainView>(
        *c, platform, [this] { ++loggedOut; }, std::move(o));
    view->resize(1080, 720);
    view->show();
    guitest::settle();
  }
  void TearDown() override {
    view.reset();
    QThreadPool::globalInstance()->waitForDone();
    if (c->IsLoggedIn()) c->Logout();
  }
  navItem& activityItem() const { return *view->sidebar().nav[pageActivity]; }
  bool badgeShown() const { return activityItem().badge->isVisibleTo(activityItem().obj); }

  guitest::DevService svc;
  std::string email;
  app::QtPlatform platform;
  std::unique_ptr<Controller> c;
  RecordingPage page;
  std::unique_ptr<MainView> view;
  int loggedOut = 0;
};

TEST_F(MainViewTest, StartsOnTunnelsIdleAndLoadsTheList) {
  build();
  EXPECT_EQ(view->currentPage(), pageTunnels);
  EXPECT_TRUE(view->pageWidget(pageTunnels)->isVisible());
  EXPECT_FALSE(view->pageWidget(pageActivity)->isVisible());
  EXPECT_FALSE(view->pageWidget(pageAccount)->isVisible());
  EXPECT_TRUE(view->sidebar().nav[pageTunnels]->selected);
  EXPECT_EQ(page.statuses, std::vector<std::string>{"disconnected"});
  EXPECT_EQ(page.ready, 1);
  EXPECT_EQ(view->sidebar().connLabel->text(), "Offline");
  EXPECT_EQ(view->sidebar().plan->text->text(), "Checking plan…");
  EXPECT_EQ(view->state().permission.message, "Checking tunnel eligibility…");
  EXPECT_EQ(view->sidebar().avatar->text(), avatarInitial(email));
  EXPECT_FALSE(view->activeTunnelIDSet().has_value());
  ASSERT_TRUE(waitUntil([&] { return page.reloaded == 1; }));
  EXPECT_TRUE(view->state().loaded);
  EXPECT_TRUE(view->state().tunnels.empty());
  EXPECT_TRUE(view->activity().logLines().empty());
}

TEST_F(MainViewTest, SidebarFollowsTheStatusStrings) {
  build();
  struct Case {
    std::string status;
    kit::Color dot;
    std::string label, detail;
    bool connected;
  };
  const std::vector<Case> cases = {
      {"connecting…", warning, "Connecting…", "Establishing connection", false},
      {"connected (1 active)", success, "Online", "1 tunnel forwarding", true},
      {"connected (3 active)", success, "Online", "3 tunnels forwarding", true},
      {"disconnected", faint, "Offline", "Not connected", false},
  };
  for (const Case& k : cases) {
    view->applyStatus(k.status);
    EXPECT_EQ(view->sidebar().connDot->fill, k.dot) << k.status;
    EXPECT_EQ(view->sidebar().connLabel->text(), k.label) << k.status;
    EXPECT_EQ(view->sidebar().connDetail->text(), k.detail) << k.status;
    EXPECT_EQ(view->state().connected, k.connected) << k.status;
  }
  EXPECT_EQ(view->state().activeCount, 0);
  EXPECT_EQ(page.wasConnected, (std::vector<bool>{false, false, false, true, true}));
}

TEST_F(MainViewTest, PlanPillColoursByTone) {
  build();
  struct Case {
    int t;
    kit::Color text, fill, stroke;
  };
  const std::vector<Case> cases = {
      {toneInfo, darkInfoText, darkInfoFill, darkInfoLine},
      {toneWarning, darkWarningText, darkWarningFill, darkWarningLine},
      {toneDanger, darkDangerText, darkDangerFill, darkDangerLine},
      {toneSuccess, darkSuccessText, darkSuccessFill, darkSuccessLine},
      {toneNeutral, onDarkSoft, onDarkFill, onDarkLine},
      {42, onDarkSoft, onDarkFill, onDarkLine},
  };
  for (const Case& k : cases) {
    view->applySidebarPlan("Pro", k.t);
    kit::pill* p = view->sidebar().plan;
    EXPECT_EQ(p->text->text(), "Pro");
    EXPECT_EQ(p->text->color(), k.text) << k.t;
    EXPECT_EQ(p->bg->fill, k.fill) << k.t;
    EXPECT_EQ(p->bg->stroke, k.stroke) << k.t;
  }
}

TEST_F(MainViewTest, ErrorLinesElsewhereRaiseTheActivityBadge) {
  build();
  view->appendLogOnMain("[hint] nothing wrong");
  EXPECT_FALSE(badgeShown());
  view->appendLogOnMain("[list error] 500 boom");
  EXPECT_TRUE(badgeShown());
  EXPECT_EQ(activityItem().badge->text->text(), "1");
  view->appendLogOnMain("dial failed");
  EXPECT_EQ(activityItem().badge->text->text(), "2");
  EXPECT_EQ(view->unreadErrors(), 2);

  view->showPage(pageActivity);
  EXPECT_FALSE(badgeShown());
  EXPECT_EQ(view->unreadErrors(), 0);
  EXPECT_TRUE(activityItem().selected);
  EXPECT_TRUE(activityItem().bar->isVisibleTo(activityItem().obj));
  EXPECT_EQ(activityItem().label->color(), onAccent);
  EXPECT_EQ(activityItem().bg->fill, onDarkSelected);
  view->appendLogOnMain("another error");  // seen at once: no badge
  EXPECT_FALSE(badgeShown());

  view->showPage(pageAccount);
  view->appendLogOnMain("error again");
  EXPECT_EQ(activityItem().badge->text->text(), "1");
  view->showPage(pageActivity);
  EXPECT_FALSE(badgeShown());
  EXPECT_EQ(view->activity().logLines().size(), 5u);
}

TEST_F(MainViewTest, NavItemHoverLook) {
  build();
  navItem& acct = *view->sidebar().nav[pageAccount];
  acct.setHovered(true);
  EXPECT_EQ(acct.bg->fill, onDarkHover);
  EXPECT_EQ(acct.label->color(), onDark);
  EXPECT_FALSE(acct.bar->isVisibleTo(acct.obj));
  acct.setHovered(false);
  EXPECT_EQ(acct.bg->fill, transparent);
  EXPECT_EQ(acct.label->color(), onDarkSoft);
  acct.obj->Tapped();
  EXPECT_EQ(view->currentPage(), pageAccount);
  EXPECT_TRUE(view->pageWidget(pageAccount)->isVisible());
}

TEST_F(MainViewTest, SinksDeliverInOrderFromAnyThread) {
  build();
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) {
      c->logf("line {}", i);
      if (i == 25) c->setStatusSafe("connecting…");
    }
  });
  producer.join();
  ASSERT_TRUE(waitUntil([&] { return view->activity().logLines().size() >= 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(view->activity().logLines()[i], "line " + std::to_string(i));
  EXPECT_EQ(page.statuses.back(), "connecting…");
  EXPECT_EQ(view->sidebar().connLabel->text(), "Connecting…");
}

TEST_F(MainViewTest, RunErrorLineSetsTheFailureText) {
  build();
  c->logf("[run error] engine not available");
  ASSERT_TRUE(waitUntil([&] { return page.lastErrors == 1; }));
  EXPECT_EQ(view->state().lastError, "engine not available");
}

TEST_F(MainViewTest, AutoRefreshPicksUpNewTunnelsAndReportsFailures) {
  build(300ms);
  ASSERT_TRUE(waitUntil([&] { return page.reloaded >= 1; }));
  ASSERT_TRUE(c->CreateTunnel("http", "web", "web-" + std::to_string(getpid()), "127.0.0.1:3000").ok());
  ASSERT_TRUE(waitUntil([&] { return view->state().tunnels.size() == 1; }));
  EXPECT_EQ(view->state().tunnels[0].Name, "web");

  svc.proc.Stop();
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& l : view->activity().logLines())
      if (l.rfind("[list error] ", 0) == 0) return true;
    return false;
  }));
  EXPECT_EQ(view->state().tunnels.size(), 1u);  // the last list stays
}

TEST_F(MainViewTest, SignOutEndsTheSessionAndStopsTheLoop) {
  build(200ms);
  ASSERT_TRUE(waitUntil([&] { return svc.count("GET", "/api/tunnels") >= 2; }));
  const int revokedBefore = svc.count("DELETE", "/api/client-tokens/");
  view->onSignOut();
  EXPECT_EQ(loggedOut, 1);
  EXPECT_EQ(page.signOuts, 1);
  EXPECT_FALSE(c->IsLoggedIn());
  EXPECT_TRUE(view->life()->ended());
  EXPECT_FALSE(view->autoRefreshTimer().isActive());
  // The service logs a request after answering it: wait for the lines.
  EXPECT_TRUE(waitUntil([&] { return svc.count("DELETE", "/api/client-tokens/") == revokedBefore + 1; }, 10s));
  EXPECT_TRUE(waitUntil([&] { return svc.count("POST", "/api/auth/logout") == 1; }, 10s));
  QThreadPool::globalInstance()->waitForDone();
  const int listed = svc.count("GET", "/api/tunnels");
  guitest::pumpFor(1s);  // five periods
  EXPECT_EQ(svc.count("GET", "/api/tunnels"), listed);
}

TEST_F(MainViewTest, LateResultsNeverReachAViewThatIsGone) {
  build();
  view->runInBackground([] {
    std::this_thread::sleep_for(200ms);
    return std::function<void()>([] { ADD_FAILURE() << "ran for a deleted view"; });
  });
  c->logf("late line");  // posted to the view
  view.reset();
  QThreadPool::globalInstance()->waitForDone();
  guitest::pumpFor(200ms);
}

TEST(Avatar, InitialOfTheTrimmedAddress) {
  EXPECT_EQ(avatarInitial("  bob@example.com"), "B");
  EXPECT_EQ(avatarInitial("Ann@example.com"), "A");
  EXPECT_EQ(avatarInitial(""), "?");
  EXPECT_EQ(avatarInitial(" \t "), "?");
  EXPECT_EQ(avatarInitial("élodie@example.com"), "É");
  EXPECT_EQ(avatarInitial("ñ@example.com"), "Ñ");
  EXPECT_EQ(avatarInitial("\xF0\x9D\x90\x9A@x"), "\xF0\x9D\x90\x9A");  // a letter outside the BMP stays whole
}

}  // namespace
}  // namespace zl::views

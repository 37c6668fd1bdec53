// The main view frame against the real dev service: sidebar, page switching, the Activity badge,
// the sinks, the tunnel list reload and its loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThreadPool>
#include <atomic>
#include <future>
#include <thread>

#include "support/gui/window.h"
#include "ui/kit/pure/palette.h"
#include "ui/views/activity_page.h"
#include "ui/views/main_view.h"
#include "ui/views/sidebar.h"
#include "ui/views/sidebar_probe.h"

namespace zl::views {
namespace {

using guitest::waitUntil;
using namespace kit::palette;
using namespace std::chrono_literals;

// A Tunnels page that records what the frame tells it.
struct RecordingPage {
  // Gets one entry for each onConnection call. The first arrives while the view is built, so a
  // fresh view already gives {"disconnected"}.
  std::vector<std::string> statuses;
  // Runs parallel to statuses: entry i tells whether the view was connected before the change that
  // added status i.
  std::vector<bool> wasConnected;
  int ready = 0, reloaded = 0, lastErrors = 0, shown = 0, signOuts = 0, permissions = 0;

  // The returned factory and the hooks it fills hold a pointer to this object, so a RecordingPage
  // must outlive the view built with it. The fixture declares page before view for that reason.
  PageFactory factory() {
    return [this](MainView&, PageHooks& h) -> QWidget* {
      h.onViewReady = [this] { ++ready; };
      h.onConnection = [this](const ConnectionState& s, bool was) {
        statuses.push_back(statusString(s));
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
    // Login() gives back an error that tests false on success, so this asserts that the sign-in
    // worked.
    ASSERT_FALSE(c->Login(email, "pw-123456"));
  }
  // With the default period of ten seconds the timer stays out of the way of short tests, which
  // then see just the first list load. Tests of the refresh loop pass a shorter period.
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
    // The order matters: deleting the view stops new work, then the pool is drained of tasks that
    // may still use the controller, and the logout comes after that.
    view.reset();
    QThreadPool::globalInstance()->waitForDone();
    if (c->IsLoggedIn()) c->Logout();
  }
  SidebarProbe sidebar() const { return SidebarProbe(view->sidebar()); }
  SidebarProbe::Nav activityItem() const { return sidebar().nav(pageActivity); }
  // Visibility is asked relative to the nav item, so the badge's own shown or hidden state
  // decides.
  bool badgeShown() const { return activityItem().badge()->isVisibleTo(activityItem().obj()); }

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
  EXPECT_TRUE(sidebar().nav(pageTunnels).selected());
  EXPECT_EQ(page.statuses, std::vector<std::string>{"disconnected"});
  EXPECT_EQ(page.ready, 1);
  EXPECT_EQ(sidebar().connLabel()->text(), "Offline");
  EXPECT_EQ(sidebar().plan()->text->text(), "Checking plan…");
  EXPECT_EQ(view->state().permission.message, "Checking tunnel eligibility…");
  // The account helper builds the address from the tag "main", which is where the "M" expected on
  // the next line comes from.
  ASSERT_EQ(email.rfind("main-", 0), 0u) << email;
  EXPECT_EQ(sidebar().avatar()->text(), "M") << "the capital of the address's first letter";
  EXPECT_FALSE(view->activeTunnelIDSet().has_value());
  ASSERT_TRUE(waitUntil([&] { return page.reloaded == 1; }));
  // The loaded flag tells an empty list that has arrived from one that is still awaited. The
  // tunnels vector is empty in both cases.
  EXPECT_TRUE(view->state().loaded);
  EXPECT_TRUE(view->state().tunnels.empty());
  EXPECT_TRUE(view->activity().logLines().empty());
}

// A running state gets three tunnel ids whatever the active count is. The case with one active
// tunnel still reads "1 tunnel forwarding", so the sidebar must count from activeCount and not
// from the ids.
ConnectionState connection(ConnectionPhase phase, std::int64_t active = 0) {
  ConnectionState s;
  s.phase = phase;
  if (s.running()) s.tunnelIDs = {"t1", "t2", "t3"};
  s.activeCount = active;
  return s;
}

TEST_F(MainViewTest, SidebarFollowsTheStatusStrings) {
  build();
  struct Case {
    ConnectionState state;
    kit::Color dot;
    std::string label, detail;
    bool connected;
  };
  const std::vector<Case> cases = {
      {connection(ConnectionPhase::connecting), warning, "Connecting…", "Establishing connection", false},
      {connection(ConnectionPhase::online, 1), success, "Online", "1 tunnel forwarding", true},
      {connection(ConnectionPhase::online, 3), success, "Online", "3 tunnels forwarding", true},
      {connection(ConnectionPhase::offline), faint, "Offline", "Not connected", false},
  };
  for (const Case& k : cases) {
    const std::string status = statusString(k.state);
    // applyConnection() is called directly instead of through the controller, so its effects are
    // complete when it returns and need no wait.
    view->applyConnection(k.state);
    EXPECT_EQ(sidebar().connDot()->fill, k.dot) << status;
    EXPECT_EQ(sidebar().connLabel()->text(), k.label) << status;
    EXPECT_EQ(sidebar().connDetail()->text(), k.detail) << status;
    EXPECT_EQ(view->state().connected, k.connected) << status;
  }
  EXPECT_EQ(view->state().activeCount, 0);
  // Five entries: one from building the view and four from the cases. Each holds the state before
  // its change, so going online records false, going from one to three tunnels records true, and
  // so does dropping offline.
  EXPECT_EQ(page.wasConnected, (std::vector<bool>{false, false, false, true, true}));
}

TEST_F(MainViewTest, PlanPillColoursByTone) {
  build();
  struct Case {
    int t;
    kit::Color text, fill, stroke;
  };
  // The last row uses a tone number outside the named ones and expects the neutral colours, so an
  // unknown tone still gives a readable pill.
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
    kit::pill* p = sidebar().plan();
    EXPECT_EQ(p->text->text(), "Pro");
    EXPECT_EQ(p->text->color(), k.text) << k.t;
    EXPECT_EQ(p->bg->fill, k.fill) << k.t;
    EXPECT_EQ(p->bg->stroke, k.stroke) << k.t;
  }
}

TEST_F(MainViewTest, ErrorLinesElsewhereRaiseTheActivityBadge) {
  build();
  // This line holds neither "error" nor "failed" and must leave the badge alone. The two lines
  // after it hold one of these words each and are counted.
  view->appendLogOnMain("[hint] nothing wrong");
  EXPECT_FALSE(badgeShown());
  view->appendLogOnMain("[list error] 500 boom");
  EXPECT_TRUE(badgeShown());
  EXPECT_EQ(activityItem().badge()->text->text(), "1");
  view->appendLogOnMain("dial failed");
  EXPECT_EQ(activityItem().badge()->text->text(), "2");
  EXPECT_EQ(view->unreadErrors(), 2);

  view->showPage(pageActivity);
  EXPECT_FALSE(badgeShown());
  EXPECT_EQ(view->unreadErrors(), 0);
  EXPECT_TRUE(activityItem().selected());
  EXPECT_TRUE(activityItem().bar()->isVisibleTo(activityItem().obj()));
  EXPECT_EQ(activityItem().label()->color(), onAccent);
  EXPECT_EQ(activityItem().bg()->fill, onDarkSelected);
  view->appendLogOnMain("another error");  // seen at once: no badge
  EXPECT_FALSE(badgeShown());

  view->showPage(pageAccount);
  // The badge reads 1 and not 3 or 4, because opening Activity reset the count and the error
  // logged while that page was open was never added to it.
  view->appendLogOnMain("error again");
  EXPECT_EQ(activityItem().badge()->text->text(), "1");
  view->showPage(pageActivity);
  EXPECT_FALSE(badgeShown());
  // Resetting the count leaves the log itself alone. The five lines are the hint, the list error,
  // the failed dial and the two errors logged after the page switches.
  EXPECT_EQ(view->activity().logLines().size(), 5u);
}

TEST_F(MainViewTest, NavItemHoverLook) {
  build();
  const SidebarProbe::Nav acct = sidebar().nav(pageAccount);
  acct.item().setHovered(true);
  EXPECT_EQ(acct.bg()->fill, onDarkHover);
  EXPECT_EQ(acct.label()->color(), onDark);
  // The bar marks the selected item. Hovering changes the background and the label colour but must
  // not make the item look selected.
  EXPECT_FALSE(acct.bar()->isVisibleTo(acct.obj()));
  acct.item().setHovered(false);
  EXPECT_EQ(acct.bg()->fill, transparent);
  EXPECT_EQ(acct.label()->color(), onDarkSoft);
  acct.obj()->Tapped();
  EXPECT_EQ(view->currentPage(), pageAccount);
  EXPECT_TRUE(view->pageWidget(pageAccount)->isVisible());
}

TEST_F(MainViewTest, SinksDeliverInOrderFromAnyThread) {
  // The connection started among the lines below must not add lines of its own before the test
  // is done: its task reads the clock before its first line, and that clock waits for `release`.
  std::promise<void> release;
  // The clock below is stored as a copyable function, and a std::future cannot be copied, so the
  // lambda captures a shared one.
  std::shared_future<void> released = release.get_future().share();
  auto hold = std::make_shared<std::atomic<bool>>(false);
  struct Release {
    std::promise<void>& p;
    // The destructor runs on every way out, including an ASSERT that returns early. Without it the
    // held task would stay blocked and the wait for the thread pool in TearDown() would not end.
    ~Release() { p.set_value(); }
  } releaseAtEnd{release};
  // The fixture's controller has the ordinary clock, so it is replaced. This has to happen before
  // build(), because the view keeps a reference to the controller it was given.
  c->Logout();
  c = guitest::makeController(platform, svc.origin(), svc.caFile(), [hold, released](ControllerOptions& o) {
    o.now = [hold, released] {
      // While hold is set, whichever thread reads the clock blocks until the test ends. The flag
      // therefore stays false until the login is done, and code run on the test's own thread must
      // not ask for the time after that.
      if (*hold) released.wait();
      return Time::Now();
    };
  });
  ASSERT_FALSE(c->Login(email, "pw-123456"));
  *hold = true;
  build();
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) {
      c->logf("line {}", i);
      if (i == 25) c->Connect({"t-1"});
    }
  });
  // Joining here keeps the GUI thread from handling events while the lines are produced. They pile
  // up in its queue and are delivered during the wait that follows, so the test covers both the
  // hand-over between threads and the order.
  producer.join();
  ASSERT_TRUE(waitUntil([&] { return view->activity().logLines().size() >= 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(view->activity().logLines()[i], "line " + std::to_string(i));
  EXPECT_EQ(page.statuses.back(), "connecting…");
  EXPECT_EQ(sidebar().connLabel()->text(), "Connecting…");
}

TEST_F(MainViewTest, RunErrorLineSetsTheFailureText) {
  c->Logout();
  c = guitest::makeController(platform, svc.origin(), svc.caFile(), [](ControllerOptions& o) {
    // The engine is replaced by one that fails at once, after a real handshake, so the failure
    // comes from the run and not from connecting.
    o.runEngine = [](const orv::Context&, const HandshakeResponse&) { return orv::Error::New("engine not available"); };
  });
  ASSERT_FALSE(c->Login(email, "pw-123456"));
  auto t = c->CreateTunnel("http", "web", "web-" + std::to_string(getpid()), "127.0.0.1:3000");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  build();
  // A real run: the handshake succeeds, the engine fails, the controller logs
  // "[run error] engine not available" and the connection state carries the text.
  c->Connect({t->ID});
  ASSERT_TRUE(waitUntil([&] { return page.lastErrors == 1; }));
  // The log line carries the "[run error] " prefix while the state keeps the bare text.
  EXPECT_EQ(view->state().lastError, "engine not available");
}

TEST_F(MainViewTest, AutoRefreshPicksUpNewTunnelsAndReportsFailures) {
  build(300ms);
  ASSERT_TRUE(waitUntil([&] { return page.reloaded >= 1; }));
  ASSERT_TRUE(c->CreateTunnel("http", "web", "web-" + std::to_string(getpid()), "127.0.0.1:3000").ok());
  // The test asks for no reload itself, so the new tunnel can get into the state only through the
  // 300 ms refresh.
  ASSERT_TRUE(waitUntil([&] { return view->state().tunnels.size() == 1; }));
  EXPECT_EQ(view->state().tunnels[0].Name, "web");

  // With the service stopped the next refresh fails. The loop must write a log line about it and
  // keep the list it already has.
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
  // One request is the first load, so a second one proves that the timer is running before the
  // test goes on to stop it.
  ASSERT_TRUE(waitUntil([&] { return svc.count("GET", "/api/tunnels") >= 2; }));
  // The number is taken beforehand and compared as a difference, so revocations that happened
  // earlier do not matter.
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
  // A list request may have been under way at sign-out. Draining the pool first puts it into the
  // baseline, so it is not mistaken for a new round of the loop.
  QThreadPool::globalInstance()->waitForDone();
  const int listed = svc.count("GET", "/api/tunnels");
  guitest::pumpFor(1s);  // five periods
  EXPECT_EQ(svc.count("GET", "/api/tunnels"), listed);
}

TEST_F(MainViewTest, LateResultsNeverReachAViewThatIsGone) {
  build();
  // The task sleeps long enough for the view to be deleted meanwhile, then returns a function
  // meant for the GUI thread. The test fails if that function ever runs.
  view->runInBackground([] {
    std::this_thread::sleep_for(200ms);
    return std::function<void()>([] { ADD_FAILURE() << "ran for a deleted view"; });
  });
  c->logf("late line");  // posted to the view
  view.reset();
  QThreadPool::globalInstance()->waitForDone();
  // The finished task may have posted its function, and the log line above was posted as well.
  // Pumping events gives both the chance to arrive, which is what must not happen.
  guitest::pumpFor(200ms);
}

// Sign out and in again: the new view follows the connection, the old one, once deleted, hears
// nothing more of it (not even of changes posted while it still existed).
TEST_F(MainViewTest, AViewThatIsGoneHearsNothingMoreOfTheConnection) {
  build();
  RecordingPage next;
  MainViewOptions o;
  o.tunnelsPage = next.factory();
  auto nextView = std::make_unique<MainView>(
      *c, platform, [] {}, std::move(o));
  c->Connect({"t-unknown"});  // connecting is posted now; the handshake then fails
  // No events have been handled since Connect(), so the posted change has reached neither view.
  // The copy holds what the old page had heard, and deleting its view must keep it that way.
  const std::vector<std::string> before = page.statuses;
  view.reset();
  ASSERT_TRUE(waitUntil([&] { return next.statuses.size() == 3; }));
  EXPECT_EQ(next.statuses, (std::vector<std::string>{"disconnected", "connecting…", "disconnected"}));
  // The phases failed and offline both have "disconnected" as their status string, so the list
  // above cannot tell them apart. The phase can.
  EXPECT_EQ(nextView->state().connection.phase, ConnectionPhase::failed);
  EXPECT_EQ(nextView->state().lastError, c->Connection().lastError);
  EXPECT_EQ(page.statuses, before);
  nextView.reset();
}

// The sidebar and the Account page show the same letter.
TEST(Avatar, InitialOfTheTrimmedAddress) {
  struct Case {
    const char* email;
    const char* want;
  };
  // Blanks are trimmed first and nothing left gives "?". Otherwise the first whole character is
  // put in upper case: the bytes C3 A9 (é) become C3 89 (É). A character without an upper-case
  // form, such as the emoji, is returned unchanged.
  const Case cases[] = {
      {"bob@example.test", "B"},
      {"  bob@example.com", "B"},
      {"Ann@example.com", "A"},
      {"", "?"},
      {"   ", "?"},
      {" \t ", "?"},
      {"élodie@example.com", "É"},
      {"  \xC3\xA9lodie@example.test", "\xC3\x89"},  // é -> É after the blanks
      {"ñ@example.com", "Ñ"},
      // Outside the BMP: one character, not one UTF-16 unit.
      {"\xF0\x9D\x90\x9A@x", "\xF0\x9D\x90\x9A"},
      {"\xF0\x9F\x98\x80x@example.test", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(avatarInitial(c.email), c.want) << '"' << c.email << '"';
}

}  // namespace
}  // namespace zl::views

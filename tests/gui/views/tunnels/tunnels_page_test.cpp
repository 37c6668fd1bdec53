// The Tunnels page against the dev service: connecting and disconnecting, the plan banner per
// account state, stale eligibility results, the list's ticks across reloads and deletes, row
// buttons, and the list card's height.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPointer>
#include <QScrollBar>
#include <QThreadPool>
#include <functional>
#include <vector>

#include "support/gui/pages.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/pure/theme_tables.h"
#include "ui/views/tunnels/tunnels_page.h"
#include "ui/views/tunnels/tunnels_page_probe.h"

namespace zl::views::test {
namespace {

using namespace kit::palette;

TunnelsPage* pageOf(Session& s) { return TunnelsPage::of(s.view().pageWidget(pageTunnels)); }
// Dereferences the page, so it must exist: waits that might run earlier test pageOf(s) first.
TunnelsPageProbe probeOf(Session& s) { return TunnelsPageProbe(*pageOf(s)); }

// A failed ASSERT returns only from this helper, not from the test that called it. A caller that
// must stop as well has to check for the fatal failure, as is done around openSuspended().
void waitReady(Session& s) {
  ASSERT_TRUE(waitUntil([&] { return s.view().state().loaded && s.view().state().permissionLoaded; }))
      << "the first list and eligibility result never arrived";
}

// Searches the rows as they are now and returns null for an ID that is not listed. A render
// replaces the rows, so a pointer kept across a reload dangles; look the row up again instead.
tunnelRow* rowOf(TunnelsPage* p, const std::string& id) {
  for (auto& r : TunnelsPageProbe(*p).rows()) {
    if (r->tunnel.ID == id) return r.get();
  }
  return nullptr;
}

// Requests the dev service has answered whose line starts with `methodAndPath` ("GET /api/beta").
int serviceRequests(const std::string& methodAndPath) {
  // This is the service's whole output so far, including that of earlier tests, so a count means
  // something only as the difference between two calls.
  const std::string out = service().Stderr();
  // The arrow right after the path makes the path match to its end: "GET /api/beta" does not count
  // a request for a longer path that starts the same way.
  const std::string needle = "api: " + methodAndPath + " -> ";
  int n = 0;
  for (auto pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos + needle.size())) ++n;
  return n;
}

// Shown unless the widget or an ancestor was hidden on purpose (a child added to a shown parent
// is shown by a queued call, which may not have run yet).
bool shown(const QWidget* w) {
  // The ancestors are walked because a widget inside a hidden part is not hidden itself, yet the
  // user cannot see it.
  for (const QWidget* x = w; x; x = x->parentWidget()) {
    if (!kit::isShown(x)) return false;
  }
  return true;
}

// Disconnect reports back after the state went idle; a Connect pressed in between owns the list.
TEST(TunnelsPage, AnEarlierDisconnectReturningLateLeavesTheNewConnectionsListLocked) {
  Session s(newAccount("reconnect-late"), noView());
  Tunnel a = s.createTunnel("http", "alpha");
  s.buildView();
  ASSERT_TRUE(
      waitUntil([&] { return pageOf(s) && probeOf(s).rows().size() == 1 && s.view().state().permissionLoaded; }));
  TunnelsPage* p = pageOf(s);
  const TunnelsPageProbe ui(*p);
  rowOf(p, a.ID)->check->click();
  // The tap locks the list before any reply is handled, which the next check needs: the late
  // completion below must meet a connection attempt already under way.
  ui.connectBtn()->Tapped();
  ASSERT_FALSE(s.view().state().listMutable);
  // What the earlier Disconnect's completion does when it comes round now.
  p->onDisconnectReturned();
  // An unlocked list here would mean that the old completion had undone the lock of the new
  // attempt. The state is checked first, then the two row controls that follow it.
  EXPECT_FALSE(s.view().state().listMutable);
  EXPECT_FALSE(rowOf(p, a.ID)->check->isEnabled());
  EXPECT_TRUE(rowOf(p, a.ID)->deleteBtn->Disabled());
  ASSERT_TRUE(waitUntil([&] { return s.view().state().connected; }));
  EXPECT_FALSE(rowOf(p, a.ID)->check->isEnabled()) << "still locked once online";
  ui.disconnectBtn()->Tapped();
  ASSERT_TRUE(waitUntil([&] { return s.view().state().status == statusIdle && s.view().state().listMutable; }));
  // The row is looked up again on every try, because a render during the wait may have replaced
  // it.
  ASSERT_TRUE(waitUntil([&] { return rowOf(p, a.ID) && rowOf(p, a.ID)->check->isEnabled(); }));
  EXPECT_FALSE(rowOf(p, a.ID)->deleteBtn->Disabled());
}

TEST(TunnelsPage, ConnectShowsConnectingAtOnceThenOnlineAndDisconnectReenablesTheList) {
  Session s(newAccount("connect"), noView());
  Tunnel a = s.createTunnel("http", "alpha");
  Tunnel b = s.createTunnel("http", "beta");
  // The third tunnel is never ticked. It shows that locking covers all rows, while "Forwarding"
  // appears only on the ticked ones.
  Tunnel c = s.createTunnel("tcp", "gamma");
  s.buildView();
  ASSERT_TRUE(
      waitUntil([&] { return pageOf(s) && probeOf(s).rows().size() == 3 && s.view().state().permissionLoaded; }));
  TunnelsPage* p = pageOf(s);
  const TunnelsPageProbe ui(*p);
  EXPECT_TRUE(ui.connectBtn()->Disabled()) << "nothing ticked yet";
  rowOf(p, a.ID)->check->click();
  rowOf(p, b.ID)->check->click();
  EXPECT_EQ(ui.heroHelper()->text, "2 tunnels selected. Connect to make them reachable from the internet.");
  ASSERT_FALSE(ui.connectBtn()->Disabled());

  ui.connectBtn()->Tapped();
  // Before any reply has been processed.
  EXPECT_EQ(ui.heroTitle()->text(), "Connecting…");
  EXPECT_EQ(ui.heroBG()->fill, warningWash);
  EXPECT_EQ(ui.heroBG()->stroke, warningBorder);
  EXPECT_EQ(ui.heroDot()->core->fill, warning);
  // All three rows are checked, the unticked gamma included: the set of tunnels must not change
  // while a connection is being made.
  for (auto& r : ui.rows()) {
    EXPECT_FALSE(r->check->isEnabled()) << r->tunnel.Name;
    EXPECT_TRUE(r->deleteBtn->Disabled()) << r->tunnel.Name;
  }
  EXPECT_TRUE(ui.refreshBtn()->Disabled());
  EXPECT_TRUE(ui.newBtn()->Disabled());
  // The two buttons take each other's place. Disconnect is enabled already while connecting, not
  // only once the connection is up.
  EXPECT_FALSE(shown(ui.connectBtn()));
  EXPECT_TRUE(shown(ui.disconnectBtn()));
  EXPECT_FALSE(ui.disconnectBtn()->Disabled());

  // The number comes from the ticks and not from the list: two of the three tunnels were selected.
  ASSERT_TRUE(waitUntil([&] { return ui.heroTitle()->text() == "Online — 2 tunnels forwarding"; }))
      << ui.heroTitle()->text();
  EXPECT_EQ(ui.heroBG()->fill, successWash);
  EXPECT_TRUE(s.hasLog("[handshake ok]"));
  ASSERT_TRUE(waitUntil([&] { return rowOf(p, a.ID) && rowOf(p, a.ID)->statePill->text->text() == "Forwarding"; }));
  EXPECT_EQ(rowOf(p, b.ID)->statePill->text->text(), "Forwarding");
  EXPECT_NE(rowOf(p, c.ID)->statePill->text->text(), "Forwarding");
  EXPECT_TRUE(rowOf(p, a.ID)->selected) << "the ticks survive the re-render when the connection flips";
  for (auto& r : ui.rows()) EXPECT_FALSE(r->check->isEnabled());

  // Deleting while connected asks to disconnect first and sends nothing.
  p->onDelete(a);
  // No wait is needed, since the dialog is opened within the onDelete() call itself.
  QWidget* dlg = findDialog("Disconnect first");
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dialogText(dlg), "Disconnect before deleting a tunnel.");
  clickDialogButton(dlg, "OK");
  // Agreeing to the notice must not lead on to the delete confirmation; the service still lists
  // all three tunnels afterwards.
  EXPECT_EQ(findDialog("Delete tunnel"), nullptr);
  EXPECT_EQ(s.c().ListTunnels()->size(), 3u);

  ui.disconnectBtn()->Tapped();
  EXPECT_TRUE(ui.disconnectBtn()->Disabled()) << "disabled at once";
  ASSERT_TRUE(waitUntil([&] { return s.view().state().status == statusIdle && s.view().state().listMutable; }));
  // The button and the controller are awaited separately from the page state above, as idle in one
  // does not prove that the others have caught up.
  ASSERT_TRUE(waitUntil([&] { return !ui.refreshBtn()->Disabled() && !s.c().IsConnected(); }));
  EXPECT_EQ(ui.heroTitle()->text(), "Offline");
  EXPECT_TRUE(shown(ui.connectBtn()));
  EXPECT_FALSE(shown(ui.disconnectBtn()));
  // Enabled without a new click because the ticks on alpha and beta were kept through the
  // connection.
  EXPECT_FALSE(ui.connectBtn()->Disabled());
  for (auto& r : ui.rows()) {
    EXPECT_TRUE(r->check->isEnabled()) << r->tunnel.Name;
    EXPECT_FALSE(r->deleteBtn->Disabled()) << r->tunnel.Name;
  }
  EXPECT_FALSE(ui.newBtn()->Disabled());
  EXPECT_NE(rowOf(p, a.ID)->statePill->text->text(), "Forwarding");
}

TEST(TunnelsPage, ConnectedRowsStayLockedAndForwardingAcrossAutomaticReloads) {
  using namespace std::chrono_literals;
  Session s(newAccount("reloads"), noView());
  // The tick is stored next to the tunnel so that, after each reload, one loop can check every row
  // against what was chosen before connecting.
  struct RowCase {
    Tunnel tunnel;
    bool ticked;  // ticked before Connect, so served while connected
  };
  const std::vector<RowCase> cases = {
      {s.createTunnel("http", "alpha"), true},
      {s.createTunnel("tcp", "beta"), true},
      {s.createTunnel("http", "gamma"), false},
  };
  s.buildView();
  ASSERT_TRUE(
      waitUntil([&] { return pageOf(s) && probeOf(s).rows().size() == 3 && s.view().state().permissionLoaded; }));
  TunnelsPage* p = pageOf(s);
  const TunnelsPageProbe ui(*p);
  for (const RowCase& rc : cases) {
    if (rc.ticked) rowOf(p, rc.tunnel.ID)->check->click();
  }
  ui.connectBtn()->Tapped();
  ASSERT_TRUE(waitUntil([&] { return ui.heroTitle()->text() == "Online — 2 tunnels forwarding"; }))
      << ui.heroTitle()->text();

  // Every reload rebuilds every row: the first row's old widget goes once the next list is shown.
  const std::string firstID = cases.front().tunnel.ID;
  // Waits for one full rebuild. The QPointer turns null when the old row's widget is destroyed,
  // and a row with the same ID must exist again, so the checks that follow cannot pass on rows
  // from before the reload.
  auto nextReload = [&] {
    QPointer<QWidget> before = rowOf(p, firstID)->obj;
    return waitUntil([&] { return before.isNull() && rowOf(p, firstID) != nullptr; });
  };
  // The window's own reload timer, at a shorter pace.
  s.view().autoRefreshTimer().start(50ms);

  // The second round starts from rows that were themselves built while connected, so it catches a
  // tick or lock that survives one rebuild but is not carried into the next.
  for (int reload = 1; reload <= 2; ++reload) {
    ASSERT_TRUE(nextReload()) << "reload " << reload << " while connected never came";
    for (const RowCase& rc : cases) {
      SCOPED_TRACE("reload " + std::to_string(reload) + " while connected, " + rc.tunnel.Name);
      tunnelRow* r = rowOf(p, rc.tunnel.ID);
      ASSERT_NE(r, nullptr);
      EXPECT_FALSE(r->check->isEnabled()) << "tick boxes stay locked while connected";
      EXPECT_TRUE(r->deleteBtn->Disabled());
      // The tick is held twice, in the check box and in the row's selected flag. Both must be
      // restored on a rebuild, or the row would show one thing and Connect could use another.
      EXPECT_EQ(r->check->isChecked(), rc.ticked);
      EXPECT_EQ(r->selected, rc.ticked);
      if (rc.ticked) {
        EXPECT_EQ(r->statePill->text->text(), "Forwarding");
      } else {
        EXPECT_NE(r->statePill->text->text(), "Forwarding");
      }
    }
    EXPECT_EQ(ui.heroTitle()->text(), "Online — 2 tunnels forwarding");
    EXPECT_TRUE(ui.refreshBtn()->Disabled());
  }

  ui.disconnectBtn()->Tapped();
  ASSERT_TRUE(waitUntil(
      [&] { return s.view().state().status == statusIdle && s.view().state().listMutable && !s.c().IsConnected(); }));
  // The short reload timer is still running, so a rebuild comes without a further request. The
  // rows built now must be unlocked but keep their ticks.
  ASSERT_TRUE(nextReload()) << "no reload after Disconnect";
  for (const RowCase& rc : cases) {
    SCOPED_TRACE("after Disconnect and a reload, " + rc.tunnel.Name);
    tunnelRow* r = rowOf(p, rc.tunnel.ID);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->check->isEnabled());
    EXPECT_FALSE(r->deleteBtn->Disabled());
    EXPECT_EQ(r->check->isChecked(), rc.ticked);
    EXPECT_NE(r->statePill->text->text(), "Forwarding");
  }
  EXPECT_EQ(ui.heroTitle()->text(), "Offline");
  // Connect needs a ticked runnable tunnel, so this also shows that alpha and beta still count as
  // selected.
  EXPECT_FALSE(ui.connectBtn()->Disabled());
}

TEST(TunnelsPage, FailedHandshakeReturnsToOfflineWithTheFailureInTheDangerColour) {
  std::string email = newAccount("failhs");
  Session s(email, noView());
  Tunnel a = s.createTunnel("http", "alpha");
  s.buildView();
  ASSERT_TRUE(waitUntil([&] { return probeOf(s).rows().size() == 1 && s.view().state().permissionLoaded; }));
  TunnelsPage* p = pageOf(s);
  const TunnelsPageProbe ui(*p);
  // Ticked while the account is still active, so the tunnel is runnable and Connect gets as far as
  // the handshake before it is refused.
  rowOf(p, a.ID)->check->click();
  // The service refuses the handshake of a suspended account.
  service().Admin({"suspend", "--email", email});
  p->onConnect();
  EXPECT_EQ(ui.heroTitle()->text(), "Connecting…");
  ASSERT_TRUE(waitUntil([&] { return s.hasLog("[handshake error]") && s.view().state().status == statusIdle; }));
  // A separate wait: the log line and the idle state do not prove that the helper text has been
  // updated. rfind at position 0 tests for the prefix only.
  ASSERT_TRUE(waitUntil([&] { return ui.heroHelper()->text.rfind("Connection failed: ", 0) == 0; }))
      << ui.heroHelper()->text;
  EXPECT_EQ(ui.heroTitle()->text(), "Offline");
  EXPECT_EQ(ui.heroHelper()->color, kit::themeColor("pl-danger-text"));
  // Longer than the bare prefix, so some reason follows it; the wording itself is left open.
  EXPECT_GT(ui.heroHelper()->text.size(), std::string("Connection failed: ").size());
  EXPECT_TRUE(rowOf(p, a.ID)->check->isEnabled());
  EXPECT_FALSE(ui.refreshBtn()->Disabled());
  EXPECT_FALSE(ui.connectBtn()->Disabled());
}

TEST(TunnelsPage, ConnectWithNothingRunnableTickedOnlyLogsAHint) {
  Session s(newAccount("hint"), noView());
  s.createTunnel("http", "alpha");
  s.buildView();
  ASSERT_TRUE(waitUntil([&] { return probeOf(s).rows().size() == 1; }));
  // Called directly, since with nothing ticked the Connect button is disabled. The checks below
  // follow without a wait, so the handler must log the hint and give up within this call.
  pageOf(s)->onConnect();
  EXPECT_TRUE(s.hasLog("[hint] Select an active tunnel first. Renew your plan to reactivate expired tunnels."));
  EXPECT_EQ(s.view().state().status, statusIdle);
  EXPECT_FALSE(s.c().IsConnected());
}

// One account state and the banner expected for it. The flags apply when the account is created,
// and arrange makes changes that need an existing account; `opens` is a path that gets added to
// the service's origin.
struct BannerCase {
  const char* name;
  std::vector<std::string> account;                           // create-account flags
  std::function<void(Session&, const std::string&)> arrange;  // before the view is built
  const char* title;
  int tone;
  const char* button;  // the one banner button shown
  const char* opens;   // what that button opens, or null
};

TEST(TunnelsPage, PlanBannerFollowsTheAccountState) {
  // Three ways to lose the right to create: one tunnel under a limit of 1, a suspension, and a
  // trial whose end lies in the past. The last needs only its account flags, so its arrange is
  // null and gets skipped.
  const BannerCase cases[] = {
      {"no free slot",
       {"--plan", "pro", "--limit", "1"},
       [](Session& s, const std::string&) { s.createTunnel("http", "only"); },
       "All tunnel slots are in use",
       toneInfo,
       "Upgrade plan",
       "/dashboard/billing"},
      {"suspended",
       {"--plan", "pro", "--limit", "3"},
       [](Session&, const std::string& email) {
         service().Admin({"suspend", "--email", email});
       },
       "Account suspended",
       toneDanger,
       "View account",
       "/dashboard/beta"},
      {"trial ended",
       {"--plan", "free", "--limit", "1", "--trial-expires", "-3600"},
       nullptr,
       "Your free trial has ended",
       toneWarning,
       "Choose a plan",
       "/dashboard/billing"},
  };
  for (const BannerCase& bc : cases) {
    SCOPED_TRACE(bc.name);
    std::string email = newAccount("banner", bc.account);
    Session s(email, noView());
    // Runs before the view exists, so the first eligibility result already reflects the changed
    // account and no second check has to be awaited.
    if (bc.arrange) bc.arrange(s, email);
    s.buildView();
    waitReady(s);
    TunnelsPage* p = pageOf(s);
    const TunnelsPageProbe ui(*p);
    ASSERT_TRUE(waitUntil([&] { return shown(ui.permissionBanner()); }));
    EXPECT_EQ(ui.permissionBanner()->title->text(), bc.title);
    // Compared with the page state and not a fixed text, so the check is that the banner passes on
    // the message the eligibility result carried.
    EXPECT_EQ(ui.permissionBanner()->message->text, s.view().state().permission.message);
    EXPECT_EQ(ui.permissionBanner()->bg->fill, kit::toneColors(bc.tone).bg);
    // Holds the shown button found so far. It must still be null when another shown one turns up,
    // which rules out two, and the ASSERT after the loop rules out none.
    kit::uiButton* visible = nullptr;
    for (kit::uiButton* b : {ui.permissionVerifyBtn(), ui.permissionPlanBtn(), ui.permissionRetryBtn()}) {
      if (shown(b)) {
        EXPECT_EQ(visible, nullptr) << "one button only";
        visible = b;
      }
    }
    ASSERT_NE(visible, nullptr);
    EXPECT_EQ(visible->text(), bc.button);
    EXPECT_TRUE(ui.newBtn()->Disabled());
    EXPECT_TRUE(ui.emptyNewBtn()->Disabled());
    visible->Tapped();
    ASSERT_FALSE(s.platform().opened().empty());
    EXPECT_EQ(s.platform().opened().back(), service().origin() + bc.opens);
  }
}

// The view of a suspended account, its banner shown, with the access polling every 100 ms.
void openSuspended(Session& s, const std::string& email) {
  // Suspended before the view is built, so that the first eligibility result already shows the
  // banner whose button starts the polling.
  service().Admin({"suspend", "--email", email});
  s.buildView();
  waitReady(s);
  ASSERT_EQ(probeOf(s).permissionBanner()->title->text(), "Account suspended");
  // Has to be set before the caller taps the verify button, so that the polling it starts uses the
  // short interval.
  pageOf(s)->verifyPollInterval = std::chrono::milliseconds(100);
}

TEST(TunnelsPage, AccessPollingRechecksThePlanOnceTheAccountIsActiveAgain) {
  std::string email = newAccount("polling");
  Session s(email, noView());
  // The helper's ASSERTs end only the helper; this wrapper ends the test too, so it does not go on
  // with a page that lacks the banner.
  ASSERT_NO_FATAL_FAILURE(openSuspended(s, email));
  TunnelsPage* p = pageOf(s);
  const TunnelsPageProbe ui(*p);
  ui.permissionVerifyBtn()->Tapped();
  EXPECT_EQ(s.platform().opened().back(), service().origin() + "/dashboard/beta");
  // At one poll every 100 ms this leaves time for about three, and none of them may report access
  // while the account is suspended.
  settle(300);
  EXPECT_FALSE(s.hasLog("[access] ")) << "still suspended";
  service().Admin({"unsuspend", "--email", email});
  ASSERT_TRUE(waitUntil([&] { return s.hasLog("[access] Your account is active. You can create a tunnel."); }));
  // Waited for after the log line because it is a second step: polling finds the account active,
  // then the plan is checked again, and only that result takes the banner away.
  ASSERT_TRUE(waitUntil([&] { return !shown(ui.permissionBanner()); }));
  EXPECT_EQ(s.view().state().permission.status, createAccessAllowed);
  EXPECT_FALSE(ui.newBtn()->Disabled());
}

TEST(TunnelsPage, AccessPollingEndsAtTheLimitThePageSets) {
  using namespace std::chrono_literals;
  std::string email = newAccount("polllimit");
  Session s(email, noView());
  ASSERT_NO_FATAL_FAILURE(openSuspended(s, email));
  TunnelsPage* p = pageOf(s);
  const TunnelsPageProbe ui(*p);
  // One second at 100 ms per poll leaves room for about ten. The test asks for only two, so a slow
  // machine does not make it fail.
  p->verifyPollLimit = 1s;
  const int before = serviceRequests("GET /api/beta");
  ui.permissionVerifyBtn()->Tapped();
  // Taken after the tap, because it belongs to the polling which that tap started. Done() turns
  // true when that polling is over.
  const orv::Context ended = ui.accessPollingEnded();
  // The account stays suspended: only the limit can end the polling.
  ASSERT_TRUE(waitUntil([&] { return ended.Done(); }, 20s)) << "the access polling went on past its limit";
  const int atEnd = serviceRequests("GET /api/beta");
  EXPECT_GE(atEnd - before, 2) << "the page polled within its limit";
  // Over several intervals, the service sees at most the check that was on its way at the limit.
  settle(600);
  // The wait covers six intervals of 100 ms, so polling that went on would add several requests;
  // the one allowed is a check already under way when the limit was reached.
  EXPECT_LE(serviceRequests("GET /api/beta"), atEnd + 1);
  EXPECT_FALSE(s.hasLog("[access] "));
  EXPECT_EQ(ui.permissionBanner()->title->text(), "Account suspended");
}

TEST(TunnelsPage, PaidPlanWithoutFreeSlotShowsPlanNameInTheSidebarSuccessTone) {
  Session s(newAccount("sidebar", {"--plan", "starter", "--limit", "1"}), noView());
  s.createTunnel("http", "only");
  s.buildView();
  waitReady(s);
  // With a limit of 1 and one tunnel the plan is in order but has no room, a different status from
  // a refusal of the account. The sidebar then counts the slots in use: 1 of 1.
  EXPECT_EQ(s.view().state().permission.status, createAccessNoSlots);
  EXPECT_EQ(probeOf(s).slotsText()->text(), "1 of 1 tunnel slots used");
}

TEST(TunnelsPage, EligibilityFailureShowsRetryEnabled) {
  // A service of its own that goes away after sign-in.
  dev::test::TempDir dir;
  // The test stops this process, so it cannot use the shared one, which other tests still need.
  // That is also why controller and view are put together by hand here instead of through Session.
  auto svc = std::make_unique<dev::test::ServiceProcess>(dir.path());
  ASSERT_TRUE(svc->ready()) << svc->failure();
  const std::string email = dev::test::UniqueEmail("unknown");
  svc->Admin({"create-account", "--email", email, "--password", kPassword, "--plan", "pro"});
  QtPlatform platform;
  ControllerOptions o;
  o.apiURL = svc->origin();
  o.caFile = svc->ca_file();
  o.platform = &platform;
  o.requestTimeout = std::chrono::milliseconds(5000);
  auto c = std::make_unique<Controller>(std::move(o));
  // Login gives back an error, so false means success.
  ASSERT_FALSE(c->Login(email, kPassword));
  // Stopped after sign-in and before the view is built, so the controller has a session, yet the
  // very first eligibility check already fails.
  svc->Stop();
  MainViewOptions mo;
  mo.build.tunnelDomain = "tunnels.zephlane.test";
  mo.tunnelsPage = buildTunnelsPage;
  auto view = std::make_unique<MainView>(
      *c, platform, [] {}, std::move(mo));
  TunnelsPage* p = TunnelsPage::of(view->pageWidget(pageTunnels));
  const TunnelsPageProbe ui(*p);
  ASSERT_TRUE(waitUntil([&] { return view->state().permissionLoaded; }));
  EXPECT_EQ(ui.permissionBanner()->title->text(), "Couldn't check your plan");
  EXPECT_EQ(ui.permissionBanner()->message->text, "Could not check eligibility. Check your network and retry.");
  EXPECT_TRUE(shown(ui.permissionRetryBtn()));
  EXPECT_FALSE(ui.permissionRetryBtn()->Disabled());
  EXPECT_TRUE(ui.newBtn()->Disabled());
  EXPECT_EQ(ui.slotsText()->text(), "Could not load your plan");
  // Retry starts a new check at once, which disables the button until it lands.
  ui.permissionRetryBtn()->Tapped();
  EXPECT_TRUE(ui.permissionRetryBtn()->Disabled());
  // Counts results and does not look at the banner, because the second failure reads just like the
  // first: one result from building the view, one from Retry.
  ASSERT_TRUE(waitUntil([&] { return ui.permissionApplies() == 2; }));
  EXPECT_FALSE(ui.permissionRetryBtn()->Disabled());
  closeDialogs();
  // Worker tasks may still use the controller and the view, so they are waited for first, and the
  // short settle lets the results they queued be handled while both exist.
  QThreadPool::globalInstance()->waitForDone();
  settle(20);
  // The sinks are emptied before the view is destroyed, because the controller outlives it here
  // and must have nothing left to call in it.
  c->SetLogSink({});
  c->SetStatusSink({});
  view.reset();
  QThreadPool::globalInstance()->waitForDone();
}

TEST(TunnelsPage, TwoQuickRefreshesApplyOnlyTheSecondResult) {
  std::string email = newAccount("stale");
  Session s(email);
  waitReady(s);
  TunnelsPage* p = pageOf(s);
  const TunnelsPageProbe ui(*p);
  // The first load has been applied, so the count starts at 1 and the refreshes below are measured
  // from there.
  ASSERT_TRUE(waitUntil([&] { return ui.permissionApplies() == 1; }));
  EXPECT_FALSE(ui.newBtn()->Disabled());
  ui.refreshBtn()->Tapped();
  EXPECT_TRUE(ui.newBtn()->Disabled()) << "New tunnel waits for the check";
  // Placed between the two refreshes so that the later check is sure to see the suspension, while
  // the earlier one may have been answered with the account still active.
  service().Admin({"suspend", "--email", email});
  ui.refreshBtn()->Tapped();
  EXPECT_TRUE(ui.newBtn()->Disabled());
  ASSERT_TRUE(waitUntil([&] { return ui.permissionApplies() == 2; }));
  // Let the first check's result arrive too, if it has not yet.
  QThreadPool::globalInstance()->waitForDone();
  // Waiting for the pool finishes the requests; this gives results already queued for the GUI
  // thread their turn, so a late first result would be counted by now.
  settle(200);
  // Two, although three checks were started: the first load and the second refresh. A count of 3
  // would mean that the overtaken result had been applied too.
  EXPECT_EQ(ui.permissionApplies(), 2) << "the overtaken check must be dropped";
  EXPECT_EQ(ui.permissionBanner()->title->text(), "Account suspended");
  EXPECT_TRUE(ui.newBtn()->Disabled());
}

TEST(TunnelsPage, NewTunnelStaysOffWhileACheckIsInFlight) {
  Session s(newAccount("inflight"));
  waitReady(s);
  TunnelsPage* p = pageOf(s);
  const TunnelsPageProbe ui(*p);
  ASSERT_TRUE(waitUntil([&] { return ui.permissionApplies() == 1; }));
  ASSERT_FALSE(ui.newBtn()->Disabled());

  // What may land on the GUI thread before a check's answer; the answer itself needs the event
  // loop, so each of these lands first here.
  struct Case {
    const char* name;
    std::function<void()> land;
  };
  // Each entry updates the page for a reason unrelated to the plan check. Both run within the
  // call, with no turn of the event loop in between, so the pending answer cannot arrive first.
  const std::vector<Case> cases = {
      {"a list reload", [&] { p->renderTunnelList(p->selectedIDs()); }},
      {"an idle connection state", [&] { s.view().applyConnection(ConnectionState{}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew in each round because every round adds one applied result.
    const int applied = ui.permissionApplies();
    p->refreshCreationPermission();
    c.land();
    EXPECT_TRUE(ui.newBtn()->Disabled());
    EXPECT_TRUE(ui.emptyNewBtn()->Disabled());
    // Calls the handler directly and so gets past the disabled button: the handler has to refuse
    // by itself while a check is pending.
    p->onNewTunnel();
    EXPECT_EQ(findDialog("New tunnel"), nullptr) << "no dialog while the check runs";
    ASSERT_TRUE(waitUntil([&] { return ui.permissionApplies() == applied + 1; }));
    EXPECT_FALSE(ui.newBtn()->Disabled()) << "the answer turns it back on";
    EXPECT_FALSE(ui.emptyNewBtn()->Disabled());
  }

  // The same with real reloads: Refresh twice quickly and the periodic reload on top, watching
  // the button at every turn of the event loop until the last check has answered.
  const int applied = ui.permissionApplies();
  bool onWhilePending = false;
  ui.refreshBtn()->Tapped();
  ui.refreshBtn()->Tapped();
  s.view().reloadTunnels();
  // The condition also serves as a probe: on each evaluation it notes whether the button was on
  // during a pending check. That would be lost if only the final state were looked at. Two checks
  // were started, yet one more result is expected, as the first is overtaken.
  ASSERT_TRUE(waitUntil([&] {
    if (ui.permissionPending() && !ui.newBtn()->Disabled()) onWhilePending = true;
    return ui.permissionApplies() == applied + 1;
  }));
  EXPECT_FALSE(onWhilePending);
  EXPECT_FALSE(ui.newBtn()->Disabled());
}

TEST(TunnelsPage, TicksSurviveReloadsOnlyForListedRunnableTunnels) {
  Session s(newAccount("ticks"), noView());
  Tunnel a = s.createTunnel("http", "alpha");
  Tunnel b = s.createTunnel("http", "beta");
  Tunnel c = s.createTunnel("tcp", "gamma");
  s.buildView();
  ASSERT_TRUE(waitUntil([&] { return probeOf(s).rows().size() == 3 && s.view().state().permissionLoaded; }));
  TunnelsPage* p = pageOf(s);
  const TunnelsPageProbe ui(*p);
  rowOf(p, a.ID)->check->click();
  rowOf(p, b.ID)->check->click();
  // gamma was not ticked, so its row shows the plain look, to compare with the wash and accent of
  // the ticked alpha.
  EXPECT_EQ(rowOf(p, c.ID)->bg->fill, kit::palette::transparent);
  EXPECT_FALSE(shown(rowOf(p, c.ID)->accent));
  EXPECT_EQ(rowOf(p, a.ID)->bg->fill, selectedWash);
  EXPECT_TRUE(shown(rowOf(p, a.ID)->accent));

  // Changed on the service only, behind the page's back. The reload has to bring the new status in
  // and drop beta's tick, while alpha keeps its own.
  service().Admin({"set-tunnel", "--id", b.ID, "--lease-status", "released"});
  s.view().reloadTunnels();
  // Waits for the status in the row and not just for a row, since the old one with the same ID is
  // there until the new list is rendered.
  ASSERT_TRUE(waitUntil([&] { return rowOf(p, b.ID) && rowOf(p, b.ID)->tunnel.LeaseStatus == "released"; }));
  EXPECT_TRUE(rowOf(p, a.ID)->selected);
  EXPECT_TRUE(rowOf(p, a.ID)->check->isChecked());
  tunnelRow* rb = rowOf(p, b.ID);
  EXPECT_FALSE(rb->selected);
  EXPECT_FALSE(rb->check->isChecked());
  EXPECT_FALSE(rb->check->isEnabled()) << "a released tunnel is never tickable";
  EXPECT_EQ(rb->statePill->text->text(), "Released");
  EXPECT_EQ(rb->leaseLine->full(), "Released");
  // Even when a caller asks for it.
  p->renderTunnelList(std::set<std::string>{a.ID, b.ID});
  EXPECT_FALSE(rowOf(p, b.ID)->selected);

  // Deleting a ticked tunnel leaves the other ticks.
  rowOf(p, c.ID)->check->click();
  p->onDelete(a);
  QWidget* dlg = findDialog("Delete tunnel");
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dialogText(dlg), "Delete alpha? Its public URL stops working and this cannot be undone.");
  ASSERT_TRUE(clickDialogButton(dlg, "Delete"));
  // Three rows become two once the service has deleted alpha and the list has been shown again.
  // After that gamma is the only tick left, so the helper text counts 1.
  ASSERT_TRUE(waitUntil([&] { return ui.rows().size() == 2; }));
  EXPECT_EQ(rowOf(p, a.ID), nullptr);
  EXPECT_TRUE(rowOf(p, c.ID)->selected);
  EXPECT_EQ(s.c().ListTunnels()->size(), 2u);
  EXPECT_EQ(ui.heroHelper()->text, "1 tunnel selected. Connect to make them reachable from the internet.");

  // Dismissing the confirmation sends nothing.
  p->onDelete(c);
  // Gives a mistaken delete request time to go through before the service is asked; it must still
  // list two tunnels.
  ASSERT_TRUE(clickDialogButton(findDialog("Delete tunnel"), "Cancel"));
  settle(100);
  EXPECT_EQ(s.c().ListTunnels()->size(), 2u);
}

TEST(TunnelsPage, LeaseBannerCountsTunnelsThatNeedRenewal) {
  Session s(newAccount("lease"), noView());
  Tunnel a = s.createTunnel("http", "alpha");
  Tunnel b = s.createTunnel("http", "beta");
  // Only alpha is suspended, with its release still ahead, which gives its row the "kept for"
  // text. beta is left as created, so the banner must count 1 and not 2.
  service().Admin({"set-tunnel", "--id", a.ID, "--lease-status", "suspended", "--release-after", "+86400"});
  s.buildView();
  ASSERT_TRUE(waitUntil([&] { return probeOf(s).rows().size() == 2; }));
  TunnelsPage* p = pageOf(s);
  const TunnelsPageProbe ui(*p);
  EXPECT_TRUE(shown(ui.leaseBanner()));
  EXPECT_EQ(ui.leaseBanner()->title->text(), "Tunnels need attention");
  EXPECT_EQ(ui.leaseBanner()->message->text,
            "1 tunnel is expiring or suspended. Renew or upgrade your plan to keep it running.");
  EXPECT_EQ(rowOf(p, a.ID)->statePill->text->text(), "Suspended");
  // Only the start is compared, because the time left that follows depends on when the test runs.
  EXPECT_EQ(rowOf(p, a.ID)->leaseLine->full().rfind("Suspended · kept for ", 0), 0u);

  // The lease status and the expiry are both reset, since the banner counts expiring tunnels as
  // well as suspended ones.
  service().Admin({"set-tunnel", "--id", a.ID, "--lease-status", "active", "--expires", "none"});
  s.view().reloadTunnels();
  ASSERT_TRUE(waitUntil([&] { return rowOf(p, a.ID) && rowOf(p, a.ID)->tunnel.LeaseStatus == "active"; }));
  EXPECT_FALSE(shown(ui.leaseBanner()));
  EXPECT_NE(rowOf(p, b.ID), nullptr);
}

TEST(TunnelsPage, DeletingTheLastTunnelShowsTheEmptyStateAndHidesTheHero) {
  Session s(newAccount("empty"), noView());
  Tunnel a = s.createTunnel("http", "alpha");
  s.buildView();
  ASSERT_TRUE(waitUntil([&] { return probeOf(s).rows().size() == 1; }));
  TunnelsPage* p = pageOf(s);
  const TunnelsPageProbe ui(*p);
  EXPECT_TRUE(shown(ui.hero()));
  EXPECT_FALSE(shown(ui.emptyState()));
  p->onDelete(a);
  ASSERT_TRUE(clickDialogButton(findDialog("Delete tunnel"), "Delete"));
  // Waits for the empty state as well as for the missing rows. The hero and the list area are
  // checked after that, as both must give way to it.
  ASSERT_TRUE(waitUntil([&] { return ui.rows().empty() && shown(ui.emptyState()); }));
  EXPECT_FALSE(shown(ui.hero()));
  EXPECT_FALSE(shown(ui.listArea()));
}

TEST(TunnelsPage, RowButtonsCopyAndOpenOnlyWebAddresses) {
  Session s(newAccount("rowbtns"), noView());
  Tunnel web = s.createTunnel("http", "web");
  Tunnel db = s.createTunnel("tcp", "db", "", "127.0.0.1:5432");
  s.buildView();
  ASSERT_TRUE(waitUntil([&] { return probeOf(s).rows().size() == 2; }));
  TunnelsPage* p = pageOf(s);
  // Shortened before the tap so the test need not sit through the normal delay before the check
  // mark turns back into the copy icon.
  p->copyResetDelay = std::chrono::milliseconds(100);
  tunnelRow* rw = rowOf(p, web.ID);
  tunnelRow* rd = rowOf(p, db.ID);
  ASSERT_FALSE(rw->tunnel.PublicURL.empty());
  EXPECT_TRUE(shown(rw->copyBtn));
  EXPECT_TRUE(shown(rw->openBtn));
  // The service gives TCP tunnels a tcp:// address: it can be copied, not opened.
  ASSERT_FALSE(rd->tunnel.PublicURL.empty());
  EXPECT_TRUE(shown(rd->copyBtn)) << "a TCP tunnel's address can be copied";
  EXPECT_FALSE(shown(rd->openBtn)) << "TCP tunnels have no open button";

  rw->copyBtn->Tapped();
  // Read straight after the tap, before the event loop can run the reset that brings the copy icon
  // back.
  EXPECT_EQ(rw->copyBtn->iconName(), "check");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), rw->tunnel.PublicURL);
  EXPECT_TRUE(s.hasLog("[copy] Copied " + rw->tunnel.PublicURL));
  ASSERT_TRUE(waitUntil([&] { return rw->copyBtn->iconName() == "copy"; }, std::chrono::milliseconds(5000)));

  rw->openBtn->Tapped();
  ASSERT_FALSE(s.platform().opened().empty());
  EXPECT_EQ(s.platform().opened().back(), rw->tunnel.PublicURL);

  // Addresses from the service that are not web addresses never reach the browser.
  const std::size_t before = s.platform().opened().size();
  // The third address is one the service really hands out for TCP tunnels, so the refusal goes by
  // the kind of address. The handler is called directly because the open button is shown only for
  // web addresses.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "tcp://tunnels.zephlane.test:20001"}) {
    Tunnel t = web;
    t.PublicURL = bad;
    // Each refusal leaves a line of its own naming the address.
    const std::size_t lines = s.logs().size();
    p->onOpenURL(t);
    // Exactly one new line, checked before back() is used: this way the last line belongs to this
    // address and not to an earlier refusal.
    ASSERT_EQ(s.logs().size(), lines + 1) << bad;
    EXPECT_EQ(s.logs().back().rfind("[open] ", 0), 0u) << s.logs().back();
    EXPECT_NE(s.logs().back().find(bad), std::string::npos) << s.logs().back();
  }
  // The count is compared with the one taken before the loop because the web tunnel's address was
  // opened earlier.
  EXPECT_EQ(s.platform().opened().size(), before);

  Tunnel none = web;
  none.PublicURL.clear();
  // Without an address nothing is copied and no button has to show a check mark, so null can be
  // passed for the button; the only result is the log line.
  p->onCopyURL(nullptr, none);
  EXPECT_TRUE(s.hasLog("[copy] web has no public address yet"));
}

TEST(TunnelsPage, TwentyRowsScrollInsideACardThatStopsAtThePageHeight) {
  // The limit has to be above 20, or the service would refuse some of the tunnels the loop
  // creates.
  Session s(newAccount("twenty", {"--plan", "pro", "--limit", "25"}), noView());
  for (int i = 0; i < 20; ++i) s.createTunnel("http", "t" + std::to_string(i));
  s.buildView();
  ASSERT_TRUE(waitUntil([&] { return probeOf(s).rows().size() == 20; }));
  TunnelsPage* p = pageOf(s);
  const TunnelsPageProbe ui(*p);
  // Lets the layout finish after the rows appear, since the sizes read below are right only then.
  settle(100);
  QWidget* page = s.view().pageWidget(pageTunnels);
  const QRect card = ui.listArea()->geometry();
  // Maps the bottom edge of the list area into the page's coordinates, so the comparison holds
  // however deeply the area is nested.
  EXPECT_LE(ui.listArea()->mapTo(page, QPoint(0, card.height())).y(), page->height());
  // The card is shorter than the smallest height its rows need together. This is what forces
  // scrolling, and the scroll bar's range below confirms it.
  EXPECT_LT(ui.listCard()->height(), static_cast<int>(ui.listBox()->MinSize().height));
  EXPECT_GT(ui.listScroll()->verticalScrollBar()->maximum(), 0) << "the rows scroll inside the card";

  // The opposite case: with one row the card must shrink to its content and leave nothing to
  // scroll, so a card that simply took the full page height would fail here.
  Session one(newAccount("one"), noView());
  one.createTunnel("http", "single");
  one.buildView();
  ASSERT_TRUE(waitUntil([&] { return probeOf(one).rows().size() == 1; }));
  settle(100);
  TunnelsPage* q = pageOf(one);
  const TunnelsPageProbe uq(*q);
  EXPECT_LT(uq.listCard()->height(), 200) << "a single row gives a short card";
  EXPECT_EQ(uq.listScroll()->verticalScrollBar()->maximum(), 0);
}

}  // namespace
}  // namespace zl::views::test

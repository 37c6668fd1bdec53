// The Account page against the dev service: identity, placeholder and filled plan rows, the
// version line, and the release check on demand and on its silent schedule.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QThreadPool>

#include "support/gui/pages.h"
#include "ui/views/account/account_page.h"
#include "ui/views/account/account_page_probe.h"

namespace zl::views::test {
namespace {

AccountPage* pageOf(Session& s) { return AccountPage::of(s.view().pageWidget(pageAccount)); }
// Dereferences the page at once, so the view must exist. A test that starts with noView() has to
// call buildView() first.
AccountPageProbe probeOf(Session& s) { return AccountPageProbe(*pageOf(s)); }

TEST(AccountPage, PlaceholderUntilThePermissionArrivesThenThePaidPlan) {
  std::string email = newAccount("acct-pro", {"--plan", "pro", "--limit", "5"});
  // Starting without a view lets the tunnel exist before the page is built, and lets the
  // placeholders be read before any result is processed.
  Session s(email, noView());
  s.createTunnel("http", "one");
  s.buildView();
  AccountPage* p = pageOf(s);
  const AccountPageProbe ui(*p);
  ASSERT_NE(p, nullptr);
  // Built; the first eligibility result has not been processed yet.
  EXPECT_EQ(ui.acctPlan()->text->text(), "Checking plan…");
  // These values depend on the permission and show a dash until it is there; email and version
  // below are known from the start.
  for (kit::Text* t : {ui.acctPlanValue(), ui.acctAccess(), ui.acctSlots(), ui.acctTrialValue()})
    EXPECT_EQ(t->text(), "—");
  EXPECT_EQ(ui.avatar()->text(), std::string(1, static_cast<char>(std::toupper(email[0]))));
  EXPECT_EQ(ui.email()->full(), email);
  EXPECT_EQ(ui.versionText()->text(), "Version v1.5.1");

  // The wait lets the eligibility result arrive; from then on the same widgets hold the real
  // values.
  ASSERT_TRUE(waitUntil([&] { return s.view().state().permissionLoaded; }));
  EXPECT_EQ(ui.acctPlan()->text->text(), "Pro");
  EXPECT_EQ(ui.acctPlan()->bg->fill, kit::toneColors(toneSuccess).bg);
  EXPECT_EQ(ui.acctPlanValue()->text(), "Pro");
  EXPECT_EQ(ui.acctAccess()->text(), "Active");
  // The 1 is the tunnel created above and the 5 is the limit given to the account.
  EXPECT_EQ(ui.acctSlots()->text(), "1 of 5 in use");
  // The row is shared: a paid plan turns it into billing, while a free plan shows the trial in it,
  // as the next test checks.
  EXPECT_EQ(ui.acctTrialLabel()->text(), "Billing");
  EXPECT_EQ(ui.acctTrialValue()->text(), "Renewal and invoices are managed in your dashboard");

  // Manage plan on an active account opens billing.
  ui.managePlanBtn()->Tapped();
  ASSERT_FALSE(s.platform().opened().empty());
  EXPECT_EQ(s.platform().opened().back(), service().origin() + "/dashboard/billing");
}

// Days left are rounded up. +169200 seconds is 47 hours, or 1.96 days, and reads as 2 days; +3600
// is one hour and still reads as 1 day. A time already past gives the ended text.
TEST(AccountPage, TrialRows) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string want;
  } cases[] = {
      {"two days left", {"--plan", "free", "--limit", "1", "--trial-expires", "+169200"}, " · 2 days left"},
      {"one day left", {"--plan", "free", "--limit", "1", "--trial-expires", "+3600"}, " · 1 day left"},
      {"ended",
       {"--plan", "free", "--limit", "1", "--trial-expires", "-60"},
       "Ended — choose a plan to keep creating tunnels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(newAccount("acct-trial", c.flags));
    ASSERT_TRUE(waitUntil([&] { return s.view().state().permissionLoaded; }));
    AccountPage* p = pageOf(s);
    const AccountPageProbe ui(*p);
    EXPECT_EQ(ui.acctTrialLabel()->text(), "Free trial");
    const std::string v = ui.acctTrialValue()->text();
    // rfind with position 0 tests for a prefix. An expected text that begins with the separator is
    // only the tail, because the date before it changes with the day of the run; any other is
    // compared whole.
    if (c.want.rfind(" · ", 0) == 0) {
      EXPECT_EQ(v.rfind("Ends ", 0), 0u) << v;
      EXPECT_NE(v.find(c.want), std::string::npos) << v;
    } else {
      EXPECT_EQ(v, c.want);
    }
  }
}

TEST(AccountPage, DevBuildVersionLine) {
  Session s(newAccount("acct-dev"), withVersion("dev"));
  EXPECT_EQ(probeOf(s).versionText()->text(), "Version dev build");
}

// Joins the texts of all labels at any depth below the dialog, one per line, so a test can search
// for a text without knowing which label holds it.
std::string labelsOf(QWidget* dialog) {
  std::string out;
  for (QLabel* l : dialog->findChildren<QLabel*>()) out += l->text().toStdString() + "\n";
  return out;
}

TEST(UpdateCheck, DoubleClickRunsOneCheckAndOffersTheDownloadPage) {
  service().Admin({"set-release", "--version", "1.5.2", "--notes", "Faster reconnects.", "--platform",
                   "linux-amd64=/downloads/zephlane_1.5.2_amd64.deb"});
  Session s(newAccount("upd-newer"));
  AccountPage* p = pageOf(s);
  const AccountPageProbe ui(*p);
  ui.updateCheckBtn()->Tapped();
  // The second tap comes before any event is processed, while the first check is still running.
  // The fetch count below proves that it started nothing.
  ui.updateCheckBtn()->Tapped();
  EXPECT_TRUE(ui.updateCheckBtn()->Disabled());
  EXPECT_EQ(ui.updateCheckBtn()->text(), "Checking…");
  ASSERT_TRUE(waitUntil([&] { return findDialog("Update available") != nullptr; }));
  EXPECT_EQ(ui.updates().fetches(), 1);
  // The button is usable again as soon as the result is in, even with the dialog still open.
  EXPECT_FALSE(ui.updateCheckBtn()->Disabled());
  EXPECT_EQ(ui.updateCheckBtn()->text(), "Check for updates");
  QWidget* dlg = findDialog("Update available");
  const std::string labels = labelsOf(dlg);
  EXPECT_NE(labels.find("Current version: 1.5.1"), std::string::npos) << labels;
  EXPECT_NE(labels.find("Latest version: 1.5.2"), std::string::npos) << labels;
  EXPECT_NE(labels.find("Release notes:\nFaster reconnects."), std::string::npos) << labels;
  ASSERT_TRUE(clickDialogButton(dlg, "Open downloads"));
  ASSERT_FALSE(s.platform().opened().empty());
  // The manifest holds a path only, which is completed with the origin of the service.
  EXPECT_EQ(s.platform().opened().back(), service().origin() + "/downloads/zephlane_1.5.2_amd64.deb");
}

// None of these releases may be offered. A pre-release of the running version is not newer, and
// v1.6 does not count as newer because of its leading v, though its number is higher. A newer
// release without a linux-amd64 package is reported but has no download.
TEST(UpdateCheck, OnDemandOutcomesAsDialogs) {
  struct Case {
    const char* name;
    std::vector<std::string> release;
    std::string text;
  } cases[] = {
      {"latest",
       {"set-release", "--version", "1.5.1", "--platform", "linux-amd64=/downloads/z.deb"},
       "You are running the latest version, v1.5.1."},
      {"pre-release of this version",
       {"set-release", "--version", "1.5.1-rc.1", "--platform", "linux-amd64=/d.deb"},
       "You are running the latest version, v1.5.1."},
      {"leading v",
       {"set-release", "--version", "v1.6", "--platform", "linux-amd64=/d.deb"},
       "You are running the latest version, v1.5.1."},
      {"other platform only",
       {"set-release", "--version", "1.5.2", "--platform", "darwin-arm64=/downloads/z.dmg"},
       "New version v1.5.2, but there is no package for linux-amd64."},
  };
  Session s(newAccount("upd-outcomes"));
  AccountPage* p = pageOf(s);
  const AccountPageProbe ui(*p);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the release on the service before the tap, so one session can go through all cases.
    service().Admin(c.release);
    ui.updateCheckBtn()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return findDialog("Check for updates") != nullptr; }));
    QWidget* dlg = findDialog("Check for updates");
    EXPECT_EQ(dialogText(dlg), c.text);
    EXPECT_EQ(findDialog("Update available"), nullptr);
    clickDialogButton(dlg, "OK");
    // The dialog must be gone before the next case, which would otherwise find this one and read
    // its old text.
    ASSERT_TRUE(waitUntil([&] { return findDialog("Check for updates") == nullptr; }));
    EXPECT_FALSE(ui.updateCheckBtn()->Disabled());
  }
}

// With an empty version even 0.1.0 is offered, though it is lower than the versions used in the
// other tests.
TEST(UpdateCheck, DevBuildTakesAnyReleaseAsNewer) {
  service().Admin({"set-release", "--version", "0.1.0", "--platform", "linux-amd64=https://cdn.zephlane.test/z.deb"});
  Session s(newAccount("upd-dev"), withVersion(""));
  probeOf(s).updateCheckBtn()->Tapped();
  ASSERT_TRUE(waitUntil([&] { return findDialog("Update available") != nullptr; }));
  ASSERT_TRUE(clickDialogButton(findDialog("Update available"), "Open downloads"));
  ASSERT_FALSE(s.platform().opened().empty());
  EXPECT_EQ(s.platform().opened().back(), "https://cdn.zephlane.test/z.deb") << "an absolute address is kept";
}

TEST(UpdateCheck, FailedFetchIsReportedOnDemand) {
  Session s(newAccount("upd-fail"));
  AccountPage* p = pageOf(s);
  const AccountPageProbe ui(*p);
  // Stopped only after the account and session exist, since both need the service.
  service().Stop();
  ui.updateCheckBtn()->Tapped();
  ASSERT_TRUE(waitUntil([&] { return findDialog("Check for updates") != nullptr; }, std::chrono::milliseconds(60000)));
  // Only the fixed beginning is compared; the detail after the blank line is left open because it
  // depends on how the connection failed.
  EXPECT_EQ(dialogText(findDialog("Check for updates")).rfind("Could not connect to the update service.\n\n", 0), 0u);
  EXPECT_FALSE(ui.updateCheckBtn()->Disabled());
}

TEST(UpdateCheck, SilentLoopPromptsOnlyForAUsablePackage) {
  service().Admin({"set-release", "--version", "1.5.2", "--platform", "darwin-arm64=/downloads/z.dmg"});
  Session s(newAccount("upd-silent"));
  // A quick schedule for this test's own checker; the page's one keeps its 3 s and 24 h.
  UpdateCheckerOptions o;
  o.appVersion = "1.5.1";
  o.serviceOrigin = service().origin();
  // The first delay and then the interval, short enough for many rounds within the test.
  o.loop = {std::chrono::milliseconds(10), std::chrono::milliseconds(20)};
  UpdateChecker quick(s.view(), o, nullptr);
  quick.startLoop();
  // Three fetches show that the loop goes on after a release it cannot use. The pause after it
  // gives a wrongly raised dialog time to appear.
  ASSERT_TRUE(waitUntil([&] { return quick.fetches() >= 3; }));
  settle(100);
  EXPECT_EQ(findDialog("Update available"), nullptr) << "no package for this platform: nothing daily";
  EXPECT_EQ(findDialog("Check for updates"), nullptr);

  service().Admin({"set-release", "--version", "1.5.2", "--platform", "linux-amd64=/downloads/z.deb"});
  // The running loop picks up the new manifest by itself, with no restart and no tap.
  ASSERT_TRUE(waitUntil([&] { return findDialog("Update available") != nullptr; }));
  closeDialogs();
  // The loop ends with the session.
  s.c().Logout();
  const int seen = quick.fetches();
  settle(300);
  // One fetch may already be under way at logout, so one more is accepted. A loop still running at
  // 20 ms would add far more in 300 ms.
  EXPECT_LE(quick.fetches(), seen + 1);
}

TEST(UpdateCheck, OpenUpdatePageRefusesNonWebAddresses) {
  Session s(newAccount("upd-open"));
  UpdateCheckerOptions o;
  o.appVersion = "1.5.1";
  o.serviceOrigin = service().origin();
  UpdateChecker checker(s.view(), o, nullptr);
  ReleaseManifest m;
  m.Version = "1.5.2";
  // An address that does not parse is logged under the update flow and not opened.
  m.Platforms["linux-amd64"] = ReleaseArtifact{"http://[bad", ""};
  checker.openUpdatePage(m, "linux-amd64");
  EXPECT_TRUE(s.hasLog("[update] Could not open downloads"));
  EXPECT_FALSE(s.hasLog("[open] "));
  m.Platforms["linux-amd64"] = ReleaseArtifact{"", ""};
  checker.openUpdatePage(m, "linux-amd64");
  EXPECT_TRUE(s.hasLog("[update] No download available for this platform"));
  // The streamed front() is evaluated only when the check fails, when the list has an entry, so it
  // is never called on an empty list.
  EXPECT_TRUE(s.platform().opened().empty()) << s.platform().opened().front();
  // Anything else that is not an absolute web address is a path on the service.
  m.Platforms["linux-amd64"] = ReleaseArtifact{"file:///etc/passwd", ""};
  checker.openUpdatePage(m, "linux-amd64");
  ASSERT_EQ(s.platform().opened().size(), 1u);
  // The file address is appended to the service origin and so cannot reach a local file. The size
  // of 1 also shows that the two attempts before opened nothing.
  EXPECT_EQ(s.platform().opened()[0].rfind(service().origin() + "/", 0), 0u);
}

}  // namespace
}  // namespace zl::views::test

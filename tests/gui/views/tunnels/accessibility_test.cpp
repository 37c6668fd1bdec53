// The signed-in window as a screen reader hears it, read through Qt's accessibility interfaces:
// every control named, texts with their roles, rows as one sentence, banners as alerts, and the
// connection status and the unread-error badge announced when they change.
#include <gtest/gtest.h>

#include <QAccessible>
#include <algorithm>
#include <string>
#include <vector>

#include "support/gui/pages.h"
#include "support/qt/accessibility.h"
#include "ui/views/tunnels/new_tunnel_dialog.h"
#include "ui/views/tunnels/tunnels_page.h"
#include "ui/views/tunnels/tunnels_page_probe.h"
#include "ui/views/update/dialogs.h"

namespace zl::views::test {
namespace {

using ::zl::test::AccessibleEventRecorder;
using ::zl::test::AccessibleNode;
using ::zl::test::accessibleTree;
using ::zl::test::hasNode;

// Callers dereference the result, so the page must exist by then; listShown() is the one place
// that tests it for null.
TunnelsPage* pageOf(Session& s) { return TunnelsPage::of(s.view().pageWidget(pageTunnels)); }

// The pointer is borrowed from the page's own row list, so it is good only while that row exists.
// The first match wins, and an unknown name gives nullptr.
tunnelRow* rowNamed(Session& s, const std::string& name) {
  for (auto& r : TunnelsPageProbe(*pageOf(s)).rows()) {
    if (r->tunnel.Name == name) return r.get();
  }
  return nullptr;
}

// The list shows `n` rows (rows added to a shown list are shown by a queued call) and the plan check is in.
bool listShown(Session& s, std::size_t n) {
  // The null test has to come first, because the probe below dereferences the page.
  if (!pageOf(s) || !s.view().state().permissionLoaded) return false;
  const auto& rows = TunnelsPageProbe(*pageOf(s)).rows();
  // The size is compared before visibility because all_of is true for an empty list, which would
  // otherwise pass while rows are still missing.
  return rows.size() == n && std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r->obj->isVisible(); });
}

// Qt keeps ownership of the interface, so callers must not delete it. It is null for an object
// without one, and the tests use the result unchecked.
QAccessibleInterface* ifaceOf(QObject* o) { return QAccessible::queryAccessibleInterface(o); }

// The tree is whole, every control has a role and a name, and nothing nameless is left to stop on.
void expectReadable(QWidget* root) {
  // Filled by accessibleTree() while it walks. The three checks are EXPECTs, so one run reports
  // problems of all kinds, each with the offending entries printed.
  std::vector<std::string> broken;
  const std::vector<AccessibleNode> tree = accessibleTree(root, &broken);
  EXPECT_TRUE(broken.empty()) << ::testing::PrintToString(broken);
  EXPECT_TRUE(zl::test::unnamedControls(tree).empty()) << ::testing::PrintToString(zl::test::unnamedControls(tree));
  EXPECT_TRUE(zl::test::namelessLeaves(tree).empty()) << ::testing::PrintToString(zl::test::namelessLeaves(tree));
}

// Text and role are matched as a pair, since one text can occur in two roles: "Tunnels" is both
// the heading and the list.
struct Spoken {
  std::string text;
  QAccessible::Role role;
};

// A subset check: each entry must be found somewhere in the tree, but order is ignored and extra
// nodes do not fail it.
void expectSpoken(const std::vector<AccessibleNode>& tree, const std::vector<Spoken>& table) {
  for (const Spoken& s : table) EXPECT_TRUE(hasNode(tree, s.text, s.role)) << s.text << " as role " << s.role;
}

// The name of the sidebar's Activity item ("Activity", "Activity, 2 unread errors").
std::string activityItemName(Session& s) {
  // The tree is read afresh on each call, so the name is the current one.
  for (const AccessibleNode& n : accessibleTree(&s.view())) {
    // rfind with position 0 can match only at the start, making this a prefix test: "Activity, 2
    // unread errors" passes, "Recent Activity" would not.
    if (n.role() == QAccessible::Button && n.name().rfind("Activity", 0) == 0) return n.name();
  }
  return "(no Activity item)";
}

TEST(Accessibility, MainViewWithTwoRowsReadsAsItLooks) {
  Session s(newAccount("a11y-main"), noView());
  s.createTunnel("http", "storefront-api", "storefront");
  s.createTunnel("tcp", "ssh-box", "", "127.0.0.1:22");
  s.buildView();
  // An ASSERT, because the code below dereferences the page and its rows.
  ASSERT_TRUE(waitUntil([&] { return listShown(s, 2); }));
  const TunnelsPageProbe ui(*pageOf(s));
  expectReadable(&s.view());

  const std::vector<AccessibleNode> tree = accessibleTree(&s.view());
  // The slots and helper texts are taken from the live widgets, so rewording them does not break
  // the test; the other entries pin the exact wording.
  expectSpoken(tree, {
                         {"Tunnels", QAccessible::Heading},
                         {ui.slotsText()->text(), QAccessible::StaticText},
                         {"Offline", QAccessible::StaticText},
                         {ui.heroHelper()->text, QAccessible::StaticText},
                         {"Tunnels", QAccessible::List},
                         {"Copy URL of storefront-api", QAccessible::Button},
                         {"Open storefront-api in browser", QAccessible::Button},
                         {"Delete storefront-api", QAccessible::Button},
                         {"Select storefront-api", QAccessible::CheckBox},
                         {"Copy URL of ssh-box", QAccessible::Button},
                         {"Delete ssh-box", QAccessible::Button},
                         {"Select ssh-box", QAccessible::CheckBox},
                         {"TUNNEL", QAccessible::StaticText},
                         {"Not connected", QAccessible::StaticText},
                         {"Activity", QAccessible::Button},
                         {"Traffic", QAccessible::Button},
                         {"Sign out", QAccessible::Button},
                     });

  // A row is one sentence of the texts it shows, in the order they show.
  for (const char* name : {"storefront-api", "ssh-box"}) {
    SCOPED_TRACE(name);
    tunnelRow* r = rowNamed(s, name);
    ASSERT_NE(r, nullptr);
    QAccessibleInterface* row = ifaceOf(r->obj);
    EXPECT_EQ(row->role(), QAccessible::ListItem);
    const std::string spoken = row->text(QAccessible::Name).toStdString();
    // Where the next search starts. "storefront-api" found at 0 moves it to 14, so a later part
    // cannot be satisfied by text before that point, and the order is really tested.
    std::size_t at = 0;
    for (const std::string& part : {r->tunnel.Name, kit::protocolLabel(r->tunnel.Type), r->tunnel.LocalAddr,
                                    r->tunnel.PublicURL, r->statePill->text->text(), r->leaseLine->full()}) {
      // An empty string is found at any position, so an empty part would pass without proving
      // anything.
      ASSERT_FALSE(part.empty());
      const std::size_t found = spoken.find(part, at);
      EXPECT_NE(found, std::string::npos) << '"' << part << "\" in order in \"" << spoken << '"';
      // After a miss the position stays put, so the remaining parts are still checked sensibly.
      // Adding to npos would wrap round: npos + 14 is 13.
      if (found != std::string::npos) at = found + part.size();
    }
  }

  // Disabled controls say so, and say it again when they come back.
  QAccessibleInterface* connect = ifaceOf(ui.connectBtn());
  EXPECT_TRUE(connect->state().disabled) << "nothing ticked";
  // Created just before the click, so the count of 1 below belongs to ticking the row and not to
  // building the view.
  AccessibleEventRecorder events;
  rowNamed(s, "storefront-api")->check->click();
  EXPECT_FALSE(connect->state().disabled);
  EXPECT_EQ(events.count(ui.connectBtn(), QAccessible::StateChanged), 1);
  // Compared with the widget's own state rather than a fixed value: what matters here is that the
  // two agree.
  EXPECT_TRUE(ifaceOf(ui.newBtn())->state().disabled == ui.newBtn()->Disabled());
}

TEST(Accessibility, StatusChangesOfTheHeroAreAnnounced) {
  Session s(newAccount("a11y-hero"), noView());
  s.createTunnel("http", "storefront-api", "storefront-hero");
  s.buildView();
  ASSERT_TRUE(waitUntil([&] { return listShown(s, 1); }));
  const TunnelsPageProbe ui(*pageOf(s));
  tunnelRow* row = rowNamed(s, "storefront-api");
  // Connecting needs a ticked row. Ticking comes before the recorder, so the recorded changes
  // start with the connection itself.
  row->check->click();
  AccessibleEventRecorder events;
  ui.connectBtn()->Tapped();
  // Checked without waiting: the lock must be in place as soon as Tapped() returns, not only once
  // the title says online.
  EXPECT_TRUE(ifaceOf(row->check)->state().disabled) << "the list is locked while connected";
  ASSERT_TRUE(waitUntil([&] { return ui.heroTitle()->text() == "Online — 1 tunnel forwarding"; }));
  ui.disconnectBtn()->Tapped();
  // The title alone is not enough; the wait also covers the Connect button coming back.
  ASSERT_TRUE(waitUntil([&] { return ui.heroTitle()->text() == "Offline" && !ui.connectBtn()->isHidden(); }));

  // The whole sequence is compared, so a skipped, repeated or additional title fails, including
  // the brief "Connecting…" that the waits above never look at.
  EXPECT_EQ(events.namesAt(ui.heroTitle(), QAccessible::NameChanged),
            (std::vector<std::string>{"Connecting…", "Online — 1 tunnel forwarding", "Offline"}));
  EXPECT_EQ(ifaceOf(ui.heroTitle())->role(), QAccessible::StaticText);
  EXPECT_FALSE(events.namesAt(ui.heroHelper(), QAccessible::NameChanged).empty());
}

TEST(Accessibility, PlanBannerIsAnAlertReadOutOnceWhenItAppears) {
  // A limit of 1 together with the one tunnel created below fills the plan, which is what brings
  // up the banner.
  Session s(newAccount("a11y-banner", {"--plan", "pro", "--limit", "1"}), noView());
  s.createTunnel("http", "only");
  // Must exist before buildView(), or an alert raised while the view comes up could be missed.
  AccessibleEventRecorder events;
  s.buildView();
  const TunnelsPageProbe ui(*pageOf(s));
  ASSERT_TRUE(waitUntil([&] { return ui.permissionBanner()->isVisible(); }));
  // A refresh that finds the same state must not read it out again.
  ASSERT_TRUE(waitUntil([&] { return !ui.permissionPending(); }));
  // Read only once no check is pending, so the first check's result cannot be mistaken for the
  // refresh. If this is 1, the wait below ends when the counter reaches 2.
  const int applied = ui.permissionApplies();
  pageOf(s)->refreshCreationPermission();
  ASSERT_TRUE(waitUntil([&] { return ui.permissionApplies() > applied; }));

  QAccessibleInterface* banner = ifaceOf(ui.permissionBanner());
  EXPECT_EQ(banner->role(), QAccessible::AlertMessage);
  EXPECT_EQ(banner->text(QAccessible::Name).toStdString(), "All tunnel slots are in use");
  EXPECT_EQ(banner->text(QAccessible::Description).toStdString(), s.view().state().permission.message);
  // Comparing with a one-element list proves both things: the alert was raised, and the refresh
  // did not raise it again.
  EXPECT_EQ(events.namesAt(ui.permissionBanner(), QAccessible::Alert),
            std::vector<std::string>{"All tunnel slots are in use"});
  expectSpoken(accessibleTree(ui.permissionBanner()), {{"Upgrade plan", QAccessible::Button}});
}

TEST(Accessibility, UnreadErrorsArePartOfTheActivityItemsName) {
  Session s(newAccount("a11y-badge"));
  ASSERT_TRUE(waitUntil([&] { return s.view().state().loaded; }));
  AccessibleEventRecorder events;
  EXPECT_EQ(activityItemName(s), "Activity");
  // The name is expected to change before the call returns, so there is no wait. One error takes
  // the singular, two the plural.
  s.view().appendLogOnMain("[list error] 500 boom");
  EXPECT_EQ(activityItemName(s), "Activity, 1 unread error");
  s.view().appendLogOnMain("dial failed: error");
  EXPECT_EQ(activityItemName(s), "Activity, 2 unread errors");
  // Showing the Activity page marks the errors as read, which drops the count from the name.
  s.view().showPage(pageActivity);
  EXPECT_EQ(activityItemName(s), "Activity");
  std::vector<std::string> announced;
  // Other widgets may change their names too, so only the Activity announcements are kept, in the
  // order they came.
  for (const auto& e : events.events()) {
    if (e.type == QAccessible::NameChanged && e.name.startsWith("Activity")) announced.push_back(e.name.toStdString());
  }
  EXPECT_EQ(announced, (std::vector<std::string>{"Activity, 1 unread error", "Activity, 2 unread errors", "Activity"}));
}

TEST(Accessibility, DialogsNameEveryControl) {
  Session s(newAccount("a11y-dialogs"), noView());
  s.createTunnel("http", "storefront-api", "storefront-dlg");
  s.buildView();
  ASSERT_TRUE(waitUntil([&] { return listShown(s, 1); }));

  {
    SCOPED_TRACE("new tunnel");
    AccessibleEventRecorder events;
    NewTunnelDialog* d = showNewTunnelDialog(s.c(), s.view().window(), "localhost", [](const Tunnel&) {});
    ASSERT_TRUE(waitUntil([&] { return d->isVisible(); }));
    expectReadable(d);
    expectSpoken(accessibleTree(d),
                 {{"Name", QAccessible::EditableText},
                  {"Subdomain", QAccessible::EditableText},
                  {"Local address", QAccessible::EditableText},
                  {"HTTP", QAccessible::RadioButton},
                  {"TCP", QAccessible::RadioButton},
                  {"Cancel", QAccessible::Button},
                  {"Create tunnel", QAccessible::Button},
                  {"Expose a port on this computer through a public Zephlane URL.", QAccessible::StaticText}});
    // The address has no port and the test enters no name, so submitting fails at once and the
    // alert can be checked without a wait.
    d->localEntry->setText("localhost");
    d->createBtn->Tapped();
    EXPECT_EQ(events.namesAt(d->errorCallout, QAccessible::Alert),
              std::vector<std::string>{"Couldn't create the tunnel"});
    // The dialog is closed and given time to go before the next block opens and searches for
    // another.
    closeDialogs();
    settle(50);
  }
  {
    SCOPED_TRACE("delete");
    rowNamed(s, "storefront-api")->deleteBtn->Tapped();
    QWidget* d = nullptr;
    // The lambda stores the dialog in the outer d, so it is still at hand after the wait; while
    // none is found, && stops before isVisible() is called on null.
    ASSERT_TRUE(waitUntil([&] { return (d = findDialog("Delete tunnel")) && d->isVisible(); }));
    expectReadable(d);
    expectSpoken(accessibleTree(d), {{"Delete", QAccessible::Button}, {"Cancel", QAccessible::Button}});
    // Closed without pressing Delete: only the dialog's readability is tested, not the deletion.
    closeDialogs();
    settle(50);
  }
}

}  // namespace
}  // namespace zl::views::test

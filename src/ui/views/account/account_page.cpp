/*
 * Builds the account page's widget tree once and afterwards rewrites only some texts in it as plan
 * data arrives. The constructor assembles the header and two cards, then fills two hooks. When the
 * view fires the permission hook, the page reads the view's shared state, has planBadge turn it
 * into a badge and passes both to applyAccountPermission. The page object is not a widget itself:
 * it hangs under the root widget it made, which decides its lifetime and lets of() find it again.
 */
#include "ui/views/account/account_page.h"

#include <QScrollArea>
#include <QString>

#include "base/text.h"
#include "core/api/time.h"
#include "ui/kit/brand.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/pure/theme_tables.h"
#include "ui/views/sidebar.h"
#include "ui/views/tunnels/tunnels_page.h"

namespace zl::views {
namespace {

using namespace kit::palette;

// Set by the constructor and searched for by of(), so both must use this one constant.
constexpr const char* kPageObjectName = "zl-account-page";

// The 150-unit minimum on the label makes the values of the rows start at the same x, as long as
// no label is wider than that.
QWidget* kvRow(const char* labelText, QWidget* value) {
  return kit::newBorder(nullptr, nullptr, kit::newMin({150, 0}, {kit::newText(labelText, muted, false, 13)}), nullptr,
                        {value});
}

// Takes a finished label so that the caller can keep the pointer. The trial row needs this, since
// its label later changes between "Free trial" and "Billing".
QWidget* kvRow(kit::Text* label, QWidget* value) {
  return kit::newBorder(nullptr, nullptr, kit::newMin({150, 0}, {label}), nullptr, {value});
}

// Starts with the same dash that applyAccountPermission writes for missing data, so the page looks
// the same before the first update and after an update without a plan.
kit::Text* value() { return kit::newText("—", ink, true, 13); }

// Makes a new widget per call because a widget can sit in only one place, and the plan card uses
// two dividers.
QWidget* divider() {
  auto* r = new kit::Rect(border);
  r->SetMinSize({1, 1});
  return r;
}

}  // namespace

// The e-mail address is read once, here. Permission updates change neither it nor the avatar's
// initial.
AccountPage::AccountPage(MainView& view, PageHooks& hooks, UpdateCheckerOptions updateOpts) : view_(view) {
  setObjectName(kPageObjectName);
  const std::string address(orv::TrimSpace(view.c().UserEmail()));

  QWidget* header = kit::newPadded(
      0, 20, 0, 0,
      kit::pageHeader("Account", kit::newText("Your Zephlane plan and this desktop app.", muted, false, 13)));

  avatar = kit::newText(avatarInitial(address), onAccent, true, 17);
  QWidget* avatarBox = kit::newFixed({44, 44}, {new kit::Circle(brandBlue), kit::newCenter({avatar})});
  email = kit::newTruncText(address, ink, 16, 80, kit::styleBold);
  acctPlan = kit::newPill("Checking plan…", neutralText, neutralBg, neutralBorder, false, 11);
  QWidget* identity = kit::newBorder(
      nullptr, nullptr, avatarBox, kit::newBox(std::make_unique<kit::vCenterLayout>(), {acctPlan}),
      {kit::newPadded(0, 0, 14, 12,
                      kit::newVBox(3, {email, kit::newText("Signed in on this computer", muted, false, 12)}))});

  acctPlanValue = value();
  acctAccess = value();
  acctSlots = value();
  acctTrialLabel = kit::newText("Free trial", muted, false, 13);
  acctTrialValue = value();
  QWidget* kv = kit::newVBox(12, {kvRow("Plan", acctPlanValue), kvRow("Access", acctAccess),
                                  kvRow("Tunnel slots", acctSlots), kvRow(acctTrialLabel, acctTrialValue)});

  // The link buttons capture this pointer instead of the page, so the controller has to outlive
  // the buttons.
  Controller* c = &view.c();
  managePlanBtn = kit::newButton("Manage plan", "card", kit::btnPrimary, [this] { onManagePlan(); });
  QWidget* actions = kit::newHBox(
      8, {managePlanBtn, kit::newButton("Open dashboard", "layout", kit::btnSecondary, [c] { c->OpenAccountPage(); }),
          kit::newSpacer(), kit::newButton("Documentation", "book", kit::btnLink, [c] { c->openDashboard("/docs"); }),
          kit::newPadded(0, 0, 10, 0,
                         kit::newButton("Support", "mail", kit::btnLink, [c] { c->openDashboard("/support"); }))});
  QWidget* planCard = kit::card(kit::newVBox(18, {identity, divider(), kv, divider(), actions}), 22);

  // The checker and its button need each other: the click handler goes through updates_, and
  // setButton hands the button to the checker. Hence checker first, then button, then the link
  // between them.
  updates_ = new UpdateChecker(view, std::move(updateOpts), this);
  updateCheckBtn =
      kit::newButton("Check for updates", "refresh", kit::btnSecondary, [this] { updates_->onCheckUpdate(); });
  updates_->setButton(updateCheckBtn);
  versionText = kit::newText("Version " + appVersionText(view.options().build.appVersion), muted, false, 12);
  QWidget* appCard = kit::card(
      kit::newBorder(
          nullptr, nullptr, kit::newBox(std::make_unique<kit::vCenterLayout>(), {kit::newZephlaneLogo(40)}),
          kit::newBox(std::make_unique<kit::vCenterLayout>(),
                      {kit::newHBox(8, {kit::newButton("Download page", "download", kit::btnGhost,
                                                       [c] { c->openDashboard("/downloads"); }),
                                        updateCheckBtn})}),
          {kit::newPadded(0, 0, 14, 12,
                          kit::newVBox(3, {kit::newText("Zephlane for desktop", ink, true, 15), versionText}))}),
      22);

  QWidget* block = kit::newPadded(
      0, 2, 0, 2, kit::newBox(std::make_unique<kit::leftMaxWidthLayout>(820), {kit::newVBox(16, {planCard, appCard})}));
  auto* scroll = new QScrollArea();
  scroll->setAccessibleName("Plan and app");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);  // Tab goes through the page's buttons
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The block is resized with the viewport. With the horizontal bar switched off, a fixed-width
  // block could be cut off at the right.
  scroll->setWidgetResizable(true);
  scroll->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setWidget(block);
  root_ = kit::newBorder(header, nullptr, nullptr, nullptr, {scroll});
  root_->setObjectName("zl-account-page-root");
  // Makes the page a direct child of its own root: deleting the root deletes the page, and of()
  // searches direct children only.
  setParent(root_);

  // The hook carries no data, so it picks up whatever the shared state holds when it is called. It
  // captures this and must not be called once the page is gone.
  hooks.onPermissionChanged = [this] {
    const SharedState& st = view_.state();
    toned badge = planBadge(st.permissionLoaded, Time::Now(), st.permission);
    applyAccountPermission(badge.text, badge.kind, st.permission, st.permissionLoaded);
  };
  // Building the page starts no release check; the loop waits until the view reports that it is
  // ready.
  hooks.onViewReady = [this] { updates_->startLoop(); };
}

// Gives null for a null root and for a root that is not an account page, so callers have to test
// the result.
AccountPage* AccountPage::of(QWidget* pageRoot) {
  return pageRoot ? pageRoot->findChild<AccountPage*>(kPageObjectName, Qt::FindDirectChildrenOnly) : nullptr;
}

// Hands over to the Tunnels page when there is one, so that both pages handle the click alike.
// Without it, the billing page of the dashboard opens instead.
void AccountPage::onManagePlan() {
  if (TunnelsPage* tunnels = TunnelsPage::of(view_.pageWidget(pageTunnels))) {
    tunnels->onManagePlan();
    return;
  }
  view_.c().openDashboard("/dashboard/billing");
}

void AccountPage::applyAccountPermission(const std::string& badgeText, int badgeTone, const creationPermission& p,
                                         bool loaded) {
  if (!acctPlan) return;
  const kit::ToneColors& tc = kit::toneColors(badgeTone);
  acctPlan->Set(badgeText, tc.pillText, tc.bg, tc.border);
  // A plan named "Unknown plan" counts as not loaded: the four values become dashes. The badge
  // above and the row label below are still written, as they don't go through show.
  const bool placeholder = !loaded || p.planName == "Unknown plan";
  auto show = [placeholder](kit::Text* t, const std::string& v) { t->SetText(placeholder ? "—" : v); };
  show(acctPlanValue, p.planName);
  show(acctAccess, p.verificationLabel);
  show(acctSlots, std::to_string(p.used) + " of " + std::to_string(p.limit) + " in use");
  std::string label = "Free trial", trial;
  // Tested before the end date, because an ended trial may still carry one and would otherwise be
  // shown as "Ends …".
  if (p.planName == "Free trial" && p.verificationLabel == "Trial ended") {
    trial = "Ended — choose a plan to keep creating tunnels";
  } else if (p.planName == "Free trial" && p.trialEndsAt) {
    // One clock reading serves both the date and the day count, so the two can't fall on different
    // sides of midnight.
    const Time now = Time::Now();
    trial = "Ends " + shortDate(*p.trialEndsAt, now) + " · " +
            pluralize(trialDaysLeft(*p.trialEndsAt, now), "day", "days") + " left";
  } else if (p.planName == "Free trial") {
    trial = "30 days · not started yet";
  } else {
    label = "Billing";
    trial = "Renewal and invoices are managed in your dashboard";
  }
  // Set even when the value is a dash. For "Unknown plan" the last branch above applies, so the
  // row reads "Billing" with a dash.
  acctTrialLabel->SetText(label);
  show(acctTrialValue, trial);
}

// Returns the root, not the page object. Whoever takes the root owns both, since the page is its
// child.
QWidget* buildAccountPage(MainView& view, PageHooks& hooks) {
  const BuildInfo& b = view.options().build;
  UpdateCheckerOptions updates;
  updates.appVersion = b.appVersion;
  updates.serviceOrigin = b.serviceOrigin;
  auto* page = new AccountPage(view, hooks, std::move(updates));
  return page->root();
}

}  // namespace zl::views

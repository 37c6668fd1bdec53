/*
 * Builds the Tunnels page and carries out its actions: connecting, disconnecting, refreshing,
 * creating, copying, opening and deleting. Handlers change the state shared with the main view
 * (st_), then call renderTunnelList to rebuild the rows or applyControlState to switch the
 * controls; both end up refreshing the hero. Quota checks, disconnecting and deleting go through
 * runInBackground, and the function each task returns applies the result to the widgets. Two gates
 * govern the controls: listMutable locks the list from Connect until the connection is idle again,
 * and the creation permission controls the New tunnel buttons.
 */
#include "ui/views/tunnels/tunnels_page.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QShortcut>
#include <QTimer>
#include <thread>

#include "core/update/update.h"
#include "ui/kit/accessible.h"
#include "ui/kit/brand.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/pure/theme_tables.h"
#include "ui/views/tunnels/new_tunnel_dialog.h"
#include "ui/views/tunnels/tunnel_rows.h"
#include "ui/views/update/dialogs.h"

namespace zl::views {
namespace {

using namespace kit::palette;

using tunnel_list::columnsRow;
using tunnel_list::setShown;

// of() finds the page by this name among the root widget's direct children.
constexpr const char* kPageObjectName = "zl-tunnels-page";

void setEnabled(kit::uiButton* b, bool on) {
  if (on) {
    b->Enable();
  } else {
    b->Disable();
  }
}

}  // namespace

TunnelsPage::TunnelsPage(MainView& view, PageHooks& hooks) : view_(view), st_(view.state()) {
  setObjectName(kPageObjectName);

  slotsText = kit::newText("Checking your plan…", muted, false, 13);
  refreshBtn = kit::newButton("Refresh", "refresh", kit::btnSecondary, [this] { onRefresh(); });
  newBtn = kit::newButton("New tunnel", "plus", kit::btnPrimary, [this] { onNewTunnel(); });
  refreshBtn->setToolTip(QStringLiteral("Refresh (Ctrl+R)"));
  newBtn->setToolTip(QStringLiteral("New tunnel (Ctrl+N)"));
  QWidget* header = kit::pageHeader("Tunnels", slotsText, {refreshBtn, newBtn});

  permissionVerifyBtn = kit::newButton("Choose a plan", "", kit::btnPrimary, [this] { onGoVerify(); });
  permissionPlanBtn = kit::newButton("Upgrade plan", "", kit::btnPrimary, [this] { view_.c().OpenPricingPage(); });
  permissionRetryBtn = kit::newButton("Retry", "refresh", kit::btnSecondary, [this] { refreshCreationPermission(); });
  permissionBanner = kit::newCallout({permissionVerifyBtn, permissionPlanBtn, permissionRetryBtn});
  permissionBanner->hide();
  leasePlanBtn_ = kit::newButton("Manage plan", "", kit::btnSecondary, [this] { view_.c().OpenPricingPage(); });
  leaseBanner = kit::newCallout({leasePlanBtn_});
  leaseBanner->hide();

  QWidget* top = kit::newPadded(0, 20, 0, 0, kit::newVBox(16, {header, buildHero(), permissionBanner, leaseBanner}));
  listArea = buildTunnelList();
  emptyState = buildEmptyState();
  // Stays hidden until a render finds a finished load without tunnels.
  emptyState->hide();
  root_ = kit::newBorder(top, nullptr, nullptr, nullptr, {kit::newStack({listArea, emptyState})});
  root_->setObjectName("zl-tunnels-page-root");
  // The page becomes a child of its own root widget: it is destroyed with the root, and of() can
  // find it there.
  setParent(root_);

  // The page's shortcuts do what its buttons do, while the buttons can.
  auto* refreshKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), root_);
  connect(refreshKey, &QShortcut::activated, this, [this] {
    if (!refreshBtn->Disabled()) onRefresh();
  });
  auto* newKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), root_);
  connect(newKey, &QShortcut::activated, this, [this] {
    // Both New tunnel buttons are switched together, so either one gives the right answer; the
    // visible header button is preferred.
    if (!(newBtn->isVisible() ? newBtn : emptyNewBtn)->Disabled()) onNewTunnel();
  });

  // Draws what the state holds so far, with nothing ticked, and only then starts the first
  // permission check.
  hooks.onViewReady = [this] {
    renderTunnelList(std::nullopt);
    applyPermission(st_.permission);
    refreshCreationPermission();
  };
  hooks.onConnection = [this](const ConnectionState&, bool wasConnected) { onConnection(wasConnected); };
  // The ticks are read from the old rows before the render discards them, so a reload keeps them
  // for tunnels that still exist.
  hooks.onTunnelsReloaded = [this] { renderTunnelList(selectedIDs()); };
  hooks.onLastErrorChanged = [this] { updateHero(); };
  hooks.tabStops = [this] { return tabStops(); };
}

// Hidden and disabled controls are listed too. The rows are rebuilt on every render, so the result
// describes the current rows only.
std::vector<QWidget*> TunnelsPage::tabStops() const {
  std::vector<QWidget*> out{
      refreshBtn,         newBtn,       connectBtn, disconnectBtn, permissionVerifyBtn, permissionPlanBtn,
      permissionRetryBtn, leasePlanBtn_};
  for (const auto& r : rows) out.insert(out.end(), {r->check, r->copyBtn, r->openBtn, r->deleteBtn});
  out.push_back(emptyNewBtn);
  return out;
}

TunnelsPage::~TunnelsPage() {
  // Access polling must not outlive the page that started it. The view's state is gone by now.
  if (verifyCancel_) verifyCancel_();
}

// Gives null for a null root and for a root that belongs to another page.
TunnelsPage* TunnelsPage::of(QWidget* pageRoot) {
  return pageRoot ? pageRoot->findChild<TunnelsPage*>(kPageObjectName, Qt::FindDirectChildrenOnly) : nullptr;
}

void TunnelsPage::log(const std::string& line) { view_.appendLogOnMain(line); }

// Hero

QWidget* TunnelsPage::buildHero() {
  // The colours and title here are those of the offline look; updateHero() replaces them and fills
  // in the empty helper text.
  heroBG = new kit::Rect(surface, border, 1, 12);
  heroDot = kit::newHaloDot(faint, 30);
  heroTitle = kit::newText("Offline", ink, true, 19);
  heroHelper = kit::newParagraph("", "pl-muted", "pl-body", kit::TextAlign::leading);
  connectBtn = kit::newButton("Connect", "power", kit::btnPrimary, [this] { onConnect(); });
  connectBtn->height = 40;
  disconnectBtn = kit::newButton("Disconnect", "power", kit::btnDanger, [this] { onDisconnect(); });
  disconnectBtn->height = 40;
  disconnectBtn->hide();
  QWidget* left = kit::newBox(std::make_unique<kit::vCenterLayout>(), {heroDot});
  QWidget* centre = kit::newPadded(0, 0, 16, 16, kit::newVBox(4, {heroTitle, heroHelper}));
  QWidget* right = kit::newBox(std::make_unique<kit::vCenterLayout>(), {kit::newHBox(8, {connectBtn, disconnectBtn})});
  hero = kit::newStack({heroBG, kit::newPaddedAll(20, kit::newBorder(nullptr, nullptr, left, right, {centre}))});
  return hero;
}

// Unlike selectedIDs(), this passes every row with its tick through runnableSelectedIDs(); the
// result is what Connect is given and what the hero counts.
std::vector<std::string> TunnelsPage::runnableSelected() const {
  std::vector<selectableTunnel> sel;
  sel.reserve(rows.size());
  for (const auto& r : rows) sel.push_back({r->tunnel, r->selected});
  return runnableSelectedIDs(sel);
}

// The rows are the only place that holds the ticks, so call this before anything clears them.
std::set<std::string> TunnelsPage::selectedIDs() const {
  std::set<std::string> out;
  for (const auto& r : rows) {
    if (r->selected) out.insert(r->tunnel.ID);
  }
  return out;
}

void TunnelsPage::updateHero() {
  if (!hero) return;
  // These defaults are the idle look, so the idle case below sets only the helper text and, after
  // a failure, its colour.
  kit::Color dot = faint, fill = surface, stroke = border;
  std::string title = "Offline", helper, helperColor = "pl-muted";
  switch (st_.status) {
    case statusConnecting:
      dot = warning;
      fill = warningWash;
      stroke = warningBorder;
      title = "Connecting…";
      helper = "Establishing a secure connection to Zephlane.";
      break;
    case statusConnected:
      dot = success;
      fill = successWash;
      stroke = successBorder;
      title = "Online — " + pluralize(st_.activeCount, "tunnel", "tunnels") + " forwarding";
      helper = "Your selected tunnels are reachable at their public URLs. Keep Zephlane running to stay online.";
      break;
    // The first match wins: a failure, then the number selected, then a hint to select, then a
    // hint to create. With a failure and two tunnels ticked, the failure text shows while Connect
    // can still be pressed.
    case statusIdle: {
      const std::size_t n = runnableSelected().size();
      if (!st_.lastError.empty()) {
        helper = "Connection failed: " + st_.lastError;
        helperColor = "pl-danger-text";
      } else if (n > 0) {
        helper = pluralize(static_cast<std::int64_t>(n), "tunnel", "tunnels") +
                 " selected. Connect to make them reachable from the internet.";
      } else if (!st_.tunnels.empty()) {
        helper = "Select the tunnels you want to share below, then connect.";
      } else {
        helper = "Create a tunnel to get a public URL for a local app.";
      }
      // Connect needs at least one runnable ticked tunnel and an unlocked list. It is set only
      // when idle, since Disconnect takes its place otherwise.
      setEnabled(connectBtn, n > 0 && st_.listMutable);
      break;
    }
  }
  heroDot->SetColor(dot);
  heroBG->fill = fill;
  heroBG->stroke = stroke;
  heroBG->update();
  heroTitle->SetText(title);
  heroHelper->SetColor(helperColor);
  heroHelper->SetText(helper);
}

// Permission

void TunnelsPage::refreshCreationPermission() {
  // Each check takes a new number. If Refresh starts check 6 while check 5 is under way, the
  // answer to 5 finds 6 and is dropped, and creation stays off until 6 answers.
  const std::uint64_t v = ++permissionVersion_;
  // New tunnel stays off until this check's answer is in, whatever redraws the controls meanwhile
  // (a list reload, a status change).
  permissionPending_ = true;
  newBtn->Disable();
  emptyNewBtn->Disable();
  permissionRetryBtn->Disable();
  Controller* c = &view_.c();
  // Copied before the task starts, so that the task itself does not have to read the view.
  std::string support = view_.options().build.supportEmail;
  view_.runInBackground([this, c, v, support]() -> std::function<void()> {
    // The two lookups run side by side; the quota result is taken first, the access result second.
    verificationResult access;
    // The thread writes only to access, and nothing reads access before the join.
    std::thread accessTask([c, &access] {
      auto r = c->VerificationStatus();
      if (r) {
        access.verification = *r;
      } else {
        access.err = r.error();
      }
    });
    quotaResult quota = c->AccountQuota();
    // Must come before access is read, and before accessTask goes out of scope: destroying a
    // joinable std::thread ends the program.
    accessTask.join();
    creationPermission p = resolveCreationPermission(quota.me, quota.limit, quota.used, quota.err, access.verification,
                                                     access.err, support);
    return [this, v, p] {
      if (permissionVersion_.load() != v) return;  // a newer check has started
      permissionPending_ = false;
      // Set before applyPermission, which reads it for the slots text, the banner and the plan
      // badge.
      st_.permissionLoaded = true;
      applyPermission(p);
    };
  });
}

void TunnelsPage::applyPermission(const creationPermission& p) {
  // Only calls made once an answer is in are counted, not the first draw with the initial
  // permission.
  if (st_.permissionLoaded) ++permissionApplies_;
  st_.permission = p;
  slotsText->SetText(slotsSummary(st_.permissionLoaded, p));
  // All three buttons are hidden first, so the case below leaves just the one that fits its
  // status.
  permissionVerifyBtn->hide();
  permissionPlanBtn->hide();
  permissionRetryBtn->hide();
  // No banner before the first answer, whatever status the initial permission holds.
  bool banner = st_.permissionLoaded && p.status != createAccessAllowed;
  if (banner) {
    switch (p.status) {
      case createAccessInactive:
        // Suspension is tested before the trial. The trial case compares the label's exact text,
        // so rewording "Trial ended" where it is produced would turn this into the general
        // inactive banner.
        if (p.suspended) {
          permissionBanner->Set(toneDanger, "Account suspended", p.message);
          permissionVerifyBtn->SetText("View account");
        } else if (p.verificationLabel == "Trial ended") {
          permissionBanner->Set(toneWarning, "Your free trial has ended", p.message);
          permissionVerifyBtn->SetText("Choose a plan");
        } else {
          permissionBanner->Set(toneWarning, "Account inactive", p.message);
          permissionVerifyBtn->SetText("Choose a plan");
        }
        permissionVerifyBtn->show();
        break;
      case createAccessNoSlots:
        permissionBanner->Set(toneInfo, "All tunnel slots are in use", p.message);
        permissionPlanBtn->show();
        break;
      case createAccessUnknown:
        permissionBanner->Set(toneDanger, "Couldn't check your plan", p.message);
        // refreshCreationPermission() disabled Retry when the check began; without this it would
        // show but not respond.
        permissionRetryBtn->Enable();
        permissionRetryBtn->show();
        break;
      case createAccessAllowed:
        break;
    }
    permissionBanner->actions->Refresh();
  }
  setShown(permissionBanner, banner);
  toned badge = planBadge(st_.permissionLoaded, Time::Now(), p);
  view_.applySidebarPlan(badge.text, badge.kind);
  view_.permissionChanged();
  // Runs after the new permission is stored, because the New tunnel buttons depend on it.
  applyControlState();
}

// Opens the dashboard, then polls so that the page notices by itself when the account becomes
// active.
void TunnelsPage::onGoVerify() {
  view_.c().openDashboard(st_.permission.suspended ? "/dashboard/beta" : "/dashboard/billing");
  // Pressing the button again replaces the earlier polling instead of adding a second one.
  if (st_.verifyCancel) st_.verifyCancel();
  // The timeout ends the polling even if the account never becomes active.
  auto [ctx, cancel] = orv::Context::WithTimeout(orv::Context::Background(), verifyPollLimit);
  // Kept twice: the state's copy serves the next press, the page's own copy serves the destructor.
  st_.verifyCancel = cancel;
  verifyCancel_ = cancel;
  QPointer<TunnelsPage> self(this);
  verifyEnded_ = view_.c().StartAccessPolling(ctx, verifyPollInterval, [self] {
    if (!self) return;
    self->log("[access] Your account is active. You can create a tunnel.");
    self->refreshCreationPermission();
  });
}

// An inactive account takes the route with polling; for other statuses opening the billing page is
// enough.
void TunnelsPage::onManagePlan() {
  if (st_.permission.status == createAccessInactive) {
    onGoVerify();
    return;
  }
  view_.c().openDashboard("/dashboard/billing");
}

// Connection state

void TunnelsPage::onConnection(bool wasConnected) {
  // Connect and Disconnect take each other's place; the focus goes along.
  if (connectBtn->hasFocus()) heroRing_ = connectBtn->FocusRingShown();
  if (disconnectBtn->hasFocus()) heroRing_ = disconnectBtn->FocusRingShown();
  // Connecting counts as well as connected, so a connection attempt can be broken off with
  // Disconnect.
  if (st_.status != statusIdle) {
    setShown(connectBtn, false);
    setShown(disconnectBtn, true);
    disconnectBtn->Enable();
  } else {
    setShown(connectBtn, true);
    setShown(disconnectBtn, false);
    // Lifts the lock that onConnect set, also when the attempt failed or the connection ended by
    // itself.
    st_.listMutable = true;
    applyControlState();
  }
  updateHero();
  // Must follow the swap above: the button that takes the focus has to be shown and enabled first.
  passHeroFocus();
  // The rows' status pills depend on the connected flag, so the list is rebuilt only when that
  // flag flips, not for a step such as idle to connecting.
  if (st_.connected != wasConnected && st_.loaded) renderTunnelList(selectedIDs());
}

void TunnelsPage::passHeroFocus() {
  // An empty heroRing_ means no focus is owed. A set one means it is, and its value says whether
  // the focus ring was showing, so a held false still moves the focus.
  if (!heroRing_) return;
  kit::uiButton* shown = st_.status != statusIdle ? disconnectBtn : connectBtn;
  if (shown->Disabled()) return;  // it takes the focus once it is enabled again
  shown->setFocus(*heroRing_ ? Qt::TabFocusReason : Qt::OtherFocusReason);
  heroRing_.reset();
}

void TunnelsPage::updateLeaseNotice(const Time& now) {
  std::string text = leaseNoticeText(st_.tunnels, now);
  // With no notice the old text stays in the callout, which is hidden just below.
  if (!text.empty()) leaseBanner->Set(toneWarning, "Tunnels need attention", text);
  setShown(leaseBanner, !text.empty());
}

// Derives the enabled state of the row and header controls from st_, so call it after changing
// listMutable or the permission.
void TunnelsPage::applyControlState() {
  for (auto& row : rows) {
    if (!tunnelIsRunnable(row->tunnel)) {
      if (row->selected) {
        row->selected = false;
        // Keeps the toggled handler from running here; it would refresh the hero for each row,
        // while one refresh at the end is enough.
        QSignalBlocker block(row->check);
        row->check->setChecked(false);
        applyRowSelection(*row);
      }
      row->check->setEnabled(false);
    } else {
      row->check->setEnabled(st_.listMutable);
    }
    // Tunnels that cannot run can still be deleted; only the lock matters here.
    setEnabled(row->deleteBtn, st_.listMutable);
  }
  // A running check blocks creation even if the last known permission allowed it.
  const bool canCreate = st_.listMutable && !permissionPending_ && st_.permission.status == createAccessAllowed;
  setEnabled(newBtn, canCreate);
  setEnabled(emptyNewBtn, canCreate);
  setEnabled(refreshBtn, st_.listMutable);
  // Comes last, because ticks cleared above change the number the hero shows and whether Connect
  // is enabled.
  updateHero();
}

void TunnelsPage::onConnect() {
  std::vector<std::string> ids = runnableSelected();
  if (ids.empty()) {
    log("[hint] Select an active tunnel first. Renew your plan to reactivate expired tunnels.");
    return;
  }
  // Disabling takes the focus away; Disconnect gets it once it shows.
  if (connectBtn->hasFocus()) heroRing_ = connectBtn->FocusRingShown();
  // Locks ticking, deleting, refreshing and creating. onConnection or onDisconnectReturned unlocks
  // them once the state is idle.
  st_.listMutable = false;
  applyControlState();
  view_.c().Connect(ids);
  // The connecting state (which also clears the last failure) shows at once, not when its
  // notification comes round.
  view_.applyConnection(view_.c().Connection());
}

void TunnelsPage::onDisconnect() {
  // Disabling takes the focus away; Connect gets it once it is back.
  if (disconnectBtn->hasFocus()) heroRing_ = disconnectBtn->FocusRingShown();
  // Prevents a second press while the first is under way; onConnection enables it again for the
  // next connection.
  disconnectBtn->Disable();
  Controller* c = &view_.c();
  view_.runInBackground([this, c]() -> std::function<void()> {
    c->Disconnect();
    return [this] { onDisconnectReturned(); };
  });
}

void TunnelsPage::onDisconnectReturned() {
  // The state went idle before Disconnect returned, and Connect may have been pressed since: the
  // new connection owns the list now (its own end unlocks it).
  if (st_.status != statusIdle) return;
  // Only provisional: applyControlState goes on to updateHero, which disables Connect again if
  // nothing runnable is ticked. passHeroFocus then keeps the focus owed.
  connectBtn->Enable();
  st_.listMutable = true;
  applyControlState();
  passHeroFocus();
}

void TunnelsPage::onRefresh() {
  view_.reloadTunnels();
  refreshCreationPermission();
}

void TunnelsPage::onNewTunnel() {
  // Checks the conditions again instead of relying on the state of the button that led here.
  if (!st_.listMutable || permissionPending_ || st_.permission.status != createAccessAllowed) return;
  QPointer<TunnelsPage> self(this);
  // The callback can come after the page is gone, hence the guarded pointer.
  showNewTunnelDialog(view_.c(), view_.window(), view_.options().build.tunnelDomain, [self](const Tunnel& t) {
    if (!self) return;
    std::set<std::string> selection = self->selectedIDs();
    selection.insert(t.ID);
    // The new tunnel goes in front and is ticked without a reload. It must be in the state before
    // the render, which builds the rows from there; the check afterwards updates the slot count.
    self->st_.tunnels.insert(self->st_.tunnels.begin(), t);
    self->renderTunnelList(selection);
    self->refreshCreationPermission();
  });
}

// The list

QWidget* TunnelsPage::buildTunnelList() {
  auto* band = new kit::Rect(surfaceSunken);
  // The card has a radius of 12 and the band sits 1 inside it, so 12 - 1 = 11 makes the curves
  // follow each other. The bottom corners meet the rule and stay square.
  band->corners = std::array<float, 4>{11, 11, 0, 0};
  auto headerText = [](const char* t) { return kit::newText(t, muted, true, 11); };
  // The spacers fill the tick and delete columns, so the titles stand above the rows' second to
  // fourth cells.
  QWidget* headerCols = columnsRow(
      10, {kit::newSpacer(), headerText("TUNNEL"), headerText("PUBLIC URL"), headerText("STATUS"), kit::newSpacer()});
  auto* rule = new kit::Rect(border);
  rule->SetMinSize({1, 1});
  listHeader_ = kit::newVBox(0, {kit::newStack({band, headerCols}), rule});

  listBox = kit::newVBox(0, {});
  kit::setAccessibleRole(listBox, QAccessible::List);
  listBox->setAccessibleName("Tunnels");
  listScroll = new QScrollArea();
  listScroll->setAccessibleName("Tunnel list");
  listScroll->setObjectName("zl-tunnel-list-scroll");
  listScroll->setFrameShape(QFrame::NoFrame);
  listScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The list box follows the width of the scroll area, so the columns adapt and no horizontal bar
  // is needed.
  listScroll->setWidgetResizable(true);
  listScroll->setAutoFillBackground(false);
  listScroll->viewport()->setAutoFillBackground(false);
  listScroll->setWidget(listBox);
  listScroll->setFocusPolicy(Qt::NoFocus);  // Tab goes through the rows, not to the list
  // Lets the list shrink below the height of its rows and scroll instead of forcing the window to
  // grow.
  listScroll->setMinimumHeight(0);

  listCard =
      kit::newStack({new kit::Rect(surface, border, 1, 12),
                     kit::newPadded(1, 6, 1, 1, kit::newBorder(listHeader_, nullptr, nullptr, nullptr, {listScroll}))});
  // Computed on each call, so it follows the rows as they change: a header of 37 and rows of 240
  // give 293.
  return kit::newBox(std::make_unique<kit::capHeightLayout>(
                         [this] { return kit::minSizeOf(listHeader_).height + listBox->MinSize().height + 16; }),
                     {listCard});
}

// Its button shares its handler and enabled state with the header's New tunnel button.
QWidget* TunnelsPage::buildEmptyState() {
  emptyNewBtn = kit::newButton("New tunnel", "plus", kit::btnPrimary, [this] { onNewTunnel(); });
  emptyNewBtn->height = 40;
  auto* title = new kit::Text("Create your first tunnel", ink, 20, kit::styleBold, kit::TextAlign::center);
  kit::markHeading(title);
  QWidget* column = kit::newVBox(
      14, {kit::newCenter({kit::newZephlaneLogo(56)}), kit::newPadded(4, 0, 0, 0, title),
           kit::newParagraph("A tunnel gives an app running on this computer a public HTTPS URL. Point it at a local "
                             "port, connect, and share the link — perfect for webhooks and demos.",
                             "pl-muted", "pl-body", kit::TextAlign::center),
           kit::newPadded(6, 0, 0, 0, kit::newCenter({emptyNewBtn}))});
  return kit::newStack(
      {new kit::Rect(surface, border, 1, 12), kit::newBox(std::make_unique<kit::maxWidthLayout>(400), {column})});
}

void TunnelsPage::onCopyURL(kit::uiButton* button, const Tunnel& t) {
  // Leaves the clipboard as it was and notes the reason in the log.
  if (t.PublicURL.empty()) {
    log("[copy] " + t.Name + " has no public address yet");
    return;
  }
  QClipboard* clip = QGuiApplication::clipboard();
  if (!clip) {
    log("[copy] Clipboard unavailable");
    return;
  }
  clip->setText(QString::fromStdString(t.PublicURL));
  log("[copy] Copied " + t.PublicURL);
  if (button) {
    button->SetIcon("check");
    // A render within the delay can destroy the button, so the timer is tied to it and the pointer
    // is checked again.
    QPointer<kit::uiButton> b(button);
    QTimer::singleShot(copyResetDelay, button, [b] {
      if (b) b->SetIcon("copy");
    });
  }
}

void TunnelsPage::onOpenURL(const Tunnel& t) {
  if (t.PublicURL.empty()) return;
  // The address comes from the service: only web addresses go to the browser.
  if (orv::Error bad = checkBrowserURL(t.PublicURL)) {
    log("[open] " + bad.Text());
    return;
  }
  // An orv::Error tests true when something went wrong, so nothing is logged on success.
  if (orv::Error err = view_.platform().OpenURL(t.PublicURL)) log("[open] " + err.Text());
}

void TunnelsPage::onDelete(const Tunnel& t) {
  QWidget* window = view_.window();
  // Deleting needs both an unlocked list and no connection; otherwise the user is told why instead
  // of being asked to confirm.
  if (!st_.listMutable || view_.c().IsConnected()) {
    showInfoDialog(window, "Disconnect first", "Disconnect before deleting a tunnel.");
    return;
  }
  QPointer<TunnelsPage> self(this);
  // The later steps need only the ID, which stays valid when the list is rebuilt while the
  // question is open.
  const std::string id = t.ID;
  showConfirmDialog(window, "Delete tunnel",
                    "Delete " + t.Name + "? Its public URL stops working and this cannot be undone.", "Delete",
                    "Cancel", [self, id] {
                      // The page is checked here and again when the answer arrives, since it can
                      // go away during either wait.
                      if (!self) return;
                      Controller* c = &self->view_.c();
                      self->view_.runInBackground([self, c, id]() -> std::function<void()> {
                        orv::Error err = c->DeleteTunnel(id);
                        return [self, id, err] {
                          if (!self) return;
                          if (err) {
                            showErrorDialog(self->view_.window(), err.Text());
                            return;
                          }
                          // Reached only after the service has deleted the tunnel. The local list
                          // is edited instead of reloaded, other ticks are kept, and the new check
                          // picks up the freed slot.
                          std::set<std::string> selection = self->selectedIDs();
                          selection.erase(id);
                          auto& ts = self->st_.tunnels;
                          std::erase_if(ts, [&](const Tunnel& x) { return x.ID == id; });
                          self->renderTunnelList(selection);
                          self->refreshCreationPermission();
                        };
                      });
                    });
}

QWidget* buildTunnelsPage(MainView& view, PageHooks& hooks) {
  // No owner is needed here: the constructor makes the page a child of the root, so whoever
  // deletes the returned widget deletes the page too.
  auto* page = new TunnelsPage(view, hooks);
  return page->root();
}

}  // namespace zl::views

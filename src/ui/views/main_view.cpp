/*
 * Assembles the signed-in window from the sidebar and the pages, then passes controller news on to
 * them. Connection states go through applyConnection, which updates state_ before the page hooks
 * read it. Log lines and tunnel lists come from other threads and reach the widgets through
 * ViewLife::post. The list is fetched at the end of construction and again on each timer tick,
 * until sign-out or a lost login sets ended_ and stops the timer.
 */
#include "ui/views/main_view.h"

#include <QThreadPool>
#include <QVBoxLayout>
#include <utility>

#include "ui/kit/controls.h"
#include "ui/kit/object.h"
#include "ui/kit/pure/layouts.h"
#include "ui/kit/pure/palette.h"
#include "ui/views/activity_page.h"
#include "ui/views/sidebar.h"

namespace zl::views {

ViewLife::ViewLife(Platform& platform, MainView* view) : platform_(platform), view_(view) {}

// view_ is tested when the function runs, not here, because the view can be deleted in between.
// ended_ plays no part: a signed-out view that still exists still gets its posted functions.
void ViewLife::post(std::function<void()> fn) const {
  // The posted function keeps its own reference: the caller's may be gone by the time it runs.
  std::shared_ptr<const ViewLife> self = shared_from_this();
  platform_.PostToUi([self, fn = std::move(fn)] {
    if (!self->view_) return;
    fn();
  });
}

MainView::MainView(Controller& c, Platform& platform, std::function<void()> onLoggedOut, MainViewOptions opts)
    : c_(c), platform_(platform), onLoggedOut_(std::move(onLoggedOut)), opts_(std::move(opts)) {
  // The ViewLife constructor is private, so std::make_shared cannot reach it. A shared_ptr must
  // own the object before the first post, or shared_from_this throws.
  life_ = std::shared_ptr<ViewLife>(new ViewLife(platform_, this));

  // Set before the factories run, so a page that reads the permission while it is being built
  // finds these texts.
  state_.permission.status = createAccessUnknown;
  state_.permission.planName = "Unknown plan";
  state_.permission.verificationLabel = "Access status unknown";
  state_.permission.message = "Checking tunnel eligibility…";

  // Pages, in page order. An unset factory leaves its page empty.
  auto build = [this](const PageFactory& factory, page p) -> QWidget* {
    // sidebar_ is still null while a factory runs, so a factory must leave calls such as showPage
    // to its hooks.
    return factory ? factory(*this, hooks_[p]) : new QWidget;
  };
  pages_[pageTunnels] = build(opts_.tunnelsPage, pageTunnels);
  // The failure text comes with the connection state, not from the log lines.
  activity_ = new ActivityPage({.setLastError = {},
                                .errorWhileAway =
                                    [this] {
                                      // Errors that arrive while Activity is shown are not
                                      // counted. Two errors during a stay on Tunnels give a badge
                                      // of 2, which showPage(pageActivity) puts back to 0.
                                      if (currentPage_ == pageActivity || !sidebar_) return;
                                      ++unreadErrors_;
                                      sidebar_->showUnreadErrors(unreadErrors_);
                                    }},
                               opts_.copiedResetDelay);
  pages_[pageActivity] = activity_->widget();
  pages_[pageAccount] = build(opts_.accountPage, pageAccount);
  pages_[pageTraffic] = build(opts_.trafficPage, pageTraffic);

  sidebar_ = new Sidebar(
      c_.UserEmail(), [this](page p) { showPage(p); }, [this] { onSignOut(); });

  QWidget* pageStack = kit::newStack({pages_[0], pages_[1], pages_[2], pages_[3]});
  QWidget* pageArea = kit::newStack({new kit::Rect(kit::palette::canvasBg), kit::newPadded(28, 24, 32, 32, pageStack)});
  QWidget* row = kit::newBox(std::make_unique<kit::rowFillLayout>(), {sidebar_->widget(), pageArea});
  QWidget* root = kit::newMin({900, 600}, {row});
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(root);

  // From now on the controller reports to this view.
  // The log sink outlives the view (it stays installed until the next view replaces it), so it
  // holds the liveness record, never the view itself. The subscription goes with the view.
  c_.SetLogSink([life = life_, self = this](const std::string& line) {
    life->post([self, line] { self->appendLogOnMain(line); });
  });
  c_.SetStatusSink({});
  connection_ = c_.ObserveConnection([this](const ConnectionState& s) { applyConnection(s); });

  showPage(pageTunnels);
  // Applied by hand so the pages start from the present state without waiting for a change.
  // state_.connected is still false here, so a view built while online passes wasConnected as
  // false.
  applyConnection(c_.Connection());
  for (PageHooks& h : hooks_) {
    if (h.onViewReady) h.onViewReady();
  }

  orderFocus();
  reloadTunnels();
  autoRefresh_.setInterval(opts_.autoRefreshInterval);
  connect(&autoRefresh_, &QTimer::timeout, this, [this] { autoRefreshTick(); });
  autoRefresh_.start();
}

// Tells background loops that hold life_ to stop. view_ needs no reset, as a QPointer clears
// itself when its object is destroyed.
MainView::~MainView() { life_->ended_ = true; }

// A control inside the view that already has the focus keeps it, so showing the window again does
// not move it.
void MainView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // The view opens with the focus on the current page's entry in the sidebar.
  if (!isAncestorOf(window()->focusWidget())) sidebar_->navEntry(currentPage_)->setFocus(Qt::OtherFocusReason);
}

// Hidden pages are chained too, so switching pages needs no new order; Qt skips hidden widgets
// when Tab is pressed.
void MainView::orderFocus() {
  std::vector<QWidget*> chain = sidebar_->tabStops();
  for (size_t i = 0; i < pages_.size(); ++i) {
    const std::vector<QWidget*> stops = hooks_[i].tabStops ? hooks_[i].tabStops() : kit::tabStopsIn(pages_[i]);
    chain.insert(chain.end(), stops.begin(), stops.end());
  }
  kit::setFocusChain(chain);
}

void MainView::showPage(page p) {
  currentPage_ = p;
  sidebar_->showSelected(p);
  for (size_t i = 0; i < pages_.size(); ++i) pages_[i]->setVisible(static_cast<page>(i) == p);
  if (p == pageActivity) {
    unreadErrors_ = 0;
    sidebar_->showUnreadErrors(unreadErrors_);
    activity_->scrollToBottom();
  }
  if (hooks_[p].onShown) hooks_[p].onShown();
}

// The old values are read before state_ is overwritten. If an online view gets an offline state
// with a new error text, wasConnected and errorChanged are both true; the same state again makes
// both false.
void MainView::applyConnection(const ConnectionState& s) {
  const bool wasConnected = state_.connected;
  const bool errorChanged = s.lastError != state_.lastError;
  state_.connection = s;
  state_.status = statusVariantOf(s);
  state_.connected = state_.status == statusConnected;
  state_.activeCount = s.activeCount;
  state_.lastError = s.lastError;
  applySidebarStatus(state_.status, state_.activeCount);
  if (errorChanged) lastErrorChanged();
  for (PageHooks& h : hooks_) {
    if (h.onConnection) h.onConnection(s, wasConnected);
  }
}

void MainView::applySidebarStatus(statusVariant state, std::int64_t activeCount) {
  sidebar_->applyStatus(state, activeCount);
}

void MainView::applySidebarPlan(const std::string& text, int toneValue) { sidebar_->applyPlan(text, toneValue); }

void MainView::permissionChanged() {
  for (PageHooks& h : hooks_) {
    if (h.onPermissionChanged) h.onPermissionChanged();
  }
}

void MainView::lastErrorChanged() {
  for (PageHooks& h : hooks_) {
    if (h.onLastErrorChanged) h.onLastErrorChanged();
  }
}

void MainView::appendLogOnMain(const std::string& line) { activity_->appendLogOnMain(line); }

void MainView::appendLog(const std::string& line) const {
  MainView* self = const_cast<MainView*>(this);
  // The raw pointer is used only on the GUI thread, after post has found the view alive.
  life_->post([self, line] { self->appendLogOnMain(line); });
}

void MainView::runInBackground(std::function<std::function<void()>()> work) const {
  // The task holds life_ by value, so it does not read the view from the pool thread. An empty
  // result from work means there is nothing to run on the GUI thread.
  QThreadPool::globalInstance()->start([life = life_, work = std::move(work)] {
    std::function<void()> then = work();
    if (then) life->post(std::move(then));
  });
}

void MainView::reloadTunnels() {
  // Copied out so that the worker does not read c_ through a view that may be deleted during the
  // request.
  Controller* c = &c_;
  runInBackground([this, c]() -> std::function<void()> {
    // Only the controller is touched here; the view is used on the GUI thread, if it still exists.
    orv::Result<std::vector<Tunnel>> r = c->ListTunnels();
    return [this, r = std::move(r)]() mutable {
      // A failed fetch keeps the previous list and the loaded flag, and runs no hooks.
      if (!r.ok()) {
        appendLogOnMain("[list error] " + r.error().Text());
        return;
      }
      state_.tunnels = std::move(r.value());
      state_.loaded = true;
      for (PageHooks& h : hooks_) {
        if (h.onTunnelsReloaded) h.onTunnelsReloaded();
      }
    };
  });
}

void MainView::autoRefreshTick() {
  // A view belongs to the session it was built for: once that has ended it asks for nothing.
  if (life_->ended() || !c_.IsLoggedIn()) {
    // Reached without onSignOut when the controller is no longer logged in; setting the flag stops
    // the other loops that watch ended().
    life_->ended_ = true;
    autoRefresh_.stop();
    return;
  }
  reloadTunnels();
}

std::optional<std::set<std::string>> MainView::activeTunnelIDSet() const {
  // No value means not connected, while an empty set means connected with no IDs reported.
  if (!state_.connected) return std::nullopt;
  const std::vector<std::string>& ids = state_.connection.tunnelIDs;
  return std::set<std::string>(ids.begin(), ids.end());
}

void MainView::onSignOut() {
  // Raised first, so loops on other threads can stop while the hooks and the cancel below run.
  life_->ended_ = true;
  autoRefresh_.stop();
  for (PageHooks& h : hooks_) {
    if (h.onSignOut) h.onSignOut();
  }
  if (state_.verifyCancel) {
    state_.verifyCancel();
    state_.verifyCancel = nullptr;
  }
  c_.Logout();
  // Comes last and nothing touches the view after it, since the callback may replace the window
  // content and this view with it.
  if (onLoggedOut_) onLoggedOut_();
}

}  // namespace zl::views

// The signed-in window: a navy sidebar (brand, navigation, connection card, user block, Sign out)
// and a page area holding the Tunnels, Activity and Account pages.
//
// HOW A PAGE PLUGS IN
//
// A page is a `PageFactory`: a function that MainView calls once, on the GUI thread, while it is
// being constructed (order: Tunnels, Activity, Account, Traffic). The factory gets
//   - `MainView& view`: the controller (`view.c()`), the state the pages share (`view.state()`),
//     the frame operations (showPage, applySidebarStatus, applySidebarPlan, log, reloadTunnels,
//     activeTunnelIDSet, ...) and the helpers for background work (`runInBackground`, `life()`);
//   - `PageHooks& hooks`: an empty record of callbacks; the page sets the ones it needs.
// It returns the page's root widget; the view parents it (and so owns and deletes it). A page
// keeps its own widgets in its own object, typically a QObject parented to its root widget so
// that it dies with the page. The widgets are private: what others need goes through a method
// named for what it does, and tests read them through the probe declared next to the page
// (TunnelsPageProbe in tunnels/tunnels_page_probe.h, ...). Every hook runs on the GUI thread.
//
// The view calls, in this order while it is built: every factory; builds the sidebar; installs
// the controller's log sink (and removes its status sink: the window follows the typed state, the
// status strings are only display text) and subscribes to the connection state;
// showPage(pageTunnels); applyConnection(the controller's current state);
// `onViewReady` of every page (Tunnels: first render of the list with no selection, first
// applyPermission, refreshCreationPermission; Account: start the release check loop); then one
// reloadTunnels and the auto-refresh timer.
//
// Every change of the controller's connection state arrives, on the GUI thread, in
// `MainView::applyConnection`, which stores it in `state().connection`, derives `state().status`,
// `state().connected`, `state().activeCount` and `state().lastError` from it, updates the
// sidebar's connection card, calls every page's `onLastErrorChanged` when the failure text
// changed, and then every page's `onConnection(state, wasConnected)`; the Tunnels page does the
// rest there (buttons, listMutable, updateHero, re-render when `connected` flipped).
//
// Background work: never touch widgets or `state()` off the GUI thread. Use
// `view.runInBackground(work)`: `work` runs on a pool thread and returns a function that is then
// run on the GUI thread only if this view still exists. Loops that must stop once the session
// ends capture `view.life()` (thread-safe) and check `life->ended()`; `life->post(fn)` runs `fn`
// on the GUI thread unless the view is gone by then. A discarded view is deleted when the window
// content is replaced, so nothing posted by its tasks ever reaches a newer view.
//
// Pages talk to each other through the view: the Tunnels page stores the eligibility result in
// `state().permission`, calls `applySidebarPlan` and then `permissionChanged()`, which runs every
// page's `onPermissionChanged` (the Account page fills its plan fields there).
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/api/records.h"
#include "core/controller/controller.h"
#include "core/rules/rules.h"
#include "core/traffic/follow.h"

namespace zl::views {

class MainView;
class Sidebar;
class ActivityPage;

// Build settings the pages show; the app fills them from its build settings.
struct BuildInfo {
  std::string serviceOrigin;  // e.g. "https://zephlane.example"
  std::string appVersion;     // "1.5.1"; empty or "dev" for a development build
  std::string tunnelDomain;
  std::string supportEmail;
};

// State shared by the pages of one view. GUI thread only.
struct SharedState {
  std::vector<Tunnel> tunnels;  // as last listed; a newly created tunnel goes first
  bool loaded = false;          // at least one list has arrived
  bool listMutable = true;      // false from Connect until the connection ends
  // The controller's connection as last applied, and what the pages read of it.
  ConnectionState connection;
  bool connected = false;  // online
  statusVariant status = statusIdle;
  std::int64_t activeCount = 0;
  std::string lastError;  // the failure the hero shows; empty unless the connection failed
  creationPermission permission;
  bool permissionLoaded = false;
  std::function<void()> verifyCancel;  // cancels the running access polling, if any
};

// Callbacks a page may set; unset ones are skipped. All run on the GUI thread.
struct PageHooks {
  // After every page is built and the view is wired (see the order above).
  std::function<void()> onViewReady;
  // Every connection state, after the view updated state() and the sidebar.
  std::function<void(const ConnectionState& state, bool wasConnected)> onConnection;
  // A reload succeeded: state().tunnels holds the new list and state().loaded is true. The
  // Tunnels page keeps the ticks of rows whose tunnels are still listed.
  std::function<void()> onTunnelsReloaded;
  // state().permission changed (permissionChanged()).
  std::function<void()> onPermissionChanged;
  // state().lastError changed (lastErrorChanged()).
  std::function<void()> onLastErrorChanged;
  // The page has just been shown.
  std::function<void()> onShown;
  // Sign out is starting (before the controller's Logout runs).
  std::function<void()> onSignOut;
  // The page's controls in reading order; unset, the order of the page's widget tree.
  std::function<std::vector<QWidget*>()> tabStops;
};

using PageFactory = std::function<QWidget*(MainView& view, PageHooks& hooks)>;

// Liveness of one view, shared with its background tasks. Thread-safe.
class ViewLife : public std::enable_shared_from_this<ViewLife> {
 public:
  // True once the session this view was built for has ended (signed out, or the view is gone).
  bool ended() const { return ended_.load(); }
  // Runs `fn` on the GUI thread later, in posting order, unless the view is gone by then.
  void post(std::function<void()> fn) const;

 private:
  friend class MainView;
  ViewLife(Platform& platform, MainView* view);
  Platform& platform_;
  QPointer<MainView> view_;  // read on the GUI thread only
  std::atomic<bool> ended_{false};
};

struct MainViewOptions {
  BuildInfo build;
  // The app sets these (app/pages.h); an unset factory leaves its page empty (a plain widget that
  // sets no hooks). The Activity page is always the built-in one.
  PageFactory tunnelsPage;
  PageFactory accountPage;
  PageFactory trafficPage;
  // The capture the engine reports to, shared with the Traffic page; null: the page makes its own
  // (which no engine feeds).
  std::shared_ptr<traffic::Inspector> traffic;
  std::chrono::milliseconds autoRefreshInterval{10000};
  std::chrono::milliseconds copiedResetDelay{1500};  // "Copied" on the Copy logs button
};

class MainView : public QWidget {
  Q_OBJECT

 public:
  // Builds the view for a signed-in controller. `onLoggedOut` runs after Sign out.
  MainView(Controller& c, Platform& platform, std::function<void()> onLoggedOut, MainViewOptions opts);
  ~MainView() override;

  Controller& c() const { return c_; }
  Platform& platform() const { return platform_; }
  SharedState& state() { return state_; }
  const MainViewOptions& options() const { return opts_; }
  const std::shared_ptr<ViewLife>& life() const { return life_; }

  // Frame operations (GUI thread).
  void showPage(page p);
  page currentPage() const { return currentPage_; }
  // Error lines that arrived while another page was shown (the Activity badge).
  int unreadErrors() const { return unreadErrors_; }
  void applyConnection(const ConnectionState& s);
  void applySidebarStatus(statusVariant state, std::int64_t activeCount);
  void applySidebarPlan(const std::string& text, int toneValue);
  void permissionChanged();
  void lastErrorChanged();
  // Adds one line to the Activity log (GUI thread).
  void appendLogOnMain(const std::string& line);
  // Fetches the tunnel list once in the background.
  void reloadTunnels();
  // The IDs the running engine serves, or none when not connected.
  std::optional<std::set<std::string>> activeTunnelIDSet() const;
  // The Sign out button's action.
  void onSignOut();
  // Puts the Tab order in reading order: the sidebar, then each page's controls (a page calls it
  // again when it rebuilds its controls).
  void orderFocus();

  // The log sink installed into the controller; callable from any thread, applied in order.
  void appendLog(const std::string& line) const;

  // Runs `work` on a pool thread; the function it returns runs on the GUI thread if this view
  // still exists then.
  void runInBackground(std::function<std::function<void()>()> work) const;

  // For tests and the pages.
  Sidebar& sidebar() const { return *sidebar_; }
  ActivityPage& activity() const { return *activity_; }
  QWidget* pageWidget(page p) const { return pages_[static_cast<size_t>(p)]; }
  QTimer& autoRefreshTimer() { return autoRefresh_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void autoRefreshTick();

  Controller& c_;
  Platform& platform_;
  std::function<void()> onLoggedOut_;
  MainViewOptions opts_;
  std::shared_ptr<ViewLife> life_;
  SharedState state_;
  std::array<QWidget*, kPageCount> pages_{};
  std::array<PageHooks, kPageCount> hooks_{};
  page currentPage_ = pageTunnels;
  int unreadErrors_ = 0;
  Sidebar* sidebar_ = nullptr;
  ActivityPage* activity_ = nullptr;
  QTimer autoRefresh_;
  // Last: goes first, so no change reaches a view being taken apart.
  Controller::Subscription connection_;
};

}  // namespace zl::views

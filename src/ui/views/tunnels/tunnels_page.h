// The Tunnels page: header with the slot count and the Refresh and New tunnel buttons, the hero
// panel with the connection state, the plan and lease banners, and the tunnel list (or its empty
// state). It keeps every control's enabled state in step with the connection and the permission.
#pragma once

#include <QObject>
#include <QScrollArea>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/api/records.h"
#include "core/api/time.h"
#include "core/rules/rules.h"
#include "ui/kit/controls.h"
#include "ui/views/main_view.h"
#include "ui/views/tunnels/tunnel_rows.h"

namespace zl::views {

class TunnelsPage : public QObject {
  Q_OBJECT

 public:
  TunnelsPage(MainView& view, PageHooks& hooks);
  ~TunnelsPage() override;

  // The page object behind a page widget built by buildTunnelsPage, or null.
  static TunnelsPage* of(QWidget* pageRoot);

  QWidget* root() const { return root_; }

  void updateHero();
  void refreshCreationPermission();
  void applyPermission(const creationPermission& p);
  // The view applied a new connection state (already in the view's state()).
  void onConnection(bool wasConnected);
  void updateLeaseNotice(const Time& now);
  void applyControlState();
  void onConnect();
  void onDisconnect();
  // Disconnect has returned (on the GUI thread).
  void onDisconnectReturned();
  void passHeroFocus();
  void onNewTunnel();
  void onGoVerify();
  void onManagePlan();
  void onRefresh();

  void renderTunnelList(const std::optional<std::set<std::string>>& selection);
  void applyRowSelection(tunnelRow& row);
  void onCopyURL(kit::uiButton* button, const Tunnel& t);
  void onOpenURL(const Tunnel& t);
  void onDelete(const Tunnel& t);

  std::set<std::string> selectedIDs() const;
  // The page's controls in reading order: header, hero, banners, each row (tick, copy, open,
  // delete), the empty state's button.
  std::vector<QWidget*> tabStops() const;
  std::vector<std::string> runnableSelected() const;

  // How long the copy icon shows its check mark, and the access polling schedule (tests shorten
  // them).
  std::chrono::milliseconds copyResetDelay{1500};
  std::chrono::milliseconds verifyPollInterval{5000};
  std::chrono::milliseconds verifyPollLimit{300000};

 private:
  friend class TunnelsPageProbe;

  QWidget* buildHero();
  QWidget* buildTunnelList();
  QWidget* buildEmptyState();
  std::unique_ptr<tunnelRow> newTunnelRow(bool ticked, const Tunnel& t);
  QWidget* renderTunnelRow(tunnelRow& row, const std::optional<std::set<std::string>>& active, const Time& now);
  void log(const std::string& line);

  MainView& view_;
  SharedState& st_;
  QWidget* root_ = nullptr;
  QWidget* listHeader_ = nullptr;
  // The page's widgets; tests read them through TunnelsPageProbe.
  kit::Text* slotsText = nullptr;
  kit::uiButton* refreshBtn = nullptr;
  kit::uiButton* newBtn = nullptr;
  kit::haloDot* heroDot = nullptr;
  kit::Rect* heroBG = nullptr;
  kit::Text* heroTitle = nullptr;
  kit::paragraph* heroHelper = nullptr;
  QWidget* hero = nullptr;
  kit::uiButton* connectBtn = nullptr;
  kit::uiButton* disconnectBtn = nullptr;
  kit::callout* permissionBanner = nullptr;
  kit::uiButton* permissionVerifyBtn = nullptr;
  kit::uiButton* permissionPlanBtn = nullptr;
  kit::uiButton* permissionRetryBtn = nullptr;
  kit::callout* leaseBanner = nullptr;
  kit::uiButton* leasePlanBtn_ = nullptr;
  QWidget* listArea = nullptr;
  QWidget* listCard = nullptr;
  kit::Box* listBox = nullptr;
  QScrollArea* listScroll = nullptr;
  QWidget* emptyState = nullptr;
  kit::uiButton* emptyNewBtn = nullptr;
  std::vector<std::unique_ptr<tunnelRow>> rows;
  std::atomic<std::uint64_t> permissionVersion_{0};
  bool permissionPending_ = false;  // the latest eligibility check has not answered yet
  // The page's own handle on the access polling it started (the view's copy goes before the page).
  orv::CancelFunc verifyCancel_;
  // Ends once the access polling task last started has ended and checks nothing more.
  orv::Context verifyEnded_;
  int permissionApplies_ = 0;  // results applied so far (stale ones are never counted)
  // Connect or Disconnect had the focus (with the keyboard ring or not) when it was pressed or
  // swapped: the one shown next takes it over as soon as it is enabled.
  std::optional<bool> heroRing_;
};

// The page factory for MainViewOptions::tunnelsPage.
QWidget* buildTunnelsPage(MainView& view, PageHooks& hooks);

}  // namespace zl::views

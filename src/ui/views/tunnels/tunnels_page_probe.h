// Read access to the Tunnels page's widgets and check counters, for tests.
#pragma once

#include <QScrollArea>
#include <memory>
#include <vector>

#include "ui/kit/controls.h"
#include "ui/views/tunnels/tunnel_rows.h"
#include "ui/views/tunnels/tunnels_page.h"

namespace zl::views {

class TunnelsPageProbe {
 public:
  explicit TunnelsPageProbe(const TunnelsPage& page) : p_(page) {}

  kit::Text* slotsText() const { return p_.slotsText; }
  kit::uiButton* refreshBtn() const { return p_.refreshBtn; }
  kit::uiButton* newBtn() const { return p_.newBtn; }
  QWidget* hero() const { return p_.hero; }
  kit::haloDot* heroDot() const { return p_.heroDot; }
  kit::Rect* heroBG() const { return p_.heroBG; }
  kit::Text* heroTitle() const { return p_.heroTitle; }
  kit::paragraph* heroHelper() const { return p_.heroHelper; }
  kit::uiButton* connectBtn() const { return p_.connectBtn; }
  kit::uiButton* disconnectBtn() const { return p_.disconnectBtn; }
  kit::callout* permissionBanner() const { return p_.permissionBanner; }
  kit::uiButton* permissionVerifyBtn() const { return p_.permissionVerifyBtn; }
  kit::uiButton* permissionPlanBtn() const { return p_.permissionPlanBtn; }
  kit::uiButton* permissionRetryBtn() const { return p_.permissionRetryBtn; }
  kit::callout* leaseBanner() const { return p_.leaseBanner; }
  QWidget* listArea() const { return p_.listArea; }
  QWidget* listCard() const { return p_.listCard; }
  kit::Box* listBox() const { return p_.listBox; }
  QScrollArea* listScroll() const { return p_.listScroll; }
  QWidget* emptyState() const { return p_.emptyState; }
  kit::uiButton* emptyNewBtn() const { return p_.emptyNewBtn; }
  // The rows as last rendered, in list order.
  const std::vector<std::unique_ptr<tunnelRow>>& rows() const { return p_.rows; }

  // Eligibility results applied so far (stale ones are never counted).
  int permissionApplies() const { return p_.permissionApplies_; }
  // An eligibility check has started and its answer is not in yet.
  bool permissionPending() const { return p_.permissionPending_; }
  // Ends once the access polling the page last started has ended (never started: never ends).
  const orv::Context& accessPollingEnded() const { return p_.verifyEnded_; }

 private:
  const TunnelsPage& p_;
};

}  // namespace zl::views

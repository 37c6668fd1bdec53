/*
 * Stores the three page builders as factories in the caller's options; no page is built at this
 * point.
 */
#include "app/pages.h"

#include "ui/views/account/account_page.h"
#include "ui/views/traffic/traffic_page.h"
#include "ui/views/tunnels/tunnels_page.h"

namespace zl::app {

void plugPages(views::MainViewOptions& opts) {
  opts.tunnelsPage = views::buildTunnelsPage;
  opts.accountPage = views::buildAccountPage;
  opts.trafficPage = views::buildTrafficPage;
}

}  // namespace zl::app

// Stand-in Tunnels and Account pages, used until the real ones are plugged into MainViewOptions.
#pragma once

#include "ui/views/main_view.h"

namespace zl::views {

// A header and a short note; the Tunnels stand-in also lists the tunnel names after each reload.
QWidget* placeholderTunnelsPage(MainView& view, PageHooks& hooks);
QWidget* placeholderAccountPage(MainView& view, PageHooks& hooks);

}  // namespace zl::views

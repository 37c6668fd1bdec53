// What the status icon in the system tray shows for a connection state, kept apart from the
// widgets: the tooltip, which menu items apply, the icon's pixels, and when a connection that
// ended with an error deserves one desktop notification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/controller/connection_state.h"
#include "core/rules/rules.h"
#include "ui/kit/pure/geom.h"

namespace zl::app {

struct TrayState {
  bool signedIn = false;
  statusVariant status = statusIdle;
  std::int64_t activeCount = 0;
  bool disconnecting = false;  // Disconnect chosen from the menu; cleared when the connection is idle
};

// "Zephlane: " and the state in the main view's words.
std::string trayToolTip(const TrayState& s);

// The menu is Show window, Disconnect, Quit; Show window and Quit always apply.
struct TrayMenuModel {
  bool disconnectVisible = false;  // while the engine runs (connecting or connected)
  bool disconnectEnabled = false;  // ... and no Disconnect is already under way
};
TrayMenuModel trayMenuModel(const TrayState& s);

// The dot colour of a connection state: the colours of the sidebar's connection dot.
kit::Color trayDotColor(statusVariant status);

// Device pixel (x, y) of a size by size tray icon: the logo with a dot in `dot` and a white ring
// round it in the lower right corner. The dot's edge is anti-aliased over one pixel.
kit::Color trayIconPixel(int x, int y, int size, kit::Color dot);

struct TrayNotice {
  std::string title;
  std::string body;
};

// Watches the connection states (in the order the controller changed them) and says when an
// established connection has just ended with an error: once per such ending. A connection that
// never came up, or one that was stopped on purpose, gives nothing.
class ConnectionEndWatch {
 public:
  std::optional<TrayNotice> onConnection(const ConnectionState& state);
  // Signed out: forget the current connection.
  void reset();

 private:
  bool established_ = false;  // online seen since the connection last ended
};

}  // namespace zl::app

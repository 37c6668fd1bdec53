// The status icon in the system tray, when the desktop has a tray: the logo with a dot in the
// connection colour, the state as tooltip, and a menu with Show window, Disconnect and Quit.
// Without a tray the menu and the icon still exist (and follow the state); nothing is shown.
#pragma once

#include <QAction>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <array>
#include <functional>
#include <memory>
#include <string>

#include "app/tray_model.h"

namespace zl::app {

// The tray icon image of a connection state at size by size device pixels.
QImage trayIconImage(statusVariant status, int size);
// The icon in every size a tray asks for.
QIcon trayIcon(statusVariant status);

class Tray : public QObject {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void()> showWindow;
    std::function<void()> disconnect;
    std::function<void()> quit;
  };

  // `systemTray`: put the icon into the system tray when the desktop has one.
  Tray(Actions actions, bool systemTray);
  ~Tray() override;

  // GUI thread only.
  void setSignedIn(bool signedIn);
  // Every change of the controller's connection state, in order.
  void onConnection(const ConnectionState& state);

  const TrayState& state() const { return state_; }
  QMenu& menu() const { return *menu_; }
  QAction* showAction() const { return show_; }
  QAction* disconnectAction() const { return disconnect_; }
  QAction* quitAction() const { return quit_; }
  const QString& toolTip() const { return toolTip_; }
  const QIcon& icon() const { return icons_[static_cast<size_t>(iconStatus_)]; }
  statusVariant iconStatus() const { return iconStatus_; }
  // Null when the desktop has no tray (or none was asked for).
  QSystemTrayIcon* systemTrayIcon() const { return sysTray_.get(); }

  // Shows one desktop notification. The default shows it from the tray icon, if there is one.
  std::function<void(const QString& title, const QString& body)> notify;

 private:
  void apply();

  Actions actions_;
  TrayState state_;
  ConnectionEndWatch watch_;
  std::unique_ptr<QMenu> menu_;
  QAction* show_;
  QAction* disconnect_;
  QAction* quit_;
  std::array<QIcon, 3> icons_;
  statusVariant iconStatus_ = statusIdle;
  QString toolTip_;
  std::unique_ptr<QSystemTrayIcon> sysTray_;
};

}  // namespace zl::app

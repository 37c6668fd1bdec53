/*
 * Draws the status icons, builds the menu and turns sign-in and connection changes into what the
 * tray shows. setSignedIn and onConnection write the shared state_, and apply then derives the
 * menu, tooltip and icon from it through the functions of tray_model. Menu clicks go out through
 * the Actions callbacks, where an empty one is skipped.
 */
#include "app/tray.h"

#include <QPixmap>

namespace zl::app {

QImage trayIconImage(statusVariant status, int size) {
  const kit::Color dot = trayDotColor(status);
  // Plain, not premultiplied, alpha: trayIconPixel returns colours already divided by their alpha.
  QImage img(size, size, QImage::Format_ARGB32);
  for (int y = 0; y < size; ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < size; ++x) {
      const kit::Color c = trayIconPixel(x, y, size, dot);
      line[x] = qRgba(c.r, c.g, c.b, c.a);
    }
  }
  return img;
}

QIcon trayIcon(statusVariant status) {
  // Each size drawn for its own pixels: a tray on a scaled screen picks the larger ones.
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128}) icon.addPixmap(QPixmap::fromImage(trayIconImage(status, size)));
  return icon;
}

Tray::Tray(Actions actions, bool systemTray) : actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
  show_ = menu_->addAction(QStringLiteral("Show window"));
  disconnect_ = menu_->addAction(QStringLiteral("Disconnect"));
  menu_->addSeparator();
  quit_ = menu_->addAction(QStringLiteral("Quit"));
  connect(show_, &QAction::triggered, this, [this] {
    if (actions_.showWindow) actions_.showWindow();
  });
  connect(disconnect_, &QAction::triggered, this, [this] {
    if (!trayMenuModel(state_).disconnectEnabled) return;
    // Set before the callback runs: an idle state reported from inside it clears the flag, while
    // setting it afterwards would leave Disconnect disabled.
    state_.disconnecting = true;
    apply();
    if (actions_.disconnect) actions_.disconnect();
  });
  connect(quit_, &QAction::triggered, this, [this] {
    if (actions_.quit) actions_.quit();
  });
  // The enum value is the index, so these three must stay within 0 to 2.
  for (statusVariant s : {statusIdle, statusConnecting, statusConnected}) icons_[static_cast<size_t>(s)] = trayIcon(s);

  if (systemTray && QSystemTrayIcon::isSystemTrayAvailable()) {
    sysTray_ = std::make_unique<QSystemTrayIcon>();
    sysTray_->setContextMenu(menu_.get());
    connect(sysTray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger && actions_.showWindow) actions_.showWindow();
    });
  }
  notify = [this](const QString& title, const QString& body) {
    if (sysTray_) sysTray_->showMessage(title, body, QSystemTrayIcon::Warning);
  };
  apply();
  if (sysTray_) sysTray_->show();
}

Tray::~Tray() {
  // The icon goes before the menu it shows.
  sysTray_.reset();
}

void Tray::setSignedIn(bool signedIn) {
  // The old status, count and pending disconnect go, and the watch forgets its connection;
  // Shell::showMain therefore calls onConnection right after this.
  state_ = TrayState{};
  state_.signedIn = signedIn;
  watch_.reset();
  apply();
}

void Tray::onConnection(const ConnectionState& state) {
  state_.status = statusVariantOf(state);
  state_.activeCount = state.activeCount;
  // A connecting or connected update leaves a pending disconnect in place, so its menu entry stays
  // disabled.
  if (state_.status == statusIdle) state_.disconnecting = false;
  const std::optional<TrayNotice> notice = watch_.onConnection(state);
  apply();
  if (notice && notify) notify(QString::fromStdString(notice->title), QString::fromStdString(notice->body));
}

void Tray::apply() {
  const TrayMenuModel m = trayMenuModel(state_);
  disconnect_->setVisible(m.disconnectVisible);
  disconnect_->setEnabled(m.disconnectEnabled);
  toolTip_ = QString::fromStdString(trayToolTip(state_));
  iconStatus_ = state_.signedIn ? state_.status : statusIdle;
  if (sysTray_) {
    sysTray_->setToolTip(toolTip_);
    // icon() looks up iconStatus_, which therefore has to be set first.
    sysTray_->setIcon(icon());
  }
}

}  // namespace zl::app

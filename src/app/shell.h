// The window shell: one window whose content alternates between the sign-in screen and the main
// view, the one session controller, and the routing of log output into the Activity log.
#pragma once

#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/qt_platform.h"
#include "app/tray.h"
#include "core/controller/controller.h"
#include "ui/views/login_view.h"
#include "ui/views/main_view.h"

namespace zl::app {

struct ShellOptions {
  views::BuildInfo build;
  std::string caFile;  // trust anchors for the service; empty = system roots
  // Runs the tunnel engine for a handshake reply. Empty: every connection fails with the
  // controller's kNoEngine error (the window's own tests never connect).
  EngineRunner runEngine;
  // The traffic capture the engine runner reports to (RunOptions::service.inspector), shown on the
  // Traffic page; null: each main view's page has an empty one of its own.
  std::shared_ptr<traffic::Inspector> traffic;
  // Fills in the page factories of each new main view (the Tunnels and Account pages).
  std::function<void(views::MainViewOptions&)> plugPages;
  std::chrono::milliseconds autoRefreshInterval{10000};
  std::chrono::milliseconds logoutTimeout{5000};
  // Show the status icon in the system tray when the desktop has one.
  bool systemTray = true;
};

// The window: closing it signs out first when a desktop token is held.
class ShellWindow : public QWidget {
  Q_OBJECT

 public:
  explicit ShellWindow(Controller& c);
  // Replaces the content; the old content is deleted once control returns to the event loop.
  void setContent(QWidget* w);
  QWidget* content() const { return content_; }

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  Controller& c_;
  QWidget* content_ = nullptr;
};

// Where log lines from the structured logger and the standard-output capture go: stderr until
// the first main view has installed its sinks, then the controller's current log sink.
struct LogRoute;

class Shell {
 public:
  explicit Shell(ShellOptions opts);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Makes guiHandler the process-wide structured-log handler, routes Qt's messages into it and,
  // with `withStdout`, replaces standard output by the capture pipe.
  void installLogging(bool withStdout);
  // Shows the sign-in screen in the window and shows the window.
  void start();

  void showSignIn();
  void showMain();
  // Brings the window to the front (restored if minimised) and gives it the keyboard.
  void showWindow();
  // Stops the connection the way the Tunnels page's Disconnect button does.
  void disconnect();
  // Closes the window, which signs out first.
  void quit();

  ShellWindow& window() const { return *window_; }
  Controller& controller() const { return *controller_; }
  QtPlatform& platform() { return platform_; }
  Tray& tray() const { return *tray_; }
  // The current screen, whichever it is (null for the other kind).
  views::LoginView* loginView() const;
  views::MainView* mainView() const;

 private:
  ShellOptions opts_;
  QtPlatform platform_;
  std::shared_ptr<LogRoute> route_;
  std::unique_ptr<Controller> controller_;
  std::unique_ptr<ShellWindow> window_;
  std::unique_ptr<Tray> tray_;
  Controller::Subscription trayFollows_;  // the tray's view of the connection; dropped before the tray
};

}  // namespace zl::app

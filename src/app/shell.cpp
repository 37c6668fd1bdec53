#include "app/shell.h"

#include <QCloseEvent>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtGlobal>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "app/icon.h"
#include "app/log_setup.h"
#include "ui/views/tunnels/tunnels_page.h"

namespace zl::app {

struct LogRoute {
  std::mutex mu;
  Controller* controller = nullptr;  // null once the shell is gone
  bool viewSinks = false;            // a main view has installed its sinks

  void deliver(const std::string& line) {
    Controller* c = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (viewSinks) c = controller;
    }
    if (c) {
      c->logf("{}", line);
      return;
    }
    // Before the first main view the controller's sink writes into the structured logger,
    // which ends here: stop the line on standard error instead of going round again.
    std::fprintf(stderr, "%s\n", line.c_str());
  }
};

namespace {

void qtMessageToLog(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  int level = 0;  // info
  switch (type) {
    case QtDebugMsg:
      level = -4;
      break;
    case QtInfoMsg:
      level = 0;
      break;
    case QtWarningMsg:
      level = 4;
      break;
    case QtCriticalMsg:
    case QtFatalMsg:
      level = 8;
      break;
  }
  logRecord(level, msg.toStdString());
}

}  // namespace

ShellWindow::ShellWindow(Controller& c) : c_(c) {
  setWindowTitle("Zephlane");
  setWindowIcon(appIcon());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  resize(1080, 720);
}

void ShellWindow::setContent(QWidget* w) {
  if (content_) {
    layout()->removeWidget(content_);
    content_->hide();
    // Deleted later: the old screen may be in the middle of the call that replaced it.
    content_->deleteLater();
  }
  content_ = w;
  layout()->addWidget(w);
  w->show();
}

void ShellWindow::closeEvent(QCloseEvent* e) {
  if (c_.IsLoggedIn()) c_.Logout();
  e->accept();
}

Shell::Shell(ShellOptions opts) : opts_(std::move(opts)), route_(std::make_shared<LogRoute>()) {
  ControllerOptions co;
  co.apiURL = opts_.build.serviceOrigin;
  co.caFile = opts_.caFile;
  co.supportEmail = opts_.build.supportEmail;
  co.platform = &platform_;
  co.runEngine = opts_.runEngine;
  co.logoutTimeout = opts_.logoutTimeout;
  controller_ = std::make_unique<Controller>(std::move(co));
  // Start-up sinks: into the structured logger (which, until a main view exists, ends on stderr).
  controller_->SetLogSink([](const std::string& line) { logInfo(line); });
  controller_->SetStatusSink([](const std::string& status) { logInfo("status: " + status); });
  {
    std::lock_guard<std::mutex> lock(route_->mu);
    route_->controller = controller_.get();
  }
  window_ = std::make_unique<ShellWindow>(*controller_);
  tray_ = std::make_unique<Tray>(
      Tray::Actions{
          .showWindow = [this] { showWindow(); }, .disconnect = [this] { disconnect(); }, .quit = [this] { quit(); }},
      opts_.systemTray);
  trayFollows_ =
      controller_->ObserveConnection([tray = tray_.get()](const ConnectionState& s) { tray->onConnection(s); });
}

Shell::~Shell() {
  {
    std::lock_guard<std::mutex> lock(route_->mu);
    route_->controller = nullptr;
  }
  trayFollows_.reset();
  tray_.reset();
  window_.reset();
  // A sign-in still under way finishes first; if it got a token, give it back.
  QThreadPool::globalInstance()->waitForDone();
  if (controller_->IsLoggedIn()) controller_->Logout();
  controller_.reset();
}

void Shell::installLogging(bool withStdout) {
  std::shared_ptr<LogRoute> route = route_;
  auto out = [route](std::string line) { route->deliver(line); };
  installGuiLogger(out);
  qInstallMessageHandler(qtMessageToLog);
  if (withStdout) captureStdout(out);
}

void Shell::start() {
  showSignIn();
  window_->show();
}

void Shell::showSignIn() {
  tray_->setSignedIn(false);
  auto* view = new views::LoginView(*controller_, platform_, [this] { showMain(); },
                                    {.appVersion = opts_.build.appVersion, .serviceOrigin = opts_.build.serviceOrigin});
  window_->setContent(view);
}

void Shell::showMain() {
  views::MainViewOptions mo;
  mo.build = opts_.build;
  mo.autoRefreshInterval = opts_.autoRefreshInterval;
  mo.traffic = opts_.traffic;
  if (opts_.plugPages) opts_.plugPages(mo);
  // The view installs its own log sink and follows the connection state; the tray has followed
  // it since the shell was built.
  auto* view = new views::MainView(
      *controller_, platform_, [this] { showSignIn(); }, std::move(mo));
  {
    std::lock_guard<std::mutex> lock(route_->mu);
    route_->viewSinks = true;
  }
  window_->setContent(view);
  tray_->setSignedIn(true);
  tray_->onConnection(controller_->Connection());
}

void Shell::showWindow() {
  window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void Shell::disconnect() {
  views::MainView* view = mainView();
  if (!view) return;
  if (views::TunnelsPage* page = views::TunnelsPage::of(view->pageWidget(pageTunnels))) {
    page->onDisconnect();
    return;
  }
  view->runInBackground([c = controller_.get()]() -> std::function<void()> {
    c->Disconnect();
    return {};
  });
}

void Shell::quit() { window_->close(); }

views::LoginView* Shell::loginView() const { return qobject_cast<views::LoginView*>(window_->content()); }
views::MainView* Shell::mainView() const { return qobject_cast<views::MainView*>(window_->content()); }

}  // namespace zl::app

// Test-only driver: builds the app's window against a running service, saves a picture of the
// sign-in screen and of the main view after signing in (and the tray icon of each connection
// state), and prints the window's sizes.
//   zephlane-shot ORIGIN CA_FILE EMAIL PASSWORD SIGNIN_PNG MAIN_PNG
#include <QApplication>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/icon.h"
#include "app/pages.h"
#include "app/shell.h"
#include "app/tray.h"
#include "support/wait.h"
#include "ui/kit/theme.h"
#include "ui/views/activity_page.h"
#include "ui/views/login_view_probe.h"

namespace {

void pumpFor(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  zl::test::waitUntil([&] { return std::chrono::steady_clock::now() > end; }, std::chrono::seconds(60));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s ORIGIN CA_FILE EMAIL PASSWORD SIGNIN_PNG MAIN_PNG\n", argv[0]);
    return 2;
  }
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  // The window's work arrives as posted events: run them while waiting.
  zl::test::setBetweenPolls([] {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  zl::kit::installTunnelTheme(app);
  app.setWindowIcon(zl::app::appIcon());

  zl::app::ShellOptions opts;
  opts.build = {.serviceOrigin = argv[1],
                .appVersion = "1.5.1",
                .tunnelDomain = "localhost",
                .supportEmail = "support@localhost"};
  opts.caFile = argv[2];
  opts.plugPages = zl::app::plugPages;
  auto shell = std::make_unique<zl::app::Shell>(std::move(opts));
  shell->start();
  pumpFor(800);
  QWidget& w = shell->window();
  std::printf("window %dx%d\n", w.width(), w.height());
  w.resize(600, 400);
  pumpFor(300);
  std::printf("after resize to 600x400: %dx%d (minimum %dx%d)\n", w.width(), w.height(), w.minimumWidth(),
              w.minimumHeight());
  w.resize(1080, 720);
  pumpFor(500);
  if (!w.grab().save(argv[5], "PNG")) return 1;

  auto* login = shell->loginView();
  zl::views::LoginViewProbe(*login).emailEntry()->setText(argv[3]);
  zl::views::LoginViewProbe(*login).passwordEntry()->setText(argv[4]);
  login->submit();
  if (!zl::test::waitUntil([&] { return shell->mainView() != nullptr; })) {
    std::fprintf(stderr, "sign-in did not finish\n");
    return 1;
  }
  auto* view = shell->mainView();
  zl::test::waitUntil([&] { return view->state().loaded; });
  view->appendLogOnMain("[list error] example error line");
  pumpFor(800);
  if (!w.grab().save(argv[6], "PNG")) return 1;
  // The Activity page with a few kinds of lines, next to the main view's picture.
  view->showPage(zl::page::pageActivity);
  for (const char* line : {"[abc123] handshaking t1", "[handshake ok] server=127.0.0.1:7000 proxies=1",
                           "status: connected (1 active)", "[hint] Select an active tunnel first.",
                           "[run error] no tunnel engine in this build", "[shutdown] orv client exited cleanly"}) {
    view->appendLogOnMain(line);
  }
  pumpFor(800);
  QString activity = QString::fromLocal8Bit(argv[6]);
  activity.replace(".png", "-activity.png");
  if (!w.grab().save(activity, "PNG")) return 1;
  // The tray icon of each connection state at 64 pixels, next to the main view's picture.
  for (auto [st, name] : {std::pair{zl::statusIdle, "idle"}, std::pair{zl::statusConnecting, "connecting"},
                          std::pair{zl::statusConnected, "connected"}}) {
    QString tray = QString::fromLocal8Bit(argv[6]);
    tray.replace(".png", QStringLiteral("-tray-%1.png").arg(name));
    if (!zl::app::trayIconImage(st, 64).save(tray, "PNG")) return 1;
  }
  std::printf("saved %s, %s and %s\n", argv[5], argv[6], qPrintable(activity));
  w.close();
  shell.reset();
  return 0;
}

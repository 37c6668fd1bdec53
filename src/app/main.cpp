// Zephlane desktop: one window, started without arguments; its settings are fixed at build time.
#include <QApplication>

#include "app/icon.h"
#include "app/pages.h"
#include "app/shell.h"
#include "core/runner/run.h"
#include "ui/kit/theme.h"
#include "zephlane/build_settings.h"

int main(int, char** argv) {
  namespace b = zephlane::build;
  // No command-line arguments are read: Qt sees the program name only.
  static int qtArgc = 1;
  static char* qtArgv[] = {argv[0], nullptr};
  QApplication::setApplicationName(b::kAppId);
  QGuiApplication::setDesktopFileName(b::kAppId);
  QApplication app(qtArgc, qtArgv);
  zl::kit::installTunnelTheme(app);
  app.setWindowIcon(zl::app::appIcon());

  zl::app::ShellOptions opts;
  opts.build = {.serviceOrigin = b::kServiceOrigin,
                .appVersion = b::kAppVersion,
                .tunnelDomain = b::kTunnelDomain,
                .supportEmail = b::kSupportEmail};
  opts.caFile = b::kTrustedCaFile;
  opts.plugPages = zl::app::plugPages;
  zl::RunOptions engine;
  engine.trustedCaFile = b::kTrustedCaFile;
  opts.runEngine = zl::MakeEngineRunner(std::move(engine));
  zl::app::Shell shell(std::move(opts));
  shell.installLogging(true);
  shell.start();
  return QApplication::exec();
}

// Zephlane desktop: one window, started without arguments; its settings are fixed at build time.
// One copy runs per user session: a later start brings that copy's window to the front and ends.
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdio>

#include "app/icon.h"
#include "app/log_setup.h"
#include "app/pages.h"
#include "app/shell.h"
#include "app/single_instance.h"
#include "core/runner/run.h"
#include "core/traffic/follow.h"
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

  std::unique_ptr<zl::app::SingleInstance> instance;
  auto paths = zl::app::instancePaths(b::kAppId, qEnvironmentVariable("XDG_RUNTIME_DIR"), geteuid());
  if (!paths) {
    std::fprintf(stderr, "zephlane: running without the one-copy guard: %s\n", paths.error().Text().c_str());
  } else {
    instance = std::make_unique<zl::app::SingleInstance>(std::move(paths.value()));
    switch (instance->claim(std::chrono::seconds(3))) {
      case zl::app::SingleInstance::Role::second:
        if (!instance->error().isEmpty()) std::fprintf(stderr, "zephlane: %s\n", qPrintable(instance->error()));
        return 0;  // the running copy shows its window
      case zl::app::SingleInstance::Role::unguarded:
        std::fprintf(stderr, "zephlane: running without the one-copy guard: %s\n", qPrintable(instance->error()));
        break;
      case zl::app::SingleInstance::Role::first:
        break;
    }
  }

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
  // The window asks for the traffic capture: the Traffic page shows what the tunnels carry.
  opts.traffic = zl::traffic::makeCapturingInspector();
  engine.service.inspector = opts.traffic;
  opts.runEngine = zl::MakeEngineRunner(std::move(engine));
  zl::app::Shell shell(std::move(opts));
  shell.installLogging(true);
  if (instance) {
    QObject::connect(instance.get(), &zl::app::SingleInstance::showRequested, [&shell] {
      zl::app::logInfo("[instance] another start asked for the window; showing it");
      shell.showWindow();
    });
  }
  shell.start();
  return QApplication::exec();
}

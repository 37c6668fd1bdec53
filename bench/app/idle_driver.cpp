// Benchmark driver: the app's window, optionally signed in, left idle. Prints the time from
// main() to the window's first paint (and from the launcher's exec stamp, when the
// ZL_BENCH_EXEC_US environment variable carries one), then runs until killed.
//   zephlane-bench-idle                         (sign-in screen)
//   zephlane-bench-idle ORIGIN CA EMAIL PASSWORD (signed in, main view)
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/icon.h"
#include "app/pages.h"
#include "app/shell.h"
#include "ui/kit/theme.h"
#include "ui/views/login_view_probe.h"

namespace {

class FirstPaint : public QObject {
 public:
  explicit FirstPaint(const QElapsedTimer& t) : t_(t) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (!done_ && e->type() == QEvent::Paint) {
      done_ = true;
      std::printf("first-frame-ms %lld\n", static_cast<long long>(t_.elapsed()));
      // From the exec that the launcher stamped (dynamic loading included), when given.
      if (const char* exec = std::getenv("ZL_BENCH_EXEC_US")) {
        long long now =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        std::printf("first-frame-exec-ms %.1f\n", static_cast<double>(now - std::atoll(exec)) / 1000.0);
      }
      std::fflush(stdout);
    }
    return false;
  }

 private:
  const QElapsedTimer& t_;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer started;
  started.start();
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  zl::kit::installTunnelTheme(app);
  app.setWindowIcon(zl::app::appIcon());
  zl::app::ShellOptions opts;
  opts.build = {.serviceOrigin = argc == 5 ? argv[1] : "https://127.0.0.1:1",
                .appVersion = "1.5.1",
                .tunnelDomain = "localhost",
                .supportEmail = "support@localhost"};
  if (argc == 5) opts.caFile = argv[2];
  opts.plugPages = zl::app::plugPages;
  zl::app::Shell shell(std::move(opts));
  FirstPaint fp(started);
  shell.window().installEventFilter(&fp);
  shell.start();
  if (argc == 5) {
    const zl::views::LoginViewProbe form(*shell.loginView());
    form.emailEntry()->setText(argv[3]);
    form.passwordEntry()->setText(argv[4]);
    shell.loginView()->submit();
  }
  return QApplication::exec();
}

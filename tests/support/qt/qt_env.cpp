#include "support/qt/qt_env.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QThreadPool>
#include <cstdlib>
#include <memory>
#include <thread>

#include "ui/kit/theme.h"

namespace zl::test {
namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The offscreen platform even when the runner did not pass the environment through, and the
    // dev service's quick password hashing for the tests that start one.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("ZEPHLANE_DEVSERVER_PBKDF2_ITERATIONS", "1000", 0);
    static int argc = 1;
    static char name[] = "zl-gui-tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    kit::installTunnelTheme(*app_);
  }
  void TearDown() override {
    // Background work may still post to the application: it finishes first.
    QThreadPool::globalInstance()->waitForDone();
    app_.reset();
  }

 private:
  std::unique_ptr<QApplication> app_;
};

}  // namespace

bool registerQtEnvironment() {
  static const auto* const env = [] {
    setBetweenPolls(pumpEvents);
    return ::testing::AddGlobalTestEnvironment(new QtEnvironment);
  }();
  return env != nullptr;
}

void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

void pumpEvents() {
  QApplication::processEvents(QEventLoop::AllEvents, 20);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace zl::test

namespace zl::kit::test {

void showAt(QWidget* w, int width, int height) {
  w->resize(width, height);
  w->move(400, 400);  // away from the pointer, which sits at the origin
  w->show();
  w->activateWindow();
  QApplication::setActiveWindow(w);
  settle();
  if (w->layout()) w->layout()->activate();
  settle();
}

QColor pixel(QWidget* w, int x, int y) { return w->grab().toImage().pixelColor(x, y); }

::zl::kit::Color kitPixel(const QImage& img, int x, int y) { return fromQColor(img.pixelColor(x, y)); }

}  // namespace zl::kit::test

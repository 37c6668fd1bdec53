// One QApplication with the kit theme for every test of the executable.
#include "qt_env.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QTest>
#include <cstdlib>
#include <memory>

#include "ui/kit/theme.h"

namespace zl::kit::test {
namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The offscreen platform even when the runner did not pass the environment through.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
#ifdef ZL_KIT_TEST_SCALE
    setenv("QT_SCALE_FACTOR", ZL_KIT_TEST_SCALE, 1);
#endif
    static int argc = 1;
    static char name[] = "kit-tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    installTunnelTheme(*app_);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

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

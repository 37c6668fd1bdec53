// The real window at twice the pixel density (QT_SCALE_FACTOR=2): the grabbed picture of the
// sign-in screen and of the main view carries the logo, the navy background and the icons
// computed per device pixel, with hard edges, not a 1x picture scaled up.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/pages.h"
#include "app/shell.h"
#include "support/gui/window.h"
#include "ui/kit/canvas.h"
#include "ui/kit/controls.h"
#include "ui/kit/pure/control_styles.h"
#include "ui/kit/theme.h"
#include "ui/views/login_view_probe.h"

namespace zl::app {
namespace {

using guitest::waitUntil;
using namespace std::chrono_literals;

constexpr int kScale = 2;

kit::Color px(const QImage& img, int x, int y) { return kit::fromQColor(img.pixelColor(x, y)); }

// The widget's rectangle in device pixels of the window's picture.
QRect deviceRect(QWidget* w, QWidget* window) {
  const QPoint origin = w->mapTo(window, QPoint(0, 0));
  return {origin * kScale, w->size() * kScale};
}

template <class T>
std::vector<T*> shown(QWidget* window) {
  std::vector<T*> out;
  for (T* w : window->findChildren<T*>()) {
    if (w->isVisibleTo(window) && !w->rect().isEmpty()) out.push_back(w);
  }
  return out;
}

struct Findings {
  int logos = 0, backgrounds = 0, icons = 0;
};

// Checks the window's picture against what each raster and icon computes for its device pixels.
Findings checkSharp(QWidget& window) {
  Findings f;
  const QPixmap grab = window.grab();
  EXPECT_EQ(grab.devicePixelRatio(), kScale);
  EXPECT_EQ(grab.size(), window.size() * kScale);
  const QImage shot = grab.toImage().convertToFormat(QImage::Format_ARGB32);

  for (kit::Raster* r : shown<kit::Raster>(&window)) {
    const QImage& img = r->image();
    EXPECT_EQ(img.size(), r->size() * kScale);
    EXPECT_EQ(img.devicePixelRatio(), kScale);
    const QRect at = deviceRect(r, &window);
    const bool logo = r->width() == r->height() && r->width() < 100;
    // Wherever the raster is opaque and nothing covers it, the picture holds its pixel exactly.
    int opaque = 0, same = 0;
    const int step = logo ? 1 : 7;
    for (int y = 0; y < img.height(); y += step) {
      for (int x = 0; x < img.width(); x += step) {
        if (qAlpha(img.pixel(x, y)) != 255) continue;
        ++opaque;
        same += px(shot, at.x() + x, at.y() + y) == px(img, x, y) ? 1 : 0;
      }
    }
    if (logo) {
      ++f.logos;
      EXPECT_EQ(same, opaque) << "logo at " << at.x() << "," << at.y();
      // A hard edge: on the middle row, from the outside in, at most 2 pixels lie between the
      // background and the logo's own first opaque pixel.
      const int y = img.height() / 2;
      int firstOpaque = 0;
      while (firstOpaque < img.width() && qAlpha(img.pixel(firstOpaque, y)) != 255) ++firstOpaque;
      const kit::Color outside = px(shot, at.x() - 1, at.y() + y);
      int between = 0;
      for (int x = 0; x < firstOpaque; ++x) between += px(shot, at.x() + x, at.y() + y) != outside ? 1 : 0;
      EXPECT_LE(between, 2);
    } else {
      ++f.backgrounds;
      // Text and controls lie on the background; most of it shows through unchanged.
      EXPECT_GT(same * 2, opaque) << same << " of " << opaque << " background pixels";
      std::printf("background %dx%d: %d of %d sampled pixels exact\n", at.width(), at.height(), same, opaque);
    }
  }

  // Icons: the kit's icon widgets and the icons buttons draw next to their labels.
  std::vector<std::pair<std::shared_ptr<const kit::Resource>, QRectF>> icons;
  for (kit::Image* icon : shown<kit::Image>(&window)) {
    if (icon->resource())
      icons.emplace_back(icon->resource(), QRectF(icon->mapTo(&window, QPoint(0, 0)), icon->size()));
  }
  for (kit::uiButton* b : shown<kit::uiButton>(&window)) {
    if (!b->IconResource()) continue;
    const kit::Size measured =
        b->text().empty() ? kit::Size{} : kit::qtMeasurer().Measure(b->text(), 13, kit::styleBold);
    const kit::ButtonParts parts =
        kit::buttonParts({static_cast<float>(b->width()), static_cast<float>(b->rect().height())}, measured.width,
                         !b->text().empty(), true, measured.height);
    icons.emplace_back(
        b->IconResource(),
        QRectF(QPointF(b->mapTo(&window, QPoint(0, 0))) + QPointF(parts.icon.x, parts.icon.y), QSizeF(16, 16)));
  }
  for (const auto& [res, rect] : icons) {
    // The icon drawn alone at the device scale: its fully opaque pixels are in the picture as is.
    const QSize side = (rect.size() * kScale).toSize();
    QImage ref(side, QImage::Format_ARGB32_Premultiplied);
    ref.fill(Qt::transparent);
    ref.setDevicePixelRatio(kScale);
    {
      QPainter p(&ref);
      kit::paintResource(p, QRectF(QPointF(0, 0), rect.size()), *res);
    }
    // A button centres its icon, which may put it between device pixels: it is drawn at the
    // nearest one, never spread over two.
    const QPoint at = (rect.topLeft() * kScale).toPoint();
    int opaque = 0, same = 0;
    for (int y = 0; y < ref.height(); ++y) {
      for (int x = 0; x < ref.width(); ++x) {
        if (qAlpha(ref.pixel(x, y)) != 255) continue;
        ++opaque;
        same += px(shot, at.x() + x, at.y() + y) == px(ref, x, y) ? 1 : 0;
      }
    }
    EXPECT_GT(opaque, 0) << res->name;
    EXPECT_EQ(same, opaque) << res->name;
    // A picture drawn at 1x and doubled is made of 2 by 2 blocks; a sharp one is not.
    int mixedBlocks = 0;
    for (int y = 0; y + 1 < ref.height(); y += 2) {
      for (int x = 0; x + 1 < ref.width(); x += 2) {
        const QRgb a = shot.pixel(at.x() + x, at.y() + y);
        if (shot.pixel(at.x() + x + 1, at.y() + y) != a || shot.pixel(at.x() + x, at.y() + y + 1) != a ||
            shot.pixel(at.x() + x + 1, at.y() + y + 1) != a)
          ++mixedBlocks;
      }
    }
    EXPECT_GT(mixedBlocks, 0) << res->name;
    ++f.icons;
  }
  return f;
}

TEST(HiDpiWindow, SignInScreenAndMainViewAreDrawnPerDevicePixel) {
  ASSERT_STREQ(std::getenv("QT_SCALE_FACTOR"), "2");
  guitest::DevService svc;
  ASSERT_TRUE(svc.ready()) << svc.proc.failure();
  ShellOptions o;
  o.build = {.serviceOrigin = svc.origin(), .appVersion = "1.5.1", .tunnelDomain = "localhost", .supportEmail = "s@x"};
  o.caFile = svc.caFile();
  o.plugPages = plugPages;
  o.autoRefreshInterval = 1h;
  Shell shell(std::move(o));
  shell.start();
  guitest::pumpFor(300ms);
  ASSERT_EQ(shell.window().devicePixelRatioF(), kScale);

  const Findings signIn = checkSharp(shell.window());
  EXPECT_GE(signIn.logos, 1);
  EXPECT_GE(signIn.backgrounds, 1);
  EXPECT_GE(signIn.icons, 1);
  std::printf("sign-in: %d logo, %d background, %d icons checked\n", signIn.logos, signIn.backgrounds, signIn.icons);

  const std::string email = svc.createAccount("hidpi", "pw-123456");
  views::LoginViewProbe(*shell.loginView()).emailEntry()->setText(QString::fromStdString(email));
  views::LoginViewProbe(*shell.loginView()).passwordEntry()->setText("pw-123456");
  views::LoginViewProbe(*shell.loginView()).signInButton()->Tapped();
  ASSERT_TRUE(waitUntil([&] { return shell.mainView() != nullptr; }));
  ASSERT_TRUE(
      waitUntil([&] { return shell.mainView()->state().loaded && shell.mainView()->state().permissionLoaded; }));
  guitest::pumpFor(300ms);
  const Findings main = checkSharp(shell.window());
  EXPECT_GE(main.logos, 1);
  EXPECT_GE(main.backgrounds, 1);
  EXPECT_GE(main.icons, 5);  // navigation, hero, header and sign-out icons at least
  std::printf("main view: %d logo, %d background, %d icons checked\n", main.logos, main.backgrounds, main.icons);
}

}  // namespace
}  // namespace zl::app

/*
 * Paints kit widgets at a device pixel ratio of 2 and checks that they are drawn in device pixels,
 * so expected image sizes are twice the logical ones. The application must be created with that
 * scale: the assertion on the ratio ends the logo test at once otherwise.
 */
#include <gtest/gtest.h>

#include <memory>

#include "support/qt/qt_env.h"
#include "ui/kit/brand.h"
#include "ui/kit/canvas.h"
#include "ui/kit/pure/brand_pixels.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/theme.h"

namespace zl::kit {
namespace {

TEST(HiDpi, RasterIsComputedPerDevicePixel) {
  std::unique_ptr<Raster> logo(newZephlaneLogo(40));
  test::showAt(logo.get(), 40, 40);
  ASSERT_EQ(logo->devicePixelRatioF(), 2.0);
  const QImage& img = logo->image();
  EXPECT_EQ(img.width(), 80);
  EXPECT_EQ(img.height(), 80);
  for (auto [x, y] : {std::pair{40, 58}, std::pair{10, 70}, std::pair{0, 0}, std::pair{40, 24}}) {
    EXPECT_EQ(fromQColor(img.pixelColor(x, y)), logoPixel(x, y, 80, 80)) << x << "," << y;
  }
  const QImage shot = logo->grab().toImage();
  EXPECT_EQ(shot.width(), 80);
  EXPECT_EQ(fromQColor(shot.pixelColor(40, 58)), logoPixel(40, 58, 80, 80));
}

TEST(HiDpi, IconsRenderAtTheDeviceScale) {
  std::unique_ptr<Image> icon(newIcon("plus", palette::danger, 16));
  test::showAt(icon.get(), 16, 16);
  const QImage shot = icon->grab().toImage();
  EXPECT_EQ(shot.width(), 32);
  // A sharp stroke: the plus is 4 device pixels wide, fully opaque at its centre.
  EXPECT_EQ(fromQColor(shot.pixelColor(16, 8)), palette::danger);
  // Column 10 is 6 pixels left of the stroke's centre at 16, beyond its half width of 2.
  EXPECT_EQ(fromQColor(shot.pixelColor(10, 8)), palette::canvasBg);
}

}  // namespace
}  // namespace zl::kit

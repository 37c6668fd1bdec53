/*
 * Computes the icon pixel by pixel from the shared logo drawing, so no image file is loaded; the
 * QPixmap step means appIcon needs a running QGuiApplication.
 */
#include "app/icon.h"

#include <QPixmap>

#include "ui/kit/pure/brand_pixels.h"

namespace zl::app {

QImage appIconImage() {
  QImage img(kIconSize, kIconSize, QImage::Format_ARGB32);
  for (int y = 0; y < kIconSize; ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < kIconSize; ++x) {
      const kit::Color c = kit::logoPixel(x, y, kIconSize, kIconSize);
      line[x] = qRgba(c.r, c.g, c.b, c.a);
    }
  }
  return img;
}

QIcon appIcon() { return QIcon(QPixmap::fromImage(appIconImage())); }

}  // namespace zl::app

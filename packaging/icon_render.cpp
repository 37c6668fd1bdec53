// Renders the application icon to PNG files for the hicolor icon theme, one file per size:
//   zephlane-icon-render OUT_DIR NAME SIZE...
// writes OUT_DIR/<SIZE>x<SIZE>/apps/NAME.png. Each size is computed per pixel from the brand
// art's logo mark (the same drawing as the window icon), so small sizes stay sharp instead of
// being scaled down from a large image.
#include <QDir>
#include <QImage>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "ui/kit/pure/brand_pixels.h"

namespace {

QImage renderIcon(int size) {
  QImage img(size, size, QImage::Format_ARGB32);
  for (int y = 0; y < size; ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < size; ++x) {
      const zl::kit::Color c = zl::kit::logoPixel(x, y, size, size);
      line[x] = qRgba(c.r, c.g, c.b, c.a);
    }
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OUT_DIR NAME SIZE...\n", argv[0]);
    return 2;
  }
  const QString outDir = QString::fromLocal8Bit(argv[1]);
  const QString name = QString::fromLocal8Bit(argv[2]);
  for (int i = 3; i < argc; ++i) {
    char* end = nullptr;
    const long size = std::strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || size < 16 || size > 1024) {
      std::fprintf(stderr, "%s: bad icon size '%s' (16 to 1024)\n", argv[0], argv[i]);
      return 2;
    }
    const QString dir = QStringLiteral("%1/%2x%2/apps").arg(outDir).arg(size);
    if (!QDir().mkpath(dir)) {
      std::fprintf(stderr, "%s: cannot create %s\n", argv[0], qPrintable(dir));
      return 1;
    }
    const QString file = QStringLiteral("%1/%2.png").arg(dir, name);
    if (!renderIcon(static_cast<int>(size)).save(file, "PNG")) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(file));
      return 1;
    }
  }
  return 0;
}

/*
 * Wraps the pixel functions in Raster widgets, which call them for each device pixel and keep the
 * resulting image.
 */
#include "ui/kit/brand.h"

#include "ui/kit/pure/brand_pixels.h"

namespace zl::kit {

Raster* newZephlaneLogo(float size) {
  auto* r = new Raster(logoPixel, {size, size});
  r->resize(static_cast<int>(size), static_cast<int>(size));
  return r;
}

Raster* navyBackground(bool glow) {
  return new Raster([glow](int x, int y, int w, int h) { return navyPixel(x, y, w, h, glow); }, {0, 0});
}

}  // namespace zl::kit

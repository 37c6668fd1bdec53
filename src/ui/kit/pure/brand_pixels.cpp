/*
 * Computes the logo and the navy background one pixel at a time from distance formulas, with no
 * stored image or state. logoPixel maps a device pixel to the 200-unit grid, where
 * zephlaneLogoPixel layers its shapes; navyPixel works in raster coordinates. Colours stay in
 * double until to8, so blending does not add up rounding errors.
 */
#include "ui/kit/pure/brand_pixels.h"

#include <algorithm>
#include <cmath>

#include "ui/kit/pure/palette.h"

namespace zl::kit {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

double segmentDist(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax;
  const double dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  // A segment of zero length gets t = 0, which gives the distance to its single point.
  double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
  t = clamp01(t);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Signed distance from a box centred at the origin: negative inside, 0 on the edge. With half size
// 90 and radius 46, point (90, 0) gives 46 + 0 - 46 = 0.
double roundedRectDist(double px, double py, double hx, double hy, double r) {
  const double qx = std::abs(px) - (hx - r);
  const double qy = std::abs(py) - (hy - r);
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

double archDist(double x, double y) {
  double d = std::min(segmentDist(x, y, 58, 96, 58, 152), segmentDist(x, y, 142, 96, 142, 152));
  // The half circle of radius 42 around (100, 96) meets the legs at x 58 and 142.
  if (y <= 96) d = std::min(d, std::abs(std::hypot(x - 100, y - 96) - 42));
  return d;
}

RGBf lerpRGB(Color a, Color b, double t) {
  auto ch = [t](std::uint8_t u, std::uint8_t v) { return u + (static_cast<double>(v) - u) * t; };
  return {ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b)};
}

// Lays c over v: t = 0 keeps v, t = 1 gives c.
RGBf blendRGB(Color c, RGBf v, double t) {
  return {v.r + (c.r - v.r) * t, v.g + (c.g - v.g) * t, v.b + (c.b - v.b) * t};
}

std::uint8_t to8(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

Color zephlaneLogoPixel(double x, double y, double p) {
  // Distance becomes coverage: 0.5 on the edge, full half a pixel inside, none half a pixel
  // outside. p must be above zero.
  const double d = clamp01(0.5 - roundedRectDist(x - 100, y - 100, 90, 90, 46) / p);
  if (d <= 0) return Color{0, 0, 0, 0};
  const double t = clamp01((x - 20 + y - 20) / 320);
  RGBf c = lerpRGB(palette::logoBlue, palette::logoBlueLight, t);
  const double a = clamp01(0.5 - (archDist(x, y) - 12) / p);
  c = blendRGB(palette::logoNavy, c, a);
  const double chev =
      clamp01(0.5 - (std::min(segmentDist(x, y, 74, 124, 100, 100), segmentDist(x, y, 100, 100, 126, 124)) - 6.5) / p);
  const double dot = clamp01(0.5 - (std::hypot(x - 100, y - 146) - 7) / p);
  c = blendRGB(palette::logoWhite, c, std::max(chev, dot));
  return Color{to8(c.r), to8(c.g), to8(c.b), to8(255 * d)};
}

Color logoPixel(int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return Color{0, 0, 0, 0};
  const double sx = 200.0 / w;
  const double sy = 200.0 / h;
  // Samples the pixel centre: in a 100 by 100 raster, pixel 0 lies at 1 with p = 2.
  return zephlaneLogoPixel((x + 0.5) * sx, (y + 0.5) * sy, std::max(sx, sy));
}

Color navyPixel(int x, int y, int w, int h, bool glow) {
  if (w < 1 || h < 1) return palette::navy;
  const double W = w;
  const double H = h;
  RGBf c = lerpRGB(palette::navyDeep, palette::navy, y / H);
  if (glow) {
    const double d1 = std::sqrt(std::pow((y - 0.12 * H) / (0.75 * H), 2) + std::pow((x - 0.85 * W) / (0.9 * W), 2));
    const double f1 = std::max(0.0, 1 - d1);
    // Squaring fades the glow softly to nothing at the rim of its ellipse.
    c = blendRGB(palette::brandBlue, c, 0.42 * f1 * f1);
    const double d2 = std::sqrt(std::pow((x - 0.05 * W) / (0.8 * W), 2) + std::pow((y - H) / (0.55 * H), 2));
    const double f2 = std::max(0.0, 1 - d2);
    c = blendRGB(palette::sky, c, 0.22 * f2 * f2);
  }
  return Color{to8(c.r), to8(c.g), to8(c.b), 255};
}

}  // namespace zl::kit

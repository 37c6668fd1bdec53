// Closed-form pixel functions of the logo mark and the navy background.
#pragma once

#include "ui/kit/pure/geom.h"

namespace zl::kit {

double clamp01(double v);
double segmentDist(double px, double py, double ax, double ay, double bx, double by);
double roundedRectDist(double px, double py, double hx, double hy, double r);
double archDist(double x, double y);

struct RGBf {
  double r = 0, g = 0, b = 0;
};
RGBf lerpRGB(Color a, Color b, double t);
RGBf blendRGB(Color c, RGBf v, double t);
std::uint8_t to8(double v);

// Logo colour at a point of its 200-unit grid for a pixel of size p grid units.
Color zephlaneLogoPixel(double x, double y, double p);
// Logo colour of device pixel (x, y) of a w by h raster.
Color logoPixel(int x, int y, int w, int h);
// Navy background colour of device pixel (x, y) of a w by h raster.
Color navyPixel(int x, int y, int w, int h, bool glow);

}  // namespace zl::kit

/*
 * Checks the functions that compute the logo and the navy background one pixel at a time. Expected
 * colours are palette constants or are worked out by hand from the end points of a gradient, so
 * the rounding in to8 decides the last unit of a channel. A raster with no area must still give a
 * defined colour.
 */
#include "ui/kit/pure/brand_pixels.h"

#include <gtest/gtest.h>

#include "ui/kit/pure/palette.h"

namespace zl::kit {
namespace {

Color opaque(Color c) { return Color{c.r, c.g, c.b, 255}; }

TEST(LogoPixel, CornersAreTransparent) {
  for (int size : {30, 36, 56, 112}) {
    EXPECT_EQ(logoPixel(0, 0, size, size).a, 0) << size;
    EXPECT_EQ(logoPixel(size - 1, 0, size, size).a, 0) << size;
    EXPECT_EQ(logoPixel(0, size - 1, size, size).a, 0) << size;
    EXPECT_EQ(logoPixel(size - 1, size - 1, size, size), (Color{0, 0, 0, 0})) << size;
  }
}

TEST(LogoPixel, TileEdgeHasHalfCoverage) {
  // The left edge of the tile at x = 10, halfway down the straight side.
  EXPECT_EQ(zephlaneLogoPixel(10, 100, 1).a, 128);
  // Half of 255 is 127.5, which rounds up to 128. This point is on the bottom edge, and a last
  // argument of 4 instead of 1 leaves the edge value unchanged.
  EXPECT_EQ(zephlaneLogoPixel(100, 190, 4).a, 128);
}

TEST(LogoPixel, KnownPoints) {
  EXPECT_EQ(zephlaneLogoPixel(100, 146, 1), palette::logoWhite);
  EXPECT_EQ(zephlaneLogoPixel(100, 60, 1), palette::logoNavy);
  // The tile fill runs diagonally from #185FA5 at (20, 20) to #378ADD at (180, 180); (30, 170)
  // lies halfway: (24+55)/2, (95+138)/2, (165+221)/2 with halves rounded up.
  EXPECT_EQ(zephlaneLogoPixel(30, 170, 1), (Color{40, 117, 193, 255}));
}

TEST(LogoPixel, EmptyRasterIsTransparent) {
  EXPECT_EQ(logoPixel(0, 0, 0, 10), (Color{0, 0, 0, 0}));
  EXPECT_EQ(logoPixel(0, 0, 10, -1), (Color{0, 0, 0, 0}));
}

TEST(NavyPixel, PlainBackgroundDependsOnlyOnTheRow) {
  EXPECT_EQ(navyPixel(0, 0, 224, 720, false), opaque(palette::navyDeep));
  EXPECT_EQ(navyPixel(200, 0, 224, 720, false), rgb(0x0F0F2D));
  for (int y : {1, 100, 360, 719}) {
    EXPECT_EQ(navyPixel(0, y, 224, 720, false), navyPixel(223, y, 224, 720, false)) << y;
  }
  // Row 360 of 720 is halfway down, so the channels are 20.5, 20.5 and 45.5, which to8 rounds to
  // 21, 21 and 46.
  EXPECT_EQ(navyPixel(0, 360, 224, 720, false),
            (Color{to8(15 + 11 * 0.5), to8(15 + 11 * 0.5), to8(45 + 1 * 0.5), 255}));
}

TEST(NavyPixel, GlowBrightensTopRightAndEmptyRasterIsNavy) {
  const Color plain = navyPixel(850, 120, 1000, 1000, false);
  const Color glow = navyPixel(850, 120, 1000, 1000, true);
  EXPECT_GT(glow.b, plain.b);
  EXPECT_EQ(glow.a, 255);
  // Far from both glows nothing changes.
  EXPECT_EQ(navyPixel(0, 0, 1000, 1000, true), navyPixel(0, 0, 1000, 1000, false));
  // With zero width the background falls back to plain navy, whereas the logo turns transparent.
  EXPECT_EQ(navyPixel(0, 0, 0, 10, true), palette::navy);
}

TEST(To8, RoundsHalvesAwayAndClamps) {
  EXPECT_EQ(to8(127.5), 128);
  EXPECT_EQ(to8(127.49), 127);
  EXPECT_EQ(to8(-3), 0);
  EXPECT_EQ(to8(300), 255);
}

}  // namespace
}  // namespace zl::kit

/*
 * Pins the lookups that turn names and tone numbers into colours and sizes. Theme names are
 * checked against palette constants, so a changed mapping fails here even if the palette itself
 * stays the same. The tests also fix what happens to unknown input: theme lookups fall back to a
 * default, tones turn neutral, and palette lookups come back empty.
 */
#include "ui/kit/pure/theme_tables.h"

#include <gtest/gtest.h>

#include "ui/kit/pure/palette.h"

namespace zl::kit {
namespace {

TEST(ThemeTables, ColourNames) {
  struct Case {
    const char* name;
    Color want;
  };
  const Case cases[] = {
      {"background", palette::canvasBg},
      {"overlayBackground", palette::surface},
      {"disabledButton", palette::disabledFill},
      {"placeholder", palette::faint},
      {"focus", palette::brandBlue},
      {"foregroundOnWarning", palette::onAccent},
      {"hover", palette::hoverTint},
      {"scrollBarBackground", palette::transparent},
      {"selection", palette::selectionTint},
      {"pl-muted", rgb(0x64748B)},
      {"pl-text-soft", palette::inkSoft},
      {"pl-on-dark-muted", palette::onDarkMuted},
  };
  for (const Case& c : cases) EXPECT_EQ(themeColor(c.name), c.want) << c.name;
}

TEST(ThemeTables, SeparateVocabulariesAndFallbacks) {
  // Colours and sizes are separate tables: "pl-body" has only a size and "pl-muted" only a colour.
  // The Entry functions reveal a missing name, while themeColor still returns a usable default.
  EXPECT_FALSE(themeColorEntry("pl-body").has_value());
  EXPECT_EQ(themeColor("pl-body"), defaultThemeColor("pl-body"));
  EXPECT_EQ(themeSize("pl-body"), 13);
  EXPECT_EQ(themeSize("pl-small"), 12);
  EXPECT_FALSE(themeSizeEntry("pl-muted").has_value());
  EXPECT_FALSE(themeColorEntry("PL-MUTED").has_value());  // exact, case-sensitive
  EXPECT_EQ(themeSize("lineSpacing"), defaultThemeSize("lineSpacing"));
  EXPECT_EQ(themeSize("scrollBar"), 8);
}

TEST(ToneColors, OutsideValuesAreNeutral) {
  EXPECT_EQ(toneColors(toneWarning).pillText, palette::warningStrong);
  EXPECT_EQ(toneColors(toneInfo).calloutIcon, palette::brandBlue);
  EXPECT_EQ(toneColors(toneSuccess).darkFill, palette::darkSuccessFill);
  // Out-of-range tones on either side, 7 and -2, must give the neutral set.
  EXPECT_EQ(toneColors(7).bg, palette::neutralBg);
  EXPECT_EQ(toneColors(-2).textName, "pl-text-soft");
}

TEST(Palette, LookupByWrittenName) {
  // The result is optional, so an unknown name would fail this comparison instead of passing as
  // some colour.
  EXPECT_EQ(paletteColor("on-accent-disabled"), rgb(0xFFFFFF, 230));
  EXPECT_EQ(paletteColor("transparent"), (Color{0, 0, 0, 0}));
  EXPECT_FALSE(paletteColor("nope").has_value());
  EXPECT_EQ(colorHex(palette::skyWash), "#60A5FA26");
}

}  // namespace
}  // namespace zl::kit

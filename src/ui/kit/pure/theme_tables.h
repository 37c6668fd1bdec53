// Colour and size names answered by the application theme, and the colour sets of each tone.
#pragma once

#include <optional>
#include <string_view>

#include "ui/kit/pure/geom.h"

namespace zl::kit {

// The colour family of pills, callouts and status texts.
using tone = int;
inline constexpr tone toneNeutral = -1;
inline constexpr tone toneInfo = 0;
inline constexpr tone toneWarning = 1;
inline constexpr tone toneDanger = 2;
inline constexpr tone toneSuccess = 3;

// Exact, case-sensitive lookups; nullopt when the name is not ours.
std::optional<Color> themeColorEntry(std::string_view name);
std::optional<float> themeSizeEntry(std::string_view name);

// The fallback answers of the default light theme for names we do not define.
Color defaultThemeColor(std::string_view name);
float defaultThemeSize(std::string_view name);

// Theme lookups with the fallback applied. The variant never changes the answer.
Color themeColor(std::string_view name);
float themeSize(std::string_view name);

struct ToneColors {
  Color bg;
  Color border;
  Color text;
  std::string_view textName;  // theme colour name of `text`
  Color calloutIcon;
  Color pillText;  // pill text on light surfaces
  Color darkText;  // pill on dark panels
  Color darkFill;
  Color darkBorder;
};

// The colour set of a tone; a value outside the five tones gives the neutral set.
const ToneColors& toneColors(tone t);

}  // namespace zl::kit

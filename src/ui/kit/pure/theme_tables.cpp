/*
 * Answers theme names by scanning small constant tables in two stages: the kit's own entries
 * first, then a set of defaults. The Entry functions expose the first stage and report a miss as
 * nullopt, while themeColor and themeSize run both stages and so return a value for any name.
 * Tones take a separate path: toneColors picks one of five ready-made sets and returns a reference
 * that stays valid while the program runs.
 */
#include "ui/kit/pure/theme_tables.h"

#include <utility>

#include "ui/kit/pure/palette.h"

namespace zl::kit {
namespace {

using namespace palette;

// The scan stops at the first match, so a second entry with the same name would not be reached.
constexpr std::pair<std::string_view, Color> kColors[] = {
    {"background", canvasBg},
    {"button", surface},
    {"menuBackground", surface},
    {"inputBackground", surface},
    {"headerBackground", surface},
    {"overlayBackground", surface},
    {"disabledButton", disabledFill},
    {"disabled", faint},
    {"placeholder", faint},
    {"error", danger},
    {"focus", brandBlue},
    {"primary", brandBlue},
    {"foreground", ink},
    {"foregroundOnError", onAccent},
    {"foregroundOnPrimary", onAccent},
    {"foregroundOnSuccess", onAccent},
    {"foregroundOnWarning", onAccent},
    {"hover", hoverTint},
    {"hyperlink", link},
    {"inputBorder", borderStrong},
    {"pressed", brandBlueDark},
    {"scrollBar", scrollbar},
    {"scrollBarBackground", transparent},
    {"selection", selectionTint},
    {"separator", border},
    {"shadow", shadow},
    {"success", success},
    {"warning", warning},
    {"pl-muted", muted},
    {"pl-text-soft", inkSoft},
    {"pl-info-text", infoText},
    {"pl-warning-text", warningText},
    {"pl-danger-text", dangerText},
    {"pl-success-text", successText},
    {"pl-on-dark", onDark},
    {"pl-on-dark-soft", onDarkSoft},
    {"pl-on-dark-muted", onDarkMuted},
};

// Sizes and colours are looked up separately, so one name can stand in both: "inputBorder" is a
// width of 1 here and a colour above.
constexpr std::pair<std::string_view, float> kSizes[] = {
    {"text", 14},           {"padding", 6},   {"innerPadding", 10},  {"inputBorder", 1}, {"inputRadius", 8},
    {"selectionRadius", 8}, {"scrollBar", 8}, {"scrollBarSmall", 4}, {"helperText", 12}, {"subHeadingText", 18},
    {"headingText", 24},    {"pl-body", 13},  {"pl-lead", 15},       {"pl-small", 12},
};

// The default light theme's answers for standard names outside our table.
constexpr std::pair<std::string_view, Color> kDefaultColors[] = {
    {"inputBackground", rgb(0xF3F3F3)},
    {"menuBackground", rgb(0xF5F5F5)},
    {"overlayBackground", rgb(0xFFFFFF)},
    {"headerBackground", rgb(0xF9F9F9)},
};

constexpr std::pair<std::string_view, float> kDefaultSizes[] = {
    {"iconInline", 20}, {"lineSpacing", 4}, {"separator", 1}, {"captionText", 11}, {"windowTitleBarHeight", 26},
};

// The values follow the member order of ToneColors. Most members are colours, so two swapped
// values would still compile. The text name must resolve to the colour just before it:
// "pl-text-soft" gives inkSoft.
const ToneColors kNeutral{neutralBg,   neutralBorder, inkSoft,    "pl-text-soft", muted,
                          neutralText, onDarkSoft,    onDarkFill, onDarkLine};
const ToneColors kInfo{infoBg,   infoBorder,   infoText,     "pl-info-text", brandBlue,
                       infoText, darkInfoText, darkInfoFill, darkInfoLine};
const ToneColors kWarning{warningBg,     warningBorder,   warningText,     "pl-warning-text", warningIcon,
                          warningStrong, darkWarningText, darkWarningFill, darkWarningLine};
const ToneColors kDanger{dangerBg, dangerBorder,   dangerText,     "pl-danger-text", danger,
                         danger,   darkDangerText, darkDangerFill, darkDangerLine};
const ToneColors kSuccess{successBg,     successBorder,   successText,     "pl-success-text", success,
                          successStrong, darkSuccessText, darkSuccessFill, darkSuccessLine};

}  // namespace

std::optional<Color> themeColorEntry(std::string_view name) {
  for (const auto& [n, c] : kColors) {
    if (n == name) return c;
  }
  return std::nullopt;
}

std::optional<float> themeSizeEntry(std::string_view name) {
  for (const auto& [n, s] : kSizes) {
    if (n == name) return s;
  }
  return std::nullopt;
}

Color defaultThemeColor(std::string_view name) {
  for (const auto& [n, c] : kDefaultColors) {
    if (n == name) return c;
  }
  // An unknown name gives a colour that cannot be seen rather than an error.
  return transparent;
}

float defaultThemeSize(std::string_view name) {
  for (const auto& [n, s] : kDefaultSizes) {
    if (n == name) return s;
  }
  // An unknown size is 0, which kitFont raises to one pixel when it is used for a font.
  return 0;
}

Color themeColor(std::string_view name) {
  // Tests whether an entry exists, not what it holds: "scrollBarBackground" is found and its
  // transparent value returned without trying the defaults.
  if (auto c = themeColorEntry(name)) return *c;
  return defaultThemeColor(name);
}

float themeSize(std::string_view name) {
  if (auto s = themeSizeEntry(name)) return *s;
  // For example, "separator" is not in kSizes and gets its size of 1 from the defaults.
  return defaultThemeSize(name);
}

const ToneColors& toneColors(tone t) {
  switch (t) {
    case toneInfo:
      return kInfo;
    case toneWarning:
      return kWarning;
    case toneDanger:
      return kDanger;
    case toneSuccess:
      return kSuccess;
    // A tone is a plain int, so any value can arrive; toneNeutral, which is -1, ends up here along
    // with unknown numbers such as 7.
    default:
      return kNeutral;
  }
}

}  // namespace zl::kit

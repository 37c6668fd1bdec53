/*
 * Resolves theme colours by their hyphenated text names and lists those names. Both functions read
 * one constant table, so each listed name can be looked up and the two can't drift apart. Nothing
 * here changes after the name list is built on first use.
 */
#include "ui/kit/pure/palette.h"

#include <array>
#include <utility>

namespace zl::kit {
namespace {

using namespace palette;

// Pairs each text name with a constant from the palette namespace. A constant without a row here
// can't be found by name, and adding a row is enough to make it both searchable and listed. Names
// should stay unique, because the search stops at the first match and a second row of the same
// name would be listed but never returned.
constexpr std::pair<std::string_view, Color> kPalette[] = {
    {"canvas-bg", canvasBg},
    {"surface", surface},
    {"surface-sunken", surfaceSunken},
    {"border", border},
    {"border-strong", borderStrong},
    {"brand-blue", brandBlue},
    {"brand-blue-dark", brandBlueDark},
    {"brand-blue-disabled", brandBlueDisabled},
    {"link", link},
    {"sky", sky},
    {"sky-wash", skyWash},
    {"ink", ink},
    {"ink-soft", inkSoft},
    {"muted", muted},
    {"faint", faint},
    {"danger", danger},
    {"danger-line", dangerLine},
    {"success", success},
    {"warning", warning},
    {"hover-tint", hoverTint},
    {"disabled-fill", disabledFill},
    {"selection-tint", selectionTint},
    {"shadow", shadow},
    {"scrollbar", scrollbar},
    {"transparent", transparent},
    {"on-accent", onAccent},
    {"on-accent-disabled", onAccentDisabled},
    {"navy-deep", navyDeep},
    {"navy", navy},
    {"on-dark", onDark},
    {"on-dark-soft", onDarkSoft},
    {"on-dark-muted", onDarkMuted},
    {"on-dark-line", onDarkLine},
    {"on-dark-hover", onDarkHover},
    {"on-dark-selected", onDarkSelected},
    {"on-dark-fill", onDarkFill},
    {"on-dark-fill-hover", onDarkFillHover},
    {"edge-shade", edgeShade},
    {"logo-blue", logoBlue},
    {"logo-blue-light", logoBlueLight},
    {"logo-navy", logoNavy},
    {"logo-white", logoWhite},
    {"info-bg", infoBg},
    {"info-border", infoBorder},
    {"info-text", infoText},
    {"warning-bg", warningBg},
    {"warning-border", warningBorder},
    {"warning-text", warningText},
    {"warning-icon", warningIcon},
    {"warning-strong", warningStrong},
    {"warning-wash", warningWash},
    {"success-bg", successBg},
    {"success-border", successBorder},
    {"success-text", successText},
    {"success-strong", successStrong},
    {"success-wash", successWash},
    {"danger-bg", dangerBg},
    {"danger-border", dangerBorder},
    {"danger-text", dangerText},
    {"neutral-bg", neutralBg},
    {"neutral-border", neutralBorder},
    {"neutral-text", neutralText},
    {"selected-wash", selectedWash},
    {"badge-blue-bg", badgeBlueBg},
    {"badge-blue-border", badgeBlueBorder},
    {"badge-blue-text", badgeBlueText},
    {"badge-violet-bg", badgeVioletBg},
    {"badge-violet-border", badgeVioletBorder},
    {"badge-violet-text", badgeVioletText},
    {"log-bg", logBg},
    {"log-text", logText},
    {"log-muted", logMuted},
    {"log-success", logSuccess},
    {"log-warning", logWarning},
    {"log-error", logError},
    {"dark-info-text", darkInfoText},
    {"dark-info-fill", darkInfoFill},
    {"dark-info-line", darkInfoLine},
    {"dark-warning-text", darkWarningText},
    {"dark-warning-fill", darkWarningFill},
    {"dark-warning-line", darkWarningLine},
    {"dark-danger-text", darkDangerText},
    {"dark-danger-fill", darkDangerFill},
    {"dark-danger-line", darkDangerLine},
    {"dark-success-text", darkSuccessText},
    {"dark-success-fill", darkSuccessFill},
    {"dark-success-line", darkSuccessLine},
};

}  // namespace

// Compares names exactly, including case and hyphens: "brand-blue" is found, "brandBlue" is not.
// The scan is linear over the whole table, and a name without a row, such as an empty one, gives
// nullopt, so the caller must choose its own fallback.
std::optional<Color> paletteColor(std::string_view name) {
  for (const auto& [n, c] : kPalette) {
    if (n == name) return c;
  }
  return std::nullopt;
}

// The list is filled once, on the first call, and keeps the order of the table. Later calls return
// the same vector, so the reference stays valid, and the views in it point at string literals that
// live as long as the program.
const std::vector<std::string_view>& paletteNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& entry : kPalette) out.push_back(entry.first);
    return out;
  }();
  return names;
}

}  // namespace zl::kit

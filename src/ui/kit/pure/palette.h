// The fixed palette: every colour of the window by name. Nothing changes these at run time.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ui/kit/pure/geom.h"

namespace zl::kit::palette {

// Fixes the interface's colours as compile-time constants, so code can use them during start-up
// with no initialisation order to respect. Where rgb takes a second argument, it is the alpha on a
// scale of 0 to 255. The theme tables map theme names to some of these values and gather others
// into tone sets, and the Qt palette reads a few directly. Equal values are written out again
// rather than shared, so a change to one constant leaves its twins as they were.
inline constexpr Color canvasBg = rgb(0xF8FAFC);
inline constexpr Color surface = rgb(0xFFFFFF);
inline constexpr Color surfaceSunken = rgb(0xF8FAFC);
inline constexpr Color border = rgb(0xE2E8F0);
inline constexpr Color borderStrong = rgb(0xCBD5E1);
inline constexpr Color brandBlue = rgb(0x185FA5);
inline constexpr Color brandBlueDark = rgb(0x134E8A);
inline constexpr Color brandBlueDisabled = rgb(0xA9C2DD);
inline constexpr Color link = rgb(0x155596);
inline constexpr Color sky = rgb(0x60A5FA);
// The RGB of sky at 38/255, about 15% opacity, so the colour seen depends on what lies beneath.
inline constexpr Color skyWash = rgb(0x60A5FA, 38);
inline constexpr Color ink = rgb(0x0F172A);
inline constexpr Color inkSoft = rgb(0x334155);
inline constexpr Color muted = rgb(0x64748B);
// Answers both the "disabled" and the "placeholder" theme names, so the two change together; a
// ticked but disabled check box is filled with it too.
inline constexpr Color faint = rgb(0x94A3B8);
inline constexpr Color danger = rgb(0xDC2626);
inline constexpr Color dangerLine = rgb(0xFCA5A5);
inline constexpr Color success = rgb(0x10B981);
inline constexpr Color warning = rgb(0xF59E0B);
inline constexpr Color hoverTint = rgb(0x000000, 15);
inline constexpr Color disabledFill = rgb(0xF1F5F9);
// The RGB of brandBlue at 51/255, exactly 20%. The base is a separate literal and has to be kept
// in step by hand.
inline constexpr Color selectionTint = rgb(0x185FA5, 51);
inline constexpr Color shadow = rgb(0x0F172A, 20);
inline constexpr Color scrollbar = rgb(0x64748B, 102);
// Also the answer for a theme colour name that no table knows, so such a name paints nothing.
inline constexpr Color transparent = Color{0, 0, 0, 0};
inline constexpr Color onAccent = rgb(0xFFFFFF);
inline constexpr Color onAccentDisabled = rgb(0xFFFFFF, 230);
inline constexpr Color navyDeep = rgb(0x0F0F2D);
inline constexpr Color navy = rgb(0x1A1A2E);
inline constexpr Color onDark = rgb(0xF1F5F9);
inline constexpr Color onDarkSoft = rgb(0xCBD5E1);
inline constexpr Color onDarkMuted = rgb(0x8B93B1);
inline constexpr Color onDarkLine = rgb(0xFFFFFF, 20);
inline constexpr Color onDarkHover = rgb(0xFFFFFF, 15);
inline constexpr Color onDarkSelected = rgb(0x60A5FA, 36);
inline constexpr Color onDarkFill = rgb(0xFFFFFF, 13);
// Hover doubles the alpha of onDarkFill, from 13 to 26, or about 5% to 10% white, and the panel
// colour still shows through.
inline constexpr Color onDarkFillHover = rgb(0xFFFFFF, 26);
inline constexpr Color edgeShade = rgb(0x000000, 64);
// Equal to brandBlue but independent of it: changing the brand colour does not recolour the logo.
inline constexpr Color logoBlue = rgb(0x185FA5);
inline constexpr Color logoBlueLight = rgb(0x378ADD);
inline constexpr Color logoNavy = rgb(0x1A1A2E);
inline constexpr Color logoWhite = rgb(0xFFFFFF);
inline constexpr Color infoBg = rgb(0xEFF6FF);
inline constexpr Color infoBorder = rgb(0xBFDBFE);
inline constexpr Color infoText = rgb(0x1E40AF);
inline constexpr Color warningBg = rgb(0xFFFBEB);
inline constexpr Color warningBorder = rgb(0xFDE68A);
inline constexpr Color warningText = rgb(0x92400E);
inline constexpr Color warningIcon = rgb(0xD97706);
inline constexpr Color warningStrong = rgb(0xB45309);
inline constexpr Color warningWash = rgb(0xFFFDF5);
inline constexpr Color successBg = rgb(0xECFDF5);
inline constexpr Color successBorder = rgb(0xA7F3D0);
inline constexpr Color successText = rgb(0x065F46);
inline constexpr Color successStrong = rgb(0x047857);
inline constexpr Color successWash = rgb(0xF4FDF9);
inline constexpr Color dangerBg = rgb(0xFEF2F2);
inline constexpr Color dangerBorder = rgb(0xFECACA);
inline constexpr Color dangerText = rgb(0x991B1B);
// The neutral tone has no dark set of its own; on dark panels it borrows onDarkSoft, onDarkFill
// and onDarkLine.
inline constexpr Color neutralBg = rgb(0xF1F5F9);
inline constexpr Color neutralBorder = rgb(0xE2E8F0);
inline constexpr Color neutralText = rgb(0x475569);
inline constexpr Color selectedWash = rgb(0xF5F9FF);
inline constexpr Color badgeBlueBg = rgb(0xEFF6FF);
inline constexpr Color badgeBlueBorder = rgb(0xBFDBFE);
inline constexpr Color badgeBlueText = rgb(0x1D4ED8);
inline constexpr Color badgeVioletBg = rgb(0xF5F3FF);
inline constexpr Color badgeVioletBorder = rgb(0xDDD6FE);
inline constexpr Color badgeVioletText = rgb(0x6D28D9);
inline constexpr Color logBg = rgb(0x0F172A);
inline constexpr Color logText = rgb(0xCBD5E1);
inline constexpr Color logMuted = rgb(0x64748B);
inline constexpr Color logSuccess = rgb(0x6EE7B7);
inline constexpr Color logWarning = rgb(0xFCD34D);
inline constexpr Color logError = rgb(0xFCA5A5);
inline constexpr Color darkInfoText = rgb(0xBFDBFE);
// In the dark sets, fill and line share one RGB and differ in alpha alone: here 38 for the fill
// and 77 for the line, about 15% and 30%.
inline constexpr Color darkInfoFill = rgb(0x60A5FA, 38);
inline constexpr Color darkInfoLine = rgb(0x60A5FA, 77);
inline constexpr Color darkWarningText = rgb(0xFCD34D);
inline constexpr Color darkWarningFill = rgb(0xF59E0B, 38);
inline constexpr Color darkWarningLine = rgb(0xF59E0B, 77);
inline constexpr Color darkDangerText = rgb(0xFCA5A5);
// Danger uses stronger alphas than the other dark sets, 46 and 85 against 38 and 77.
inline constexpr Color darkDangerFill = rgb(0xDC2626, 46);
inline constexpr Color darkDangerLine = rgb(0xDC2626, 85);
inline constexpr Color darkSuccessText = rgb(0xA7F3D0);
inline constexpr Color darkSuccessFill = rgb(0x10B981, 38);
inline constexpr Color darkSuccessLine = rgb(0x10B981, 77);

}  // namespace zl::kit::palette

namespace zl::kit {

// Looks a palette colour up by its written name ("brand-blue"); used by the gallery and tests.
std::optional<Color> paletteColor(std::string_view name);

// Every palette name in table order.
const std::vector<std::string_view>& paletteNames();

}  // namespace zl::kit

/*
 * Holds the look and measurements of buttons, protocol labels and callouts as plain functions of
 * their arguments, without widgets. buttonMinSize and buttonParts both build on
 * buttonContentWidth, so the room a button asks for and the place of its icon and label agree.
 */
#include "ui/kit/pure/control_styles.h"

#include <cctype>

#include "ui/kit/pure/palette.h"

namespace zl::kit {

using namespace palette;

ButtonLook buttonLook(btnVariant variant, bool hovered, bool disabled) {
  struct Row {
    Color fill;
    Color border;
    bool hasBorder;
    Color text;
    Color hoverFill;
    Color hoverText;
  };
  Row row;
  switch (variant) {
    case btnPrimary:
      row = {brandBlue, transparent, false, onAccent, brandBlueDark, onAccent};
      break;
    case btnSecondary:
      row = {surface, borderStrong, true, inkSoft, disabledFill, ink};
      break;
    case btnGhost:
      row = {transparent, transparent, false, inkSoft, disabledFill, ink};
      break;
    case btnDanger:
      row = {surface, dangerLine, true, danger, dangerBg, danger};
      break;
    case btnDangerGhost:
      row = {transparent, transparent, false, faint, dangerBg, danger};
      break;
    case btnOnDark:
      row = {onDarkFill, transparent, false, onDarkSoft, onDarkFillHover, onDark};
      break;
    case btnLink:
      row = {transparent, transparent, false, link, transparent, brandBlueDark};
      break;
    // A value outside the listed variants gets plain text with no fill or border.
    default:
      row = {transparent, transparent, false, ink, transparent, ink};
      break;
  }
  ButtonLook look{row.fill, row.border, row.hasBorder ? 1.0f : 0.0f, row.text};
  // Disabled is tested first, so a disabled button under the pointer shows no hover look. Apart
  // from the primary variant, it keeps its fill and border and only the text colour changes.
  if (disabled) {
    if (variant == btnPrimary) {
      look.fill = brandBlueDisabled;
      look.text = onAccentDisabled;
    } else {
      look.text = variant == btnOnDark ? onDarkMuted : faint;
    }
  } else if (hovered) {
    look.fill = row.hoverFill;
    look.text = row.hoverText;
  }
  return look;
}

float buttonPaddingX(btnVariant variant, bool hasText) {
  if (!hasText) return 0;
  return variant == btnLink ? 2 : 14;
}

// The icon takes 16 and the gap to the text 7: text 60 wide with an icon needs 83, an icon alone
// 16.
float buttonContentWidth(float textWidth, bool hasText, bool hasIcon) {
  float w = hasText ? textWidth : 0;
  if (hasIcon) {
    w += 16;
    if (hasText) w += 7;
  }
  return w;
}

Size buttonMinSize(btnVariant variant, float textWidth, bool hasText, bool hasIcon, float height) {
  if (!hasText) return {height, height};
  // For text 60 wide with an icon this gives 83 + 28 = 111, or 83 + 4 = 87 for a link.
  return {buttonContentWidth(textWidth, hasText, hasIcon) + 2 * buttonPaddingX(variant, hasText), height};
}

ButtonParts buttonParts(Size size, float textWidth, bool hasText, bool hasIcon, float textHeight) {
  ButtonParts parts;
  float x = (size.width - buttonContentWidth(textWidth, hasText, hasIcon)) / 2;
  if (hasIcon) {
    parts.icon = {x, (size.height - 16) / 2};
    // 23 is the icon's 16 plus the gap of 7 and must match buttonContentWidth. At width 111 the
    // icon starts at 14 and the label at 37.
    x += 23;
  }
  parts.label = {x, (size.height - textHeight) / 2};
  return parts;
}

std::string protocolLabel(std::string_view protocol) {
  size_t b = 0;
  size_t e = protocol.size();
  while (b < e && std::isspace(static_cast<unsigned char>(protocol[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(protocol[e - 1]))) --e;
  // Trimmed from both ends before upper-casing, so a name of blanks only ends up empty and becomes
  // ?.
  std::string out(protocol.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out.empty() ? "?" : out;
}

CalloutLook calloutLook(tone t) {
  switch (t) {
    case toneWarning:
      return {warningBg, warningBorder, "alert", warningIcon, "pl-warning-text"};
    case toneDanger:
      return {dangerBg, dangerBorder, "alert", danger, "pl-danger-text"};
    case toneSuccess:
      return {successBg, successBorder, "circleok", success, "pl-success-text"};
    case toneNeutral:
      return {neutralBg, neutralBorder, "info", muted, "pl-text-soft"};
    // Takes toneInfo and every unlisted value, so an unknown tone still gets a complete look.
    default:
      return {infoBg, infoBorder, "info", brandBlue, "pl-info-text"};
  }
}

}  // namespace zl::kit

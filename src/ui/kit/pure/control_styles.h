// The looks and sizes of the controls as pure functions of their state.
#pragma once

#include <string>
#include <string_view>

#include "ui/kit/pure/geom.h"
#include "ui/kit/pure/theme_tables.h"

namespace zl::kit {

using btnVariant = int;
inline constexpr btnVariant btnPrimary = 0;
inline constexpr btnVariant btnSecondary = 1;
inline constexpr btnVariant btnGhost = 2;
inline constexpr btnVariant btnDanger = 3;
inline constexpr btnVariant btnDangerGhost = 4;
inline constexpr btnVariant btnOnDark = 5;
inline constexpr btnVariant btnLink = 6;

struct ButtonLook {
  Color fill;
  Color border;
  float borderWidth = 0;
  Color text;  // label and icon
  friend bool operator==(const ButtonLook&, const ButtonLook&) = default;
};

// A disabled button is never drawn hovered.
ButtonLook buttonLook(btnVariant variant, bool hovered, bool disabled);

float buttonPaddingX(btnVariant variant, bool hasText);
float buttonContentWidth(float textWidth, bool hasText, bool hasIcon);
Size buttonMinSize(btnVariant variant, float textWidth, bool hasText, bool hasIcon, float height);

struct ButtonParts {
  Position icon;   // 16 by 16 when shown
  Position label;  // at the measured text size
};
ButtonParts buttonParts(Size size, float textWidth, bool hasText, bool hasIcon, float textHeight);

// The badge text of a protocol: trimmed and upper-cased, "?" when empty.
std::string protocolLabel(std::string_view protocol);

struct CalloutLook {
  Color fill;
  Color border;
  std::string_view icon;
  Color iconColor;
  std::string_view textName;
};
// Any value outside the five tones looks like toneInfo.
CalloutLook calloutLook(tone t);

}  // namespace zl::kit

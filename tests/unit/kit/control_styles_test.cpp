/*
 * Pins the pure functions that turn a control's state into colours, sizes and positions. Button
 * colours are checked through a table of states, geometry through hand-computed numbers, and
 * labels and callouts through their fallback values.
 */
#include "ui/kit/pure/control_styles.h"

#include <gtest/gtest.h>

#include "ui/kit/pure/palette.h"

namespace zl::kit {
namespace {

using namespace palette;

TEST(ButtonLook, VariantsAndStates) {
  struct Case {
    btnVariant v;
    bool hovered, disabled;
    ButtonLook want;
  };
  // A row holds the variant, the hovered and disabled flags, and the expected look. The third row
  // sets both flags and expects the disabled colours, so disabled wins over hover. The last row
  // passes a bare 42 and expects no fill, no border and ink text.
  const Case cases[] = {
      {btnPrimary, false, false, {brandBlue, transparent, 0, onAccent}},
      {btnPrimary, true, false, {brandBlueDark, transparent, 0, onAccent}},
      {btnPrimary, true, true, {brandBlueDisabled, transparent, 0, onAccentDisabled}},
      {btnSecondary, false, false, {surface, borderStrong, 1, inkSoft}},
      {btnSecondary, true, false, {disabledFill, borderStrong, 1, ink}},
      {btnSecondary, false, true, {surface, borderStrong, 1, faint}},
      {btnGhost, true, false, {disabledFill, transparent, 0, ink}},
      {btnDanger, false, false, {surface, dangerLine, 1, danger}},
      {btnDanger, true, false, {dangerBg, dangerLine, 1, danger}},
      {btnDangerGhost, false, false, {transparent, transparent, 0, faint}},
      {btnDangerGhost, true, false, {dangerBg, transparent, 0, danger}},
      {btnOnDark, false, false, {onDarkFill, transparent, 0, onDarkSoft}},
      {btnOnDark, true, false, {onDarkFillHover, transparent, 0, onDark}},
      {btnOnDark, false, true, {onDarkFill, transparent, 0, onDarkMuted}},
      {btnLink, true, false, {transparent, transparent, 0, brandBlueDark}},
      {42, true, false, {transparent, transparent, 0, ink}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buttonLook(c.v, c.hovered, c.disabled), c.want) << c.v << " " << c.hovered << c.disabled;
  }
}

TEST(ButtonGeometry, SizesAndParts) {
  // Without a label the button is a square whose side is the given height.
  EXPECT_EQ(buttonMinSize(btnGhost, 0, false, true, 32), (Size{32, 32}));
  EXPECT_EQ(buttonMinSize(btnPrimary, 50.5f, true, true, 40), (Size{50.5f + 51, 40}));
  EXPECT_EQ(buttonMinSize(btnLink, 60, true, false, 36), (Size{64, 36}));
  const ButtonParts iconOnly = buttonParts({32, 32}, 0, false, true, 0);
  EXPECT_EQ(iconOnly.icon, (Position{8, 8}));
  // Icon, gap and label form one centred group: 16 + 7 + 50 = 73, so the icon starts at (200 - 73)
  // / 2 = 63.5 and the label 23 further on, at 86.5.
  const ButtonParts both = buttonParts({200, 40}, 50, true, true, 16);
  EXPECT_EQ(both.icon, (Position{63.5f, 12}));
  EXPECT_EQ(both.label, (Position{86.5f, 12}));
}

TEST(ProtocolLabel, TrimsAndUpperCases) {
  EXPECT_EQ(protocolLabel("  tcp "), "TCP");
  EXPECT_EQ(protocolLabel("http"), "HTTP");
  // Text that is blank after trimming becomes a question mark, not an empty label.
  EXPECT_EQ(protocolLabel(" \t"), "?");
}

TEST(CalloutLook, UnknownToneLooksLikeInfo) {
  const CalloutLook info = calloutLook(toneInfo);
  const CalloutLook seven = calloutLook(7);
  EXPECT_EQ(seven.fill, info.fill);
  EXPECT_EQ(seven.iconColor, brandBlue);
  EXPECT_EQ(seven.textName, "pl-info-text");
  EXPECT_EQ(calloutLook(toneSuccess).icon, "circleok");
  EXPECT_EQ(calloutLook(toneNeutral).iconColor, muted);
}

}  // namespace
}  // namespace zl::kit

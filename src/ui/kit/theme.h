// The application theme: colours and sizes by name, fonts, the Qt palette and one style sheet for
// the stock widgets. The look is always light.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QString>
#include <string_view>

#include "ui/kit/pure/geom.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/pure/text_layout.h"
#include "ui/kit/pure/theme_tables.h"

class QApplication;

namespace zl::kit {

enum class ThemeVariant { light, dark };

class tunnelTheme {
 public:
  // The variant is ignored: the answer is the same for light and dark.
  ::zl::kit::Color Color(std::string_view name, ThemeVariant variant = ThemeVariant::light) const;
  float Size(std::string_view name) const;
  QFont Font(TextStyle style) const;
  QIcon Icon(std::string_view name) const;

  // The Qt palette and the style sheet for stock widgets (entries, check boxes, scroll bars).
  QPalette Palette() const;
  QString StyleSheet() const;
};

// Fusion style (with the theme's check box), the theme's palette, its style sheet (dialogs on the
// overlay background) and the default font, on the whole application.
void installTunnelTheme(QApplication& app);

QColor toQColor(::zl::kit::Color c);
::zl::kit::Color fromQColor(const QColor& c);

// The font of the kit's text at a size (device-independent units) and style.
QFont kitFont(float size, TextStyle style);

// Measures with the kit's fonts.
class QtMeasurer : public TextMeasurer {
 public:
  ::zl::kit::Size Measure(std::string_view text, float size, TextStyle style) const override;
};
const QtMeasurer& qtMeasurer();

}  // namespace zl::kit

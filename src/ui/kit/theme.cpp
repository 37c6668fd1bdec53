/*
 * Translates the theme's names and the kit's text styles into Qt colours, fonts, a palette and a
 * style sheet, and applies them to the application. installTunnelTheme does the applying, with a
 * Fusion-based style that paints check boxes itself. Colours and sizes come from the theme tables,
 * apart from a few palette roles that use the fixed colours directly. kitFont builds both the
 * application font and the fonts QtMeasurer measures with, so both follow the same size and style
 * rules.
 */
#include "ui/kit/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <vector>

namespace zl::kit {
namespace {

// Alpha is written as 0 to 255, which Qt style sheets accept in rgba(), unlike the 0 to 1 of web
// CSS. The selection colour becomes rgba(24, 95, 165, 51).
QString css(::zl::kit::Color c) { return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.r).arg(c.g).arg(c.b).arg(c.a); }

// Fusion with the theme's own check box: Fusion shades the box, tick and focus frame from the
// palette in colours of its own; here they are the theme's named colours.
class tunnelStyle : public QProxyStyle {
 public:
  tunnelStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

  void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p, const QWidget* w) const override {
    if (pe == PE_IndicatorCheckBox) {
      drawCheckBox(opt, p);
      return;
    }
    // A check box shows keyboard focus on its box (above), not as a frame around it.
    if (pe == PE_FrameFocusRect && qobject_cast<const QCheckBox*>(w)) return;
    // Everything else is left to Fusion. With a null widget the cast above yields null, so the
    // focus frame is still drawn.
    QProxyStyle::drawPrimitive(pe, opt, p, w);
  }

 private:
  static void drawCheckBox(const QStyleOption* opt, QPainter* p) {
    const tunnelTheme theme;
    const bool enabled = (opt->state & State_Enabled) != 0;
    const bool on = (opt->state & State_On) != 0;
    const bool partial = (opt->state & State_NoChange) != 0;
    const bool ticked = on || partial;
    // Having focus is not enough: the ring also needs the flag that focus was moved by keyboard.
    const bool keyboardFocus = enabled && (opt->state & State_HasFocus) && (opt->state & State_KeyboardFocusChange);
    const bool hovered = enabled && (opt->state & State_MouseOver);

    ::zl::kit::Color fill = theme.Color("inputBackground");
    ::zl::kit::Color stroke = hovered ? theme.Color("primary") : theme.Color("inputBorder");
    // The order of these lines sets the priority. A ticked box replaces the hover and border
    // colours, and keyboard focus then replaces the stroke. A disabled box can have neither hover
    // nor focus, as both flags require enabled.
    if (ticked) fill = stroke = enabled ? theme.Color("primary") : theme.Color("disabled");
    if (!enabled && !ticked) fill = theme.Color("disabledButton");
    if (keyboardFocus) stroke = theme.Color("focus");
    // "primary" and "focus" are the same blue, so the wider stroke, 2 against 1, is what tells a
    // focused box from a hovered one.
    const qreal width = keyboardFocus ? 2 : theme.Size("inputBorder");

    // The painter belongs to the caller, so its pen, brush and hints are put back at the end.
    p->save();
    p->setRenderHint(QPainter::Antialiasing, true);
    // The stroke lies inside the box, on whole pixels.
    const QRectF box = QRectF(opt->rect).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    p->setPen(QPen(toQColor(stroke), width));
    p->setBrush(toQColor(fill));
    p->drawRoundedRect(box, 3, 3);
    // A ticked box is filled with the focus colour: a white line inside the ring keeps it apart.
    if (keyboardFocus && ticked) {
      p->setPen(QPen(toQColor(theme.Color("foregroundOnPrimary")), 2));
      p->setBrush(Qt::NoBrush);
      // The outer ring covers 0 to 2 pixels from the edge. This path lies 3 pixels in and its
      // 2-pixel pen covers 2 to 4, so the two lines touch without overlapping.
      p->drawRoundedRect(box.adjusted(2, 2, -2, -2), 1, 1);
    }
    if (ticked) {
      const QRectF r = QRectF(opt->rect);
      // The thickness grows with the box: 16 pixels give 2, while 10 would give 1.25 and are held
      // at 1.5.
      QPen mark(toQColor(theme.Color("foregroundOnPrimary")), std::max<qreal>(1.5, r.width() / 8));
      mark.setCapStyle(Qt::RoundCap);
      mark.setJoinStyle(Qt::RoundJoin);
      p->setPen(mark);
      p->setBrush(Qt::NoBrush);
      // Maps fractions of the box to painter coordinates, so the mark scales with it.
      auto at = [&r](qreal x, qreal y) { return QPointF(r.left() + x * r.width(), r.top() + y * r.height()); };
      // The dash is for the partial state alone; if both flags are set, the tick wins.
      if (partial && !on) {
        p->drawLine(at(0.28, 0.5), at(0.72, 0.5));
      } else {
        QPainterPath tick;
        tick.moveTo(at(0.26, 0.52));
        tick.lineTo(at(0.43, 0.69));
        tick.lineTo(at(0.75, 0.33));
        p->drawPath(tick);
      }
    }
    p->restore();
  }
};

}  // namespace

::zl::kit::Color tunnelTheme::Color(std::string_view name, ThemeVariant) const { return themeColor(name); }

float tunnelTheme::Size(std::string_view name) const { return themeSize(name); }

QFont tunnelTheme::Font(TextStyle style) const { return kitFont(themeSize("text"), style); }

QIcon tunnelTheme::Icon(std::string_view name) const {
  // A string_view need not end in a null character, so its length is passed along.
  return QIcon::fromTheme(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}

QPalette tunnelTheme::Palette() const {
  QPalette p;
  auto set = [&p](QPalette::ColorRole role, ::zl::kit::Color c) { p.setColor(role, toQColor(c)); };
  using namespace palette;
  set(QPalette::Window, Color("background"));
  set(QPalette::WindowText, Color("foreground"));
  set(QPalette::Base, Color("inputBackground"));
  set(QPalette::AlternateBase, surfaceSunken);
  set(QPalette::Text, Color("foreground"));
  set(QPalette::Button, Color("button"));
  set(QPalette::ButtonText, Color("foreground"));
  set(QPalette::BrightText, onAccent);
  set(QPalette::Highlight, brandBlue);
  set(QPalette::HighlightedText, onAccent);
  set(QPalette::Link, Color("hyperlink"));
  set(QPalette::LinkVisited, Color("hyperlink"));
  set(QPalette::PlaceholderText, Color("placeholder"));
  set(QPalette::ToolTipBase, ink);
  set(QPalette::ToolTipText, onAccent);
  set(QPalette::Light, surface);
  set(QPalette::Midlight, border);
  set(QPalette::Mid, borderStrong);
  set(QPalette::Dark, muted);
  set(QPalette::Shadow, shadow);
  // Has to follow the calls above: setColor without a group writes all groups, the disabled one
  // included, and would overwrite these greys.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, toQColor(Color("disabled")));
  }
  return p;
}

QString tunnelTheme::StyleSheet() const {
  const QString input = css(Color("inputBorder"));
  const QString focus = css(Color("focus"));
  const QString radius = QString::number(Size("inputRadius"));
  const QString bar = QString::number(Size("scrollBar"));
  // A radius of half the bar's width, 4 for a bar of 8, rounds the ends of the handle fully.
  const QString barHalf = QString::number(Size("scrollBar") / 2);
  const float focusBorder = std::max(2.f, Size("inputBorder"));
  // The first arg call fills %1 to %9 and the second %10 to %16, in list order, so a value's place
  // must match its number. Focus padding comes to 7 + 1 - 2 = 6 and 10 + 1 - 2 = 9. Border plus
  // padding is then 8 and 11 with or without focus, and the text does not jump.
  return QStringLiteral(
             "QLineEdit, QPlainTextEdit, QTextEdit { background: %1; color: %2; border: %3px solid %4;"
             " border-radius: %5px; padding: 7px 10px; selection-background-color: %6; selection-color: %2;"
             " font-size: 14px; }\n"
             "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: %14px solid %7; padding: %15px %16px; "
             "}\n"
             "QLineEdit:disabled { color: %8; }\n"
             "QCheckBox { color: %2; spacing: 8px; }\n"
             "QDialog { background-color: %13; }\n"
             "QScrollArea { background: transparent; border: none; }\n"
             "QScrollArea > QWidget > QWidget { background: transparent; }\n"
             "QScrollBar:vertical { width: %9px; background: %10; margin: 0; }\n"
             "QScrollBar:horizontal { height: %9px; background: %10; margin: 0; }\n"
             "QScrollBar::handle { background: %11; border-radius: %12px; min-height: 24px; min-width: 24px; }\n"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }\n"
             "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
      .arg(css(Color("inputBackground")), css(Color("foreground")), QString::number(Size("inputBorder")), input, radius,
           css(Color("selection")), focus, css(Color("disabled")), bar)
      .arg(css(Color("scrollBarBackground")), css(Color("scrollBar")), barHalf, css(Color("overlayBackground")),
           // A focused entry's border is 2 units wide; its padding gives back what the border takes.
           QString::number(focusBorder), QString::number(7 + Size("inputBorder") - focusBorder),
           QString::number(10 + Size("inputBorder") - focusBorder));
}

void installTunnelTheme(QApplication& app) {
  const tunnelTheme theme;
  QApplication::setStyle(new tunnelStyle);  // the application takes ownership
  // Set after the style, because changing the style can reset the application's palette.
  QApplication::setPalette(theme.Palette());
  QApplication::setFont(theme.Font(styleRegular));
  app.setStyleSheet(theme.StyleSheet());
}

QColor toQColor(::zl::kit::Color c) { return QColor(c.r, c.g, c.b, c.a); }

::zl::kit::Color fromQColor(const QColor& c) {
  // Colours held in another model, such as HSV, become RGB first. Each channel then lies in 0 to
  // 255 and fits its byte.
  const QColor rgb = c.toRgb();
  return {static_cast<std::uint8_t>(rgb.red()), static_cast<std::uint8_t>(rgb.green()),
          static_cast<std::uint8_t>(rgb.blue()), static_cast<std::uint8_t>(rgb.alpha())};
}

// Sizes are pixels, not points, and are rounded to whole ones: 12.5 becomes 13. Zero and negative
// sizes are raised to 1, as Qt does not accept them. The symbol and tabWidth fields of the style
// have no effect on the font.
QFont kitFont(float size, TextStyle style) {
  QFont f(style.monospace ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("DejaVu Sans"));
  f.setStyleHint(style.monospace ? QFont::Monospace : QFont::SansSerif);
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  f.setBold(style.bold);
  f.setItalic(style.italic);
  f.setUnderline(style.underline);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

::zl::kit::Size QtMeasurer::Measure(std::string_view text, float size, TextStyle style) const {
  // Font metrics are costly to look up; keep one per size and style (GUI thread only, so per thread).
  struct Entry {
    float size;
    TextStyle style;
    QFontMetricsF metrics;
  };
  thread_local std::vector<Entry> metrics;
  const QFontMetricsF* found = nullptr;
  for (const Entry& e : metrics) {
    // The style is compared whole, so two styles that differ only in tabWidth get separate entries
    // though their fonts are alike.
    if (e.size == size && e.style == style) found = &e.metrics;
  }
  if (!found) {
    metrics.push_back(Entry{size, style, QFontMetricsF(kitFont(size, style))});
    // Taken after the push, which may move the entries in memory; for the same reason the pointer
    // is not kept beyond this call.
    found = &metrics.back().metrics;
  }
  const QFontMetricsF& fm = *found;
  const QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // The height is the font's, not the text's, so an empty string measures 0 wide but still a full
  // line high.
  return {static_cast<float>(fm.horizontalAdvance(s)), static_cast<float>(fm.height())};
}

const QtMeasurer& qtMeasurer() {
  // Created on first use and kept until the program ends, so callers may hold on to the reference.
  static const QtMeasurer m;
  return m;
}

}  // namespace zl::kit

/*
 * Provides text widgets that adapt to the width a layout gives them, one by wrapping and one by
 * shortening. Both measure through qtMeasurer and leave the arithmetic to the text layout
 * functions. The paragraph records its width on resize, and its minimum size and painting then
 * share one cached wrapping. The shortening text works out its visible string again when its width
 * or text changes, and painting just draws that string.
 */
#include "ui/kit/text_widgets.h"

#include <QPainter>
#include <QResizeEvent>

#include "ui/kit/accessible.h"
#include "ui/kit/theme.h"

namespace zl::kit {

Text* newText(std::string_view text, ::zl::kit::Color color, bool bold, float size) {
  return new Text(text, color, size, bold ? styleBold : styleRegular, TextAlign::leading);
}

Text* newMono(std::string_view text, ::zl::kit::Color color, float size) {
  return new Text(text, color, size, styleMono, TextAlign::leading);
}

// paragraph

paragraph::paragraph(std::string_view t, ::zl::kit::Color c, float s, TextAlign a)
    : text(t), color(c), size(s), align(a) {
  // Mouse events pass to the widget behind, so text over a clickable parent does not swallow its
  // clicks.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

ParagraphSpec paragraph::spec() const {
  // The spec's text is a view of the member string, so a spec must not be kept across a change of
  // text.
  return ParagraphSpec{.text = text,
                       .style = style,
                       .size = size,
                       .width = laidWidth_,
                       .hintWidth = hintWidth,
                       .lineGap = lineGap,
                       .charWrap = charWrap};
}

void paragraph::SetText(std::string_view t) {
  if (text == t) return;
  text = t;
  Refresh();
  notifyNameChanged(this);
}

void paragraph::SetColor(std::string_view themeColorName) {
  color = tunnelTheme().Color(themeColorName);
  Refresh();
}

const std::vector<std::string>& paragraph::wrapped() const {
  const ParagraphSpec p = spec();
  const float width = paragraphWrapWidth(p);
  // The fields are public and can change without a setter, so the inputs are compared instead of
  // the cache being cleared. Colour, alignment and lineGap are absent because they do not move
  // line breaks; hintWidth counts through the resolved width.
  if (!cache_ || cache_->text != text || cache_->style != style || cache_->size != size || cache_->width != width ||
      cache_->charWrap != charWrap) {
    cache_ = WrapCache{text, style, size, width, charWrap, paragraphLines(qtMeasurer(), p)};
  }
  // The reference holds until the next wrapping replaces the cache; Lines returns a copy instead.
  return cache_->lines;
}

::zl::kit::Size paragraph::MinSize() const { return paragraphMinSize(qtMeasurer(), spec(), wrapped().size()); }

std::vector<std::string> paragraph::Lines() const { return wrapped(); }

float paragraph::LineHeight() const { return paragraphLineHeight(qtMeasurer(), spec()); }

void paragraph::resizeEvent(QResizeEvent* e) {
  // Must be stored before Lines is called, since the wrapping reads it.
  laidWidth_ = static_cast<float>(e->size().width());
  // The height we ask for follows the number of lines at this width.
  const size_t n = Lines().size();
  if (n != lastLines_) {
    lastLines_ = n;
    // Asking for a new layout only when the count changes keeps a resize at the same line count
    // from setting off another. The first resize always asks, as lastLines_ starts at 0 and a
    // wrapping has at least one line.
    updateGeometry();
  }
}

void paragraph::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const float lineHeight = LineHeight();
  const std::vector<std::string>& lines = wrapped();
  for (size_t i = 0; i < lines.size(); ++i) {
    // With a line height of 16 and a gap of 4, the third line starts at 40, the same spacing that
    // MinSize reckons with.
    const QRectF r(0, static_cast<float>(i) * (lineHeight + lineGap), width(), lineHeight);
    paintTextLine(p, r, lines[i], color, size, style, align);
  }
}

paragraph* newParagraph(std::string_view text, std::string_view colorName, std::string_view sizeName, TextAlign align) {
  const tunnelTheme theme;
  return new paragraph(text, theme.Color(colorName), theme.Size(sizeName), align);
}

// truncText

truncText::truncText(std::string_view text, ::zl::kit::Color color, float size, float minWidth_, TextStyle style)
    : minWidth(minWidth_), full_(text), shown_(text), color_(color), size_(size), style_(style) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void truncText::SetText(std::string_view text) {
  if (full_ == text) return;
  full_ = text;
  // Has to precede the repaint, which draws shown_ rather than full_.
  relayout();
  Refresh();
  notifyNameChanged(this);
}

void truncText::SetColor(::zl::kit::Color c) {
  color_ = c;
  // A colour does not alter the shortened string, so a repaint is enough.
  update();
}

::zl::kit::Size truncText::MinSize() const { return truncMinSize(qtMeasurer(), full_, size_, style_, minWidth); }

// Measures the full text, as MinSize does, so a shortened text does not shrink its own size
// request.
std::optional<float> truncText::FullTextWidth() const { return qtMeasurer().Measure(full_, size_, style_).width; }

void truncText::relayout() { shown_ = ellipsize(qtMeasurer(), full_, style_, static_cast<float>(width()), size_); }

void truncText::resizeEvent(QResizeEvent*) { relayout(); }

void truncText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const float h = qtMeasurer().Measure(full_, size_, style_).height;
  // Centres the line: a text of height 16 in a widget of 30 starts at 7. In a lower widget the
  // offset is negative and both edges are cut equally.
  const QRectF r(0, (static_cast<float>(height()) - h) / 2, width(), h);
  paintTextLine(p, r, shown_, color_, size_, style_, TextAlign::leading);
}

truncText* newTruncText(std::string_view text, ::zl::kit::Color color, float size, float minWidth, TextStyle style) {
  return new truncText(text, color, size, minWidth, style);
}

}  // namespace zl::kit

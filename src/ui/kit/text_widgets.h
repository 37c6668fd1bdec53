// Text building blocks: single-line texts, a wrapping paragraph and a shortening single line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/canvas.h"
#include "ui/kit/pure/text_layout.h"

namespace zl::kit {

Text* newText(std::string_view text, ::zl::kit::Color color, bool bold, float size);
Text* newMono(std::string_view text, ::zl::kit::Color color, float size);

// Wraps its text to its width (or `hintWidth` before it has one); "\n" separates hard lines.
class paragraph : public Object {
  Q_OBJECT

 public:
  paragraph(std::string_view text, ::zl::kit::Color color, float size, TextAlign align);

  // Callers may set these after construction, before the paragraph is first shown.
  std::string text;
  ::zl::kit::Color color;
  float size;
  TextStyle style = styleRegular;
  TextAlign align;
  float hintWidth = 420;
  float lineGap = 4;
  bool charWrap = false;

  void SetText(std::string_view t);
  // Takes a theme colour name ("pl-muted"), not a colour value.
  void SetColor(std::string_view themeColorName);

  ::zl::kit::Size MinSize() const override;
  // The lines drawn at the current width.
  std::vector<std::string> Lines() const;
  float LineHeight() const;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  ParagraphSpec spec() const;
  const std::vector<std::string>& wrapped() const;
  float laidWidth_ = 0;  // 0 until a layout gave the paragraph a width
  size_t lastLines_ = 0;
  // The last wrapping and what it was computed from.
  struct WrapCache {
    std::string text;
    TextStyle style;
    float size = 0;
    float width = 0;
    bool charWrap = false;
    std::vector<std::string> lines;
  };
  mutable std::optional<WrapCache> cache_;
};

// Colour and size come from the theme by name ("pl-muted", "pl-body").
paragraph* newParagraph(std::string_view text, std::string_view colorName, std::string_view sizeName, TextAlign align);

// One line that shortens its text with "…" to the width it is given.
class truncText : public Object {
  Q_OBJECT

 public:
  truncText(std::string_view text, ::zl::kit::Color color, float size, float minWidth, TextStyle style);

  void SetText(std::string_view text);
  void SetColor(::zl::kit::Color c);
  const std::string& full() const { return full_; }
  // The text drawn at the current width.
  const std::string& Shown() const { return shown_; }
  float minWidth;

  ::zl::kit::Size MinSize() const override;
  std::optional<float> FullTextWidth() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void relayout();
  std::string full_;
  std::string shown_;
  ::zl::kit::Color color_;
  float size_;
  TextStyle style_;
};

truncText* newTruncText(std::string_view text, ::zl::kit::Color color, float size, float minWidth, TextStyle style);

}  // namespace zl::kit

// Word and character wrapping, shortening with an ellipsis and the sizes of the text widgets,
// all over a measuring interface so that they can run without a GUI.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/pure/geom.h"

namespace zl::kit {

struct TextStyle {
  bool bold = false;
  bool italic = false;
  bool monospace = false;
  bool symbol = false;
  bool underline = false;
  int tabWidth = 0;
  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

inline constexpr TextStyle styleRegular{};
inline constexpr TextStyle styleBold{.bold = true};
inline constexpr TextStyle styleMono{.monospace = true};

enum class TextAlign { leading, center, trailing };

// Measures one line of text (UTF-8) at a size and style.
class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  virtual Size Measure(std::string_view text, float size, TextStyle style) const = 0;
};

// Splits UTF-8 into characters; an invalid byte becomes U+FFFD.
std::vector<std::string> utf8Characters(std::string_view text);

std::vector<std::string> wrapLines(const TextMeasurer& m, std::string_view text, TextStyle style, float maxWidth,
                                   float size);
std::vector<std::string> wrapCharacters(const TextMeasurer& m, std::string_view text, TextStyle style, float maxWidth,
                                        float size);
std::string ellipsize(const TextMeasurer& m, std::string_view text, TextStyle style, float maxWidth, float size);

// The geometry of a wrapping paragraph.
struct ParagraphSpec {
  std::string_view text;
  TextStyle style;
  float size = 13;
  float width = 0;  // current width; 0 or less uses hintWidth
  float hintWidth = 420;
  float lineGap = 4;
  bool charWrap = false;
};

float paragraphWrapWidth(const ParagraphSpec& p);
std::vector<std::string> paragraphLines(const TextMeasurer& m, const ParagraphSpec& p);
float paragraphLineHeight(const TextMeasurer& m, const ParagraphSpec& p);
// `lines` may pass the number of wrapped lines when the caller already has them.
Size paragraphMinSize(const TextMeasurer& m, const ParagraphSpec& p, std::optional<size_t> lines = std::nullopt);

// The size a shortening text asks for: its full text, its width capped at minWidth when minWidth > 0.
Size truncMinSize(const TextMeasurer& m, std::string_view full, float size, TextStyle style, float minWidth);

}  // namespace zl::kit

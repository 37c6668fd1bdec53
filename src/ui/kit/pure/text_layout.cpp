/*
 * Breaks text into lines, or shortens it to one, by measuring candidate strings and keeping the
 * longest that fits. paragraphLines chooses between word and character wrapping, and
 * paragraphMinSize turns the resulting line count into a height. Character wrapping and shortening
 * both cut text through utf8Characters, so neither splits a multi-byte sequence. No state is kept
 * between calls: the result depends on the arguments and the measurer.
 */
#include "ui/kit/pure/text_layout.h"

#include <algorithm>

namespace zl::kit {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool fits(const TextMeasurer& m, std::string_view s, TextStyle style, float maxWidth, float size) {
  return m.Measure(s, size, style).width <= maxWidth;
}

// '\n' is left out because wrapLines has already split the text at it.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is invalid.
size_t validSequence(std::string_view s) {
  // Reads the first byte unchecked, so s must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  unsigned min;
  unsigned cp;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A6 goes from 0x02 to 0x80 to 0x2026.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates. C0 80, for instance,
  // decodes to 0, below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::vector<std::string> utf8Characters(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t n = validSequence(text);
    if (n == 0) {
      out.emplace_back(kReplacement);
      // Skips a single byte and tries again from the next, so a cut-off E2 80 gives two
      // replacement characters.
      text.remove_prefix(1);
    } else {
      out.emplace_back(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::vector<std::string> wrapLines(const TextMeasurer& m, std::string_view text, TextStyle style, float maxWidth,
                                   float size) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    std::string_view hard = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);

    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < hard.size()) {
      while (i < hard.size() && isSpace(hard[i])) ++i;
      size_t j = i;
      while (j < hard.size() && !isSpace(hard[j])) ++j;
      // Trailing spaces leave i and j both at the end, and no empty word may be added then.
      if (j > i) words.push_back(hard.substr(i, j - i));
      i = j;
    }

    if (words.empty()) {
      // A blank hard line still takes up a line: "a\n" gives "a" and "", and empty text gives one
      // empty line.
      out.emplace_back();
    } else {
      std::string current(words[0]);
      for (size_t w = 1; w < words.size(); ++w) {
        std::string candidate = current + " " + std::string(words[w]);
        if (fits(m, candidate, style, maxWidth, size)) {
          current = std::move(candidate);
        } else {
          out.push_back(std::move(current));
          // The word starts the next line unmeasured, so one wider than maxWidth stays whole and
          // overflows.
          current = std::string(words[w]);
        }
      }
      out.push_back(std::move(current));
    }

    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> wrapCharacters(const TextMeasurer& m, std::string_view text, TextStyle style, float maxWidth,
                                        float size) {
  std::vector<std::string> out;
  std::string current;
  for (const std::string& ch : utf8Characters(text)) {
    std::string candidate = current + ch;
    // A line takes its first character even when that is too wide; otherwise an empty line would
    // be pushed before it.
    if (!current.empty() && !fits(m, candidate, style, maxWidth, size)) {
      out.push_back(std::move(current));
      current = ch;
    } else {
      current = std::move(candidate);
    }
  }
  out.push_back(std::move(current));
  return out;
}

std::string ellipsize(const TextMeasurer& m, std::string_view text, TextStyle style, float maxWidth, float size) {
  // A width of zero or less counts as not yet known and returns the text unshortened.
  if (maxWidth <= 0 || fits(m, text, style, maxWidth, size)) return std::string(text);
  const std::vector<std::string> chars = utf8Characters(text);
  auto prefix = [&](size_t k) {
    std::string s;
    for (size_t i = 0; i < k; ++i) s += chars[i];
    return s;
  };
  size_t lo = 0;
  size_t hi = chars.size();
  while (lo < hi) {
    // Binary search for the longest prefix that fits with the ellipsis, assuming longer prefixes
    // are never narrower. Rounding up is needed to finish: with lo 0 and hi 1, rounding down would
    // give mid 0 and leave lo unchanged for ever.
    const size_t mid = (lo + hi + 1) / 2;
    if (fits(m, prefix(mid) + std::string(kEllipsis), style, maxWidth, size)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // Returned even if the ellipsis itself is wider than maxWidth.
  if (lo == 0) return std::string(kEllipsis);
  std::string out = prefix(lo);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + std::string(kEllipsis);
}

float paragraphWrapWidth(const ParagraphSpec& p) { return p.width > 0 ? p.width : p.hintWidth; }

std::vector<std::string> paragraphLines(const TextMeasurer& m, const ParagraphSpec& p) {
  const float w = paragraphWrapWidth(p);
  return p.charWrap ? wrapCharacters(m, p.text, p.style, w, p.size) : wrapLines(m, p.text, p.style, w, p.size);
}

float paragraphLineHeight(const TextMeasurer& m, const ParagraphSpec& p) {
  return m.Measure("Mg", p.size, p.style).height;
}

Size paragraphMinSize(const TextMeasurer& m, const ParagraphSpec& p, std::optional<size_t> lines) {
  // Asks for at most 120 units, so a long paragraph can be made narrower and wrap instead of
  // forcing its full width on the layout.
  const float width = std::min(m.Measure(p.text, p.size, p.style).width, 120.0f);
  const float n = p.text.empty() ? 1.0f : static_cast<float>(lines ? *lines : paragraphLines(m, p).size());
  const float lineHeight = paragraphLineHeight(m, p);
  // Gaps lie between lines only: 3 lines of height 16 with a gap of 4 need 48 + 8 = 56. A count
  // passed by the caller must be at least 1, or the gap term turns negative.
  return {width, n * lineHeight + (n - 1) * p.lineGap};
}

Size truncMinSize(const TextMeasurer& m, std::string_view full, float size, TextStyle style, float minWidth) {
  Size s = m.Measure(full, size, style);
  if (minWidth > 0 && s.width > minWidth) s.width = minWidth;
  return s;
}

}  // namespace zl::kit

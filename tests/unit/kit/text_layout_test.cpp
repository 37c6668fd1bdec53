/*
 * Checks text wrapping, ellipsizing and paragraph sizing against exact expected results, without a
 * real font. Each test hands the layout functions a fake measurer whose widths are simple
 * multiples of the character count, so every limit can be worked out by hand. The fake also counts
 * its calls, which lets two tests bound how much measuring a layout costs. Those counts
 * accumulate, so a test that checks them needs a fresh measurer.
 */
#include "ui/kit/pure/text_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zl::kit {
namespace {

using Lines = std::vector<std::string>;

// Every character is 10 wide (bold 12); a line is size + 3 high. Counts the measurements.
struct FakeMeasurer : TextMeasurer {
  // Counts UTF-8 characters, not bytes, so a two-byte letter is 10 wide like any other. A newline
  // counts as a character too.
  Size Measure(std::string_view text, float size, TextStyle style) const override {
    ++calls;
    measured.emplace_back(text);
    const float per = style.bold ? 12.0f : 10.0f;
    return {per * static_cast<float>(utf8Characters(text).size()), size + 3};
  }
  // Mutable because Measure is const but still has to record its calls.
  mutable int calls = 0;
  mutable std::vector<std::string> measured;
};

// Three bytes but one character, so it takes 10 of the available width.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(WrapLines, Cases) {
  struct Case {
    const char* name;
    std::string text;
    float width;
    Lines want;
  };
  // A line may fill the width exactly: "hello world" is 11 characters, 110 wide, and stays whole
  // at 110. At 70, "aaa bbb" just fits and "ccc" moves down.
  const Case cases[] = {
      {"empty text is one empty line", "", 100, {""}},
      {"fits on one line", "hello world", 110, {"hello world"}},
      {"runs of spaces collapse", "one    two", 100, {"one two"}},
      {"leading and trailing space ignored", "  one two  ", 100, {"one two"}},
      {"breaks between words", "aaa bbb ccc", 70, {"aaa bbb", "ccc"}},
      {"empty middle line kept", "word\n\nword", 100, {"word", "", "word"}},
      {"blank hard line is empty", "a\n   \nb", 100, {"a", "", "b"}},
      {"over-wide word on its own line", "a verylongword b", 50, {"a", "verylongword", "b"}},
      {"tabs separate words", "a\tb", 100, {"a b"}},
  };
  for (const Case& c : cases) {
    FakeMeasurer m;
    EXPECT_EQ(wrapLines(m, c.text, styleRegular, c.width, 13), c.want) << c.name;
  }
}

TEST(WrapLines, MeasuresOneCandidatePerFollowingWord) {
  FakeMeasurer m;
  wrapLines(m, "a b c d", styleRegular, 1000, 13);
  // Four words cost three measurements: the first word is placed unmeasured, then each later word
  // is tried once on the current line.
  EXPECT_EQ(m.calls, 3);
}

TEST(WrapCharacters, Cases) {
  struct Case {
    const char* name;
    std::string text;
    float width;
    Lines want;
  };
  const Case cases[] = {
      {"empty text is one empty line", "", 100, {""}},
      {"breaks at the character that would pass the width", "abcdefg", 30, {"abc", "def", "g"}},
      {"first character placed even if alone too wide", "ab", 5, {"a", "b"}},
      {"newline is an ordinary character", "ab\ncd", 30, {"ab\n", "cd"}},
      {"multi-byte characters stay whole", "\xC3\xA9\xC3\xA9\xC3\xA9", 20, {"\xC3\xA9\xC3\xA9", "\xC3\xA9"}},
      {"invalid byte becomes replacement", "a\xFF", 100, {"a\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) {
    FakeMeasurer m;
    EXPECT_EQ(wrapCharacters(m, c.text, styleRegular, c.width, 13), c.want) << c.name;
  }
}

TEST(WrapCharacters, SixtyCharacterUrlIn150) {
  FakeMeasurer m;
  const std::string url = "https://a-rather-long-subdomain-name-for-tests.zephlane.io/x";
  ASSERT_EQ(url.size(), 60u);
  Lines lines = wrapCharacters(m, url, styleMono, 150, 13);
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_LE(l.size(), 15u);
  EXPECT_EQ(lines[0], url.substr(0, 15));
}

TEST(Ellipsize, Cases) {
  struct Case {
    const char* name;
    std::string text;
    float width;
    std::string want;
  };
  // The ellipsis uses up width as well: at 50 there is room for five characters, so "hell" plus
  // the ellipsis. At 40, "ab " plus the ellipsis would fit, yet the trailing space is dropped.
  const Case cases[] = {
      {"zero width leaves the text", "hello world", 0, "hello world"},
      {"negative width leaves the text", "hello", -3, "hello"},
      {"fitting text unchanged", "hello", 50, "hello"},
      {"shortened with ellipsis", "hello world", 50, "hell" + kEllipsis},
      {"no space before the ellipsis", "ab cd", 40, "ab" + kEllipsis},
      {"ellipsis alone when nothing else fits", "hello", 10, kEllipsis},
      {"ellipsis alone even when it does not fit", "hello", 4, kEllipsis},
      {"multi-byte characters kept whole", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 30, "\xC3\xA9\xC3\xA9" + kEllipsis},
  };
  for (const Case& c : cases) {
    FakeMeasurer m;
    EXPECT_EQ(ellipsize(m, c.text, styleRegular, c.width, 13), c.want) << c.name;
  }
}

TEST(Ellipsize, BinarySearchMeasuresAboutLog2Candidates) {
  FakeMeasurer m;
  const std::string text(1000, 'x');
  // 2000 holds 200 characters, hence 199 letters and the ellipsis. Trying prefixes one by one
  // would break the upper bound of 12 calls.
  const std::string out = ellipsize(m, text, styleRegular, 2000, 13);
  EXPECT_EQ(out, std::string(199, 'x') + kEllipsis);
  // The whole text once, then one candidate per halving.
  EXPECT_LE(m.calls, 1 + static_cast<int>(std::ceil(std::log2(1000.0))) + 1);
  EXPECT_GE(m.calls, 1 + 9);
}

TEST(Paragraph, SizesFollowLinesAndHint) {
  FakeMeasurer m;
  ParagraphSpec empty{.text = "", .style = styleRegular, .size = 13};
  EXPECT_EQ(paragraphMinSize(m, empty), (Size{0, 16}));  // one "Mg" line

  ParagraphSpec three{.text = "word\n\nword", .style = styleRegular, .size = 13};
  // The width equals all ten characters at 10 each, newlines included, not the widest line, which
  // is 40. The height is three lines of 16 with two gaps of 4.
  EXPECT_EQ(paragraphMinSize(m, three), (Size{100, 3 * 16 + 2 * 4}));

  // Never measured: wraps at the hint (420), then at the width once it has one.
  std::string longText;
  for (int i = 0; i < 40; ++i) longText += "abcd ";
  ParagraphSpec p{.text = longText, .style = styleRegular, .size = 13};
  EXPECT_EQ(paragraphLines(m, p).size(), 5u);  // 8 words of 50 per 420
  // The minimum width stops at 120 although the wrapped lines are up to 390 wide.
  EXPECT_EQ(paragraphMinSize(m, p).width, 120);
  p.hintWidth = 150;
  // Three words with their spaces take 140 and a fourth would need 190, so 40 words fill 13 lines
  // and leave one over.
  EXPECT_EQ(paragraphLines(m, p).size(), 14u);
  p.width = 250;
  // A set width wins over the hint, which is still 150 here: five words take 240, giving 8 lines.
  EXPECT_EQ(paragraphLines(m, p).size(), 8u);
  p.charWrap = true;
  EXPECT_EQ(paragraphLines(m, p).front().size(), 25u);
}

TEST(TruncMinSize, CapsWidthAtMinWidth) {
  FakeMeasurer m;
  EXPECT_EQ(truncMinSize(m, "abcdefghij", 14, styleRegular, 40), (Size{40, 17}));
  EXPECT_EQ(truncMinSize(m, "abc", 14, styleRegular, 40), (Size{30, 17}));
  // A minimum width of 0 means no cap: ten bold characters give the full 120.
  EXPECT_EQ(truncMinSize(m, "abcdefghij", 14, styleBold, 0), (Size{120, 17}));
}

}  // namespace
}  // namespace zl::kit

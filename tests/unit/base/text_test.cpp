/*
 * Checks Go-style quoting, trimming and lower-casing.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Text, QuoteEscapesLikeGo) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"12 3", R"("12 3")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\xad", R"("\u00ad")"},
  };
  for (const auto& c : cases) EXPECT_EQ(orv::Quote(c.in), c.want) << c.in;
}

TEST(Text, TrimAndLower) {
  EXPECT_EQ(orv::TrimSpace("  a b \r\n"), "a b");
  EXPECT_EQ(orv::TrimSpace(" \t "), "");
  EXPECT_EQ(orv::ToLower(" Verified "), " verified ");
}

}  // namespace

/*
 * Compares the output of FormatDuration and Sprintf with exact texts in the style of Go's fmt
 * package, including the visible markers for verbs and arguments that do not match.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/gofmt.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, CompactForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // 3723 s is 3600 + 120 + 3, so with the extra millisecond it reads 1h2m3.001s. INT64_MIN is
  // there because its positive counterpart does not fit in 64 bits: simply negating it would
  // overflow.
  const Case cases[] = {
      {0s, "0s"},         {1s, "1s"},
      {20s, "20s"},       {64s, "1m4s"},
      {1500ms, "1.5s"},   {500ms, "500ms"},
      {1ns, "1ns"},       {1500ns, "1.5\xc2\xb5s"},
      {2h, "2h0m0s"},     {3723s + 1ms, "1h2m3.001s"},
      {-1500ms, "-1.5s"}, {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(GoSprintf, Verbs) {
  EXPECT_EQ(Sprintf("%s|%v|%q|%d|%t|%v", "a b", std::string("x"), "q\"", -42, true, false),
            "a b|x|\"q\\\"\"|-42|true|false");
  // Zero padding counts the sign as part of the width: -42 in %05d gives -0042, five characters.
  EXPECT_EQ(Sprintf("%5d|%-5d|%05d|%x|%X|%+d", 42, 42, -42, 255u, 255, 3), "   42|42   |-0042|ff|FF|+3");
  // Large values switch to an exponent under %v, so 1e6 prints as 1e+06, while 0.0001 stays plain.
  EXPECT_EQ(Sprintf("%v %v %.2f %v %v", 1.5, 1e6, 3.14159, 0.0001, 1234567.0), "1.5 1e+06 3.14 0.0001 1.234567e+06");
  EXPECT_EQ(Sprintf("%v / %v", Error::New("boom"), Error()), "boom / <nil>");
  EXPECT_EQ(Sprintf("wait %v to reconnect", 4s), "wait 4s to reconnect");
  EXPECT_EQ(Sprintf("%v %q", std::vector<std::string>{"web", "api"}, std::vector<std::string>{"a"}),
            "[web api] [\"a\"]");
  EXPECT_EQ(Sprintf("%v", std::vector<Error>{Error::New("e1"), Error::New("e2")}), "[e1 e2]");
  EXPECT_EQ(Sprintf("100%% %.3s|%8s|%-4s|", "abcdef", "r", "l"), "100% abc|       r|l   |");
}

TEST(GoSprintf, MismatchesAreVisible) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  // A verb without an argument leaves a marker, and so do arguments without a verb; the rest of
  // the text is kept.
  EXPECT_EQ(Sprintf("%s %d", "x"), "x %!d(MISSING)");
  EXPECT_EQ(Sprintf("%s", "x", 1, "y"), "x%!(EXTRA int=1, string=y)");
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
  EXPECT_EQ(Sprintf("%t", 1), "%!t(int=1)");
}

// Its String() method is what %v has to find and use.
struct Named {
  std::string String() const { return "named"; }
};

TEST(GoSprintf, StringerArgument) {
  Named n;
  EXPECT_EQ(Sprintf("<%v>", n), "<named>");
}

}  // namespace
}  // namespace orv

/*
 * Checks the RFC 3339 time type: parsing, formatting, rejected texts and arithmetic. A value keeps
 * its offset for Format, while UnixSeconds and comparisons go by the instant.
 */
#include "core/api/time.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zl::Time;

TEST(Time, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;
    std::int64_t unix;
    std::int32_t nsec;
  };
  // 17:30 at +05:30 and 08:00 at -04:00 are both 12:00 UTC, hence the shared 1781524800. Format
  // drops trailing zeros of the fraction and writes a zero offset as Z. Before 1970 the seconds
  // round down: 23:59:59.9 is -1 s plus 900000000 ns, so the nanoseconds stay positive.
  const std::vector<Case> cases = {
      {"2026-06-15T12:00:00Z", "2026-06-15T12:00:00Z", 1781524800, 0},
      {"2026-06-15t12:00:00z", "2026-06-15T12:00:00Z", 1781524800, 0},
      {"2026-06-15T12:00:00.5Z", "2026-06-15T12:00:00.5Z", 1781524800, 500000000},
      {"2026-06-15T12:00:00.000000001Z", "2026-06-15T12:00:00.000000001Z", 1781524800, 1},
      {"2026-06-15T12:00:00.120Z", "2026-06-15T12:00:00.12Z", 1781524800, 120000000},
      {"2026-06-15T17:30:00+05:30", "2026-06-15T17:30:00+05:30", 1781524800, 0},
      {"2026-06-15T08:00:00-04:00", "2026-06-15T08:00:00-04:00", 1781524800, 0},
      {"2026-06-15T12:00:00.000+00:00", "2026-06-15T12:00:00Z", 1781524800, 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", Time::kZeroSec, 0},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", 253402300799, 0},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z", -1, 900000000},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->UnixSeconds(), c.unix) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.in;
    EXPECT_EQ(t->Format(), c.out) << c.in;
  }
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
}

TEST(Time, RejectsMalformedTexts) {
  // Near misses, such as 30 February, hour 24, second 60, a point without digits, a tenth fraction
  // digit, an offset without its colon and year 0.
  for (const char* bad :
       {"", "2026-06-15", "2026-06-15T12:00:00", "2026-06-15 12:00:00Z", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
        "2026-06-15T24:00:00Z", "2026-06-15T12:00:60Z", "2026-06-15T12:00:00.Z", "2026-06-15T12:00:00.1234567891Z",
        "2026-06-15T12:00:00+0530", "2026-06-15T12:00:00+24:00", "2026-06-15T12:00:00Zjunk", "0000-01-01T00:00:00Z"}) {
    auto t = Time::Parse(bad);
    EXPECT_FALSE(t) << bad;
    if (!t) {
      EXPECT_NE(t.error().Text().find("as RFC 3339"), std::string::npos);
    }
  }
}

TEST(Time, ArithmeticAndOrder) {
  Time a = *Time::Parse("2026-06-15T12:00:00Z");
  // 17:30 less 5:30 is 12:00 UTC, so `b` lies one nanosecond after `a`.
  Time b = *Time::Parse("2026-06-15T17:30:00.000000001+05:30");
  EXPECT_EQ(b.Sub(a), 1ns);
  EXPECT_EQ(a.Sub(b), -1ns);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_EQ(a.Add(1ns), b);  // instants compare equal whatever the offset
  EXPECT_EQ(a.Add(-1500ms).Format(), "2026-06-15T11:59:58.5Z");
  // Spans beyond the nanosecond range saturate instead of wrapping.
  EXPECT_EQ(Time::Parse("9999-01-01T00:00:00Z")->Sub(a), std::chrono::nanoseconds::max());
  // From 2026 back to year 1 is some 2025 years, and 64-bit nanoseconds reach about 292, so the
  // result stops at the minimum.
  EXPECT_EQ(Time().Sub(a), std::chrono::nanoseconds::min());
  auto sys = std::chrono::sys_days(std::chrono::year(2026) / 6 / 15) + 12h + 7ns;
  EXPECT_EQ(Time::FromSys(sys).Format(), "2026-06-15T12:00:00.000000007Z");
}

}  // namespace

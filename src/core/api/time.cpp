/*
 * Converts between RFC 3339 text, the system clock and a stored instant of UTC seconds,
 * nanoseconds and an offset in minutes. Parsing, clock readings and addition end in FromUnix,
 * which brings the nanoseconds into 0 to 999,999,999, a range that comparison and formatting rely
 * on. The offset never changes the instant: Parse subtracts it once and Format adds it back for
 * display.
 */
#include "core/api/time.h"

#include <fmt/format.h>

#include <limits>

#include "base/text.h"

namespace zl {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::int64_t kNanosPerSec = 1'000'000'000;
__extension__ typedef __int128 Int128;

// Leaves `out` untouched on failure. The bounds check comes first, so a short text is refused
// without reading past its end.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Splits seconds since the epoch into a civil date and a time of day.
void Civil(std::int64_t sec, std::chrono::year_month_day& ymd, int& hh, int& mm, int& ss) {
  std::int64_t d = sec / 86400;
  std::int64_t rem = sec % 86400;
  // Division truncates toward zero, so times before the epoch need a borrowed day: -1 second gives
  // day 0 and remainder -1, which becomes day -1 at 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --d;
  }
  ymd = std::chrono::year_month_day(sys_days(days(d)));
  hh = static_cast<int>(rem / 3600);
  mm = static_cast<int>(rem % 3600 / 60);
  ss = static_cast<int>(rem % 60);
}

}  // namespace

Time Time::FromUnix(std::int64_t sec, std::int32_t nsec, int offsetMinutes) {
  Time t;
  sec += nsec / kNanosPerSec;
  nsec %= kNanosPerSec;
  // A negative remainder borrows one second: FromUnix(5, -1) is stored as 4 seconds and
  // 999,999,999 nanoseconds.
  if (nsec < 0) {
    nsec += kNanosPerSec;
    --sec;
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = static_cast<std::int16_t>(offsetMinutes);
  return t;
}

Time Time::FromSys(SysNanos t) {
  auto ns = t.time_since_epoch().count();
  std::int64_t sec = ns / kNanosPerSec;
  // Before the epoch this remainder is zero or negative; FromUnix does the borrowing.
  std::int64_t nsec = ns % kNanosPerSec;
  return FromUnix(sec, static_cast<std::int32_t>(nsec));
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

orv::Result<Time> Time::Parse(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return orv::Error::New(fmt::format("parsing time {} as RFC 3339: {}", orv::Quote(s), why));
  };
  int Y = 0, M = 0, D = 0, h = 0, m = 0, sec = 0;
  // The length test must stay ahead of the fixed-position reads such as s[4]; it guarantees the 19
  // characters up to the seconds.
  if (!Digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' ||
      !Digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, m) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return fail("bad layout");
  }
  std::chrono::year_month_day ymd{std::chrono::year(Y), std::chrono::month(static_cast<unsigned>(M)),
                                  std::chrono::day(static_cast<unsigned>(D))};
  // ok() refuses days the month does not have, such as 30 February.
  if (Y < 1 || !ymd.ok()) return fail("date out of range");
  if (h > 23 || m > 59 || sec > 59) return fail("time of day out of range");
  std::size_t pos = 19;
  std::int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first fraction digit counts hundreds of millions of nanoseconds, so ".25" adds
    // 200,000,000 and 50,000,000.
    std::int32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start >= 9) return fail("fraction too long");
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("empty fraction");
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return fail("bad time zone offset");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    // The sign is read from the text, not from the hours, so "-00:30" gives -30.
    offset = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("missing time zone");
  }
  if (pos != s.size()) return fail("extra text after time");
  std::int64_t daysSinceEpoch = sys_days(ymd).time_since_epoch().count();
  // Local time minus offset is UTC: 02:00:00+02:00 gives 7200 - 7200, which is midnight UTC.
  std::int64_t unix = daysSinceEpoch * 86400 + h * 3600 + m * 60 + sec - offset * 60;
  return FromUnix(unix, nsec, offset);
}

std::string Time::Format() const {
  std::chrono::year_month_day ymd;
  int hh = 0, mm = 0, ss = 0;
  Civil(sec_ + offset_ * 60, ymd, hh, mm, ss);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hh, mm, ss);
  if (nsec_ != 0) {
    // Padding to nine digits keeps leading zeros: 5,000,000 becomes "005000000" and is trimmed to
    // "005".
    std::string frac = fmt::format("{:09d}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
    int a = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', a / 60, a % 60);
  }
  return out;
}

Time::Nanos Time::Sub(const Time& u) const {
  // Work in 128 bits so that the full span of years 1..9999 cannot overflow.
  Int128 d = static_cast<Int128>(sec_ - u.sec_) * kNanosPerSec + (nsec_ - u.nsec_);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // 64 bits of nanoseconds cover about 292 years either way, so longer spans are clamped.
  if (d > kMax) return Nanos(kMax);
  if (d < kMin) return Nanos(kMin);
  return Nanos(static_cast<std::int64_t>(d));
}

Time Time::Add(Nanos d) const {
  std::int64_t n = d.count();
  // The nanosecond sum lies between -999,999,999 and 1,999,999,998, which fits 32 bits; FromUnix
  // carries or borrows the second. The offset is kept.
  Time t = FromUnix(sec_ + n / kNanosPerSec, static_cast<std::int32_t>(nsec_ + n % kNanosPerSec), offset_);
  return t;
}

}  // namespace zl

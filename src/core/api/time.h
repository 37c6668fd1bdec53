// Points in time as the service writes them: RFC 3339 texts with up to
// nanosecond precision. The zero value (0001-01-01T00:00:00Z, also what an
// absent or null time decodes to) is representable, and so is every date of
// years 0001 to 9999.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zl {

class Time {
 public:
  using Nanos = std::chrono::nanoseconds;
  using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

  // The zero time.
  Time() = default;

  // Seconds since the Unix epoch plus nanoseconds [0, 1e9); `offsetMinutes`
  // only affects how the time is written.
  static Time FromUnix(std::int64_t sec, std::int32_t nsec = 0, int offsetMinutes = 0);
  static Time FromSys(SysNanos t);
  template <class D>
  static Time FromSys(std::chrono::sys_time<D> t) {
    return FromSys(std::chrono::time_point_cast<Nanos>(t));
  }
  static Time Now();

  // Reads RFC 3339: "YYYY-MM-DDTHH:MM:SS", optional ".fraction" (1 to 9
  // digits), then "Z" or "+HH:MM"/"-HH:MM". "T" and "Z" may be lower case.
  static orv::Result<Time> Parse(std::string_view text);

  // RFC 3339 with whole seconds unless the time has a fraction (then as many
  // digits as needed, trailing zeros dropped); "Z" for offset 0, else the
  // offset the time was read with.
  std::string Format() const;

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  std::int64_t UnixSeconds() const { return sec_; }
  std::int32_t Nanosecond() const { return nsec_; }
  int OffsetMinutes() const { return offset_; }

  // t - u, saturated to the range of a signed 64-bit nanosecond count.
  Nanos Sub(const Time& u) const;
  Time Add(Nanos d) const;

  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return u < *this; }

  // Compares the instant only (the offset is ignored).
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // Seconds from the Unix epoch back to 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroSec = -62135596800LL;

 private:
  std::int64_t sec_ = kZeroSec;
  std::int32_t nsec_ = 0;
  std::int16_t offset_ = 0;
};

}  // namespace zl

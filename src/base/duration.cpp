#include "base/duration.h"

#include <cstdint>

namespace orv {
namespace {

// Writes the `prec` low decimal digits of v as a fraction (trailing zeros
// dropped, no dot when all are zero) in front of `w`; returns v without them.
std::uint64_t PutFraction(char* buf, int& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void PutInt(char* buf, int& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  int w = sizeof(buf);
  std::int64_t n = d.count();
  bool neg = n < 0;
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = PutFraction(buf, w, u, prec);
    PutInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = PutFraction(buf, w, u, 9);
    PutInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      PutInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        PutInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - static_cast<std::size_t>(w));
}

}  // namespace orv

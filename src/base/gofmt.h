// printf-style formatting with the verbs the engine's messages use:
// %v (default form), %s, %d, %q (quoted, see Quote), %t, %x/%X, %f/%e/%g and
// %%, with the flags "-", "+", "0", " ", width and precision. Arguments are
// texts, integers, booleans, floating-point numbers, `Error` values (an
// empty one prints as "<nil>"), std::chrono durations (compact form, "1m4s"),
// lists of texts or errors ("[web api]") and any type with a `String()`
// member. A verb that does not fit its argument prints "%!d(string=abc)", a
// missing argument "%!d(MISSING)" and unused ones "%!(EXTRA int=1)".
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace orv {

class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kBool, kFloat, kError, kDuration, kStrings, kErrors };

  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}      // NOLINT(google-explicit-constructor)
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}    // NOLINT(google-explicit-constructor)
  FmtArg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}  // NOLINT(google-explicit-constructor)
  FmtArg(bool b) : kind_(Kind::kBool) { u_ = b ? 1 : 0; }            // NOLINT(google-explicit-constructor)
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FmtArg(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else {
      kind_ = Kind::kUint;
      u_ = v;
    }
  }
  template <class T>
  requires std::is_floating_point_v<T> FmtArg(T v)
      : kind_(Kind::kFloat), f_(static_cast<double>(v)) {}   // NOLINT(google-explicit-constructor)
  FmtArg(const Error& e) : kind_(Kind::kError), err_(&e) {}  // NOLINT(google-explicit-constructor)
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kDuration) {
    i_ = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  FmtArg(const std::vector<std::string>& v) : kind_(Kind::kStrings), strs_(&v) {}  // NOLINT
  FmtArg(const std::vector<Error>& v) : kind_(Kind::kErrors), errs_(&v) {}         // NOLINT
  template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  FmtArg(const T& v) : kind_(Kind::kString), owned_(v.String()) {  // NOLINT(google-explicit-constructor)
    str_ = owned_;
  }
  FmtArg(const FmtArg& o) : FmtArg() { *this = o; }
  FmtArg& operator=(const FmtArg& o);

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  std::int64_t int_value() const { return i_; }
  std::uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  const Error& error() const { return *err_; }
  const std::vector<std::string>& strings() const { return *strs_; }
  const std::vector<Error>& errors() const { return *errs_; }

 private:
  FmtArg() = default;
  Kind kind_ = Kind::kString;
  std::string_view str_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  const Error* err_ = nullptr;
  const std::vector<std::string>* strs_ = nullptr;
  const std::vector<Error>* errs_ = nullptr;
  std::string owned_;
};

std::string GoSprintf(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
  return GoSprintf(format, list);
}

}  // namespace orv

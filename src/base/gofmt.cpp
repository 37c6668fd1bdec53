/*
 * Expands a printf-style format in one pass. GoSprintf copies literal text, parses each
 * placeholder into a Spec and hands it with the next argument to FormatOne, which picks a
 * formatter by the argument's kind and then pads the result. Mistakes in the format do not fail
 * the call; they appear as "%!" markers in the text. Arguments mostly borrow the caller's values,
 * so those must outlive the call.
 */
#include "base/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/duration.h"
#include "base/text.h"

namespace orv {

// Written out because a memberwise copy would leave str_ viewing the source's owned_ text, which
// dies with the source. Borrowed texts, errors and lists stay borrowed in the copy.
FmtArg& FmtArg::operator=(const FmtArg& o) {
  if (this == &o) return *this;
  kind_ = o.kind_;
  i_ = o.i_;
  u_ = o.u_;
  f_ = o.f_;
  err_ = o.err_;
  strs_ = o.strs_;
  errs_ = o.errs_;
  owned_ = o.owned_;
  // A text argument built from String() points into its own copy.
  str_ = o.str_.data() == o.owned_.data() && !o.owned_.empty() ? std::string_view(owned_) : o.str_;
  return *this;
}

namespace {

struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  // In width and prec, -1 means not given, which differs from 0: "%f" prints six decimals, "%.0f"
  // none.
  int width = -1;
  int prec = -1;
  char verb = 0;
};

const char* TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
      return "string";
    case FmtArg::Kind::kInt:
      return "int";
    case FmtArg::Kind::kUint:
      return "uint";
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kFloat:
      return "float64";
    case FmtArg::Kind::kError:
      return "error";
    case FmtArg::Kind::kDuration:
      return "time.Duration";
    case FmtArg::Kind::kStrings:
      return "[]string";
    case FmtArg::Kind::kErrors:
      return "[]error";
  }
  return "?";
}

std::string ErrorText(const Error& e) { return e ? e.Text() : std::string("<nil>"); }

std::string Digits(std::uint64_t v, int base, bool upper) {
  // Large enough for the longest case, 64 binary digits.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, base);
  std::string s(buf, r.ptr);
  if (upper)
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Signed integer with sign, precision (minimum digits) and zero padding.
std::string FormatInteger(bool neg, std::uint64_t mag, const Spec& sp) {
  int base = 10;
  const char* prefix = "";
  switch (sp.verb) {
    case 'x':
    case 'X':
      base = 16;
      if (sp.sharp) prefix = sp.verb == 'x' ? "0x" : "0X";
      break;
    case 'o':
      base = 8;
      if (sp.sharp) prefix = "0";
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  std::string digits = Digits(mag, base, sp.verb == 'X');
  std::size_t min_digits = sp.prec >= 0 ? static_cast<std::size_t>(sp.prec) : 0;
  // A minus sign comes before the plus flag, and plus before space.
  const char* sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  std::size_t head = std::char_traits<char>::length(sign) + std::char_traits<char>::length(prefix);
  // Zero filling is done as a minimum digit count so that the zeros land after the sign and
  // prefix. "%05d" of -42 has a head of 1, so at least 4 digits, and gives "-0042"; "%#06x" of 255
  // gives "0x00ff". Pad then finds the width already reached.
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > 0 && static_cast<std::size_t>(sp.width) > head)
    min_digits = std::max(min_digits, static_cast<std::size_t>(sp.width) - head);
  std::string out;
  out.reserve(head + std::max(min_digits, digits.size()));
  out.append(sign);
  out.append(prefix);
  if (digits.size() < min_digits) out.append(min_digits - digits.size(), '0');
  out.append(digits);
  return out;
}

std::string FormatFloat(double f, const Spec& sp) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[512];
  std::to_chars_result r{};
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  if (verb == 'f' || verb == 'F') {
    r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::fixed, sp.prec < 0 ? 6 : sp.prec);
  } else if (verb == 'e' || verb == 'E') {
    r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific, sp.prec < 0 ? 6 : sp.prec);
  } else if (sp.prec >= 0) {
    r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::general, sp.prec);
  } else {
    // Shortest form: plain digits unless the exponent is below -4 or at least 6.
    r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    auto epos = sci.find('e');
    std::string_view e = sci.substr(epos + 1);
    bool eneg = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    int exp = 0;
    std::from_chars(e.data(), e.data() + e.size(), exp);
    if (eneg) exp = -exp;
    // The exponent read back from the shortest scientific form selects the layout: 123456 has
    // exponent 5 and prints as "123456", 1234567 has exponent 6 and prints as "1.234567e+06".
    if (exp < -4 || exp >= 6) {
      while (e.size() > 2 && e[0] == '0') e.remove_prefix(1);
      std::string out;
      if (sp.plus && f >= 0) out.push_back('+');
      out.append(sci.substr(0, epos));
      out.push_back('e');
      out.push_back(eneg ? '-' : '+');
      if (e.size() < 2) out.push_back('0');
      out.append(e);
      return out;
    }
    r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::fixed);
  }
  std::string out;
  if (sp.plus && f >= 0) out.push_back('+');
  out.append(buf, r.ptr);
  return out;
}

// Fills up to the width, counted in bytes, and never shortens: "%5s" of "abc" gives two leading
// spaces, "%-5s" two trailing ones.
std::string Pad(std::string s, const Spec& sp) {
  if (sp.width > 0 && static_cast<int>(s.size()) < sp.width) {
    std::size_t n = static_cast<std::size_t>(sp.width) - s.size();
    if (sp.minus)
      s.append(n, ' ');
    else
      s.insert(0, n, sp.zero && sp.verb != 'q' ? '0' : ' ');
  }
  return s;
}

std::string Hex(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string out;
  // Unsigned, so that bytes above 127 do not become negative indexes into the digit table.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Declared early because Bad and FormatOne call each other. The recursion ends there, since Bad
// asks for 'v', which fits every kind.
std::string Bad(const FmtArg& a, char verb);

// One text in the form the verb asks for; false when the verb does not fit.
bool FormatText(std::string_view s, const Spec& sp, std::string& out) {
  switch (sp.verb) {
    case 'v':
    case 's': {
      std::string_view t = s;
      // Precision is a maximum length in bytes here: "%.3s" of "abcdef" gives "abc".
      if (sp.prec >= 0 && static_cast<int>(t.size()) > sp.prec) t = t.substr(0, static_cast<std::size_t>(sp.prec));
      out = std::string(t);
      return true;
    }
    case 'q':
      out = Quote(s);
      return true;
    case 'x':
    case 'X':
      out = Hex(s, sp.verb == 'X');
      return true;
    default:
      return false;
  }
}

// Verb and precision apply to each element, while FormatOne pads the list as a whole: "%.2s" of
// web and api gives "[we ap]". An empty list gives "[]" whatever the verb.
template <class List, class Fn>
bool FormatList(const List& list, const Spec& sp, Fn text_of, std::string& out) {
  out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string one;
    // For errors text_of returns a temporary string. It lives until FormatText has returned, but a
    // string_view kept beyond this statement would dangle.
    if (!FormatText(text_of(list[i]), sp, one)) return false;
    if (i > 0) out.push_back(' ');
    out += one;
  }
  out.push_back(']');
  return true;
}

std::string FormatOne(const FmtArg& a, const Spec& sp) {
  std::string out;
  bool ok = true;
  Spec nopad = sp;
  switch (a.kind()) {
    case FmtArg::Kind::kString:
      ok = FormatText(a.str(), sp, out);
      break;
    case FmtArg::Kind::kError:
      ok = FormatText(ErrorText(a.error()), sp, out);
      break;
    case FmtArg::Kind::kStrings:
      ok = FormatList(
          a.strings(), sp, [](const std::string& s) { return std::string_view(s); }, out);
      break;
    case FmtArg::Kind::kErrors:
      ok = FormatList(
          a.errors(), sp, [](const Error& e) { return ErrorText(e); }, out);
      break;
    case FmtArg::Kind::kBool:
      ok = sp.verb == 't' || sp.verb == 'v';
      if (ok) out = a.uint_value() ? "true" : "false";
      break;
    case FmtArg::Kind::kInt:
    case FmtArg::Kind::kUint: {
      char v = sp.verb;
      ok = v == 'v' || v == 'd' || v == 'x' || v == 'X' || v == 'o' || v == 'b';
      if (!ok) break;
      nopad.verb = v == 'v' ? 'd' : v;
      if (a.kind() == FmtArg::Kind::kInt) {
        std::int64_t i = a.int_value();
        // Negated as unsigned, because the smallest 64-bit value has no positive signed
        // counterpart; its magnitude comes out as 2^63.
        std::uint64_t mag = i < 0 ? ~static_cast<std::uint64_t>(i) + 1 : static_cast<std::uint64_t>(i);
        out = FormatInteger(i < 0, mag, nopad);
      } else {
        out = FormatInteger(false, a.uint_value(), nopad);
      }
      break;
    }
    case FmtArg::Kind::kFloat: {
      char v = sp.verb;
      ok = v == 'v' || v == 'g' || v == 'G' || v == 'f' || v == 'F' || v == 'e' || v == 'E';
      if (ok) out = FormatFloat(a.float_value(), sp);
      break;
    }
    case FmtArg::Kind::kDuration:
      // The argument holds nanoseconds, so 1500 ms prints as "1.5s" with %v and as 1500000000 with
      // %d.
      if (sp.verb == 'v' || sp.verb == 's') {
        out = FormatDuration(std::chrono::nanoseconds(a.int_value()));
      } else if (sp.verb == 'd') {
        std::int64_t i = a.int_value();
        std::uint64_t mag = i < 0 ? ~static_cast<std::uint64_t>(i) + 1 : static_cast<std::uint64_t>(i);
        out = FormatInteger(i < 0, mag, sp);
      } else {
        ok = false;
      }
      break;
  }
  // The marker is returned without padding, and Bad formats the value with a fresh Spec, so the
  // placeholder's flags do not reach it: "%05t" of the integer 7 gives "%!t(int=7)".
  if (!ok) return Bad(a, sp.verb);
  return Pad(std::move(out), sp);
}

std::string Bad(const FmtArg& a, char verb) {
  Spec v;
  v.verb = 'v';
  std::string out = "%!";
  out.push_back(verb);
  out += "(";
  out += TypeName(a);
  out += "=";
  out += FormatOne(a, v);
  out += ")";
  return out;
}

}  // namespace

std::string GoSprintf(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t i = 0;
  const std::size_t n = format.size();
  while (i < n) {
    char c = format[i];
    if (c != '%') {
      std::size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = n;
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Spec sp;
    // Flags may come in any order. A leading 0 is taken here, so "%05d" sets the zero flag and
    // leaves 5 as the width.
    for (; i < n; ++i) {
      char f = format[i];
      if (f == '-') {
        sp.minus = true;
      } else if (f == '+') {
        sp.plus = true;
      } else if (f == '0') {
        sp.zero = true;
      } else if (f == ' ') {
        sp.space = true;
      } else if (f == '#') {
        sp.sharp = true;
      } else {
        break;
      }
    }
    auto number = [&](int& slot) {
      int v = 0;
      bool any = false;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        // Stops growing before int can overflow but still consumes the digits: 12345678 is read as
        // 1234567.
        if (v < 1'000'000) v = v * 10 + (format[i] - '0');
        ++i;
        any = true;
      }
      if (any) slot = v;
      return any;
    };
    number(sp.width);
    if (i < n && format[i] == '.') {
      ++i;
      // A dot without digits means precision 0, so "%.f" equals "%.0f".
      if (!number(sp.prec)) sp.prec = 0;
    }
    // The format ended inside a placeholder: "50%" gives "50%!(NOVERB)". Unused arguments are
    // still reported below.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    // Takes no argument, so the next placeholder still gets the one due.
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    out += FormatOne(args[next++], sp);
  }
  // Leftover arguments are listed with their types: the format "a" with 1 and "b" gives "a%!(EXTRA
  // int=1, string=b)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    Spec v;
    v.verb = 'v';
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += TypeName(args[k]);
      out += "=";
      out += FormatOne(args[k], v);
    }
    out += ")";
  }
  return out;
}

}  // namespace orv

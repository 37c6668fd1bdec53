/*
 * Escapes, trims and lower-cases text. Quote walks its input by UTF-8 code point: DecodeRune
 * yields the code point and its length, Invisible picks those that would not show, and the
 * remaining printable text is copied byte for byte. The functions work on their arguments alone
 * and share no state.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <cstdint>

namespace orv {
namespace {

// Decodes one UTF-8 code point at `i`; returns its length, or 0 when the bytes
// there are not valid UTF-8.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  // The lead byte's top bits give the length: 0xC3 starts with 110, so 2. A continuation byte such
  // as 0x80 matches no pattern and gives 0.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  if (len == 1) {
    out = c;
    return 1;
  }
  char32_t r = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Indexed by length: the smallest value that needs that many bytes. It rejects overlong forms
  // such as C0 80, which decodes to 0, below 0x80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  out = r;
  return len;
}

bool Invisible(char32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF ||
         (r >= 0x200B && r <= 0x200F) || (r >= 0xE000 && r <= 0xF8FF) || r == 0xFFFE || r == 0xFFFF;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    char32_t r = 0;
    std::size_t n = DecodeRune(text, i, r);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the very next one and a valid character
      // after a bad byte survives.
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (Invisible(r)) {
          out += r > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(r))
                            : fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// The result is a view into the caller's buffer and must not outlive it; blank input gives an
// empty view.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(kSpace);
  return text.substr(b, e - b + 1);
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside A to Z and pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace orv

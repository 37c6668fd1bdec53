// Sizes and positions in device-independent units, as 32-bit floats.
#pragma once

#include <cstdint>
#include <string>

namespace zl::kit {

struct Size {
  float width = 0;
  float height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
  float x = 0;
  float y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Eight-bit channels, not premultiplied.
struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

constexpr Color rgb(std::uint32_t hex, std::uint8_t alpha = 255) {
  return Color{static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
               static_cast<std::uint8_t>(hex), alpha};
}

// "#RRGGBB" or "#RRGGBBAA" when not opaque.
std::string colorHex(Color c);

}  // namespace zl::kit

// The bulk stream both bench tools agree on, and the checksum that travels with it.
//
// A bulk request is 16 bytes: the number of bytes wanted and a seed (both little-endian
// 64-bit). The answer is that many bytes of the pattern, starting at an offset chosen by the
// seed and wrapping around, followed by the 8-byte checksum of exactly those bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zlbench {

constexpr std::size_t kPatternSize = 4u << 20;  // 4 MiB, a multiple of 8

inline uint64_t SplitMix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Pseudo-random bytes, the same on both ends.
inline const std::vector<unsigned char>& Pattern() {
  static const std::vector<unsigned char> p = [] {
    std::vector<unsigned char> v(kPatternSize);
    uint64_t s = 0x5A17C0DEull;
    for (std::size_t i = 0; i < v.size(); i += 8) {
      uint64_t w = SplitMix(s);
      std::memcpy(v.data() + i, &w, 8);
    }
    return v;
  }();
  return p;
}

inline std::size_t StartOffset(uint64_t seed) { return static_cast<std::size_t>((seed * 4099u * 8u) % kPatternSize); }

// Order-sensitive 64-bit checksum over any split of the same bytes.
class Checksum {
 public:
  void Add(const unsigned char* p, std::size_t n) {
    while (n > 0 && fill_ > 0) {
      carry_[fill_++] = *p++;
      --n;
      if (fill_ == 8) {
        word(load(carry_.data()));
        fill_ = 0;
      }
    }
    while (n >= 8) {
      word(load(p));
      p += 8;
      n -= 8;
    }
    while (n > 0) {
      carry_[fill_++] = *p++;
      --n;
    }
  }
  uint64_t Value() const {
    uint64_t h = h_;
    for (std::size_t i = 0; i < fill_; ++i) h = (h ^ carry_[i]) * 0x100000001B3ull;
    return h ^ (h >> 32);
  }

 private:
  static uint64_t load(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  void word(uint64_t w) { h_ = (h_ ^ w) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull; }

  uint64_t h_ = 0xCBF29CE484222325ull;
  std::array<unsigned char, 8> carry_{};
  std::size_t fill_ = 0;
};

inline void PutU64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint64_t GetU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace zlbench

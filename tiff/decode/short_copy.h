// Copies of a few bytes without a call: most of the runs and strings the
// decoders copy are short, where a call to memcpy costs more than the copy.
#pragma once
#include <cstdint>
#include <cstring>

// Copies exactly n (>= 1) bytes; the ranges do not overlap.
inline __attribute__((always_inline)) void CopyShort(uint8_t* dst, const uint8_t* src, uint32_t n) {
  if (n <= 8) {
    if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, src, 4);
      std::memcpy(&b, src + n - 4, 4);
      std::memcpy(dst, &a, 4);
      std::memcpy(dst + n - 4, &b, 4);
    } else {
      uint8_t a = src[0], b = src[n >> 1], c = src[n - 1];
      dst[0] = a;
      dst[n >> 1] = b;
      dst[n - 1] = c;
    }
  } else if (n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else {
    std::memcpy(dst, src, n);
  }
}

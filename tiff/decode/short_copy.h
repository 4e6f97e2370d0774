// Copies and fills of a few bytes without a call: most of the runs and
// strings the decoders copy are short, where a call to memcpy costs more
// than the copy.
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

namespace short_copy {

struct Block16 {
  uint8_t b[16];
};

inline __attribute__((always_inline)) void Copy16(uint8_t* dst, const uint8_t* src) {
  Block16 v;
  std::memcpy(&v, src, 16);
  std::memcpy(dst, &v, 16);
}

}  // namespace short_copy

// Copies exactly n (1..128) bytes; the ranges do not overlap. Sixteen bytes
// at a time, the last block overlapping the one before: a compiler that
// knows the bound turns a memcpy of this size into a string move, whose
// start-up costs more than the whole copy.
inline __attribute__((always_inline)) void CopyUpTo128(uint8_t* dst, const uint8_t* src, uint32_t n) {
  if (n <= 16) {
    CopyShort(dst, src, n);
    return;
  }
  uint32_t i = 0;
  do {
    short_copy::Copy16(dst + i, src + i);
    i += 16;
  } while (i + 16 < n);
  short_copy::Copy16(dst + n - 16, src + n - 16);
}

// Writes exactly n (1..128) bytes of v, the same way.
inline __attribute__((always_inline)) void FillUpTo128(uint8_t* dst, uint8_t v, uint32_t n) {
  const uint64_t pattern = v * 0x0101010101010101ull;
  if (n < 4) {
    dst[0] = v;
    dst[n >> 1] = v;
    dst[n - 1] = v;
  } else if (n <= 8) {
    std::memcpy(dst, &pattern, 4);
    std::memcpy(dst + n - 4, &pattern, 4);
  } else if (n <= 16) {
    std::memcpy(dst, &pattern, 8);
    std::memcpy(dst + n - 8, &pattern, 8);
  } else {
    short_copy::Block16 block;
    std::memcpy(block.b, &pattern, 8);
    std::memcpy(block.b + 8, &pattern, 8);
    uint32_t i = 0;
    do {
      std::memcpy(dst + i, &block, 16);
      i += 16;
    } while (i + 16 < n);
    std::memcpy(dst + n - 16, &block, 16);
  }
}

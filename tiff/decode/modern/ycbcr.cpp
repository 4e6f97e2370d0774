/*
 * Converts strips of subsampled YCbCr blocks to RGB with 16.16 fixed-point tables. The tables are
 * built first from the coefficients and reference range; the conversion then needs only look-ups,
 * additions and a clamp per pixel. The strip size function is also the parameter check for the
 * conversion, which relies on its zero result to refuse bad widths and subsampling.
 */
#include "tiff/decode/modern/ycbcr.h"

#include <cstring>

namespace {

constexpr int kShift = 16;
constexpr int32_t kHalf = 1 << (kShift - 1);

// Rounds to nearest only for values that are not negative, so callers clamp to 0..2 first and
// negate the result afterwards. For example 1.402 becomes 91881.
int32_t Fix(float x) { return static_cast<int32_t>(x * static_cast<float>(1L << kShift) + 0.5f); }

float Clamp(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

// A code mapped onto `range` steps of the reference interval [black, white].
float CodeToValue(int32_t code, float black, float white, float range) {
  // Equal black and white would divide by zero, so the span falls back to 1.
  const float span = white - black != 0 ? white - black : 1;
  return static_cast<float>(code - static_cast<int32_t>(black)) * range / span;
}

inline uint8_t Byte(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

bool ValidSubsampling(uint8_t s) { return s == 1 || s == 2 || s == 4; }

}  // namespace

void BuildYCbCrTables(const YCbCrParams& p, YCbCrTables* t) {
  const float red = p.luma[0], green = p.luma[1] != 0 ? p.luma[1] : 1, blue = p.luma[2];
  const float f1 = 2 - 2 * red, f2 = red * f1 / green;
  const float f3 = 2 - 2 * blue, f4 = blue * f3 / green;
  const int32_t d1 = Fix(Clamp(f1, 0, 2)), d2 = -Fix(Clamp(f2, 0, 2));
  const int32_t d3 = Fix(Clamp(f3, 0, 2)), d4 = -Fix(Clamp(f4, 0, 2));
  const float* ref = p.reference;
  for (int32_t i = 0, x = -128; i < 256; ++i, ++x) {
    // With the default range 128..255, black is 0 and white 127, so each code maps to itself. The
    // clamp to 4096 keeps the products in range: a factor of at most 2^17 times 2^12 is 2^29, and
    // the sum of two still fits 32 bits.
    const auto cr = static_cast<int32_t>(Clamp(CodeToValue(x, ref[4] - 128, ref[5] - 128, 127), -4096, 4096));
    const auto cb = static_cast<int32_t>(Clamp(CodeToValue(x, ref[2] - 128, ref[3] - 128, 127), -4096, 4096));
    t->cr_r[i] = (d1 * cr + kHalf) >> kShift;
    t->cb_b[i] = (d3 * cb + kHalf) >> kShift;
    // The green parts stay unshifted, and kHalf is added to one of them only, so their sum is
    // rounded once when a pixel is made.
    t->cr_g[i] = d2 * cr;
    t->cb_g[i] = d4 * cb + kHalf;
    t->y[i] = static_cast<int32_t>(Clamp(CodeToValue(x + 128, ref[0], ref[1], 255), -4096, 4096));
  }
}

size_t YCbCrStripBytes(const YCbCrParams& p) {
  if (p.width == 0 || p.width > (1u << 24) || !ValidSubsampling(p.sub_h) || !ValidSubsampling(p.sub_v)) return 0;
  // Partial blocks count as whole ones: 5 x 3 pixels at 2 x 2 take 3 blocks across and 2 down, 6
  // bytes each, 36 in all.
  const uint64_t across = (p.width + p.sub_h - 1) / p.sub_h;
  const uint64_t down = (static_cast<uint64_t>(p.rows) + p.sub_v - 1) / p.sub_v;
  const uint64_t bytes = across * down * (p.sub_h * p.sub_v + 2u);
  return bytes > SIZE_MAX ? 0 : static_cast<size_t>(bytes);
}

CodecStatus YCbCrToRgb(const YCbCrParams& p, const YCbCrTables& t, std::span<const uint8_t> in,
                       std::span<uint8_t> out) {
  const size_t need = YCbCrStripBytes(p);
  // Zero rows also give a size of 0, which is no error here.
  if (need == 0 && p.rows != 0) return CodecStatus::kBadParameters;
  const size_t row_bytes = static_cast<size_t>(p.width) * 3;
  if (static_cast<uint64_t>(p.rows) * row_bytes > out.size()) return CodecStatus::kBadParameters;
  const uint32_t h = p.sub_h, v = p.sub_v, block = h * v + 2;
  const uint32_t across = (p.width + h - 1) / h;
  const uint8_t* src = in.data();
  size_t left = in.size();
  for (uint32_t y0 = 0; y0 < p.rows; y0 += v) {
    // A row of blocks is converted only when all its bytes are there; a partial one is not used.
    if (left < static_cast<size_t>(across) * block) {
      std::memset(out.data() + y0 * row_bytes, 0, (p.rows - y0) * row_bytes);  // rows not covered
      return CodecStatus::kTruncated;
    }
    const uint32_t down = p.rows - y0 < v ? p.rows - y0 : v;
    for (uint32_t bx = 0, x0 = 0; bx < across; ++bx, x0 += h, src += block) {
      // The two chroma bytes follow the block's luma: at 2 x 2 luma is bytes 0..3, Cb byte 4 and
      // Cr byte 5.
      const uint8_t cb = src[h * v], cr = src[h * v + 1];
      const int32_t r_add = t.cr_r[cr], b_add = t.cb_b[cb], g_add = t.cb_g[cb] + t.cr_g[cr];
      // Blocks at the right edge are stored whole but written only up to the width; src still
      // moves on by a full block.
      const uint32_t wide = p.width - x0 < h ? p.width - x0 : h;
      for (uint32_t j = 0; j < down; ++j) {
        uint8_t* dst = out.data() + (y0 + j) * row_bytes + static_cast<size_t>(x0) * 3;
        for (uint32_t i = 0; i < wide; ++i, dst += 3) {
          const int32_t luma = t.y[src[j * h + i]];
          dst[0] = Byte(luma + r_add);
          dst[1] = Byte(luma + (g_add >> kShift));
          dst[2] = Byte(luma + b_add);
        }
      }
    }
    left -= static_cast<size_t>(across) * block;
  }
  return CodecStatus::kOk;
}

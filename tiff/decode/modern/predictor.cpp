/*
 * Turns stored differences back into sample values inside the caller's row buffer. The public
 * function checks geometry and length first, then picks a loop by sample depth, by samples per
 * pixel and by byte order; the loops themselves check nothing. No state is kept, so each row is
 * undone on its own and exactly once.
 */
#include "tiff/decode/modern/predictor.h"

#include <bit>
#include <cstring>

CodecStatus CheckPredictor(uint16_t predictor, uint16_t bits) {
  if (predictor == 1) return CodecStatus::kOk;
  if (predictor == 2) return bits == 8 || bits == 16 ? CodecStatus::kOk : CodecStatus::kUnsupported;
  if (predictor == 3) return CodecStatus::kUnsupported;
  return CodecStatus::kCorrupt;
}

namespace {

// A nonzero Spp makes the stride a compile-time constant for the common pixel sizes; 0 means the
// stride comes from the spp argument.
template <uint16_t Spp>
void Undo8(uint8_t* p, size_t n, uint16_t spp) {
  const size_t step = Spp != 0 ? Spp : spp;
  // Ascending order is required, because p[i - step] must already be a finished sum. Sums wrap:
  // 250 followed by a difference of 10 gives 4.
  for (size_t i = step; i < n; ++i) p[i] = static_cast<uint8_t>(p[i] + p[i - step]);
}

// 16-bit sums on whole words; Swap when the file's order is not the host's.
template <bool Swap>
void Undo16(uint8_t* p, size_t samples, uint16_t spp) {
  for (size_t i = spp; i < samples; ++i) {
    uint16_t cur, prev;
    std::memcpy(&cur, p + 2 * i, 2);
    std::memcpy(&prev, p + 2 * (i - spp), 2);
    if constexpr (Swap) {
      cur = __builtin_bswap16(cur);
      prev = __builtin_bswap16(prev);
    }
    uint16_t sum = static_cast<uint16_t>(cur + prev);
    // The sum goes back in the file's order, since later steps still read the row that way.
    if constexpr (Swap) sum = __builtin_bswap16(sum);
    std::memcpy(p + 2 * i, &sum, 2);
  }
}

}  // namespace

CodecStatus UndoHorizontalDifferencing(std::span<uint8_t> row, uint32_t width, uint16_t samples_per_pixel,
                                       uint16_t bits, bool big_endian) {
  if (samples_per_pixel == 0 || samples_per_pixel > 16 || (bits != 8 && bits != 16))
    return CodecStatus::kBadParameters;
  const size_t samples = static_cast<size_t>(width) * samples_per_pixel;
  if (samples * (bits / 8) > row.size()) return CodecStatus::kBadParameters;
  if (bits == 8) {
    switch (samples_per_pixel) {
      case 1: Undo8<1>(row.data(), samples, 1); break;
      case 3: Undo8<3>(row.data(), samples, 3); break;
      case 4: Undo8<4>(row.data(), samples, 4); break;
      default: Undo8<0>(row.data(), samples, samples_per_pixel); break;
    }
  } else if (big_endian == (std::endian::native == std::endian::big)) {
    Undo16<false>(row.data(), samples, samples_per_pixel);
  } else {
    Undo16<true>(row.data(), samples, samples_per_pixel);
  }
  return CodecStatus::kOk;
}

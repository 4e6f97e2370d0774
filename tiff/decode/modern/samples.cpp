/*
 * Reduces wide samples to bytes by keeping their high bits, without rounding, after checking both
 * spans.
 */
#include "tiff/decode/modern/samples.h"

CodecStatus NarrowSixteen(std::span<const uint8_t> in, size_t samples, bool big_endian, std::span<uint8_t> out) {
  if (samples > out.size() || samples > in.size() / 2) return CodecStatus::kBadParameters;
  const uint8_t* src = in.data() + (big_endian ? 0 : 1);
  uint8_t* dst = out.data();
  for (size_t i = 0; i < samples; ++i) dst[i] = src[2 * i];
  return CodecStatus::kOk;
}

CodecStatus NarrowTwelve(std::span<const uint8_t> in, size_t samples, std::span<uint8_t> out) {
  if (samples > out.size() || samples > SIZE_MAX / 12 || (samples * 12 + 7) / 8 > in.size())
    return CodecStatus::kBadParameters;
  const uint8_t* src = in.data();
  uint8_t* dst = out.data();
  size_t i = 0;
  // Each pass takes two samples from three bytes: AB CD EF holds ABC and DEF and yields AB and DE.
  // An odd last sample is left for the line after the loop.
  for (; i + 1 < samples; i += 2, src += 3) {
    dst[i] = src[0];
    dst[i + 1] = static_cast<uint8_t>((src[1] << 4) | (src[2] >> 4));
  }
  if (i < samples) dst[i] = src[0];
  return CodecStatus::kOk;
}

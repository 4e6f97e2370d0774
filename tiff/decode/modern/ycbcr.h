// YCbCr samples (photometric 6, 8 bits, chunky) to red, green, blue, with
// chroma subsampling and the file's coefficients and reference range, in
// the integer arithmetic libtiff's RGBA interface uses, so that the two
// agree to the byte. Chroma is repeated over its block, not interpolated.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "tiff/decode/modern/status.h"

struct YCbCrParams {
  uint32_t width = 0;            // pixels per row, 1 .. 2^24
  uint32_t rows = 0;             // rows of this strip; all but the image's last strip a multiple of sub_v
  uint8_t sub_h = 2, sub_v = 2;  // YCbCrSubsampling: 1, 2 or 4 each (the TIFF default is 2, 2)
  float luma[3] = {0.299f, 0.587f, 0.114f};                  // YCbCrCoefficients
  float reference[6] = {0, 255, 128, 255, 128, 255};          // ReferenceBlackWhite
};

// Look-up tables of one image, built once from its coefficients and range.
struct YCbCrTables {
  int32_t y[256];
  int32_t cr_r[256];
  int32_t cb_b[256];
  int32_t cr_g[256];
  int32_t cb_g[256];
};

void BuildYCbCrTables(const YCbCrParams& params, YCbCrTables* tables);

// Bytes one strip of `rows` rows takes: whole blocks of sub_h x sub_v luma
// samples and two chroma samples, blocks of the last column and row cut.
// 0 on parameters out of range.
size_t YCbCrStripBytes(const YCbCrParams& params);

// `in`: a strip's decoded bytes; `out`: rows x width x 3 bytes, red, green,
// blue. kTruncated when `in` is short (rows it does not cover are zero).
CodecStatus YCbCrToRgb(const YCbCrParams& params, const YCbCrTables& tables, std::span<const uint8_t> in,
                       std::span<uint8_t> out);

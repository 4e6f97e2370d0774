// JPEG strips and tiles (compression 7, each an interchange or abbreviated
// JPEG stream, with the shared tables of JPEGTables), decoded by libjpeg.
// YCbCr comes out as red, green, blue, converted and upsampled by libjpeg as
// libtiff's JPEGCOLORMODE_RGB has it; other photometrics come out as stored.
#pragma once
#include <cstdint>
#include <span>

#include "tiff/decode/modern/status.h"

struct JpegParams {
  uint32_t width = 0;    // pixels per row, 1 .. 65500 (JPEG's own limit)
  uint32_t rows = 0;     // rows of this strip: the stream's height may be larger, never smaller
  uint32_t max_stream_rows = 0;  // the tallest stream accepted (RowsPerStrip or TileLength); below rows: rows
  uint16_t samples = 0;  // 1 or 3 (3 also for YCbCr, which comes out as RGB)
  bool ycbcr = false;    // photometric 6
};

struct JpegResult {
  CodecStatus status = CodecStatus::kOk;
  uint32_t rows_done = 0;  // rows written; the rest are zero
  uint32_t warnings = 0;   // libjpeg's warnings about damaged data it decoded through
};

// `tables`: the JPEGTables value (may be empty); `out`: rows x width x
// samples bytes. kCorrupt when the stream's width or components differ from
// the strip's, its height is outside rows .. max_stream_rows, or libjpeg gives up; kTruncated when the data ended early
// (libjpeg's premature end, rows after it are libjpeg's fill).
// libjpeg allocates through its own memory manager: about one row group for
// sequential streams, the whole stream's coefficients for progressive ones
// (width x max_stream_rows x samples x 2 bytes at most).
JpegResult DecodeJpeg(const JpegParams& params, std::span<const uint8_t> tables, std::span<const uint8_t> in,
                      std::span<uint8_t> out);

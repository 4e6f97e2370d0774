// The strip reader's side of --decode=all: strips and rows of tiles of the
// images ClassifyModern took, decoded by the codecs of decode/modern into
// the 8-bit rows the handle describes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "tiff/tiffimg.h"

// The decoder of such a strip (RunDecoder's entry while g_lib.modern is
// active): byte_count stored bytes from the codec's source; tiled images
// read their row of tiles c.strip_index themselves. 0, or -1 with the
// reason kept in the codec's reports.
int16_t DecodeModern(StripCodec& c, uint32_t byte_count);

// One strip's or tile's stored bytes into `rows` delivered rows of
// `out_row` bytes at out (width pixels a row); max_rows bounds a JPEG
// stream's height. 0, or -1 (reported into c).
int16_t DecodeStoredSpan(StripCodec& c, std::span<const uint8_t> in, uint32_t width, uint32_t rows,
                         uint32_t max_rows, uint8_t* out, size_t out_row);

// Tiled images: the strip table as every tile's offset and stored size
// (TileOffsets, TileByteCounts); *largest is the largest stored tile.
// 0, or -1 after a report.
int16_t PrepareTileTable(TIFFIMG* img, uint32_t* largest);
// Row c.strip_index of tiles into the codec's sink. 0, or -1 (reported).
int16_t DecodeTileRow(StripCodec& c);

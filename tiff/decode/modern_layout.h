// How an image reached through --decode=all is stored, when it is stored in
// a way the original decoders do not read (a compression of today, tiles,
// samples wider than 8 bits, YCbCr): set by ClassifyModern, read by the
// decoders (every thread, read only) through DecodeModern.
//
// The handle then describes the rows as the 8-bit path sees them (bits 8,
// RGB for YCbCr), so classes, converters and display handlers are the usual
// ones; this record keeps what the stored bytes really are.
#pragma once
#include <cstdint>

struct StripEntry;

enum class ModernCodec : uint16_t {
  kOriginal,   // the image's own decoder (copy, PackBits, LZW, CCITT 1-D) gives the stored samples
  kDeflate,    // 8 and 32946
  kFax,        // 4, and 3 with two-dimensional coding
  kJpeg,       // 7
};

struct ModernLayout {
  uint16_t active;           // 0: the image goes the original way
  ModernCodec codec;
  uint16_t compression;      // the file's
  uint16_t stored_bits;      // 1, 2, 4, 8, 12 or 16 bits a stored sample
  uint16_t samples;          // samples a pixel as stored and as delivered
  uint16_t out_bits;         // bits a delivered sample: stored_bits, 8 for 12 and 16
  uint16_t big_endian;       // 16-bit samples in Motorola order
  uint16_t predictor;        // 1, or 2: horizontal differencing undone here
  uint32_t image_length;     // rows of the image (the last strip's are fewer)
  uint32_t rows_per_strip;   // stored rows of a strip (tiles: TileLength)
  // Fax.
  uint16_t fax_coding;       // FaxCoding
  uint16_t fax_lsb_first;
  uint16_t fax_byte_aligned;
  // JPEG: the JPEGTables value, read from the file for every stream.
  uint32_t jpeg_tables_offset;
  uint32_t jpeg_tables_size;
  uint16_t jpeg_ycbcr;       // YCbCr streams converted to RGB by libjpeg
  // YCbCr stored as samples (not JPEG): converted here, with the file's
  // YCbCrSubsampling, YCbCrCoefficients and ReferenceBlackWhite.
  uint16_t ycbcr;
  uint8_t sub_h, sub_v;
  float luma[3];
  float reference[6];
  // Tiles: strip k of the reader is row k of tiles; the strip table holds
  // every tile's offset and stored size, row by row.
  uint16_t tiled;
  uint32_t tile_width;
  uint32_t tile_length;
  uint32_t tiles_across;
  uint32_t tiles_down;
  const StripEntry* tiles;   // the strip table, once PrepareStrips has it
  uint32_t tile_count;
  uint64_t file_size;        // stored sizes are cut to it before a buffer is had
};

// TIFF classes: the sixteen kinds of image the decoder and the display know.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tiff/tiffimg.h"

enum TiffClass : int16_t {
  kClassUnknown = 0,
  kClassB = 1,
  kClassG2 = 2,
  kClassG4 = 3,
  kClassG8 = 4,
  kClassR = 5,
  kClassP1 = 6,
  kClassP2 = 7,
  kClassP4 = 8,
  kClassP8 = 9,
  kClassTowns16 = 10,
  kClassTowns256 = 11,
  kClassTowns32K = 12,
  kClassS = 13,
  kClassY = 14,
  kClassCielab = 15,
};

// Reads the first directory (read modes), completes the geometry and sets
// tiff_class. strict = 1 also refuses what the decoders cannot handle.
// Returns the class 1..15, or -1 (tiff_class unchanged).
int16_t ClassifyImage(TIFFIMG* img, int16_t strict);

const char* ClassName(int16_t tiff_class);      // "UnKnown" outside 0..15
const char* CompressionName(const TIFFIMG* img);   // the report's table
// The name a refused compression is given: the report's names up to 6, the
// real names of the common others, else "Compression n" written into buffer.
const char* RefusedCompressionName(const TIFFIMG* img, char* buffer, size_t size);

// With --decode=all (strict only): takes the files of today (tiles, Deflate,
// Group 4 and 2-D Group 3, JPEG, YCbCr, 12- and 16-bit samples) into
// g_lib.modern and makes the handle describe their 8-bit rows; leaves the
// others to the original rules. 0, or -1 after a reported refusal.
int16_t ClassifyModern(TIFFIMG* img);
// The strip layout of such an image once the geometry is complete (no
// direct reads, tiles as strips of TileLength rows). 0, or -1 (reported).
int16_t FinishModernGeometry(TIFFIMG* img);

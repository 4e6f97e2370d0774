// A decode without a screen, in the order of the load driver: classify
// (strict), pick the converter, prepare the strips, allocate strip memory and
// the converted row, build the gamma table, then read every strip and fetch
// and convert every row. For tests, benchmarks and fuzzers.
#pragma once
#include <cstdint>

#include "tiff/tiffimg.h"

// Called for every converted row; return false to stop (the decode then
// ends with -1, as an abort does).
using DecodeRowFn = bool (*)(void* ctx, uint16_t row, uint16_t width, const uint8_t* converted,
                             const uint8_t* raw, uint32_t raw_bytes);

struct DecodeOptions {
  double gamma = 1.0;              // handed to MakeGammaClut
  uint16_t converter_flags = 0;    // the option word (index converters)
  bool convert = true;             // false: rows are fetched but not converted (timing the decoders)
};

// Decodes an open handle (TiffOpen mode 1). 0 when every row was delivered,
// -1 otherwise (the library has reported why). Frees everything it made;
// the handle stays open.
int16_t DecodeImage(TIFFIMG* img, const DecodeOptions& options, DecodeRowFn on_row, void* ctx);
// Opens, decodes and closes a file.
int16_t DecodeFile(const char* path, const DecodeOptions& options, DecodeRowFn on_row, void* ctx);

// Predictors on decoded rows: horizontal differencing (Predictor 2) undone
// in place, for 8- and 16-bit samples.
#pragma once
#include <cstdint>
#include <span>

#include "tiff/decode/modern/status.h"

// Whether rows of `bits`-bit samples with this Predictor value can be
// decoded: 1 always; 2 for 8 and 16 bits; 3 (floating point) kUnsupported;
// 2 at other depths kUnsupported; any other value kCorrupt.
CodecStatus CheckPredictor(uint16_t predictor, uint16_t bits);

// Predictor 2 undone on one row of `width` pixels of `samples_per_pixel`
// samples (1 .. 16); 16-bit samples stay in the file's byte order. Each
// sample of a pixel keeps its own sum, modulo 2^bits. kBadParameters when
// the row is shorter than width x samples x bits / 8 bytes.
CodecStatus UndoHorizontalDifferencing(std::span<uint8_t> row, uint32_t width, uint16_t samples_per_pixel,
                                       uint16_t bits, bool big_endian);

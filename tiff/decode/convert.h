// Row converters: every decoded source row becomes one ConvertedRow of
// image_width pixels, three bytes each (red, green, blue).
#pragma once
#include <cstdint>

#include "tiff/tiffimg.h"

using ConvertedRow = uint8_t*;
using RowConverter = void (*)(TIFFIMG* img, const uint8_t* raw, uint8_t* converted);

// Chooses the converter of the image's class and sets the nibble order, the
// alpha step, the sample range and the index kind. Null: not displayable,
// ExtraSamples not supported, or a row layout we cannot hold (no pixels, or
// rows longer than the reader accepts); the refusal has then been reported
// (the format message, naming the interpretation for YCbCr and CIE L*a*b*).
RowConverter PickRowConverter(TIFFIMG* img);
uint16_t GetIndexKind();
// A zeroed ConvertedRow (image_width x 3 bytes), or null. Freed with MxFree.
uint8_t* AllocConvertedRow(TIFFIMG* img);

// The converters (also reachable through PickRowConverter).
void ConvertBilevel(TIFFIMG* img, const uint8_t* raw, uint8_t* out);
void ConvertTwoBit(TIFFIMG* img, const uint8_t* raw, uint8_t* out);
void ConvertFourBit(TIFFIMG* img, const uint8_t* raw, uint8_t* out);
void ConvertEightBit(TIFFIMG* img, const uint8_t* raw, uint8_t* out);
void ConvertRgb(TIFFIMG* img, const uint8_t* raw, uint8_t* out);
void ConvertRgbFourBit(TIFFIMG* img, const uint8_t* raw, uint8_t* out);
void ConvertCmyk(TIFFIMG* img, const uint8_t* raw, uint8_t* out);
void ConvertTowns32K(TIFFIMG* img, const uint8_t* raw, uint8_t* out);
void IndexBilevel(TIFFIMG* img, const uint8_t* raw, uint8_t* out);
void IndexTwoBit(TIFFIMG* img, const uint8_t* raw, uint8_t* out);
void IndexFourBit(TIFFIMG* img, const uint8_t* raw, uint8_t* out);
void IndexEightBit(TIFFIMG* img, const uint8_t* raw, uint8_t* out);

// Nibble steps.
uint8_t HighNibble(uint8_t v);
uint8_t LowNibble(uint8_t v);

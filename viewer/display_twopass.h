// The display handlers of mode 2: the pre-scanned palette with error diffusion.
#pragma once
#include <cstdint>

struct TIFFIMG;

// -E of the command line; non-zero replaces the configured error limit when
// the display starts.
extern int16_t g_error_override;

int16_t PrepareTwoPass();
void PutRowsTwoPass(int16_t row, int16_t width, uint8_t* converted_row);
int16_t FinishTwoPass();

// Screen rows kept by the pre-scan for the display pass, which then shows
// them again instead of decoding the image a second time: set up for img
// (false: the display pass decodes), each converted row as the pre-scan
// decodes it, then offered to the next load with the gamma the rows were
// converted with (or dropped when the pre-scan fails).
bool StartScreenRows(TIFFIMG* img);
void KeepScreenRow(int16_t row, int16_t width, const uint8_t* converted);
void OfferScreenRows(uint32_t rows, double gamma);
void DropScreenRows();

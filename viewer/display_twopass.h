// The display handlers of mode 2: the pre-scanned palette with error diffusion.
#pragma once
#include <cstdint>

// -E of the command line; non-zero replaces the configured error limit when
// the display starts.
extern int16_t g_error_override;

int16_t PrepareTwoPass();
void PutRowsTwoPass(int16_t row, int16_t width, uint8_t* converted_row);
int16_t FinishTwoPass();

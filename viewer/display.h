// Display handlers of the grey (mode 0) and one-pass colour (mode 1) modes,
// and the finish handler every mode shares.
#pragma once
#include <cstdint>

int16_t PrepareGrey();
void PutRowsGrey(int16_t row, int16_t width, uint8_t* converted);
int16_t PrepareOnePass();
void PutRowsOnePass(int16_t row, int16_t width, uint8_t* converted);
int16_t FinishDisplay();

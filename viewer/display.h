// Display handlers of the grey (mode 0) and one-pass colour (mode 1) modes,
// and the finish handler every mode shares.
#pragma once
#include <cstdint>

int16_t PrepareGrey();
void PutRowsGrey(uint16_t row, uint16_t width, const uint8_t* converted);
int16_t PrepareOnePass();
void PutRowsOnePass(uint16_t row, uint16_t width, const uint8_t* converted);
int16_t FinishDisplay();

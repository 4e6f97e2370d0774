#include "viewer/display.h"

int16_t PrepareGrey() { return 0; }
void PutRowsGrey(uint16_t, uint16_t, const uint8_t*) {}
int16_t PrepareOnePass() { return 0; }
void PutRowsOnePass(uint16_t, uint16_t, const uint8_t*) {}
int16_t FinishDisplay() { return 0; }

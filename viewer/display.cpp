#include "viewer/display.h"

int16_t PrepareGrey() { return 0; }
void PutRowsGrey(int16_t, int16_t, uint8_t*) {}
int16_t PrepareOnePass() { return 0; }
void PutRowsOnePass(int16_t, int16_t, uint8_t*) {}
int16_t FinishDisplay() { return 0; }

#include "viewer/display_twopass.h"

int16_t g_error_override = 0;

int16_t PrepareTwoPass() { return -1; }
void PutRowsTwoPass(int16_t, int16_t, uint8_t*) {}
int16_t FinishTwoPass() { return 0; }

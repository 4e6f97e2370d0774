#include "viewer/reduction/config.h"

#include <cstdlib>

ReductionParams g_reduction = {-1, -1, -1, -1, -1, -1, 1, 2, 4, 100, 100, 100, 1, 500, 8, 16, 1, 5000, 1000, 3, 0, 0, 2};
CorrectionTable g_correction[16];
void (*g_reduction_exit)(int status) = std::exit;

void ReadConfigFile(const char*, const char*) {}
int16_t ParseParameter(const char*) { return -1; }
char* ReadConfigLine(FILE*, char*) { return nullptr; }
void ResetReductionParams() {}

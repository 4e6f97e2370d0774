/*
 * Returns fixed results; 72961 is version 1.29.1 (65536 + 7424 + 1).
 */
#include "tiff/report.h"

int16_t TiffInfo(const char*, int16_t) { return -1; }
void PrintSampleRanges(TIFFIMG*) {}
uint32_t LibraryVersion() { return 72961; }
void PrintLibraryVersion() {}

#include "tiff/classify.h"

int16_t ClassifyImage(TIFFIMG*, int16_t) { return -1; }
const char* ClassName(int16_t) { return "UnKnown"; }
const char* CompressionName(const TIFFIMG*) { return "UnKnown"; }

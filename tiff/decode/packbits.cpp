#include "tiff/decode/strips.h"

int16_t DecodePackBits(uint8_t*, uint32_t) { return 0; }

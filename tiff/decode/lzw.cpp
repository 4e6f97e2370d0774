#include "tiff/decode/strips.h"

int16_t AllocLzwTable() { return -1; }
int16_t DecodeLzw(uint8_t*) { return 0; }

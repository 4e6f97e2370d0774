#include "tiff/decode/strip_table.h"

int16_t PrepareStrips(TIFFIMG*) { return -1; }

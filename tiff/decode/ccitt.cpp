#include "tiff/decode/strips.h"

int16_t BuildCodeTables(TIFFIMG*) { return -1; }
int16_t DecodeModifiedHuffman(uint8_t*, uint32_t) { return -1; }
int16_t DecodeGroup3(uint8_t*, uint32_t) { return -1; }

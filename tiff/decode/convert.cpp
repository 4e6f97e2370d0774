#include "tiff/decode/convert.h"

RowConverter PickRowConverter(TIFFIMG*) { return nullptr; }
uint16_t GetIndexKind() { return 0; }
uint8_t* AllocConvertedRow(TIFFIMG*) { return nullptr; }

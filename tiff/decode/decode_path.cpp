#include "tiff/decode/decode_path.h"

int16_t DecodeImage(TIFFIMG*, const DecodeOptions&, DecodeRowFn, void*) { return -1; }
int16_t DecodeFile(const char*, const DecodeOptions&, DecodeRowFn, void*) { return -1; }

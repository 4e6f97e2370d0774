// The browser build has no zlib or libjpeg: --decode=all takes nothing
// there, and every file is read (or refused) as without it.
#include "tiff/classify.h"
#include "tiff/decode/modern_strip.h"

int16_t ClassifyModern(TIFFIMG*) {
  g_lib.modern = ModernLayout{};
  return 0;
}
int16_t FinishModernGeometry(TIFFIMG*) { return 0; }
int16_t DecodeModern(StripCodec&, uint32_t) { return -1; }
int16_t DecodeStoredSpan(StripCodec&, std::span<const uint8_t>, uint32_t, uint32_t, uint32_t, uint8_t*, size_t) {
  return -1;
}
int16_t PrepareTileTable(TIFFIMG*, uint32_t*) { return -1; }
int16_t DecodeTileRow(StripCodec&) { return -1; }

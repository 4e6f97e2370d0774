// Bytes per pixel and per row of every prepared class.
#include <cstdint>

#include "tiff/classify.h"
#include "tiff/decode/strips.h"

// Picks a row-size formula by image class, rounding packed rows up to whole bytes. Both outputs
// are written only on success, so RowGeometry stores either a complete pair in strip_info or
// nothing.
int16_t ComputeRowGeometry(const TIFFIMG* img, uint32_t* bytes_per_pixel, uint32_t* bytes_per_row) {

  // Widened to 64 bits so that the products below can exceed UINT32_MAX and be rejected before the
  // narrowing casts.
  const uint64_t w = img->image_width;
  const uint64_t spp = img->samples_per_pixel;
  const uint64_t bps = img->bits_per_sample;
  uint64_t bpp = 1, bpr = 0;
  switch (img->tiff_class) {
    case kClassB:
    // Nine pixels give (9 + 7) / 8 = 2 bytes; bpp stays 1 for packed classes.
    case kClassP1: bpr = (w + 7) / 8; break;
    case kClassG2:
    case kClassP2: bpr = (w + 3) / 4; break;
    case kClassG4:
    case kClassP4:
    case kClassTowns16: bpr = (w + 1) / 2; break;
    case kClassG8:
    case kClassP8:
    case kClassS:
      if (spp == 0) return -1;
      bpp = spp;
      bpr = spp * w;
      break;
    case kClassTowns256: bpr = w; break;
    case kClassTowns32K: bpp = 2; bpr = 2 * w; break;
    case kClassR:
      if (spp == 0 || bps == 0) return -1;
      // With three 4-bit samples bpp is 2, yet three pixels take (36 + 7) / 8 = 5 bytes, not 6.
      bpp = (spp * bps + 7) / 8;
      // 4-bit RGB is packed: 12 bits for three samples, 16 for four.
      bpr = bps == 4 ? (w * spp * 4 + 7) / 8 : bpp * w;
      break;
    default: return -1;
  }
  if (bpr > UINT32_MAX || bpp > UINT32_MAX) return -1;
  *bytes_per_pixel = static_cast<uint32_t>(bpp);
  *bytes_per_row = static_cast<uint32_t>(bpr);
  return 0;
}

int16_t RowGeometry(TIFFIMG* img) {
  uint32_t bpp = 0, bpr = 0;
  if (!img->strip_info || ComputeRowGeometry(img, &bpp, &bpr) != 0) return -1;
  img->strip_info->bytes_per_pixel = bpp;
  img->strip_info->bytes_per_row = bpr;
  return 0;
}

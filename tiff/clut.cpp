/*
 * Fills the image's three parallel colour arrays, indexed by pixel value and holding levels of 0
 * to 255 in 16-bit entries. A builder that replaces the table calls FreeClut, then AllocClut, then
 * writes the entries, so a failed build leaves null pointers rather than the old table. The
 * bilevel builder also sets the run_fill bytes in g_lib, which the CCITT row decoder reads, so it
 * has to run before such strips are decoded. The inversion table is separate and survives
 * FreeClut.
 */
#include "tiff/clut.h"

#include <cmath>

#include "tiff/alloc.h"
#include "tiff/byteorder.h"
#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/tags.h"

namespace {

// Allocates three zeroed n-entry arrays; on failure frees them and reports.
bool AllocClut(TIFFIMG* img, uint32_t n) {
  // Overwrites the pointers without freeing them, so FreeClut must come first or the old arrays
  // leak.
  img->clut_red = static_cast<uint16_t*>(MxAlloc(n * sizeof(uint16_t)));
  img->clut_green = static_cast<uint16_t*>(MxAlloc(n * sizeof(uint16_t)));
  img->clut_blue = static_cast<uint16_t*>(MxAlloc(n * sizeof(uint16_t)));
  if (img->clut_red && img->clut_green && img->clut_blue) {
    img->clut_entries = n;
    return true;
  }
  FreeClut(img);
  ReportError(kMsgNoMemClut);
  return false;
}

void SetAll(TIFFIMG* img, uint32_t i, uint16_t level) {
  img->clut_red[i] = level;
  img->clut_green[i] = level;
  img->clut_blue[i] = level;
}

}  // namespace

void FreeClut(TIFFIMG* img) {
  MxFree(img->clut_red);
  MxFree(img->clut_green);
  MxFree(img->clut_blue);
  img->clut_red = img->clut_green = img->clut_blue = nullptr;
  img->clut_entries = 0;
}

int16_t MakeColormapClut(TIFFIMG* img, int16_t red_bits, int16_t green_bits, int16_t blue_bits) {
  // Success here leaves the present table as it was.
  if (!(img->open_mode & kOpenReads)) return 0;
  if (img->has_colormap == 0) {
    // The shallowest channel sets the ramp: depths 8, 4 and 8 give 16 entries.
    int16_t bits = red_bits;
    if (green_bits < bits) bits = green_bits;
    if (blue_bits < bits) bits = blue_bits;
    return MakeGreyClut(img, bits);
  }
  FreeClut(img);
  IFDENTRY* e = FindTag(img, kTagColorMap);
  if (!e) {
    ReportError(kMsgNoColorMap);
    return -1;
  }
  // Past 16 bits per index the table could not be indexed by a pixel at all.
  if (e->count >= 65536 || img->bits_per_sample > 16) {
    ReportError(kMsgCannotDisplay);
    return -1;
  }
  const uint32_t n = 1u << img->bits_per_sample;
  auto* raw = static_cast<uint8_t*>(MxAlloc(6 * n));
  if (!raw) {
    ReportError(kMsgNoMemColorMapBuffer);
    return -1;
  }
  if (!SeekWithin(img->fd, img->colormap_offset)) {
    ReportError(kMsgColorMapUnreadable);
    MxFree(raw);
    return -1;
  }
  // A short read counts as failure, so no entry is built from bytes that were not read.
  if (ReadFully(img->fd, raw, 6 * n) != static_cast<long>(6 * n)) {
    ReportError(kMsgColorMapCutShort);
    MxFree(raw);
    return -1;
  }
  if (!AllocClut(img, n)) {
    MxFree(raw);
    return -1;
  }
  // The map is three planes of n 16-bit values: with n = 16, red starts at byte 0, green at 32,
  // blue at 64. The shift keeps the high byte, so 0xFFFF becomes 255.
  for (uint32_t i = 0; i < n; ++i) {
    img->clut_red[i] = GetShort(raw + 2 * i, img->byte_order) >> 8;
    img->clut_green[i] = GetShort(raw + 2 * n + 2 * i, img->byte_order) >> 8;
    img->clut_blue[i] = GetShort(raw + 4 * n + 2 * i, img->byte_order) >> 8;
  }
  MxFree(raw);
  return 0;
}

int16_t MakeBilevelClut(TIFFIMG* img) {
  FreeClut(img);
  if (!AllocClut(img, 2)) return -1;
  const bool white_is_zero = img->photometric == kPhotometricWhiteIsZero;
  SetAll(img, 0, white_is_zero ? 255 : 0);
  SetAll(img, 1, white_is_zero ? 0 : 255);
  // White runs take run_fill[0] and black runs run_fill[1]. With WhiteIsZero they are 0x00 and
  // 0xFF, otherwise the reverse, so a white run's bits select the entry of level 255.
  g_lib.run_fill[0] = img->clut_red[0] == 255 ? 0x00 : 0xFF;
  g_lib.run_fill[1] = img->clut_red[1] == 0 ? 0xFF : 0x00;
  return 0;
}

int16_t MakeGreyClut(TIFFIMG* img, int16_t bits) {
  // Outside 1 to 8 the ramp would divide by zero or outgrow a pixel byte.
  if (bits < 1) bits = 1;
  if (bits > 8) bits = 8;
  FreeClut(img);
  const uint32_t n = 1u << bits;
  if (!AllocClut(img, n)) return -1;
  const int base = img->photometric == kPhotometricWhiteIsZero ? 255 : 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Two bits give 0, 85, 170, 255; WhiteIsZero turns that into 255, 170, 85, 0.
    int q = static_cast<int>((255u * i) / (n - 1));
    SetAll(img, i, static_cast<uint16_t>(std::abs(base - q)));
  }
  return 0;
}

int16_t MakeInvertTable(TIFFIMG* img) {
  // An existing table is reused and refilled, so repeated calls do not leak.
  if (!img->invert_table) {
    img->invert_table = static_cast<uint16_t*>(MxAlloc(256 * sizeof(uint16_t)));
    if (!img->invert_table) return -1;
  }
  for (int i = 0; i < 256; ++i) img->invert_table[i] = static_cast<uint16_t>(255 - i);
  return 0;
}

int16_t MakeGammaClut(TIFFIMG* img, double gamma) {
  if (img->tiff_class != 0 && img->tiff_class != 5) return 0;
  FreeClut(img);
  if (!AllocClut(img, 256)) return -1;
  // A gamma that is not a positive number has no curve; take it as 1.
  if (!(gamma > 0.0) || !std::isfinite(gamma)) gamma = 1.0;
  // Set apart from the loop, whose added half step would lift black: gamma 3 would give 5.
  SetAll(img, 0, 0);
  for (int i = 1; i < 256; ++i) {
    double p = std::pow(i / 255.0, gamma);
    double q = (p * 65535.0 + 0.5) / 65535.0;
    double level = 255.0 * std::pow(q, 1.0 / gamma) + 0.5;
    // Extreme gammas push q^(1/gamma) past 1; a level never leaves 0..255.
    if (!(level < 255.0)) level = 255.0;
    SetAll(img, static_cast<uint32_t>(i), static_cast<uint16_t>(level));
  }
  return 0;
}

int16_t MakeTowns256Clut(TIFFIMG* img) {
  FreeClut(img);
  if (!AllocClut(img, 256)) return -1;
  for (unsigned i = 0; i < 256; ++i) {
    // The index is packed as GGGRRRBB: 0xE5 gives green 255, red 63, blue 127.
    unsigned g3 = i >> 5, r3 = (i >> 2) & 7, b2 = i & 3;
    img->clut_red[i] = static_cast<uint16_t>(r3 * 32 + (r3 ? 31 : 0));
    img->clut_green[i] = static_cast<uint16_t>(g3 * 32 + (g3 ? 31 : 0));
    img->clut_blue[i] = static_cast<uint16_t>(b2 * 64 + (b2 ? 63 : 0));
  }
  return 0;
}

int16_t MakeTowns16Clut(TIFFIMG* img) {
  FreeClut(img);
  if (!AllocClut(img, 16)) return -1;
  for (unsigned i = 0; i < 16; ++i) {
    unsigned k = i % 8;
    uint16_t level = i < 8 ? 127 : 255;
    img->clut_blue[i] = (k & 1) ? level : 0;
    img->clut_red[i] = (k & 2) ? level : 0;
    img->clut_green[i] = (k & 4) ? level : 0;
  }
  SetAll(img, 8, 175);
  SetAll(img, 9, 79);
  return 0;
}

// The image parameters of a file being written. Every setter refreshes the
// standard entries from the handle's fields, so the directory always
// describes the handle.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tiff/alloc.h"
#include "tiff/clut.h"
#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/tags.h"
#include "tiff/write/value_block.h"
#include "tiff/write/writer.h"

namespace {

// Null text is stored as an empty string, and the count passed to SetTag leaves out the
// terminating NUL. The result comes from g_lib.io_error, so an error already recorded there before
// this call also gives -1.
int16_t SetText(TIFFIMG* img, uint16_t tag, const char* text) {
  UpdateStandardTags(img);
  const char* t = text ? text : "";
  SetTag(img, tag, kTypeAscii, static_cast<uint32_t>(std::strlen(t)), t);
  return g_lib.io_error == -1 ? -1 : 0;
}

int16_t SetShort(TIFFIMG* img, uint16_t tag, uint16_t value) {
  return SetTag(img, tag, kTypeShort, 1, &value);
}

int16_t SetLong(TIFFIMG* img, uint16_t tag, uint32_t value) {
  return SetTag(img, tag, kTypeLong, 1, &value);
}

// numerator/denominator of a resolution: the whole part scaled by d. A value
// too large for 32 bits once scaled keeps d = 1 rather than wrapping.
void Rational(double v, uint32_t d, uint32_t out[2]) {
  // The fraction is dropped before scaling: 72.9 with d = 10000 becomes 720000/10000, not
  // 729000/10000.
  double whole = std::trunc(v);
  // The test is negated because every ordered comparison with NaN is false; a plain "< 0.0" would
  // let NaN reach the integer cast, which is undefined.
  if (!(whole >= 0.0)) whole = 0.0;            // negative or NaN
  if (whole > 4294967295.0) whole = 4294967295.0;
  // The product needs 64 bits to be tested for overflow: 429496 * 10000 = 4294960000 still fits in
  // 32 bits, while 429497 * 10000 = 4294970000 does not and is stored as 429497/1.
  uint64_t n = static_cast<uint64_t>(whole) * d;
  if (n > 0xFFFFFFFFu) {
    n = static_cast<uint64_t>(whole);
    d = 1;
  }
  out[0] = static_cast<uint32_t>(n);
  out[1] = d;
}

}  // namespace

// Fills zero fields with defaults, derives the strip geometry, then sets the entries from the
// fields. Success returns the entry count rather than 0, so callers must compare with -1.
int16_t UpdateStandardTags(TIFFIMG* img) {
  if (img->compression == kCompressionUnset) img->compression = kCompressionNone;
  if (img->bits_per_sample == 0) img->bits_per_sample = 1;
  if (img->planar_config == 0) img->planar_config = kPlanarContig;
  // This happens only while the field is zero; a later change of image_length keeps the earlier
  // value. CompleteTags raises it to the full length before the directory is written.
  if (img->rows_per_strip == 0) img->rows_per_strip = img->image_length;
  if (img->samples_per_pixel == 0) img->samples_per_pixel = 1;

  // In 32 bits: a 16-bit sum would make images of more than 32768 rows
  // zero strips long.
  const uint32_t rps = img->rows_per_strip;
  // Division rounded up: 100 rows at 30 per strip give 129 / 30 = 4 strips. rps is still 0 here
  // only when image_length is 0 too, and the test avoids dividing by it.
  img->strip_count =
      rps == 0 ? 0 : static_cast<uint16_t>((rps + img->image_length - 1u) / rps);
  // strip_info must already be allocated when any setter runs.
  img->strip_info->direct_read = img->strip_count == 1 ? 1 : 0;

  const uint32_t w = img->image_width;
  uint32_t row_bytes;
  // Bytes of one row of one sample, padded to a whole byte: 10 pixels of 1 bit take 2 bytes, 5
  // pixels of 4 bits take 3. The samples are multiplied in below.
  switch (img->bits_per_sample) {
    case 1: row_bytes = (w + 7) / 8; break;
    case 2: row_bytes = (w + 3) / 4; break;
    case 4: row_bytes = (w + 1) / 2; break;
    case 8: row_bytes = w; break;
    case 16: row_bytes = 2 * w; break;
    default:
      ReportError(kMsgBitsNotSupported);
      return -1;
  }
  // Computed in 64 bits so that the limit can be tested: 40000 x 40000 pixels with three 8-bit
  // samples need 4800000000 bytes, more than a 32-bit count holds.
  const uint64_t total = static_cast<uint64_t>(img->samples_per_pixel) * img->image_length * row_bytes;
  if (total > 0xFFFFFFFFu) {
    // One strip holds the whole image, and its size is a 32-bit count.
    ReportError(kMsgWriterImageTooLarge);
    g_lib.io_error = -1;
    return -1;
  }
  img->strip_byte_count = static_cast<uint32_t>(total);

  // The results of these calls are not checked one by one; the return statement looks at
  // g_lib.io_error for all of them.
  SetLong(img, kTagNewSubfileType, img->new_subfile_type);
  SetShort(img, kTagImageWidth, img->image_width);
  SetShort(img, kTagImageLength, img->image_length);
  {
    const uint16_t spp = img->samples_per_pixel;
    uint16_t local[4];
    // BitsPerSample carries one value per sample, so three 8-bit samples give 8, 8, 8. Up to four
    // fit on the stack; more need a heap block, which is freed right after SetTag.
    uint16_t* bits = spp <= 4 ? local : static_cast<uint16_t*>(MxAlloc(2u * spp));
    if (!bits) {
      ReportError(kMsgNoMemTagDataCreate);
      g_lib.io_error = -1;
    } else {
      for (uint16_t i = 0; i < spp; ++i) bits[i] = img->bits_per_sample;
      SetTag(img, kTagBitsPerSample, kTypeShort, spp, bits);
      if (bits != local) MxFree(bits);
    }
  }
  SetShort(img, kTagCompression, img->compression);
  SetShort(img, kTagFillOrder, img->fill_order);
  SetShort(img, kTagPhotometric, img->photometric);
  SetLong(img, kTagStripByteCounts, img->strip_byte_count);
  SetShort(img, kTagPlanarConfig, img->planar_config);
  SetShort(img, kTagSamplesPerPixel, img->samples_per_pixel);
  SetLong(img, kTagRowsPerStrip, img->rows_per_strip);

  // SetResolution calls back into this function, but it stores 1.0 in both fields first, so the
  // nested call skips this line and the recursion ends.
  if (img->x_resolution == 0.0 && img->y_resolution == 0.0) SetResolution(img, 1.0, 1.0, 1);
  PrepareColormap(img);
  return g_lib.io_error == -1 ? -1 : img->entry_count;
}

int16_t SetImageSize(TIFFIMG* img, uint16_t width, uint16_t length) {
  img->image_width = width;
  img->image_length = length;
  return UpdateStandardTags(img);
}

int16_t SetSampleLayout(TIFFIMG* img, uint16_t bits_per_sample, uint16_t samples_per_pixel,
                        uint16_t planar_config) {
  img->bits_per_sample = bits_per_sample;
  img->samples_per_pixel = samples_per_pixel;
  img->planar_config = planar_config;
  return UpdateStandardTags(img);
}

int16_t SetPlanarConfig(TIFFIMG* img, uint16_t value) {
  img->planar_config = value;
  return UpdateStandardTags(img);
}

// Choosing palette also creates the colour map through UpdateStandardTags. Changing away from it
// leaves the ColorMap entry in the list until DropStrayColorMap removes it at writing.
int16_t SetPhotometric(TIFFIMG* img, uint16_t value) {
  img->photometric = value;
  return UpdateStandardTags(img);
}

// Zero and values above 32773 are refused without a report and leave the handle unchanged; values
// in between are not checked against the known compressions.
int16_t SetCompression(TIFFIMG* img, uint16_t value) {
  if (value == 0 || value > kCompressionPackBits) return -1;
  img->compression = value;
  return UpdateStandardTags(img);
}

int16_t SetSoftware(TIFFIMG* img, const char* text) { return SetText(img, kTagSoftware, text); }
int16_t SetHostComputer(TIFFIMG* img, const char* text) { return SetText(img, kTagHostComputer, text); }
int16_t SetArtist(TIFFIMG* img, const char* text) { return SetText(img, kTagArtist, text); }

int16_t SetDateTime(TIFFIMG* img, const char* text) {
  // Declared outside the if because text may point at it until SetText returns.
  char now[64];
  if (!text) {
    // The TIFF form "YYYY:MM:DD HH:MM:SS", local time.
    std::time_t t = std::time(nullptr);
    std::tm local{};
    // A failed conversion still gives a well-formed string, "1900:01:00 00:00:00".
    if (!localtime_r(&t, &local)) std::memset(&local, 0, sizeof local);
    std::snprintf(now, sizeof now, "%4d:%02d:%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    text = now;
  }
  return SetText(img, kTagDateTime, text);
}

int16_t SetResolution(TIFFIMG* img, double x, double y, uint16_t unit) {
  img->x_resolution = x;
  img->y_resolution = y;
  UpdateStandardTags(img);
  SetShort(img, kTagResolutionUnit, unit);
  // The denominator depends on the byte order: 72 is stored as 720000/10000 in a Motorola file and
  // as 72/1 in an Intel one.
  const uint32_t d = img->byte_order == kOrderMotorola ? 10000 : 1;
  uint32_t xr[2], yr[2];
  Rational(x, d, xr);
  Rational(y, d, yr);
  SetTag(img, kTagXResolution, kTypeRational, 1, xr);
  SetTag(img, kTagYResolution, kTypeRational, 1, yr);
  return g_lib.io_error == -1 ? -1 : 0;
}

// The fields are first set to a one-sample BlackIsZero image, and the switch changes what the
// class needs. An unknown class returns -1 with those fields and the size already overwritten, but
// tiff_class unchanged.
int16_t SetImageClass(TIFFIMG* img, int16_t tiff_class, uint16_t width, uint16_t length) {
  img->fill_order = kFillMsbFirst;
  img->photometric = kPhotometricBlackIsZero;
  img->planar_config = kPlanarContig;
  img->samples_per_pixel = 1;
  img->image_width = width;
  img->image_length = length;
  switch (tiff_class) {
    case 1: case 6: img->bits_per_sample = 1; break;
    case 2: case 7: img->bits_per_sample = 2; break;
    case 3: case 8: img->bits_per_sample = 4; break;
    case 10: img->bits_per_sample = 4; img->fill_order = kFillLsbFirst; break;
    case 4: case 9: case 11: img->bits_per_sample = 8; break;
    case 5:
      img->bits_per_sample = 8;
      img->samples_per_pixel = 3;
      img->photometric = kPhotometricRgb;
      break;
    case 12: img->bits_per_sample = 16; break;
    case 13:
      img->bits_per_sample = 8;
      img->samples_per_pixel = 4;
      img->photometric = kPhotometricSeparated;
      break;
    default: return -1;
  }
  img->tiff_class = tiff_class;
  if (tiff_class >= 6 && tiff_class <= 9) img->photometric = kPhotometricPalette;
  // UpdateStandardTags ignores the result of its own PrepareColormap call; calling it again here
  // makes a colour map failure reach the caller. When the map is already sound, the second call
  // changes nothing.
  if (UpdateStandardTags(img) == -1 || PrepareColormap(img) == -1) return -1;
  return 0;
}

// Every refresh of the standard tags comes through here, so a matching map must be kept or each
// setter would discard the palette. A new depth replaces it: 4 bits need 16 entries per array and
// a ColorMap count of 48.
int16_t PrepareColormap(TIFFIMG* img) {
  if (img->photometric != kPhotometricPalette) return 0;
  if (img->bits_per_sample < 1 || img->bits_per_sample > 8 || img->samples_per_pixel != 1) {
    ReportError(kMsgClutNotRev6);
    return -1;
  }
  const uint32_t n = 1u << img->bits_per_sample;
  IFDENTRY* map = FindTag(img, kTagColorMap);
  // Other builders may have replaced the arrays since: keep them only when
  // they still hold exactly n entries.
  if (map && map->type == kTypeShort && map->count == 3 * n && img->clut_red && img->clut_green && img->clut_blue &&
      img->clut_entries == n)
    return 0;
  FreeClut(img);
  img->clut_red = static_cast<uint16_t*>(MxAlloc(2 * n));
  img->clut_green = static_cast<uint16_t*>(MxAlloc(2 * n));
  img->clut_blue = static_cast<uint16_t*>(MxAlloc(2 * n));
  if (!img->clut_red || !img->clut_green || !img->clut_blue) {
    FreeClut(img);
    img->clut_entries = 0;
    ReportError(kMsgNoMemClut);
    return -1;
  }
  img->clut_entries = n;
  // No values are passed: they stay in the CLUT arrays, from which WriteColormap writes them, and
  // PlaceValues fills in their position.
  SetTag(img, kTagColorMap, kTypeShort, 3 * n, nullptr);
  return g_lib.io_error == -1 ? -1 : 0;
}

// rgb holds interleaved 8-bit triplets, three bytes for each entry copied. The levels are stored
// unscaled; WriteColormap widens them, 0x80 to 0x8080.
int16_t SetColormap(TIFFIMG* img, const uint8_t* rgb) {
  if (img->photometric != kPhotometricPalette) return -1;
  if (!img->clut_red && PrepareColormap(img) == -1) return -1;
  IFDENTRY* map = FindTag(img, kTagColorMap);
  if (!map || !img->clut_red) return -1;
  // Never index past the arrays, whoever made them.
  uint32_t n = map->count / 3;
  if (n > img->clut_entries) n = img->clut_entries;
  for (uint32_t i = 0; i < n; ++i) {
    img->clut_red[i] = rgb[3 * i];
    img->clut_green[i] = rgb[3 * i + 1];
    img->clut_blue[i] = rgb[3 * i + 2];
  }
  return 0;
}

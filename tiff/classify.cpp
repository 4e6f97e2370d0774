#include "tiff/classify.h"

#include <cstdio>

#include "tiff/errors.h"
#include "tiff/ifd.h"
#include "tiff/messages.h"
#include "tiff/tags.h"

namespace {

const char* const kClassNames[16] = {
    "UnKnown",
    "Class B",
    "Class G 2 BitsSample",
    "Class G 4 BitsSample",
    "Class G 8 BitsSample",
    "Class R",
    "Class P 1 BitsSample",
    "Class P 2 BitsSample",
    "Class P 4 BitsSample",
    "Class P 8 BitsSample",
    "Class Towns  16 Color",
    "Class Towns 256 Color",
    "Class Towns 32K Color",
    "Class S",
    "Class Y",
    "Class R CIELAB.",
};

const char* const kCompressionNames[7] = {
    "UnKnown", "Un", "CCITT 1D", "Group 3 Fax", "Group 4 Fax", "LZW", "JPEG",
};

// Colour samples of each photometric interpretation 0..8.
const uint16_t kColourSamples[9] = {1, 1, 3, 1, 1, 3, 3, 3, 3};


// Names for the refusal message of compressions that have no entry of their
// own in the report's table, so that a file is refused under its real name.
struct NamedCompression {
  uint16_t value;
  const char* name;
};
const NamedCompression kRefusedNames[] = {
    {7, "JPEG"},          {8, "Deflate"},        {32766, "NeXT"},        {32771, "CCITT 1D/Word"},
    {32809, "ThunderScan"}, {32908, "PixarFilm"}, {32909, "PixarLog"},   {32946, "Deflate"},
    {34661, "JBIG"},      {34676, "SGI LogLuv"}, {34677, "SGI LogLuv"}, {34712, "JPEG 2000"},
    {34887, "LERC"},      {34925, "LZMA"},       {50000, "ZSTD"},       {50001, "WebP"},
};

// The value of an inline entry: LONG as it stands, other types their low half.
uint32_t ShortOrLong(const IFDENTRY* e) {
  return e->type == kTypeLong ? e->value : (e->value & 0xFFFFu);
}

bool CompressionDecodable(TIFFIMG* img) {
  switch (img->compression) {
    case kCompressionUnset:
    case kCompressionNone:
    case kCompressionCcittRle:
    case kCompressionLzw:
    case kCompressionPackBits:
      return true;
    case kCompressionGroup3:
      // Only one-dimensional coding without uncompressed mode.
      return (GetT4Options(img) & (kT4TwoDimensional | kT4Uncompressed)) == 0;
    default:
      return false;
  }
}

// Tiles instead of strips: the strip reader would take the image as one
// strip from the start of the file. A single inline StripOffsets value is
// not kept in the list, so strip_offset tells whether there was one.
bool IsTiled(TIFFIMG* img) {
  if (FindTag(img, kTagStripOffsets) || img->strip_offset != 0) return false;
  return FindTag(img, kTagTileOffsets) || FindTag(img, kTagTileWidth) || FindTag(img, kTagTileLength);
}

// The first SampleFormat value, 1 (unsigned integers) when there is none.
uint32_t SampleFormat(TIFFIMG* img) {
  if (!FindTag(img, kTagSampleFormat)) return 1;
  uint32_t format = 1;
  if (TAGIMG* block = GetTagValue(img, kTagSampleFormat)) {
    if (block->count > 0 && block->values) format = block->values[0];
    else if (block->count > 0 && block->bytes) format = block->bytes[0];
    FreeTagValue(block);
  }
  return format;
}

// Horizontal differencing on rows the converters do not undo it for.
int16_t RefusePredictor() {
  ReportError(kMsgTiffFormatNotSupported);
  return -1;
}

// Why no class fits, said by the first thing the converters cannot take:
// the sample size, then the interpretation, then the number of samples.
int16_t RefuseNoClass(const TIFFIMG* img) {
  const uint16_t bits = img->bits_per_sample;
  const uint16_t pm = img->photometric;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8) {
    ReportErrorF(kFmtBitsNotSupported, static_cast<unsigned>(bits));
  } else if (pm > 8 || pm == 4 || pm == 6 || pm == 7) {
    ReportErrorF(kFmtPhotometricNotSupported, static_cast<unsigned>(pm));
  } else {
    ReportErrorF(kFmtSamplesNotSupported, static_cast<unsigned>(img->samples_per_pixel),
                 static_cast<unsigned>(bits));
  }
  return -1;
}

// A class whose converter reads fewer samples than a pixel holds would draw
// the other samples as pixels: packed grey and palette rows have exactly one
// sample, 8-bit ones one more at most (alpha), colour at least three.
bool SamplesFit(const TIFFIMG* img, int16_t tiff_class) {
  const uint16_t spp = img->samples_per_pixel;
  switch (tiff_class) {
    case kClassB:
    case kClassG2:
    case kClassG4:
    case kClassP1:
    case kClassP2:
    case kClassP4:
    case kClassTowns16:
    case kClassTowns32K:
      return spp == 1;
    case kClassG8:
    case kClassP8:
    case kClassTowns256:
      return spp >= 1 && spp <= 2;
    case kClassR:
    case kClassS:
      return spp >= 3;
    default:
      return true;
  }
}

int16_t EndWith(TIFFIMG* img, int16_t tiff_class) {
  img->tiff_class = tiff_class;
  return tiff_class;
}

// Ends with the class, unless (strict) its converter cannot take the samples.
int16_t Decide(TIFFIMG* img, int16_t tiff_class, int16_t strict) {
  if (strict && !SamplesFit(img, tiff_class)) {
    ReportErrorF(kFmtSamplesNotSupported, static_cast<unsigned>(img->samples_per_pixel),
                 static_cast<unsigned>(img->bits_per_sample));
    return -1;
  }
  return EndWith(img, tiff_class);
}

// An 8-bit single-sample image: FM Towns 256 colours or plain grey.
int16_t TownsOrGrey(TIFFIMG* img) {
  int16_t candidate = kClassG8;
  if (img->open_mode & kOpenReads) {
    // Without resolutions it cannot be a Towns image; it is grey.
    if (ReadResolution(img) != 0) return candidate;
  }
  if (img->x_resolution == 75.0 && img->y_resolution == 75.0 &&
      img->photometric == kPhotometricBlackIsZero) {
    if (const IFDENTRY* e = FindTag(img, kTagSubfileType); e && ShortOrLong(e) != 0)
      candidate = kClassTowns256;
    if (const IFDENTRY* e = FindTag(img, kTagNewSubfileType); e && ShortOrLong(e) == 0)
      candidate = kClassTowns256;
    if (FindTag(img, kTagStripOffsets) || img->strip_offset != 512) candidate = kClassG8;
  }
  return candidate;
}

}  // namespace

const char* ClassName(int16_t tiff_class) {
  if (tiff_class < 0 || tiff_class > 15) return kClassNames[0];
  return kClassNames[tiff_class];
}

const char* CompressionName(const TIFFIMG* img) {
  if (img->compression <= kCompressionOldJpeg) return kCompressionNames[img->compression];
  if (img->compression <= kCompressionCcittRleWord) return "CCITT 1D/Word";
  return "PackBits";
}

const char* RefusedCompressionName(const TIFFIMG* img, char* buffer, size_t size) {
  if (img->compression <= kCompressionOldJpeg) return kCompressionNames[img->compression];
  for (const NamedCompression& n : kRefusedNames)
    if (n.value == img->compression) return n.name;
  std::snprintf(buffer, size, "Compression %u", static_cast<unsigned>(img->compression));
  return buffer;
}

namespace {

// Strict only: compressions the strip code cannot decode, and tiles. False
// after the report.
bool Decodable(TIFFIMG* img) {
  if (!CompressionDecodable(img)) {
    char name[32];
    ReportErrorF(kFmtCompressionNotSupported, RefusedCompressionName(img, name, sizeof name));
    return false;
  }
  if (IsTiled(img)) {
    ReportError(kMsgTiledNotSupported);
    return false;
  }
  // Neither strips nor tiles: the strip reader would take the header for
  // pixels (position 0 holds no image data).
  if (!FindTag(img, kTagStripOffsets) && img->strip_offset == 0) {
    ReportError(kMsgBadFileStructure);
    return false;
  }
  return true;
}

// samples_per_pixel and bits_per_sample where the directory left them 0.
// -1 after refusing separate planes (strict).
int16_t SampleLayout(TIFFIMG* img, int16_t strict) {
  if (img->samples_per_pixel == 0) {
    if (!FindTag(img, kTagSamplesPerPixel)) img->samples_per_pixel = 1;
    if (const IFDENTRY* bits = FindTag(img, kTagBitsPerSample);
        bits && bits->count != img->samples_per_pixel)
      img->samples_per_pixel = static_cast<uint16_t>(bits->count);
  }
  // Separate planes are refused once the sample count is known: one plane is
  // the same layout as contiguous samples.
  if (strict && img->planar_config > kPlanarContig && img->samples_per_pixel != 1) {
    ReportError(kMsgTiffFormatNotSupported);
    return -1;
  }

  if (img->bits_per_sample == 0) {
    uint16_t bits = 1;
    if (TAGIMG* block = GetTagValue(img, kTagBitsPerSample)) {
      if (block->count > 0 && block->values) bits = static_cast<uint16_t>(block->values[0]);
      else if (block->count > 0 && block->bytes) bits = block->bytes[0];
      FreeTagValue(block);
    }
    img->bits_per_sample = bits;
  }
  return 0;
}

// rows_per_strip, strip_count and direct_read from the image's length and
// its strip offsets; -1 for strips that cannot add up.
int16_t StripLayout(TIFFIMG* img, int16_t strict) {
  const uint16_t samples = img->samples_per_pixel;
  // Separate planes of one sample are laid out like contiguous samples.
  const bool separate = img->planar_config == kPlanarSeparate && samples != 1;
  const bool contiguous =
      img->planar_config == kPlanarContig || (img->planar_config == kPlanarSeparate && samples == 1);
  const IFDENTRY* offsets = FindTag(img, kTagStripOffsets);

  if (img->rows_per_strip == 0) {
    img->rows_per_strip = img->image_length;
    if (contiguous && offsets && offsets->count != 0) img->rows_per_strip /= offsets->count;
    // More strips than rows: no row count would make the strips add up.
    if (img->rows_per_strip == 0 && img->image_length != 0) {
      if (strict) ReportError(kMsgBadFileStructure);
      return -1;
    }
  }

  img->strip_count = 1;
  img->strip_info->direct_read = 1;
  const uint32_t length = img->image_length;
  if (length == img->rows_per_strip) {
    if (separate) {
      if (!offsets || offsets->count > samples) return -1;
      img->strip_count = samples;
      img->strip_info->direct_read = 0;
    }
  } else if (length > img->rows_per_strip) {
    if (!offsets) {
      img->rows_per_strip = length;
    } else {
      const uint32_t count = (img->rows_per_strip + length - 1) / img->rows_per_strip;
      img->strip_count = static_cast<uint16_t>(count);
      if (img->strip_count > 1) img->strip_info->direct_read = 0;
    }
  }
  return 0;
}

// The predictor, whether the stored bytes can be read directly, and (strict)
// the refusal of signed and floating-point samples, which would be read as
// unsigned levels. -1 after that refusal.
int16_t SampleCoding(TIFFIMG* img, int16_t strict) {
  img->predictor_on =
      (img->compression == kCompressionLzw && GetPredictor(img) == kPredictorHorizontal) ? 1 : 0;
  // --decode=all: the stored form is read into the 8-bit rows described now.
  if (strict && g_lib.decode_all && FinishModernGeometry(img) != 0) return -1;

  if (strict && img->strip_info->direct_read == 1 &&
      (img->compression > kCompressionNone || img->photometric == kPhotometricUnread14))
    img->strip_info->direct_read = 0;

  if (strict) {
    const uint32_t format = SampleFormat(img);
    if (format == 2 || format == 3) {
      ReportErrorF(kFmtSampleFormatNotSupported, static_cast<unsigned>(format));
      return -1;
    }
  }
  return 0;
}

// The extra samples (into strip_info) and what is left: the colour samples.
uint16_t ColourSamples(TIFFIMG* img) {
  const uint16_t samples = img->samples_per_pixel;
  uint16_t extra;
  if (const IFDENTRY* e = FindTag(img, kTagExtraSamples)) {
    extra = static_cast<uint16_t>(e->count);
  } else {
    // Interpretations beyond the table: every sample is a colour sample.
    const uint16_t colours =
        img->photometric <= kPhotometricLastKnown ? kColourSamples[img->photometric] : samples;
    extra = static_cast<uint16_t>(samples - colours);
  }
  img->strip_info->extra_samples = extra;
  return static_cast<uint16_t>(samples - extra);
}

// The classes told apart by the sample depth. False when the depth decides
// nothing and the colour space has to; otherwise *result is the outcome.
bool DecideByDepth(TIFFIMG* img, int16_t strict, uint16_t colours, int16_t* result) {
  const uint16_t photometric = img->photometric;
  switch (img->bits_per_sample) {
    case 1:
      if (strict && img->predictor_on) *result = RefusePredictor();
      else if (photometric == kPhotometricWhiteIsZero || photometric == kPhotometricBlackIsZero)
        *result = Decide(img, kClassB, strict);
      else if (photometric == kPhotometricPalette) *result = Decide(img, kClassP1, strict);
      else if (strict) *result = RefuseNoClass(img);
      else *result = EndWith(img, kClassR);
      return true;
    case 2:
      if (strict && img->predictor_on) *result = RefusePredictor();
      else *result = Decide(img, photometric == kPhotometricPalette ? kClassP2 : kClassG2, strict);
      return true;
    case 4:
      if (img->has_colormap && photometric == kPhotometricPalette) {
        *result = Decide(img, kClassP4, strict);
        return true;
      }
      if (colours != 1) return false;
      img->towns_check = img->fill_order == kFillLsbFirst ? 1 : 0;
      if (img->towns_check == 1 && photometric == kPhotometricBlackIsZero)
        *result = Decide(img, kClassTowns16, strict);
      else *result = Decide(img, kClassG4, strict);
      return true;
    case 8:
      if (img->has_colormap && photometric == kPhotometricPalette)
        *result = Decide(img, kClassP8, strict);
      else if (photometric == kPhotometricSeparated && img->samples_per_pixel >= 3)
        *result = Decide(img, kClassS, strict);
      else if (photometric == kPhotometricYCbCr && img->samples_per_pixel == 3)
        *result = Decide(img, kClassY, strict);
      else if (colours != 1) return false;
      else if (img->towns_check == 0) *result = Decide(img, kClassG8, strict);
      else *result = Decide(img, TownsOrGrey(img), strict);
      return true;
    default:
      return false;
  }
}

// The classes the depth left open: RGB and CIELab.
int16_t DecideByColourSpace(TIFFIMG* img, int16_t strict) {
  if (img->photometric == kPhotometricRgb) {
    if (strict) {
      if (img->bits_per_sample != 8 && img->bits_per_sample != 4) return RefuseNoClass(img);
      if (img->bits_per_sample == 4 && img->strip_info->extra_samples != 0 &&
          img->compression == kCompressionLzw && img->predictor_on == 1)
        return RefusePredictor();
    }
    return Decide(img, kClassR, strict);
  }
  if (img->photometric == kPhotometricCieLab) return EndWith(img, kClassCielab);
  if (strict) return RefuseNoClass(img);
  return -1;
}

}  // namespace

int16_t ClassifyImage(TIFFIMG* img, int16_t strict) {
  if (img->open_mode & kOpenReads) {
    if (ReadIfd(img, 1) == -1) return -1;
  }
  // --decode=all decides first which of today's forms it reads; those skip
  // the refusals of the forms the strip code cannot decode.
  if (strict && g_lib.decode_all && ClassifyModern(img) != 0) return -1;
  if (strict && !g_lib.modern.active && !Decodable(img)) return -1;
  if (SampleLayout(img, strict) == -1 || StripLayout(img, strict) == -1) return -1;
  if (SampleCoding(img, strict) == -1) return -1;

  if (img->photometric == kPhotometricBlackIsZero && img->bits_per_sample == 16 &&
      img->max_sample_value == 0x7FFF)
    return Decide(img, kClassTowns32K, strict);

  const uint16_t colours = ColourSamples(img);
  img->has_colormap = FindTag(img, kTagColorMap) ? 1 : 0;
  int16_t result;
  if (DecideByDepth(img, strict, colours, &result)) return result;
  return DecideByColourSpace(img, strict);
}

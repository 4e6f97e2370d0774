#include "tiff/classify.h"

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


// The value of an inline entry: LONG as it stands, other types their low half.
uint32_t ShortOrLong(const IFDENTRY* e) {
  return e->type == kTypeLong ? e->value : (e->value & 0xFFFFu);
}

bool CompressionDecodable(TIFFIMG* img) {
  switch (img->compression) {
    case 0:
    case 1:
    case 2:
    case 5:
    case 32773:
      return true;
    case 3:
      // Only one-dimensional coding without uncompressed mode.
      return (GetT4Options(img) & 3u) == 0;
    default:
      return false;
  }
}

int16_t EndWith(TIFFIMG* img, int16_t tiff_class) {
  img->tiff_class = tiff_class;
  return tiff_class;
}

// An 8-bit single-sample image: FM Towns 256 colours or plain grey.
int16_t TownsOrGrey(TIFFIMG* img) {
  int16_t candidate = kClassG8;
  if (img->open_mode & 1) {
    // Without resolutions it cannot be a Towns image; it is grey.
    if (ReadResolution(img) != 0) return candidate;
  }
  if (img->x_resolution == 75.0 && img->y_resolution == 75.0 && img->photometric == 1) {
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
  if (img->compression <= 6) return kCompressionNames[img->compression];
  if (img->compression <= 32771) return "CCITT 1D/Word";
  return "PackBits";
}

int16_t ClassifyImage(TIFFIMG* img, int16_t strict) {
  if (img->open_mode & 1) {
    if (ReadIfd(img, 1) == -1) return -1;
  }
  if (strict) {
    if (!CompressionDecodable(img)) {
      ReportErrorF(kFmtCompressionNotSupported, CompressionName(img));
      return -1;
    }
  }

  if (img->samples_per_pixel == 0) {
    if (!FindTag(img, kTagSamplesPerPixel)) img->samples_per_pixel = 1;
    if (const IFDENTRY* bits = FindTag(img, kTagBitsPerSample);
        bits && bits->count != img->samples_per_pixel)
      img->samples_per_pixel = static_cast<uint16_t>(bits->count);
  }
  const uint16_t samples = img->samples_per_pixel;
  // Separate planes are refused once the sample count is known: one plane is
  // the same layout as contiguous samples.
  if (strict && img->planar_config > 1 && samples != 1) {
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

  // Separate planes of one sample are laid out like contiguous samples.
  const bool separate = img->planar_config == 2 && samples != 1;
  const bool contiguous = img->planar_config == 1 || (img->planar_config == 2 && samples == 1);
  const IFDENTRY* offsets = FindTag(img, kTagStripOffsets);

  if (img->rows_per_strip == 0) {
    img->rows_per_strip = img->image_length;
    if (contiguous && offsets && offsets->count != 0) img->rows_per_strip /= offsets->count;
    // More strips than rows: no row count would make the strips add up.
    if (img->rows_per_strip == 0 && img->image_length != 0) return -1;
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

  img->predictor_on = (img->compression == 5 && GetPredictor(img) == 2) ? 1 : 0;

  if (strict && img->strip_info->direct_read == 1 && (img->compression > 1 || img->photometric == 14))
    img->strip_info->direct_read = 0;

  if (img->photometric == 1 && img->bits_per_sample == 16 && img->max_sample_value == 0x7FFF)
    return EndWith(img, kClassTowns32K);

  uint16_t extra;
  if (const IFDENTRY* e = FindTag(img, kTagExtraSamples)) {
    extra = static_cast<uint16_t>(e->count);
  } else {
    // Interpretations beyond the table: every sample is a colour sample.
    const uint16_t colours = img->photometric <= 8 ? kColourSamples[img->photometric] : samples;
    extra = static_cast<uint16_t>(samples - colours);
  }
  img->strip_info->extra_samples = extra;
  const uint16_t colours = static_cast<uint16_t>(samples - extra);

  img->has_colormap = FindTag(img, kTagColorMap) ? 1 : 0;

  switch (img->bits_per_sample) {
    case 1:
      if (strict && img->predictor_on) return -1;
      if (img->photometric == 0 || img->photometric == 1) return EndWith(img, kClassB);
      if (img->photometric == 3) return EndWith(img, kClassP1);
      if (strict) return -1;
      return EndWith(img, kClassR);
    case 2:
      if (strict && img->predictor_on) return -1;
      return EndWith(img, img->photometric == 3 ? kClassP2 : kClassG2);
    case 4:
      if (img->has_colormap && img->photometric == 3) return EndWith(img, kClassP4);
      if (colours == 1) {
        img->towns_check = img->fill_order == 2 ? 1 : 0;
        if (img->towns_check == 1 && img->photometric == 1) return EndWith(img, kClassTowns16);
        return EndWith(img, kClassG4);
      }
      break;
    case 8:
      if (img->has_colormap && img->photometric == 3) return EndWith(img, kClassP8);
      if (img->photometric == 5 && samples >= 3) return EndWith(img, kClassS);
      if (img->photometric == 6 && samples == 3) return EndWith(img, kClassY);
      if (colours == 1) {
        if (img->towns_check == 0) return EndWith(img, kClassG8);
        return EndWith(img, TownsOrGrey(img));
      }
      break;
    default:
      break;
  }

  if (img->photometric == 2) {
    if (strict) {
      if (img->bits_per_sample != 8 && img->bits_per_sample != 4) return -1;
      if (img->bits_per_sample == 4 && extra != 0 && img->compression == 5 && img->predictor_on == 1)
        return -1;
    }
    return EndWith(img, kClassR);
  }
  if (img->photometric == 8) return EndWith(img, kClassCielab);
  return -1;
}

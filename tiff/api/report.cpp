#include "tiff/report.h"

#include <cstdio>

#include "os/console.h"
#include "tiff/classify.h"
#include "tiff/decode/strip_table.h"
#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/tags.h"

namespace {

struct TextTag {
  uint16_t tag;
  const char* label;
};

const TextTag kTextTags[] = {
    {kTagDocumentName, "ﾄﾞｷｭﾒﾝﾄ名称: "},
    {kTagImageDescription, "       ｺﾒﾝﾄ: "},
    {kTagMake, "ｽｷｬﾅﾒｰｶｰ   : "},
    {kTagModel, "    形式   : "},
    {kTagSoftware, "ｿﾌﾄｳｪｱ名称 : "},
    {kTagDateTime, "作成日時   : "},
    {kTagArtist, "ﾌｧｲﾙ作成者 : "},
    {kTagHostComputer, "作成機種   : "},
    {kTagCopyright, "ﾌｧｲﾙ作成   : "},
};

const char* UnitText(uint16_t unit) {
  switch (unit) {
    case 1:
      return "Screen Resolution";
    case 2:
      return "DotPerInch";
    case 3:
      return "DotPerCentimeter";
    default:
      return "";   // 0 and units no one defined
  }
}

// 2 to the power n in 32 bits (0 once the bit has left the word).
uint32_t PowerOfTwo(uint32_t n) { return n < 32 ? (uint32_t{1} << n) : 0u; }

// The value a 32-bit %d / %ld shows.
long Signed32(uint32_t v) { return static_cast<long>(static_cast<int32_t>(v)); }

// Element i of a SHORT, LONG or BYTE block, or fallback when it has none.
bool ValueAt(const TAGIMG* block, uint16_t i, uint32_t* out) {
  if (!block || i >= block->count) return false;
  if (block->values && (block->type == kTypeShort || block->type == kTypeLong)) {
    *out = block->values[i];
    return true;
  }
  if (block->bytes && block->type == kTypeByte) {
    *out = block->bytes[i];
    return true;
  }
  return false;
}

}  // namespace

uint32_t LibraryVersion() {
  return uint32_t{kLibVersionMajor} * 65536u + uint32_t{kLibVersionMinor} * 256u + kLibVersionPatch;
}

void PrintLibraryVersion() {
  const uint32_t v = LibraryVersion();
  ConPrintf(stdout, "This software MORAVEX version %u.%u.%u used.\n", v / 65536u, (v / 256u) % 256u,
            v % 256u);
}

void PrintSampleRanges(TIFFIMG* img) {
  TAGIMG* bits = GetTagValue(img, kTagBitsPerSample);
  TAGIMG* mins = GetTagValue(img, kTagMinSampleValue);
  TAGIMG* maxs = GetTagValue(img, kTagMaxSampleValue);
  if (bits) {
    for (uint16_t i = 0; i < bits->count; ++i) {
      uint32_t b = 0;
      ValueAt(bits, i, &b);
      uint32_t lo = 0;
      if (!ValueAt(mins, i, &lo)) lo = 0;
      uint32_t hi;
      if (!ValueAt(maxs, i, &hi)) hi = PowerOfTwo(b & 0xFFu) - 1u;
      ConPrintf(stdout, "  標本値(%d): %ld Bits (use value %3ld - %3ld)\n", i, Signed32(b), Signed32(lo),
                Signed32(hi));
    }
  }
  FreeTagValue(bits);
  FreeTagValue(mins);
  FreeTagValue(maxs);
}

namespace {

// Level 0: the version, the file, its size, byte order, compression and class.
void PrintClassLines(TIFFIMG* img, const char* path) {
  ConPrintf(stdout, "MORAVEX Ver: %d.%02d.%02d\n", kLibVersionMajor, kLibVersionMinor, kLibVersionPatch);
  ConPrintf(stdout, "入力ﾌｧｲﾙ名 : %s\n", ConVisible(path).c_str());
  ConPrintf(stdout, "画像ｻｲｽﾞ   : %u x %u\n", img->image_width, img->image_length);
  ConPrintf(stdout, "ﾊﾞｲﾄｵｰﾀﾞ   : %s\n", img->byte_order == 0 ? "Intel format" : "Motorora format");
  ConPrintf(stdout, "圧縮形式   : %s Compression\n", CompressionName(img));
  ConPrintf(stdout, "TIFF種別   : %s", ClassName(img->tiff_class));
  if (img->compression == kCompressionGroup3 || img->compression == kCompressionGroup4)
    ConWrite(stdout, "(Class F)");
  else if (img->compression == kCompressionOldJpeg && FindTag(img, kTagJpegProc))
    ConWrite(stdout, "(JPEG-in-TIFF)");
  ConWrite(stdout, "\n");
}

// Level 1: tags, layout, strips, samples and their ranges, resolution.
void PrintLayout(TIFFIMG* img) {
  ConPrintf(stdout, "存在TAG数  : %d\n", img->entry_count);
  // The layout words are fixed text too: they take the console's encoding.
  ConWrite(stdout, "ｲﾒｰｼﾞ構成  : ");
  ConWrite(stdout, img->planar_config == kPlanarSeparate ? "面順次\n" : "点順次\n");
  ConPrintf(stdout, "ﾋﾞｯﾄ充填   : %s\n", img->fill_order == kFillLsbFirst ? "LSB->MSB" : "MSB->LSB");
  ConPrintf(stdout, "ﾌｧｲﾙﾌﾞﾛｯｸ  : %5u Strip /Image (1 Strip  = %5lu Rows)\n", img->strip_count,
            static_cast<unsigned long>(img->rows_per_strip));
  ConWrite(stdout, "ﾋﾟｸｾﾙ構成  : ");
  ConPrintf(stdout, "%5d Sample/Pixel (1 Sample = %5d Bits)\n", img->samples_per_pixel,
            img->bits_per_sample);
  const uint32_t levels = PowerOfTwo(img->bits_per_sample);
  if (img->min_sample_value == 0 && img->max_sample_value == 0) {
    ConPrintf(stdout, "階調限界値 : %ld level\n", Signed32(levels));
    PrintSampleRanges(img);
  } else {
    ConPrintf(stdout, "色利用範囲 : %d ～ %d (Max colorlevel %ld)\n", img->min_sample_value,
              img->max_sample_value, Signed32(levels));
  }
  ConPrintf(stdout, "最小値ｲﾒｰｼﾞ: %s\n",
            img->photometric == kPhotometricWhiteIsZero ? "White" : "Black");
  if (ReadResolution(img) == 0) {
    const char* unit = UnitText(GetResolutionUnit(img));
    ConPrintf(stdout, "解像度 X   : %6.2f %s\n", img->x_resolution, unit);
    ConPrintf(stdout, "       Y   : %6.2f %s\n", img->y_resolution, unit);
  }
}

// Level 1: the options of the fax codings and of LZW.
void PrintCodingOptions(TIFFIMG* img) {
  switch (img->compression) {
    case kCompressionGroup3: {
      const uint32_t t4 = GetT4Options(img);
      const char* coding = (t4 & kT4TwoDimensional) ? "MR" : (t4 & kT4Uncompressed) ? "Un" : "MH";
      ConPrintf(stdout, "T.4 Options: %s EOL, %s Compression\n",
                (t4 & kT4FillBits) ? "byte align" : "bit fill", coding);
      break;
    }
    case kCompressionGroup4:
      ConPrintf(stdout, "T.6 Options: %s Compression\n",
                (GetT6Options(img) & kT6Uncompressed) ? "Un" : "");
      break;
    case kCompressionLzw:
      ConPrintf(stdout, "Predictor  : %s\n", GetPredictor(img) == kPredictorHorizontal ? "ON" : "OFF");
      break;
    default:
      break;
  }
}

// Level 1: the text tags the file has.
void PrintTextTags(TIFFIMG* img) {
  for (const TextTag& t : kTextTags) {
    TAGIMG* block = GetTagValue(img, t.tag);
    if (!block) continue;
    // A text tag stored as numbers has no text to show.
    if (block->bytes) {
      ConWrite(stdout, t.label);
      // The file's text must not drive the terminal or forge report lines.
      ConPrintf(stdout, "%s\n", ConVisible(reinterpret_cast<const char*>(block->bytes)).c_str());
    }
    FreeTagValue(block);
  }
}

// Level 2: the strip code lists every strip's position and size. -1 when
// the strip table of a decoded class cannot be read.
int16_t PrintStripPositions(TIFFIMG* img, int16_t level) {
  SetInfoLevel(static_cast<int16_t>(level - 1));
  ConWrite(stdout, "ﾌｧｲﾙ位置   : ");
  if (img->strip_info->direct_read) {
    ConWrite(stdout, "strip information no entry\n");
    return 0;
  }
  ConWrite(stdout, "\n");
  std::fflush(stdout);   // the strip code's reports go to stderr in between
  // A strip table that cannot be read is a damaged file, not a report:
  // fail. Classes the strip code does not decode list nothing.
  const bool decoded = img->tiff_class >= kClassB && img->tiff_class <= kClassS;
  if (PrepareStrips(img) != 0 && decoded) return -1;
  return 0;
}

}  // namespace

int16_t TiffInfo(const char* path, int16_t level) {
  TIFFIMG* img = TiffOpen(path, kOpenRead);
  if (!img) {
    ReportError(kMsgNoFileOrNotTiff);
    return -1;
  }
  if (ClassifyImage(img, 0) == -1) {
    ReportError(kMsgTiffFormatNotSupported);
    TiffClose(img);
    return -1;
  }

  PrintClassLines(img, path);
  if (level >= 1) {
    PrintLayout(img);
    PrintCodingOptions(img);
    PrintTextTags(img);
  }
  const int16_t result = level >= 2 ? PrintStripPositions(img, level) : 0;
  std::fflush(stdout);
  TiffClose(img);
  return result;
}

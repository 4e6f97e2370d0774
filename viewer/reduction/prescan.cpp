// The first pass of display mode 2: decode every row, count its colours, and
// build the palette and the colour lookup for the display pass.
#include "viewer/reduction/prescan.h"

#include <cstdio>

#include "os/console.h"
#include "tiff/alloc.h"
#include "tiff/classify.h"
#include "tiff/clut.h"
#include "tiff/decode/convert.h"
#include "tiff/decode/load.h"
#include "tiff/decode/strip_pipeline.h"
#include "tiff/decode/strips.h"
#include "tiff/tiffimg.h"
#include "viewer/reduction/config.h"
#include "viewer/reduction/histogram.h"
#include "viewer/reduction/palette.h"
#include "viewer/reduction/tone.h"
#include "viewer/display_twopass.h"

namespace {

void FreeCandidates() {
  MxFree(g_candidates.entry);
  g_candidates = CandidateList{};
}

void Repeat(char c, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) std::fputc(c, stderr);
}

}  // namespace

int16_t StartPrescan(int32_t width, int32_t height) {
  FreeCandidates();
  g_candidates.entry = static_cast<CandidateColour*>(MxAlloc(kMaxCandidates * sizeof(CandidateColour)));
  if (!g_candidates.entry) return -1;
  ReductionParams& p = g_reduction;
  p.x = width;
  p.y = height;
  BuildToneTables();
  p.l = p.x / 4;
  p.r = 3 * p.x / 4;
  p.u = p.y / 4;
  p.d = 3 * p.y / 4;
  return 0;
}

int16_t CompressColours() {
  ConWrite(stderr, "\rColor Compressing..");
  if (ClassifyColours() != 0) {
    FreeCandidates();
    return 1;
  }
  if (g_reduction.q != 0) AddSpecialColours();
  SelectPalette();
  SortPaletteByLuminance();
  BuildColourLookup();
  ConWrite(stderr, "complete.\n");
  FreeCandidates();
  return 0;
}

int16_t PrescanTwoPass(const char* file_name) {
  TIFFIMG* img = TiffOpen(file_name, 1);
  if (!img) {
    ConWrite(stdout, "指定されたﾌｧｲﾙが見付からないか、TIFFﾌｧｲﾙではありません\n");
    return -1;
  }
  if (ClassifyImage(img, 1) == -1) {
    TiffClose(img);
    return -1;
  }
  // Grey images need no pass; nor does one the display refuses (it says
  // why then), so a huge image costs nothing before that.
  double aspect;
  if (img->tiff_class <= kClassG8 || DisplayAspect(img, &aspect) == -1) {
    TiffClose(img);
    return 0;
  }
  SetConvertOptions(0);
  RowConverter convert = PickRowConverter(img);
  if (!convert) {
    TiffClose(img);
    return -1;
  }

  int16_t result = -1;
  bool end_program = false;
  uint8_t* strip_memory = nullptr;
  uint8_t* row = nullptr;
  if (PrepareStrips(img) == 0) {
    strip_memory = AllocStripMemory(img);
    row = AllocConvertedRow(img);
  }
  constexpr double kPrescanGamma = 2.2;   // -g does not reach the pre-scan
  if (row && MakeGammaClut(img, kPrescanGamma) != -1 && StartPrescan(img->image_width, img->image_length) == 0) {
    // The display pass's screen rows are kept as the rows go by, so that
    // it need not decode the image again (when it can use them).
    const bool keep = StartScreenRows(img);
    const uint32_t height = img->image_length;
    ConWrite(stdout, "pre-scan ");
    std::fflush(stdout);
    const uint32_t dots = (height + 15) / 16;
    Repeat('.', dots);
    Repeat('\b', dots);
    uint32_t y = 0;
    bool ok = true;
    g_lib.strip.row_converter = convert;   // strips decoded ahead are converted ahead
    for (uint16_t s = 0; ok && s < img->strip_count; ++s) {
      if (ReadStrip(img, s, strip_memory) == -1) {
        ok = false;
        break;
      }
      // Rows past the image height (surplus strips) are not part of the
      // image and the display pass never shows them: they are not counted.
      for (uint32_t k = 0; k < img->rows_per_strip && y < height; ++k) {
        if (y % 16 == 0) std::fputc(' ', stderr);
        uint8_t* raw = FetchRow(img, static_cast<uint16_t>(k), strip_memory);
        if (!raw) {
          ok = false;
          break;
        }
        uint8_t* converted = g_lib.strip.pipelined_rows ? ConvertedRowAhead(k) : nullptr;
        if (!converted) {
          convert(img, raw, row);
          converted = row;
        }
        CountRowColours(static_cast<int32_t>(y), converted);
        if (keep) KeepScreenRow(static_cast<int16_t>(y), static_cast<int16_t>(img->image_width), converted);
        ++y;
      }
    }
    if (ok) {
      end_program = CompressColours() != 0;
      result = end_program ? -1 : 0;
    }
    if (result == 0 && keep) OfferScreenRows(y, kPrescanGamma);
    else DropScreenRows();
  }
  g_lib.strip.row_converter = nullptr;
  FreeCandidates();
  MxFree(row);
  ReleaseStripMemory(strip_memory);
  TiffClose(img);
  if (end_program) g_reduction_exit(0);
  return result;
}

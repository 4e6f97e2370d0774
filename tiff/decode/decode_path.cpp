// A decode without a screen, in the order of the load driver.
#include "tiff/decode/decode_path.h"

#include "tiff/alloc.h"
#include "tiff/classify.h"
#include "tiff/clut.h"
#include "tiff/decode/convert.h"
#include "tiff/decode/strips.h"
#include "tiff/errors.h"
#include "tiff/messages.h"

// Turns an open handle into a stream of rows for a callback. Setup runs in a fixed order, since
// the converter is picked from the class and the buffers are sized after the strips are prepared.
// Strips are then read in turn, and each row is fetched, converted and handed on before the next.
int16_t DecodeImage(TIFFIMG* img, const DecodeOptions& options, DecodeRowFn on_row, void* ctx) {
  if (!img) return -1;
  SetConvertOptions(options.converter_flags);
  uint32_t reports = ReportCount();
  // A nonzero class means the handle is already classified, so that step is skipped.
  if (img->tiff_class == 0 && ClassifyImage(img, 1) < 0) {
    SayWhyUnlessSaid(reports, kMsgTiffFormatNotSupported);
    return -1;
  }
  RowConverter convert = PickRowConverter(img);
  if (!convert) {   // it has said why
    return -1;
  }
  reports = ReportCount();
  if (PrepareStrips(img) != 0) {
    SayWhyUnlessSaid(reports, kMsgBadFileStructure);
    return -1;
  }
  uint8_t* strip_memory = AllocStripMemory(img);
  uint8_t* converted = AllocConvertedRow(img);
  int16_t result = 0;
  // Failure here skips the loops through result, so both buffers still reach the release calls
  // below.
  if (!converted || MakeGammaClut(img, options.gamma) != 0) result = -1;

  const uint32_t height = img->image_length;
  const uint32_t bytes_per_row = img->strip_info->bytes_per_row;
  uint32_t y = 0;
  for (uint32_t s = 0; result == 0 && s < img->strip_count && y < height; ++s) {
    reports = ReportCount();
    if (ReadStrip(img, static_cast<uint16_t>(s), strip_memory) != 0) {
      SayWhyUnlessSaid(reports, kMsgBadFileStructure);
      result = -1;
      break;
    }
    // The height bound cuts the last strip short: 10 rows at 4 per strip give 4, 4 and 2.
    for (uint32_t r = 0; r < img->rows_per_strip && y < height; ++r, ++y) {
      reports = ReportCount();
      uint8_t* raw = FetchRow(img, static_cast<uint16_t>(r), strip_memory);
      if (!raw) {
        SayWhyUnlessSaid(reports, kMsgBadFileStructure);
        result = -1;
        break;
      }
      if (options.convert) convert(img, raw, converted);
      if (on_row && !on_row(ctx, static_cast<uint16_t>(y), img->image_width, converted, raw, bytes_per_row)) {
        result = -1;
        // This leaves only the row loop; the strip loop then stops on result.
        break;
      }
    }
  }
  MxFree(converted);
  ReleaseStripMemory(strip_memory);
  return result;
}

int16_t DecodeFile(const char* path, const DecodeOptions& options, DecodeRowFn on_row, void* ctx) {
  TIFFIMG* img = TiffOpen(path, 1);
  if (!img) return -1;
  int16_t result = DecodeImage(img, options, on_row, ctx);
  TiffClose(img);
  return result;
}

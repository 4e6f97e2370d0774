#include "tiff/decode/load.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "tiff/alloc.h"
#include "tiff/classify.h"
#include "tiff/clut.h"
#include "tiff/decode/convert.h"
#include "tiff/decode/strips.h"
#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/tags.h"
#include "tiff/tiffimg.h"

namespace {

constexpr int kClassCount = 16;
constexpr int16_t kDefaultAbortKey = 27;
constexpr uint32_t kFullSizeLimit = 65536;   // sides the handle's 16-bit fields can hold

// The registration and display tables live from InitClassHandlers to
// FreeClassHandlers, across loads, so they are kept apart from LibState,
// which every TiffOpen resets.
struct LoadDriverState {
  ClassHandler* table;
  DISPGEOM* geom;
  uint16_t screen_width;
  uint16_t screen_height;
  uint16_t centering = 1;
  KeyHookFn key_hook;
  int16_t abort_key = kDefaultAbortKey;
  uint16_t* column_map;
  uint16_t* row_map;
  ColumnSum* sums;
  uint16_t sums_count;   // displayed width + 1 once allocated
  uint16_t map_width;    // entries of column_map - 1
  // SetRowReplay's rows for the next load.
  RowReplayFn replay;
  ReleaseFn release_replay;
  uint32_t replay_rows;
  double replay_gamma;
};

LoadDriverState g_load;

int16_t NoKey() { return 0; }

// The size refusal, with the sides as stored: a 32-bit side above INT_MAX
// must not print as a negative number, so the numbers go in unsigned.
void ReportTooManyPixels(uint32_t width, uint32_t height) {
  char text[256];
  std::snprintf(text, sizeof text, kFmtTooManyPixels, static_cast<unsigned>(kMaxDisplaySide),
                static_cast<unsigned>(width), static_cast<unsigned>(height));
  ReportError(text);
}

void FreeMaps() {
  MxFree(g_load.column_map);
  MxFree(g_load.row_map);
  MxFree(g_load.sums);
  g_load.column_map = nullptr;
  g_load.row_map = nullptr;
  g_load.sums = nullptr;
  g_load.sums_count = 0;
  g_load.map_width = 0;
}

// A rational resolution of 0/1 or 0/0 is how common writers say "unknown"
// (ReadResolution gives a zero denominator the value 1).
bool ResolutionUnknown(TIFFIMG* img, uint16_t tag) {
  TAGIMG* t = GetTagValue(img, tag);
  if (!t) return true;
  const bool unknown =
      t->type == kTypeRational && t->count > 0 && t->values && (t->values[0] == 0 || t->values[1] == 0);
  FreeTagValue(t);
  return unknown;
}

// The largest integer not above v + 0.5, kept in floating point so that
// callers can bound it before it becomes an integer.
double HalfUp(double v) { return std::floor(v + 0.5); }

}  // namespace

int16_t DisplayAspect(TIFFIMG* img, double* aspect) {
  *aspect = 1.0;
  if (img->full_width >= kFullSizeLimit || img->full_length >= kFullSizeLimit) return -1;
  if (ReadResolution(img) == 0 && !ResolutionUnknown(img, kTagXResolution) &&
      !ResolutionUnknown(img, kTagYResolution)) {
    *aspect = img->x_resolution / img->y_resolution;
    // A resolution of 0 (common writers store 0/1 or 0/0 for "unknown") or
    // one that is not a number says nothing about the pixels' shape.
    if (!(*aspect > 0.0) || !std::isfinite(*aspect)) *aspect = 1.0;
  }
  const double w1 = HalfUp(img->image_width / *aspect);
  const double h1 = img->image_length;
  if (!(w1 < kMaxDisplaySide) || !(h1 < kMaxDisplaySide)) return -1;
  return 0;
}

namespace {

// Fits the image to the screen: aspect from the resolutions, shrink to fit,
// centre, and the column and row maps. -1 when it cannot be shown.
int16_t SetUpGeometry(TIFFIMG* img) {
  DISPGEOM& g = *g_load.geom;
  const uint16_t W = g.image_width;
  const uint16_t H = g.image_height;
  const uint16_t SW = g_load.screen_width;
  const uint16_t SH = g_load.screen_height;
  if (W == 0 || H == 0 || SW == 0 || SH == 0) return -1;

  g.x_offset = g.y_offset = 0;
  double aspect = 1.0;
  if (DisplayAspect(img, &aspect) == -1) return -1;
  double w1 = HalfUp(W / aspect);
  double h1 = H;

  FreeMaps();
  g_load.column_map = static_cast<uint16_t*>(MxAlloc((W + 1u) * sizeof(uint16_t)));
  g_load.row_map = static_cast<uint16_t*>(MxAlloc((H + 1u) * sizeof(uint16_t)));
  if (!g_load.column_map || !g_load.row_map) {
    FreeMaps();
    return -1;
  }
  g_load.map_width = W;

  const double f = w1 / SW;
  if (f > 1.0) {
    w1 = HalfUp(w1 / f);
    h1 = HalfUp(h1 / f);
  }
  const double gf = h1 / SH;
  if (gf > 1.0) {
    h1 = HalfUp(h1 / gf);
    w1 = HalfUp(w1 / gf);
  }
  // An extreme aspect can round a side to nothing; such an image has no
  // screen to go to (and the steps below divide by both sides).
  if (!(w1 >= 1.0) || !(h1 >= 1.0)) return -1;
  const uint16_t W1 = static_cast<uint16_t>(w1);
  const uint16_t H1 = static_cast<uint16_t>(h1);
  const double xstep = static_cast<double>(W) / W1;
  const double ystep = static_cast<double>(H) / H1;
  if (g_load.centering) {
    if (W1 < SW) g.x_offset = static_cast<uint16_t>((SW - W1) / 2);
    if (H1 < SH) g.y_offset = static_cast<uint16_t>((SH - H1) / 2);
  }
  g.disp_width = W1;
  g.disp_height = H1;

  g_load.sums = static_cast<ColumnSum*>(MxAlloc((W1 + 1u) * sizeof(ColumnSum)));
  if (!g_load.sums) return -1;
  g_load.sums_count = static_cast<uint16_t>(W1 + 1u);

  for (uint32_t j = 0; j < W; ++j) {
    const uint32_t c = static_cast<uint32_t>(HalfUp(j / xstep)) + g.x_offset;
    g_load.column_map[j] = static_cast<uint16_t>(c >= SW ? SW - 1u : c);
  }
  for (uint32_t k = 0; k < H; ++k) {
    const uint32_t r = static_cast<uint32_t>(HalfUp(k / ystep)) + g.y_offset;
    g_load.row_map[k] = static_cast<uint16_t>(r >= SH ? SH - 1u : r);
  }
  g_load.row_map[H] = SH;
  return 0;
}

// The replay's owner gets its memory back.
void ReleaseReplay() {
  ReleaseFn release = g_load.release_replay;
  g_load.replay = nullptr;
  g_load.release_replay = nullptr;
  if (release) release();
}

}  // namespace

int16_t SetUpDisplayGeometry(TIFFIMG* img) {
  if (!g_load.geom) return -1;
  g_load.geom->image_width = img->image_width;
  g_load.geom->image_height = img->image_length;
  return SetUpGeometry(img);
}

void SetRowReplay(RowReplayFn replay, ReleaseFn release, uint32_t rows, double gamma) {
  ReleaseReplay();
  g_load.replay = replay;
  g_load.release_replay = release;
  g_load.replay_rows = rows;
  g_load.replay_gamma = gamma;
}

int16_t InitClassHandlers(PrepareFn prepare, PutRowsFn putRows, FinishFn finish) {
  FreeClassHandlers();
  g_load.key_hook = nullptr;
  g_load.abort_key = kDefaultAbortKey;
  g_load.table = static_cast<ClassHandler*>(MxAlloc(kClassCount * sizeof(ClassHandler)));
  if (!g_load.table) return -1;
  for (int c = 1; c < kClassCount; ++c) g_load.table[c] = {prepare, putRows, finish};
  g_load.geom = static_cast<DISPGEOM*>(MxAlloc(sizeof(DISPGEOM)));
  if (!g_load.geom) {
    MxFree(g_load.table);
    g_load.table = nullptr;
    return -1;
  }
  SetGamma(2.2);
  return 0;
}

int16_t SetClassHandler(int16_t tiff_class, PrepareFn prepare, PutRowsFn putRows, FinishFn finish) {
  if (tiff_class < 1 || tiff_class >= kClassCount || !g_load.table) return -1;
  ClassHandler& h = g_load.table[tiff_class];
  if (prepare) h.prepare = prepare;
  if (putRows) h.putRows = putRows;
  if (finish) h.finish = finish;
  return 0;
}

void SetScreenSize(uint16_t width, uint16_t height) {
  g_load.screen_width = width;
  g_load.screen_height = height;
}

void SetKeyHook(KeyHookFn hook, int16_t abort_key) {
  g_load.key_hook = hook;
  if (abort_key != 0) g_load.abort_key = abort_key;
}

void SetGamma(double gamma) {
  if (g_load.geom) g_load.geom->gamma = gamma;
}

void SetCentering(uint16_t on) { g_load.centering = on; }

void FreeClassHandlers() {
  ReleaseReplay();
  FreeMaps();
  MxFree(g_load.geom);
  MxFree(g_load.table);
  g_load.geom = nullptr;
  g_load.table = nullptr;
}

int16_t LoadAndDisplay(const char* file_name, uint16_t converter_flags) {
  TIFFIMG* img = TiffOpen(file_name, 1);
  if (!img) {
    ReportError(kMsgFileNotFound);
    return -1;
  }
  SetConvertOptions(converter_flags);
  uint32_t reports = ReportCount();
  const int16_t classified = ClassifyImage(img, 1);
  // A refused image is refused for that reason alone: the size is looked at
  // only once the image is known to be one we could show.
  if (classified == -1 || classified < 1 || classified >= kClassCount) {
    SayWhyUnlessSaid(reports, kMsgTiffFormatNotSupported);
    TiffClose(img);
    return -1;
  }
  // The handle keeps 16 bits of each side: a larger image would be shown
  // torn, so it is refused by its full size before anything is prepared.
  if (img->full_width >= kFullSizeLimit || img->full_length >= kFullSizeLimit) {
    ReportTooManyPixels(img->full_width, img->full_length);
    TiffClose(img);
    return -1;
  }
  const RowConverter convert = PickRowConverter(img);
  if (!convert) {   // it has said why
    TiffClose(img);
    return -1;
  }

  int16_t result = -1;
  uint8_t* strip_memory = nullptr;
  uint8_t* converted = nullptr;
  const ClassHandler* handler = nullptr;
  bool prepared = false;

  // Without its tables (a colour map cut short, say) no row can be converted.
  reports = ReportCount();
  if (PrepareStrips(img) == -1) {
    SayWhyUnlessSaid(reports, kMsgBadFileStructure);
    goto clean_up;
  }
  strip_memory = AllocStripMemory(img);
  converted = AllocConvertedRow(img);
  if (!converted) {
    ReportError(kMsgNoStripBuffer);
    goto clean_up;
  }
  if (!g_load.table || !g_load.geom) goto clean_up;

  g_load.geom->image_width = img->image_width;
  g_load.geom->image_height = img->image_length;
  handler = &g_load.table[classified];
  if (handler->prepare) {
    prepared = true;
    if (handler->prepare() == -1) goto clean_up;
  }
  if (!g_load.key_hook) g_load.key_hook = NoKey;
  if (MakeGammaClut(img, g_load.geom->gamma) == -1) goto clean_up;
  if (SetUpGeometry(img) == -1) {
    ReportTooManyPixels(img->image_width, img->image_length);
    goto clean_up;
  }
  if (g_load.replay && g_load.replay_gamma == g_load.geom->gamma && converter_flags == 0 &&
      g_lib.strip.mode != StripMode::kBroken) {
    // The rows were decoded before (the two-pass pre-scan): shown again.
    for (uint32_t y = 0; y < g_load.replay_rows; ++y) {
      if (g_load.key_hook() == g_load.abort_key) goto clean_up;
      g_load.replay(static_cast<int16_t>(y));
    }
  } else {
    const uint16_t height = img->image_length;
    const uint16_t rows_per_strip = static_cast<uint16_t>(img->rows_per_strip & 0xFFFF);
    uint16_t y = 0;
    for (uint16_t s = 0; s < img->strip_count && y < height; ++s) {
      reports = ReportCount();
      if (ReadStrip(img, s, strip_memory) == -1) {
        SayWhyUnlessSaid(reports, kMsgBadFileStructure);
        goto clean_up;
      }
      for (uint16_t r = 0; r < rows_per_strip && y < height; ++r) {
        if (g_load.key_hook() == g_load.abort_key) goto clean_up;
        reports = ReportCount();
        const uint8_t* raw = FetchRow(img, r, strip_memory);
        if (!raw) {
          SayWhyUnlessSaid(reports, kMsgBadFileStructure);
          goto clean_up;
        }
        convert(img, raw, converted);
        if (handler->putRows)
          handler->putRows(static_cast<int16_t>(y), static_cast<int16_t>(img->image_width), converted);
        ++y;
      }
    }
  }
  result = 0;

clean_up:
  ReleaseReplay();
  g_lib.io_error = result;
  MxFree(converted);
  ReleaseStripMemory(strip_memory);
  if (prepared && handler->finish) handler->finish();
  TiffClose(img);
  return result;
}

void AccumulateRow(uint16_t width, const uint8_t* converted) {
  if (!g_load.sums || !g_load.column_map || !g_load.geom) return;
  if (width > g_load.map_width) width = g_load.map_width;
  const uint16_t x_offset = g_load.geom->x_offset;
  const uint16_t* column = g_load.column_map;
  ColumnSum* sums = g_load.sums;
  const uint16_t last = static_cast<uint16_t>(g_load.sums_count - 1);
  // Neighbouring source pixels share an accumulator (a shrinking column map
  // never decreases): each run of them is summed in registers and added to
  // it once, rather than every add waiting on the one before in memory.
  uint16_t j = 0;
  while (j < width) {
    uint16_t a = static_cast<uint16_t>(column[j] - x_offset);
    if (a > last) a = last;   // only a screen narrower than the offset could do this
    uint32_t r = 0, g = 0, b = 0, n = 0;
    do {
      r += converted[0];
      g += converted[1];
      b += converted[2];
      converted += 3;
      ++n;
      ++j;
    } while (j < width && column[j] == column[j - 1]);
    ColumnSum& s = sums[a];
    s.sum[0] += r;
    s.sum[1] += g;
    s.sum[2] += b;
    s.count += n;
  }
}

void ClearAccumulators() {
  for (uint16_t i = 0; i < g_load.sums_count; ++i) g_load.sums[i] = {};
}

const DISPGEOM* DisplayGeometry() { return g_load.geom; }
const uint16_t* RowMap() { return g_load.row_map; }
const uint16_t* ColumnMap() { return g_load.column_map; }
const ColumnSum* ColumnSums() { return g_load.sums; }

const ClassHandler* ClassHandlerOf(int16_t tiff_class) {
  if (tiff_class < 1 || tiff_class >= kClassCount || !g_load.table) return nullptr;
  return &g_load.table[tiff_class];
}

void ColumnAverage(uint16_t i, uint32_t* r, uint32_t* g, uint32_t* b) {
  *r = *g = *b = 0;
  if (!g_load.sums || !g_load.geom) return;
  const uint16_t width = g_load.geom->disp_width;
  // An empty inner accumulator (a stretched image) repeats its left
  // neighbour; an empty first or last one stays black.
  uint16_t k = i;
  if (g_load.sums[k].count == 0) {
    if (k == 0 || k + 1 >= width) return;
    k = static_cast<uint16_t>(k - 1);
    if (g_load.sums[k].count == 0) return;
  }
  const ColumnSum& s = g_load.sums[k];
  *r = s.sum[0] / s.count;
  *g = s.sum[1] / s.count;
  *b = s.sum[2] / s.count;
}

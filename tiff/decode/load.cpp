#include "tiff/decode/load.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "tiff/alloc.h"
#include "tiff/classify.h"
#include "tiff/clut.h"
#include "tiff/decode/convert.h"
#include "tiff/decode/strip_pipeline.h"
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
  // The column map's runs of equal entries over the whole width, when there
  // are at most kMaxRuns of them (0 otherwise): run i covers source columns
  // run_start[i] .. run_start[i + 1] - 1 and goes to accumulator run_sum[i].
  static constexpr uint32_t kMaxRuns = 2048;
  uint32_t runs;
  uint16_t run_start[kMaxRuns + 1];
  uint16_t run_sum[kMaxRuns];
  // SetRowsOnlySummed's handlers.
  static constexpr int kMaxOnlySummed = 4;
  PutRowsFn only_summed[kMaxOnlySummed];
  // SetRowReplay's rows for the next load.
  RowReplayFn replay;
  ReleaseFn release_replay;
  uint32_t replay_rows;
  double replay_gamma;
  // What the converted row handed to putRows was made from, for
  // AccumulateHandedRow: set for the length of one putRows call.
  RowSource source;
  const uint8_t* handed_row;
  const uint8_t* handed_raw;
  const TIFFIMG* handed_img;
  // Its sums over the runs, made by the worker that converted it, or null.
  const uint32_t* handed_sums;
};

LoadDriverState g_load;

bool GreyClut(const TIFFIMG* img, uint32_t entries) {
  if (!img->clut_red || !img->clut_green || !img->clut_blue) return true;   // a blank row is black
  for (uint32_t v = 0; v < entries; ++v) {
    const uint8_t r = static_cast<uint8_t>(img->clut_red[v]);
    if (static_cast<uint8_t>(img->clut_green[v]) != r || static_cast<uint8_t>(img->clut_blue[v]) != r)
      return false;
  }
  return true;
}

// The row kind the converter makes, decided once its tables are built.
RowSource SourceOf(const TIFFIMG* img, RowConverter convert) {
  RowSource s{};
  if (convert == IndexBilevel) {
    s.kind = RowSource::kBits;
    s.colour[1][0] = s.colour[1][1] = s.colour[1][2] = 1;
  } else if (convert == ConvertBilevel && img->clut_red && img->clut_green && img->clut_blue) {
    s.kind = RowSource::kBits;
    for (int v = 0; v < 2; ++v) {
      s.colour[v][0] = static_cast<uint8_t>(img->clut_red[v]);
      s.colour[v][1] = static_cast<uint8_t>(img->clut_green[v]);
      s.colour[v][2] = static_cast<uint8_t>(img->clut_blue[v]);
    }
  } else if (convert == IndexTwoBit || convert == IndexFourBit || convert == IndexEightBit ||
             (convert == ConvertTwoBit && GreyClut(img, 4)) || (convert == ConvertFourBit && GreyClut(img, 16)) ||
             (convert == ConvertEightBit && GreyClut(img, 256))) {
    s.kind = RowSource::kGrey;
  }
  return s;
}

// Set bits of every byte value (a table: the plain build has no popcount
// instruction to count with).
struct OnesTable {
  uint8_t of[256];
  constexpr OnesTable() : of{} {
    for (int v = 0; v < 256; ++v) of[v] = static_cast<uint8_t>((v & 1) + of[v >> 1]);
  }
};
constexpr OnesTable kOnes;

// Set bits among pixels [from, to) of a packed bilevel row.
inline uint32_t OnesIn(const uint8_t* raw, uint32_t from, uint32_t to, bool lsb_first) {
  uint32_t first = from >> 3;
  const uint32_t end = to >> 3;
  // The bits of a byte before `from` and from `to` on are masked off.
  const uint32_t head = from & 7, tail = to & 7;
  const uint8_t keep_head = static_cast<uint8_t>(lsb_first ? 0xFFu << head : 0xFFu >> head);
  const uint8_t keep_tail = static_cast<uint8_t>(lsb_first ? ~(0xFFu << tail) : ~(0xFFu >> tail));
  if (first == end) return kOnes.of[raw[first] & keep_head & keep_tail];
  uint32_t ones = kOnes.of[raw[first] & keep_head];
  for (++first; first < end; ++first) ones += kOnes.of[raw[first]];
  if (tail) ones += kOnes.of[raw[end] & keep_tail];
  return ones;
}

int16_t NoKey() { return 0; }

// The size refusal, with the sides as stored: a 32-bit side above INT_MAX
// must not print as a negative number, so the numbers go in unsigned.
void ReportTooManyPixels(uint32_t width, uint32_t height) {
  char text[256];
  std::snprintf(text, sizeof text, kFmtTooManyPixels, static_cast<unsigned>(kMaxDisplaySide),
                static_cast<unsigned>(width), static_cast<unsigned>(height));
  ReportError(text);
}

void DropBitRows();

void FreeMaps() {
  MxFree(g_load.column_map);
  MxFree(g_load.row_map);
  MxFree(g_load.sums);
  g_load.column_map = nullptr;
  g_load.row_map = nullptr;
  g_load.sums = nullptr;
  g_load.sums_count = 0;
  g_load.map_width = 0;
  g_load.runs = 0;
  DropBitRows();
}

// The runs of the column map just made, for AccumulateRuns.
void FindRuns() {
  g_load.runs = 0;
  const uint16_t* column = g_load.column_map;
  const uint16_t width = g_load.map_width;
  const uint16_t last = static_cast<uint16_t>(g_load.sums_count - 1);
  uint32_t runs = 0;
  for (uint32_t j = 0; j < width; ++j) {
    if (j > 0 && column[j] == column[j - 1]) continue;
    if (runs == LoadDriverState::kMaxRuns) return;
    uint16_t a = static_cast<uint16_t>(column[j] - g_load.geom->x_offset);
    if (a > last) a = last;   // only a screen narrower than the offset could do this
    g_load.run_start[runs] = static_cast<uint16_t>(j);
    g_load.run_sum[runs] = a;
    ++runs;
  }
  g_load.run_start[runs] = width;
  g_load.runs = runs;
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
  FindRuns();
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
  for (PutRowsFn& f : g_load.only_summed) f = nullptr;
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
    g_load.source = SourceOf(img, convert);
    // Bilevel rows are summed from their bits; a handler that reads them no
    // other way needs no converted row.
    bool convert_rows = true;
    if (g_load.source.kind == RowSource::kBits)
      for (PutRowsFn f : g_load.only_summed) convert_rows = convert_rows && !(f && f == handler->putRows);
    g_lib.strip.row_converter = convert_rows ? convert : nullptr;   // strips decoded ahead are converted ahead
    // Colour rows are summed where they are converted, off this thread.
    g_lib.strip.row_runs = nullptr;
    g_lib.strip.row_run_count = 0;
    if (g_load.source.kind == RowSource::kColour) SumRowsAhead();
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
        // Converted (and summed) ahead by the strip pipeline or, for a large
        // strip decoded as its rows are fetched, by the stream's workers.
        const bool ahead = g_lib.strip.pipelined_rows != nullptr;
        uint8_t* row = ahead ? ConvertedRowAhead(r) : nullptr;
        g_load.handed_sums = row ? RowSumsAhead(r) : nullptr;
        if (!row) {
          if (convert_rows) convert(img, raw, converted);
          row = converted;
        }
        if (handler->putRows) {
          g_load.handed_row = row;
          g_load.handed_raw = raw;
          g_load.handed_img = img;
          handler->putRows(static_cast<int16_t>(y), static_cast<int16_t>(img->image_width), row);
          g_load.handed_row = g_load.handed_raw = nullptr;
        }
        g_load.handed_sums = nullptr;
        ++y;
      }
    }
  }
  result = 0;

clean_up:
  g_load.handed_row = g_load.handed_raw = nullptr;
  g_load.handed_sums = nullptr;
  g_lib.strip.row_converter = nullptr;
  g_lib.strip.row_runs = nullptr;
  g_lib.strip.row_run_count = 0;
  ReleaseReplay();
  g_lib.io_error = result;
  MxFree(converted);
  ReleaseStripMemory(strip_memory);
  if (prepared && handler->finish) handler->finish();
  TiffClose(img);
  return result;
}

namespace {

// Accumulates pixels [0, width) of a row in runs: neighbouring source pixels
// share an accumulator (a shrinking column map never decreases), so each run
// is summed in registers by add_run(from, to, sums) and added to it once,
// rather than every add waiting on the one before in memory.
template <typename AddRun>
void AccumulateRuns(uint16_t width, AddRun add_run) {
  if (!g_load.sums || !g_load.column_map || !g_load.geom) return;
  if (width > g_load.map_width) width = g_load.map_width;
  ColumnSum* sums = g_load.sums;
  if (g_load.runs != 0 && width == g_load.map_width) {
    for (uint32_t i = 0; i < g_load.runs; ++i) {
      const uint32_t from = g_load.run_start[i], to = g_load.run_start[i + 1];
      ColumnSum& s = sums[g_load.run_sum[i]];
      add_run(from, to, s.sum);
      s.count += to - from;
    }
    return;
  }
  const uint16_t x_offset = g_load.geom->x_offset;
  const uint16_t* column = g_load.column_map;
  const uint16_t last = static_cast<uint16_t>(g_load.sums_count - 1);
  uint32_t j = 0;
  while (j < width) {
    uint16_t a = static_cast<uint16_t>(column[j] - x_offset);
    if (a > last) a = last;   // only a screen narrower than the offset could do this
    const uint32_t from = j;
    do ++j;
    while (j < width && column[j] == column[j - 1]);
    ColumnSum& s = sums[a];
    add_run(from, j, s.sum);
    s.count += j - from;
  }
}

void AccumulateColour(uint16_t width, const uint8_t* converted) {
  AccumulateRuns(width, [converted](uint32_t from, uint32_t to, uint32_t* sum) {
    uint32_t r = 0, g = 0, b = 0;
    for (const uint8_t* p = converted + 3 * from; p != converted + 3 * to; p += 3) {
      r += p[0];
      g += p[1];
      b += p[2];
    }
    sum[0] += r;
    sum[1] += g;
    sum[2] += b;
  });
}

// Bilevel rows over the whole width are summed ahead of the accumulators,
// down the columns: every pixel has a one-byte count of its set bits in the
// rows since the accumulators were last read, eight pixels to a 64-bit word,
// so that a row adds one word of a table per packed byte. A run's ones are
// then the sum of its pixels' counts, its zeros the rest, and the
// accumulators get them (in the same 32-bit arithmetic: sums are the same
// however the rows are grouped) before they are read or cleared.
struct PendingBitRows {
  uint32_t rows;
  uint32_t words;         // count words touched since they were last cleared
  uint8_t colour[2][3];   // the converted pixel of a 0 bit and of a 1 bit
  // Pixel j's count is byte j (one spare word: a run's last word is read whole).
  uint64_t counts[65536 / 8 + 1];
};
PendingBitRows g_pending;

// Rows summed at most before the accumulators get them: eight counts of
// this many rows still sum within a byte.
constexpr uint32_t kMaxPendingRows = 31;

// The word a packed byte adds: a 1 in the count byte of each set pixel, for
// either bit order.
struct SpreadTable {
  uint64_t of[2][256];
  constexpr SpreadTable() : of{} {
    for (int lsb = 0; lsb < 2; ++lsb)
      for (int v = 0; v < 256; ++v)
        for (int k = 0; k < 8; ++k) {
          const int bit = lsb ? k : 7 - k;   // pixel k of the byte
          const int lane = std::endian::native == std::endian::little ? k : 7 - k;
          if (v & (1 << bit)) of[lsb][v] |= uint64_t{1} << (8 * lane);
        }
  }
};
constexpr SpreadTable kSpread;

inline uint64_t LoadCounts(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The sum of the counts of pixels [from, to): eight at a time, each group's
// bytes added by one multiplication (their sum stays below 256).
inline uint32_t OnesOfRun(const uint8_t* counts, uint32_t from, uint32_t to) {
  constexpr uint64_t kAllBytes = 0x0101010101010101ull;
  uint32_t ones = 0;
  for (; to - from >= 8; from += 8) ones += static_cast<uint32_t>((LoadCounts(counts + from) * kAllBytes) >> 56);
  if (from < to) {
    const uint32_t left = to - from;   // 1..7 counts, the first ones in memory
    const uint64_t keep = std::endian::native == std::endian::little ? ~uint64_t{0} >> (64 - 8 * left)
                                                                      : ~uint64_t{0} << (64 - 8 * left);
    ones += static_cast<uint32_t>(((LoadCounts(counts + from) & keep) * kAllBytes) >> 56);
  }
  return ones;
}

void ClearCounts() {
  std::fill_n(g_pending.counts, g_pending.words, uint64_t{0});
  g_pending.words = 0;
  g_pending.rows = 0;
}

using SumLanes = uint32_t __attribute__((vector_size(16)));
static_assert(sizeof(ColumnSum) == sizeof(SumLanes));

void FlushBitRows() {
  const uint32_t rows = g_pending.rows;
  if (rows == 0) return;
  const uint32_t runs = g_load.runs;
  const uint16_t* start = g_load.run_start;
  const uint16_t* sum_of = g_load.run_sum;
  ColumnSum* sums = g_load.sums;
  const uint32_t c0[3] = {g_pending.colour[0][0], g_pending.colour[0][1], g_pending.colour[0][2]};
  const uint32_t c1[3] = {g_pending.colour[1][0], g_pending.colour[1][1], g_pending.colour[1][2]};
  // Two greys (black and white, mostly): one sum for the three samples.
  const bool grey = c0[0] == c0[1] && c0[0] == c0[2] && c1[0] == c1[1] && c1[0] == c1[2];
  const auto* counts = reinterpret_cast<const uint8_t*>(g_pending.counts);
  for (uint32_t i = 0; i < runs; ++i) {
    const uint32_t n = (start[i + 1] - start[i]) * rows;
    const uint32_t ones = OnesOfRun(counts, start[i], start[i + 1]), zeros = n - ones;
    ColumnSum& s = sums[sum_of[i]];
    if (grey) {
      // The three sums and the count in one 16-byte add.
      const uint32_t v = ones * c1[0] + zeros * c0[0];
      const SumLanes add = {v, v, v, n};
      SumLanes lanes;
      std::memcpy(&lanes, &s, sizeof lanes);
      lanes += add;
      std::memcpy(&s, &lanes, sizeof lanes);
    } else {
      for (int c = 0; c < 3; ++c) s.sum[c] += ones * c1[c] + zeros * c0[c];
      s.count += n;
    }
  }
  ClearCounts();
}

void DropBitRows() { ClearCounts(); }

// One row: each packed byte adds its pixels' bits to their counts.
void AddBitRow(const uint8_t* raw, bool lsb_first, const RowSource& src) {
  PendingBitRows& p = g_pending;
  if (p.rows != 0 && std::memcmp(p.colour, src.colour, sizeof p.colour) != 0) FlushBitRows();
  std::memcpy(p.colour, src.colour, sizeof p.colour);
  const uint32_t bytes = (g_load.map_width + 7u) / 8u;
  const uint64_t* spread = kSpread.of[lsb_first ? 1 : 0];
  uint64_t* counts = p.counts;
  for (uint32_t b = 0; b < bytes; ++b) counts[b] += spread[raw[b]];
  p.words = std::max(p.words, bytes);
  if (++p.rows == kMaxPendingRows) FlushBitRows();
}

}  // namespace

void AccumulateRow(uint16_t width, const uint8_t* converted) { AccumulateColour(width, converted); }

namespace {

// Adds a row summed already, run by run, where it was converted; false
// when those sums do not serve this width and these accumulators.
bool AddRunSums(uint16_t width, const uint32_t* run) {
  if (!run || g_load.runs == 0 || width != g_load.map_width || !g_load.sums ||
      g_lib.strip.row_runs != g_load.run_start || g_lib.strip.row_run_count != g_load.runs)
    return false;
  for (uint32_t i = 0; i < g_load.runs; ++i, run += 3) {
    ColumnSum& s = g_load.sums[g_load.run_sum[i]];
    s.sum[0] += run[0];
    s.sum[1] += run[1];
    s.sum[2] += run[2];
    s.count += g_load.run_start[i + 1] - g_load.run_start[i];
  }
  return true;
}

}  // namespace

void SumRowsAhead() {
  // Worth it where a run is several pixels: four sums a pixel in the row
  // make at most one in the run sums.
  if (g_load.runs == 0 || static_cast<uint64_t>(g_load.runs) * 4 > g_load.map_width) return;
  g_lib.strip.row_runs = g_load.run_start;
  g_lib.strip.row_run_count = g_load.runs;
}

void AccumulateConvertedRow(uint16_t width, const uint8_t* converted) {
  if (g_lib.strip.pipelined_rows && AddRunSums(width, SumsAheadOf(converted))) return;
  AccumulateColour(width, converted);
}

void AccumulateHandedRow(uint16_t width, const uint8_t* converted) {
  if (converted == g_load.handed_row && AddRunSums(width, g_load.handed_sums)) return;
  if (converted != g_load.handed_row || !g_load.handed_raw || g_load.source.kind == RowSource::kColour) {
    AccumulateColour(width, converted);
    return;
  }
  if (g_load.source.kind == RowSource::kGrey) {
    // Three equal samples a pixel: one is summed, and added to all three.
    AccumulateRuns(width, [converted](uint32_t from, uint32_t to, uint32_t* sum) {
      uint32_t v = 0;
      for (const uint8_t* p = converted + 3 * from; p != converted + 3 * to; p += 3) v += p[0];
      sum[0] += v;
      sum[1] += v;
      sum[2] += v;
    });
    return;
  }
  // Two colours: a run of n pixels with k set bits sums to k x colour 1 plus
  // (n - k) x colour 0, counted from the packed bits.
  const RowSource src = g_load.source;
  const uint8_t* raw = g_load.handed_raw;
  // The bit order as the converter reads it now: the CCITT decoders write
  // their rows first bit first and say so in the handle at the first strip.
  const bool lsb_first = g_load.handed_img->fill_order == 2;
  if (g_load.runs != 0 && width >= g_load.map_width && g_load.sums && g_load.column_map && g_load.geom) {
    AddBitRow(raw, lsb_first, src);
    return;
  }
  AccumulateRuns(width, [raw, lsb_first, &src](uint32_t from, uint32_t to, uint32_t* sum) {
    const uint32_t ones = OnesIn(raw, from, to, lsb_first);
    const uint32_t zeros = to - from - ones;
    for (int c = 0; c < 3; ++c) sum[c] += ones * src.colour[1][c] + zeros * src.colour[0][c];
  });
}

void SetRowsOnlySummed(PutRowsFn putRows) {
  for (PutRowsFn& f : g_load.only_summed) {
    if (f == putRows) return;
    if (!f) {
      f = putRows;
      return;
    }
  }
}

void ClearAccumulators() {
  DropBitRows();
  for (uint16_t i = 0; i < g_load.sums_count; ++i) g_load.sums[i] = {};
}

const DISPGEOM* DisplayGeometry() { return g_load.geom; }
const uint16_t* RowMap() { return g_load.row_map; }
const uint16_t* ColumnMap() { return g_load.column_map; }

const ClassHandler* ClassHandlerOf(int16_t tiff_class) {
  if (tiff_class < 1 || tiff_class >= kClassCount || !g_load.table) return nullptr;
  return &g_load.table[tiff_class];
}

namespace {

// Quotients of 32-bit sums by counts that repeat along a screen row, each
// through a remembered reciprocal: for a count below 2^16 and a sum below
// 2^24 (averages of bytes, as good as always) the product with
// ceil(2^40 / count), shifted down by 40, is the exact quotient, since the
// reciprocal's excess times the sum stays below 2^40. Others are divided.
class Quotients {
 public:
  uint32_t Of(uint32_t x, uint32_t d) {
    if (d >= (1u << 16) || x >= (1u << 24)) return x / d;
    Slot& s = slots_[d & 7];
    if (s.d != d) s = {d, ((uint64_t{1} << 40) + d - 1) / d};
    return static_cast<uint32_t>((x * s.reciprocal) >> 40);
  }

 private:
  struct Slot {
    uint32_t d;
    uint64_t reciprocal;
  };
  Slot slots_[8] = {};
};

}  // namespace

void ColumnAverages(uint16_t from, uint16_t count, uint32_t (*rgb)[3]) {
  if (!g_load.sums || !g_load.geom) {
    for (uint16_t k = 0; k < count; ++k) rgb[k][0] = rgb[k][1] = rgb[k][2] = 0;
    return;
  }
  FlushBitRows();
  const ColumnSum* sums = g_load.sums;
  const uint32_t width = g_load.geom->disp_width;
  Quotients quotients;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = from + k;
    uint32_t* out = rgb[k];
    const ColumnSum* s = &sums[i];
    if (s->count == 0) {
      out[0] = out[1] = out[2] = 0;
      if (i == 0 || i + 1 >= width || sums[i - 1].count == 0) continue;
      s = &sums[i - 1];
    }
    // Grey and bilevel pictures have three equal sums: one quotient.
    out[0] = quotients.Of(s->sum[0], s->count);
    out[1] = s->sum[1] == s->sum[0] ? out[0] : quotients.Of(s->sum[1], s->count);
    out[2] = s->sum[2] == s->sum[0] ? out[0] : quotients.Of(s->sum[2], s->count);
  }
}

void ColumnAverage(uint16_t i, uint32_t* r, uint32_t* g, uint32_t* b) {
  *r = *g = *b = 0;
  if (!g_load.sums || !g_load.geom) return;
  FlushBitRows();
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

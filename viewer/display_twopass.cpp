// Mode 2 display: the palette chosen by the pre-scan, with the colour error of
// each pixel spread to its right and lower neighbours.
#include "viewer/display_twopass.h"

#include <algorithm>
#include <cstring>

#include "platform/pc.h"
#include "tiff/alloc.h"
#include "tiff/errors.h"
#include "tiff/tiffimg.h"
#include "tiff/decode/load.h"
#include "viewer/display.h"
#include "viewer/reduction/config.h"
#include "viewer/reduction/palette.h"
#include "viewer/reduction/tone.h"
#include "viewer/vga.h"

int16_t g_error_override = 0;

namespace {

constexpr int kErrorEntries = 641;   // the screen width and a spare for the last pixel's push

struct PixelError {
  int16_t red, green, blue;
};

PixelError* g_error_row[2];

int Abs(int v) { return v < 0 ? -v : v; }

// The averages of every screen row, kept by the pre-scan so that the display
// pass shows them again instead of decoding the image a second time.
struct ScreenRows {
  uint8_t* rgb = nullptr;   // rows x width x 3 averages
  uint32_t width = 0;       // pixels drawn a row
  uint32_t rows = 0;        // screen rows there is room for
  uint32_t kept = 0;        // screen rows kept so far
  uint32_t shown = 0;       // screen rows shown again so far
  bool valid = false;
};
ScreenRows g_screen;

void ReleaseScreenRows() {
  MxFree(g_screen.rgb);
  g_screen = ScreenRows{};
}

// Draws screen row d from average(i, &r, &g, &b) for its pixels.
template <typename Average>
void DrawRow(uint16_t d, Average average) {
  const DISPGEOM* geom = DisplayGeometry();
  const int width = std::min<int>(geom->disp_width, kErrorEntries - 1);
  PixelError* cur = g_error_row[d % 2];
  PixelError* next = g_error_row[(d + 1) % 2];
  std::memset(next, 0, kErrorEntries * sizeof(PixelError));
  const int limit = g_reduction.error_limit;
  const int divisor = g_reduction.error_divisor > 0 ? g_reduction.error_divisor : 8;
  uint8_t colours[kErrorEntries];   // drawn as a row once the errors are spread
  for (int i = 0; i < width; ++i) {
    uint32_t ar, ag, ab;
    average(i, &ar, &ag, &ab);
    int v[3] = {g_tone.red8[std::min<uint32_t>(ar, 255)], g_tone.green8[std::min<uint32_t>(ag, 255)],
                g_tone.blue8[std::min<uint32_t>(ab, 255)]};
    const PixelError in = cur[i];
    if (Abs(in.red) < limit || Abs(in.green) < limit || Abs(in.blue) < limit) {
      v[0] += in.red / divisor;
      v[1] += in.green / divisor;
      v[2] += in.blue / divisor;
    }
    for (int& c : v) c = std::clamp(c, 0, 255);
    // The limited values themselves are quantised (not mapped through the
    // tone table again), so a pixel without error lands in its pre-scan bin.
    const uint16_t k = g_colour_lookup[((v[0] >> 4) << 8) | ((v[1] >> 4) << 4) | (v[2] >> 4)] & 15;
    const int er = v[0] - g_palette_rgb8[k][0];
    const int eg = v[1] - g_palette_rgb8[k][1];
    const int eb = v[2] - g_palette_rgb8[k][2];
    auto add = [](PixelError& p, int f, int r, int g, int b) {
      p.red = static_cast<int16_t>(p.red + f * r);
      p.green = static_cast<int16_t>(p.green + f * g);
      p.blue = static_cast<int16_t>(p.blue + f * b);
    };
    add(cur[i + 1], 3, er, eg, eb);
    add(next[i], 3, er, eg, eb);
    add(next[i + 1], 2, er, eg, eb);
    colours[i] = static_cast<uint8_t>(k);
  }
  if (width > 0)
    PlotRow(static_cast<int16_t>(geom->x_offset), static_cast<int16_t>(d), colours, static_cast<uint16_t>(width));
}

}  // namespace

int16_t PrepareTwoPass() {
  for (PixelError*& row : g_error_row) {
    if (!row) row = static_cast<PixelError*>(MxAlloc(kErrorEntries * sizeof(PixelError)));
    if (!row) return -1;
  }
  PrepareOnePass();
  for (uint16_t i = 0; i < 16; ++i) {
    SetDacColour(GetPaletteRegister(i), static_cast<uint8_t>(4 * g_palette.entry[i][0]),
                 static_cast<uint8_t>(4 * g_palette.entry[i][1]), static_cast<uint8_t>(4 * g_palette.entry[i][2]));
  }
  if (g_error_override != 0) g_reduction.error_limit = g_error_override;
  return 0;
}

namespace {

void DrawFromSums(uint16_t d) {
  DrawRow(d, [](int i, uint32_t* r, uint32_t* g, uint32_t* b) { ColumnAverage(static_cast<uint16_t>(i), r, g, b); });
}

// Row `row` of the display pass again, from the kept screen rows.
void ReplayRowTwoPass(int16_t row) {
  const uint16_t y = static_cast<uint16_t>(row);
  const uint16_t* rows = RowMap();
  if (rows[y] == rows[y + 1]) return;
  if (!g_error_row[0] || !g_error_row[1] || !DisplayGeometry()) return;
  const uint8_t* kept = g_screen.shown < g_screen.kept
                            ? g_screen.rgb + static_cast<size_t>(g_screen.shown) * g_screen.width * 3
                            : nullptr;
  ++g_screen.shown;
  DrawRow(rows[y], [kept](int i, uint32_t* r, uint32_t* g, uint32_t* b) {
    *r = kept ? kept[3 * i] : 0;
    *g = kept ? kept[3 * i + 1] : 0;
    *b = kept ? kept[3 * i + 2] : 0;
  });
}

}  // namespace

bool StartScreenRows(TIFFIMG* img) {
  ReleaseScreenRows();
  // The geometry the display pass will set up, on the screen its handlers
  // choose; without it (or memory) the display pass decodes again.
  if (img->rows_per_strip > 0xFFFF) return false;
  SetScreenSize(kScreenWidth, kScreenHeight);
  // Whatever the geometry's tag reading has to say, the display pass says.
  const ErrorReportFn hook = g_lib.error_hook;
  g_lib.error_hook = nullptr;
  const int16_t geometry = SetUpDisplayGeometry(img);
  g_lib.error_hook = hook;
  if (geometry != 0) return false;
  SumRowsAhead();   // the rows are summed where they are converted
  const DISPGEOM* geom = DisplayGeometry();
  g_screen.width = std::min<uint32_t>(geom->disp_width, kErrorEntries - 1);
  // A screen row for every change in the row map: rounding can give one
  // more than the geometry's height.
  const uint16_t* rows = RowMap();
  g_screen.rows = 0;
  for (uint32_t y = 0; y < img->image_length; ++y) g_screen.rows += rows[y] != rows[y + 1];
  g_screen.rgb = static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(g_screen.width) * g_screen.rows * 3 + 1));
  g_screen.valid = g_screen.rgb != nullptr;
  return g_screen.valid;
}

void KeepScreenRow(int16_t row, int16_t width, const uint8_t* converted) {
  if (!g_screen.valid) return;
  AccumulateConvertedRow(static_cast<uint16_t>(width), converted);
  const uint16_t y = static_cast<uint16_t>(row);
  const uint16_t* rows = RowMap();
  if (rows[y] == rows[y + 1]) return;
  if (g_screen.kept >= g_screen.rows) {
    g_screen.valid = false;   // more screen rows than the geometry has: decode again
    return;
  }
  uint8_t* out = g_screen.rgb + static_cast<size_t>(g_screen.kept++) * g_screen.width * 3;
  for (uint32_t i = 0; i < g_screen.width; ++i) {
    uint32_t r, g, b;
    ColumnAverage(static_cast<uint16_t>(i), &r, &g, &b);
    out[3 * i] = static_cast<uint8_t>(r);
    out[3 * i + 1] = static_cast<uint8_t>(g);
    out[3 * i + 2] = static_cast<uint8_t>(b);
  }
  ClearAccumulators();
}

void OfferScreenRows(uint32_t rows, double gamma) {
  if (!g_screen.valid) {
    ReleaseScreenRows();
    return;
  }
  SetRowReplay(ReplayRowTwoPass, ReleaseScreenRows, rows, gamma);
}

void DropScreenRows() { ReleaseScreenRows(); }

void PutRowsTwoPass(int16_t row, int16_t width, uint8_t* converted_row) {
  AccumulateHandedRow(static_cast<uint16_t>(width), converted_row);
  const uint16_t y = static_cast<uint16_t>(row);
  const uint16_t* rows = RowMap();
  if (rows[y] == rows[y + 1]) return;
  if (g_error_row[0] && g_error_row[1] && DisplayGeometry()) DrawFromSums(rows[y]);
  ClearAccumulators();
}

int16_t FinishTwoPass() {
  ReleaseScreenRows();
  for (PixelError*& row : g_error_row) {
    MxFree(row);
    row = nullptr;
  }
  return FinishDisplay();
}

/*
 * Shows image rows on a 16-colour VGA screen, either as grey levels or as dithered colours. A
 * prepare function records the video mode and palette in g_saved, enters graphics and loads its
 * own sixteen colours. The matching put-rows function then sends rows through the shared PutRows,
 * which averages them per screen pixel and lets a small lambda choose each palette index.
 * FinishDisplay waits for a key and uses g_saved to restore the display, so it comes last.
 */
#include "viewer/display.h"

#include <cstdio>

#include "os/console.h"
#include "platform/pc.h"
#include "tiff/decode/load.h"
#include "tiff/tiffimg.h"
#include "viewer/vga.h"

namespace {

constexpr int kPaletteSize = 16;

// What the first prepare handler found, for FinishDisplay to give back.
struct SavedDisplay {
  bool saved;
  uint8_t video_mode;
  uint8_t red[kPaletteSize];
  uint8_t green[kPaletteSize];
  uint8_t blue[kPaletteSize];
};
SavedDisplay g_saved;

const uint8_t kGreyDither[2][2] = {{0, 2}, {1, 3}};
const uint8_t kBaseMatrix[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
uint8_t g_threshold[4][4];

// Bit 0 blue, bit 1 red, bit 2 green, bit 3 bright; on a 0..255 scale a dark
// component is 127, a bright one 2 * 127 + 1 (and 1 where the dark is 0).
void OnePassColour(int n, uint8_t* r, uint8_t* g, uint8_t* b) {
  const int dark_r = (n & 2) ? 127 : 0, dark_g = (n & 4) ? 127 : 0, dark_b = (n & 1) ? 127 : 0;
  const bool bright = n & 8;
  *r = static_cast<uint8_t>(bright ? 2 * dark_r + 1 : dark_r);
  *g = static_cast<uint8_t>(bright ? 2 * dark_g + 1 : dark_g);
  *b = static_cast<uint8_t>(bright ? 2 * dark_b + 1 : dark_b);
}

// Saves the mode and the sixteen colours, enters 12h, blanks the text layer.
void EnterGraphics() {
  g_saved.video_mode = GetVideoMode();
  g_saved.saved = true;
  if (g_saved.video_mode != kModeVga12) SetVideoMode(kModeVga12);
  ClearTextScreen();
  SetScreenSize(kScreenWidth, kScreenHeight);
}

void SaveColour(int i, uint16_t dac) {
  GetDacColour(dac, &g_saved.red[i], &g_saved.green[i], &g_saved.blue[i]);
}

// The put-rows protocol: accumulate, and draw once the row's screen row is complete.
template <typename Colour>
void PutRows(int16_t row, int16_t width, uint8_t* converted, Colour colour) {
  // Summing comes before every early return, so a row that completes no screen row still counts in
  // the averages.
  AccumulateHandedRow(static_cast<uint16_t>(width), converted);
  const uint16_t* rows = RowMap();
  const DISPGEOM* geom = DisplayGeometry();
  if (!rows || !geom) return;
  const uint16_t y = static_cast<uint16_t>(row);
  // While the next image row maps to the same screen row, keep summing. The map is read one entry
  // past y, so it needs image_height + 1 entries.
  if (y >= geom->image_height || rows[y] == rows[y + 1]) return;
  const uint16_t d = rows[y];
  // The screen row's colours, drawn left to right a row at a time.
  uint8_t colours[kScreenWidth];
  // Goes in pieces of at most kScreenWidth columns, the size of both local buffers.
  for (uint16_t from = 0; from < geom->disp_width;) {
    const uint16_t n = static_cast<uint16_t>(
        geom->disp_width - from < kScreenWidth ? geom->disp_width - from : kScreenWidth);
    uint32_t averages[kScreenWidth][3];
    ColumnAverages(from, n, averages);
    for (uint16_t k = 0; k < n; ++k) {
      const uint32_t* a = averages[k];
      colours[k] = colour(d, static_cast<uint16_t>(from + k), a[0], a[1], a[2]);
    }
    PlotRow(static_cast<int16_t>(geom->x_offset + from), static_cast<int16_t>(d), colours, n);
    from = static_cast<uint16_t>(from + n);
  }
  ClearAccumulators();
}

uint32_t AtMost255(uint32_t v) { return v > 255 ? 255 : v; }

}  // namespace

int16_t PrepareGrey() {
  EnterGraphics();
  SetRowsOnlySummed(PutRowsGrey);   // it reads its rows only to sum them
  for (int i = 0; i < kPaletteSize; ++i) {
    // Pixel value i reaches the DAC through palette register i, so that register names the entry
    // to save and then overwrite.
    const uint16_t dac = GetPaletteRegister(static_cast<uint16_t>(i));
    SaveColour(i, dac);
    const uint8_t level = static_cast<uint8_t>(4 * i);
    SetDacColour(dac, level, level, level);
  }
  return 0;
}

int16_t PrepareOnePass() {
  EnterGraphics();
  SetRowsOnlySummed(PutRowsOnePass);
  // Thresholds run from 8 to 248, so a component of 0 never passes and one of 255 always does.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) g_threshold[y][x] = static_cast<uint8_t>(kBaseMatrix[y][x] * 16 + 8);
  for (int i = 0; i < kPaletteSize; ++i) {
    const uint16_t dac = GetPaletteRegister(static_cast<uint16_t>(i));
    SaveColour(i, dac);
    uint8_t r, g, b;
    OnePassColour(i, &r, &g, &b);
    // DAC components have six bits: 127 becomes 31, 255 becomes 63, and 1 becomes 0.
    SetDacColour(dac, static_cast<uint8_t>(r / 4), static_cast<uint8_t>(g / 4), static_cast<uint8_t>(b / 4));
  }
  return 0;
}

void PutRowsGrey(int16_t row, int16_t width, uint8_t* converted) {
  PutRows(row, width, converted, [](uint16_t d, uint16_t i, uint32_t r, uint32_t g, uint32_t b) {
    // The offset of 0 to 3 blends neighbouring levels: grey 14 gives level 0 with offsets 0 and 1,
    // but level 1 with 2 and 3.
    const uint32_t t = kGreyDither[d % 2][i % 2];
    if (r == g && g == b) return static_cast<uint8_t>(AtMost255(r + t) / 16);   // three equal levels
    const uint32_t sum = AtMost255(r + t) / 16 + AtMost255(g + t) / 16 + AtMost255(b + t) / 16;
    const uint32_t grey = sum / 3;
    return static_cast<uint8_t>(grey > 15 ? 15 : grey);
  });
}

void PutRowsOnePass(int16_t row, int16_t width, uint8_t* converted) {
  PutRows(row, width, converted, [](uint16_t d, uint16_t i, uint32_t r, uint32_t g, uint32_t b) {
    const uint32_t t = g_threshold[d % 4][i % 4];
    r = AtMost255(r);
    g = AtMost255(g);
    b = AtMost255(b);
    uint8_t colour = 0;
    if (b > t) colour |= 9;
    if (g > t) colour |= 12;
    if (r > t) colour |= 10;
    // Each component above also set the bright bit; a dim average clears it. With 200, 40, 40 and
    // threshold 136, colour is 10, the average 93, and the result 2, dark red.
    if ((r + g + b) / 3 < 100) colour &= 7;
    return colour;
  });
}

int16_t FinishDisplay() {
  std::fputs("\a\n", stderr);
  std::fflush(stderr);
  // After an I/O error the display is restored without waiting for a key.
  if (g_lib.io_error != -1) {
    while (PollKey() == 0) {
    }
  }
  ClearTextScreen();
  if (g_saved.saved) {
    // Colours were saved after the switch to 12h, so they belong to the earlier screen only if it
    // was already in that mode.
    if (g_saved.video_mode == kModeVga12) {
      for (int i = 0; i < kPaletteSize; ++i)
        SetDacColour(GetPaletteRegister(static_cast<uint16_t>(i)), g_saved.red[i], g_saved.green[i],
                     g_saved.blue[i]);
    } else {
      SetVideoMode(g_saved.video_mode);
    }
  }
  return 0;
}

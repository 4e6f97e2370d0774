// The load driver and the mode 0 / mode 1 handlers in one process: the fit
// to the screen, the sharing of rows and columns, the dither, and every way
// a load can end, against an independent model of the screen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/keyboard.h"
#include "platform/pc.h"
#include "support/display_model.h"
#include "support/report_capture.h"
#include "support/tiff_builder.h"
#include "tiff/alloc.h"
#include "tiff/decode/load.h"
#include "tiff/messages.h"
#include "tiff/tiffimg.h"
#include "viewer/display.h"
#include "viewer/vga.h"

namespace {

// ImageTiff tests x alone, so a case that sets x has to set y as well. The tests divide x by y to
// get the aspect for the model.
struct Resolution {
  uint32_t x = 0, y = 0;   // 0: no resolution tags
};

// An uncompressed 8-bit RGB (or grey, when every pixel is grey and grey is
// asked for) TIFF of the image, in strips of rows_per_strip rows.
TiffBuilder ImageTiff(const ModelImage& img, Resolution res = {}, bool grey = false,
                      uint32_t rows_per_strip = 0) {
  TiffBuilder b;
  // With one sample per pixel only the first channel of each pixel is written, so a grey file
  // stands for its image only if the three channels agree.
  const int spp = grey ? 1 : 3;
  b.Short(256, static_cast<uint16_t>(img.width)).Short(257, static_cast<uint16_t>(img.height));
  if (grey)
    b.Short(258, 8);
  else
    b.Shorts(258, {8, 8, 8});
  b.Short(259, 1).Short(262, grey ? 1 : 2).Short(277, static_cast<uint16_t>(spp));
  // 0 asks for a single strip that holds the whole image.
  if (!rows_per_strip) rows_per_strip = static_cast<uint32_t>(img.height);
  b.Long(278, rows_per_strip);
  if (res.x) b.Rational(282, res.x, 1).Rational(283, res.y, 1).Short(296, 2);
  std::vector<Bytes> strips;
  // The last strip is short when the height is no multiple of rows_per_strip: 200 rows in strips
  // of 32 give six full strips and one of 8 rows.
  for (int y0 = 0; y0 < img.height; y0 += static_cast<int>(rows_per_strip)) {
    Bytes s;
    for (int y = y0; y < img.height && y < y0 + static_cast<int>(rows_per_strip); ++y)
      for (int x = 0; x < img.width; ++x)
        for (int c = 0; c < spp; ++c) s.push_back(img.at(x, y)[c]);
    strips.push_back(std::move(s));
  }
  b.Strips(strips);
  return b;
}

// What the RGB converter hands on (default gamma 2.2).
ModelImage ThroughGamma(ModelImage img, double gamma = 2.2) {
  // img is a copy, so the caller keeps the ungraded pixels that went into the file.
  ApplyCrtGamma(img, gamma);
  return img;
}

ModelImage Solid(int w, int h, Rgb colour) {
  ModelImage m;
  m.width = w;
  m.height = h;
  m.pixels.assign(static_cast<size_t>(w) * h, colour);
  return m;
}

ModelImage Noise(int w, int h, unsigned seed, bool grey = false) {
  ModelImage m = Solid(w, h, {0, 0, 0});
  // mt19937 gives the same sequence for a seed on every platform, and the braces below draw green
  // before blue, so a failing picture can be made again from its seed. A grey pixel takes one
  // draw, a coloured one three.
  std::mt19937 rng(seed);
  for (Rgb& p : m.pixels) {
    const uint8_t v = static_cast<uint8_t>(rng());
    p = grey ? Rgb{v, v, v} : Rgb{v, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
  }
  return m;
}

// What the screen held when the finish handler began, and what reached putRows.
struct Seen {
  std::vector<uint8_t> screen = std::vector<uint8_t>(kScreenWidth * kScreenHeight);
  uint8_t rgb[16][3] = {};
  int finish_calls = 0;
  int rows = 0;
  uint8_t mode_at_finish = 0;
};
Seen g_seen;

// The snapshot has to come before FinishDisplay: once the load is over the palette has been given
// back, and a load begun in text mode is in text mode again. ExpectScreen therefore compares this
// copy and not the live screen.
int16_t SnapshotThenFinish() {
  ++g_seen.finish_calls;
  g_seen.mode_at_finish = GetVideoMode();
  PcSnapshot(g_seen.screen.data(), g_seen.rgb);
  return FinishDisplay();
}
// The row pointer is passed on unchanged, so the standard handler works as it would without the
// counter. CopyingPutRowsOnePass further down breaks that link on purpose.
void CountingPutRowsOnePass(int16_t row, int16_t width, uint8_t* converted) {
  ++g_seen.rows;
  PutRowsOnePass(row, width, converted);
}
void CountingPutRowsGrey(int16_t row, int16_t width, uint8_t* converted) {
  ++g_seen.rows;
  PutRowsGrey(row, width, converted);
}

// The load driver, the emulated PC, the keyboard and g_seen are all global, so each test starts
// from a reset of them. A test that loads several files does the part of this it needs between its
// own loads.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable is cleared before the reset, so that no key script from the environment or from
    // an earlier test is taken up.
    unsetenv("KARUVIS_KEYS");
    KeyboardReset();
    PcReset();
    g_seen = Seen{};
  }
  void TearDown() override {
    // This also covers a test that an ASSERT ended early. After tests that free the handlers
    // themselves it is a second call, which FreeClassHandlers has to bear.
    FreeClassHandlers();
    SetCentering(1);
    unsetenv("KARUVIS_KEYS");
    KeyboardReset();
  }
  // Registers the handlers of mode 0 or 1 as the front end does.
  void Register(ModelMode mode) {
    const bool grey = mode == ModelMode::Grey;
    ASSERT_EQ(InitClassHandlers(grey ? PrepareGrey : PrepareOnePass,
                                grey ? CountingPutRowsGrey : CountingPutRowsOnePass, SnapshotThenFinish),
              0);
    // In mode 1 all classes begin with the one-pass handlers, then 1 to 4 go over to the grey
    // ones. The null finish leaves SnapshotThenFinish in place, so files of those classes get
    // their snapshot too.
    if (!grey)
      for (int16_t c = 1; c <= 4; ++c) SetClassHandler(c, PrepareGrey, CountingPutRowsGrey, nullptr);
    SetKeyHook(PollKey, 0);
  }
  // The handlers are still registered on return, so that a test can look at the geometry and the
  // maps. A test that loads again calls FreeClassHandlers first.
  int16_t Load(const TiffBuilder& b, ModelMode mode) {
    Register(mode);
    TempTiff file(b);
    return LoadAndDisplay(file.path(), 0);
  }
  // Compares the snapshot in g_seen with the model, pixel by pixel, and then the 16 palette
  // entries. No gamma is applied here: a caller that wants it passes the image through
  // ThroughGamma first.
  void ExpectScreen(const ModelImage& img, const ModelFit& fit, ModelMode mode, const char* what) {
    ASSERT_TRUE(fit.ok) << what;
    const std::vector<uint8_t> want = ModelScreen(img, fit, mode);
    int bad = 0;
    for (int y = 0; y < kScreenHeight; ++y)
      for (int x = 0; x < kScreenWidth; ++x) {
        const size_t i = static_cast<size_t>(y) * kScreenWidth + x;
        // The && makes ++bad run for each differing pixel, but only the first three are printed.
        // The total is checked after the loops.
        if (g_seen.screen[i] != want[i] && ++bad <= 3)
          ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") is " << int(g_seen.screen[i])
                        << ", model " << int(want[i]);
      }
    EXPECT_EQ(bad, 0) << what << ": pixels that differ from the model";
    const auto palette = ModelPalette(mode);
    for (int i = 0; i < 16; ++i)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(g_seen.rgb[i][c], palette[i][c]) << what << " colour " << i;
  }
};

TEST_F(LoadTest, GeometryExamples) {
  struct Case {
    int w, h;
    Resolution res;
    bool centre;
    int disp_w, disp_h, x_off, y_off;
  };
  // The width is divided by the aspect, then the picture is shrunk if it does not fit, but never
  // enlarged. 600 x 400 at 100 by 200 has aspect 0.5 and becomes 1200 x 400, then 640 x 213, with
  // y offset (480 - 213) / 2 = 133. For 3 x 2000 the factor 0.24 gives a width of 0.72, which
  // rounds to 1.
  const Case cases[] = {
      {640, 480, {72, 72}, true, 640, 480, 0, 0},
      {320, 200, {}, true, 320, 200, 160, 140},
      {320, 200, {}, false, 320, 200, 0, 0},
      {1280, 960, {}, true, 640, 480, 0, 0},
      {1280, 320, {}, true, 640, 160, 0, 160},
      {600, 400, {200, 100}, true, 300, 400, 170, 40},
      {600, 400, {100, 200}, true, 640, 213, 0, 133},
      {3, 2000, {}, true, 1, 480, 319, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    SetCentering(c.centre ? 1 : 0);
    g_seen = Seen{};
    const ModelImage img = Solid(c.w, c.h, {200, 200, 200});
    ASSERT_EQ(Load(ImageTiff(img, c.res, true, 32), ModelMode::OnePass), 0);
    const DISPGEOM* g = DisplayGeometry();
    EXPECT_EQ(g->image_width, c.w);
    EXPECT_EQ(g->image_height, c.h);
    EXPECT_EQ(g->disp_width, c.disp_w);
    EXPECT_EQ(g->disp_height, c.disp_h);
    EXPECT_EQ(g->x_offset, c.x_off);
    EXPECT_EQ(g->y_offset, c.y_off);
    // The cast keeps the fraction: in integers 100 / 200 would be 0.
    const double aspect = c.res.x ? static_cast<double>(c.res.x) / c.res.y : 1.0;
    const ModelFit fit = FitToScreen(c.w, c.h, aspect, c.centre);
    for (int j = 0; j < c.w; ++j) ASSERT_EQ(ColumnMap()[j], fit.column[j]) << "column " << j;
    for (int k = 0; k < c.h; ++k) ASSERT_EQ(RowMap()[k], fit.row[k]) << "row " << k;
    // The row map has one entry more than the image has rows. It holds the screen height, not the
    // end of the picture: it is 480 for the 200-row images too.
    EXPECT_EQ(RowMap()[c.h], 480);
    // Each source row reaches putRows once, even when several share a screen row, as the 2000 rows
    // on 480 do.
    EXPECT_EQ(g_seen.rows, c.h);
    FreeClassHandlers();
  }
  SetCentering(1);
}

// The expected maps are k / 2 with halves rounded up and the result held to the last row or
// column. Rows 1 and 2 give 0.5 and 1 and share screen row 1, so row 0 stands alone, and row 959
// gives 479.5, which would be 480 and is held to 479. That is why three rows, 957 to 959, share
// the last one.
TEST_F(LoadTest, HalvedImageSharesRowsAndColumns) {
  ASSERT_EQ(Load(ImageTiff(Solid(1280, 960, {0, 0, 0}), {}, true, 32), ModelMode::Grey), 0);
  const uint16_t* row = RowMap();
  const uint16_t* col = ColumnMap();
  EXPECT_EQ(row[0], 0);
  EXPECT_NE(row[1], 0);
  for (int r = 1; r <= 478; ++r) {
    ASSERT_EQ(row[2 * r - 1], r);
    ASSERT_EQ(row[2 * r], r);
  }
  for (int k = 957; k <= 959; ++k) EXPECT_EQ(row[k], 479);
  // The columns follow the same rule: 957 to 1276 go in pairs to 479 to 638, and the last three
  // share 639.
  for (int c = 479; c <= 638; ++c) {
    ASSERT_EQ(col[2 * c - 1], c);
    ASSERT_EQ(col[2 * c], c);
  }
  for (int j = 1277; j <= 1279; ++j) EXPECT_EQ(col[j], 639);
}

TEST_F(LoadTest, DitherAndPaletteExamples) {
  // Drawn at (0, 0) so that the screen position is the matrix position.
  struct Case {
    ModelMode mode;
    Rgb colour;
    int always;        // colour everywhere, or -1
    int bright_count;  // with always = -1: positions (of 16) that show `other`
    int other;
  };
  const Case cases[] = {
      {ModelMode::OnePass, {255, 0, 0}, 2, 0, 0},
      {ModelMode::OnePass, {255, 255, 0}, 14, 0, 0},
      {ModelMode::OnePass, {255, 255, 255}, 15, 0, 0},
      {ModelMode::OnePass, {0, 0, 0}, 0, 0, 0},
      {ModelMode::OnePass, {110, 0, 0}, -1, 7, 2},
      {ModelMode::Grey, {128, 128, 128}, 8, 0, 0},
      {ModelMode::Grey, {255, 0, 0}, 5, 0, 0},
      {ModelMode::Grey, {254, 254, 254}, 15, 0, 0},    // 254 + 3 is limited to 255
      {ModelMode::Grey, {239, 239, 239}, -1, 12, 15},  // level 15 wherever t >= 1
  };
  SetCentering(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.colour[0]) + "," + std::to_string(c.colour[1]) + "," +
                 std::to_string(c.colour[2]));
    // Each case starts from a fresh machine, so no pixel or colour of the case before it can make
    // this one pass.
    PcReset();
    const ModelImage img = Solid(4, 4, c.colour);
    ASSERT_EQ(Load(ImageTiff(img), c.mode), 0);
    // The image is shown unscaled at the origin, so its 16 pixels meet each position of the 4 x 4
    // matrix once, and this count can be compared with bright_count directly.
    int shown = 0;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const int v = g_seen.screen[y * kScreenWidth + x];
        if (c.always >= 0)
          EXPECT_EQ(v, c.always) << x << "," << y;
        else
          shown += v == c.other;
      }
    if (c.always < 0) {
      EXPECT_EQ(shown, c.bright_count);
    }
    ExpectScreen(img, FitToScreen(4, 4, 1.0, false), c.mode, "solid");
    FreeClassHandlers();
  }
  SetCentering(1);
}

TEST_F(LoadTest, ScreensMatchTheModel) {
  struct Case {
    const char* what;
    ModelImage img;
    Resolution res;
    bool centre;
    bool grey_file;
  };
  // The shapes take different paths through the fit. 50 x 20 at 1 by 2 is drawn 100 wide, with
  // gaps to fill; 90 x 30 at 3 by 1 shrinks to 30 columns while its rows stay; 1000 x 700 becomes
  // 640 x 448, so some screen rows take one source row and others two.
  const Case cases[] = {
      {"small centred", Noise(37, 23, 1), {}, true, false},
      {"stretched to twice the width", Noise(50, 20, 2), {1, 2}, true, false},
      {"squeezed by the aspect", Noise(90, 30, 3), {3, 1}, false, false},
      {"shrunk with uneven sharing", Noise(1000, 700, 4), {}, true, false},
      {"wide strip", Noise(1500, 90, 5), {}, false, false},
      {"grey file", Noise(300, 200, 6, true), {}, true, true},
  };
  for (const Case& c : cases) {
    for (ModelMode mode : {ModelMode::Grey, ModelMode::OnePass}) {
      SCOPED_TRACE(std::string(c.what) + (mode == ModelMode::Grey ? " mode 0" : " mode 1"));
      PcReset();
      SetCentering(c.centre ? 1 : 0);
      // Strips of 7 rows make strip ends fall inside groups of rows that share a screen row, so
      // the sums have to carry over from one strip to the next.
      ASSERT_EQ(Load(ImageTiff(c.img, c.res, c.grey_file, 7), mode), 0);
      const double aspect = c.res.x ? static_cast<double>(c.res.x) / c.res.y : 1.0;
      // Grey files take the grey handlers in mode 1 too.
      ExpectScreen(c.grey_file ? c.img : ThroughGamma(c.img),
                   FitToScreen(c.img.width, c.img.height, aspect, c.centre),
                   c.grey_file ? ModelMode::Grey : mode, c.what);
      FreeClassHandlers();
    }
  }
  SetCentering(1);
}

TEST_F(LoadTest, StretchedImageRepeatsLeftNeighbourAndLeavesLastColumnBlack) {
  SetCentering(0);
  const ModelImage img = Solid(4, 1, {255, 255, 255});
  ASSERT_EQ(Load(ImageTiff(img, {1, 2}), ModelMode::OnePass), 0);
  ASSERT_EQ(DisplayGeometry()->disp_width, 8);
  // The four source columns land on 0, 2, 4 and 6. The gaps at 1, 3 and 5 take the colour to their
  // left, while 7 lies beyond the last mapped column and is not filled.
  for (int x = 0; x < 7; ++x) EXPECT_EQ(g_seen.screen[x], 15) << x;
  EXPECT_EQ(g_seen.screen[7], 0);
}

TEST_F(LoadTest, StartedInGraphicsModeKeepsTheModeAndGivesColoursBack) {
  SetVideoMode(0x12);
  // A 16-colour mode reaches the DAC through the palette registers, so colour 4 need not be DAC
  // entry 4. Three different values would show channels that were swapped on the way back.
  SetDacColour(GetPaletteRegister(4), 1, 2, 3);
  ASSERT_EQ(Load(ImageTiff(Solid(8, 8, {255, 255, 255})), ModelMode::OnePass), 0);
  EXPECT_EQ(GetVideoMode(), 0x12);
  uint8_t r, g, b;
  GetDacColour(GetPaletteRegister(4), &r, &g, &b);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(g, 2);
  EXPECT_EQ(b, 3);
  GetDacColour(GetPaletteRegister(15), &r, &g, &b);
  EXPECT_EQ(r, 63);   // the BIOS colour, not the one-pass white
  EXPECT_EQ(b, 63);
  std::vector<uint8_t> now(kScreenWidth * kScreenHeight);
  // This reads the live screen after the load; the copy in g_seen was taken before FinishDisplay
  // ran and could not show that the picture stays.
  PcSnapshot(now.data(), nullptr);
  // 8 x 8 centred starts at ((640 - 8) / 2, (480 - 8) / 2) = (316, 236), so column 315 is the
  // first one outside the picture.
  EXPECT_EQ(now[236 * kScreenWidth + 316], 15);   // the picture stays up
  EXPECT_EQ(now[236 * kScreenWidth + 315], 0);
}

TEST_F(LoadTest, EscapeStopsAtTheNextRowAndSkipsTheWait) {
  // Poll 1 comes before row 0, so Escape at poll 4 leaves rows 0..2 drawn.
  setenv("KARUVIS_KEYS", "65@2,27@4", 1);
  // SetUp reset the keyboard while no keys were set, so it is reset again now that the script is
  // in the environment. The 65 at poll 2 is a key other than Escape and must not stop the load.
  KeyboardReset();
  SetCentering(0);
  ASSERT_EQ(Load(ImageTiff(Solid(4, 8, {255, 255, 255}), {}, false, 3), ModelMode::OnePass), -1);
  EXPECT_EQ(g_seen.rows, 3);
  // The finish handler runs after an aborted load as well, which is how the partly drawn screen
  // gets into g_seen.
  EXPECT_EQ(g_seen.finish_calls, 1);
  EXPECT_EQ(g_lib.io_error, -1);
  for (int y = 0; y < 8; ++y) EXPECT_EQ(g_seen.screen[y * kScreenWidth], y < 3 ? 15 : 0) << y;
  EXPECT_EQ(KeyPollCount(), 4u);   // no key wait after an aborted load
  EXPECT_EQ(GetVideoMode(), 0x03);
}

TEST_F(LoadTest, RefusalsOfTheSize) {
  struct Case {
    const char* what;
    TiffBuilder file;
    std::string message;
    int finish_calls;
  };
  auto tall = ImageTiff(Solid(1, 30000, {9, 9, 9}), {}, true);
  // 15000 columns divided by the aspect 0.5 make 30000, the first width that is refused.
  auto wide_by_aspect = ImageTiff(Solid(15000, 1, {9, 9, 9}), {1, 2}, true);
  // One column divided by the aspect 10 is 0.1, which rounds to no column at all.
  auto zero_width = ImageTiff(Solid(1, 1, {9, 9, 9}), {10, 1}, true);
  auto zero_height = ImageTiff(Solid(29999, 1, {9, 9, 9}), {}, true);   // 1 row / 46.9 rounds to 0
  TiffBuilder beyond_16_bits;
  beyond_16_bits.Long(256, 70000).Short(257, 2).Short(258, 8).Short(259, 1).Short(262, 1)
      .Strips({Bytes(140000, 0)});
  // As a signed 32-bit number this height would be -1. The strip holds a single row, as the size
  // has to be refused before any row is drawn.
  TiffBuilder beyond_31_bits;
  beyond_31_bits.Short(256, 16).Long(257, 4294967295u).Short(258, 8).Short(259, 1).Short(262, 1)
      .Strips({Bytes(16, 0)});
  // Each replace fills the first %u still left, so the order is limit, width, height. The size is
  // that of the file, not the one after the aspect: the case that reaches 30000 through its aspect
  // reports 15000.
  auto msg = [](const std::string& w, const std::string& h) {
    std::string text = kFmtTooManyPixels;
    text.replace(text.find("%u"), 2, "30000");
    text.replace(text.find("%u"), 2, w);
    text.replace(text.find("%u"), 2, h);
    return text;
  };
  // The last number tells how far the load got. The first four are refused late enough for the
  // finish handler to run once, the two oversized fields before it would run.
  const Case cases[] = {
      {"30000 rows", tall, msg("1", "30000"), 1},
      {"30000 columns after the aspect", wide_by_aspect, msg("15000", "1"), 1},
      {"width rounds to 0", zero_width, msg("1", "1"), 1},
      {"height rounds to 0", zero_height, msg("29999", "1"), 1},
      {"width beyond 16 bits", beyond_16_bits, msg("70000", "2"), 0},
      {"height beyond 31 bits", beyond_31_bits, msg("16", "4294967295"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_seen = Seen{};
    ReportCapture reports;
    EXPECT_EQ(Load(c.file, ModelMode::OnePass), -1);
    EXPECT_EQ(reports.Last(), c.message);
    EXPECT_EQ(g_seen.rows, 0);
    EXPECT_EQ(g_seen.finish_calls, c.finish_calls);
    EXPECT_EQ(GetVideoMode(), 0x03);
    FreeClassHandlers();
  }
}

TEST_F(LoadTest, ResolutionsThatSayNothingGiveAspectOne) {
  // 0/1 and 0/0 are what common writers store for "unknown"; either side
  // alone makes the ratio meaningless. The image is shown unstretched.
  struct Case {
    const char* what;
    uint32_t xn, xd, yn, yd;
  };
  const Case cases[] = {
      {"0/1 by 0/1", 0, 1, 0, 1},   {"0/0 by 0/0", 0, 0, 0, 0},     {"0/1 by 72/1", 0, 1, 72, 1},
      {"72/1 by 0/1", 72, 1, 0, 1}, {"0/0 by 300/1", 0, 0, 300, 1}, {"300/1 by 0/0", 300, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_seen = Seen{};
    // Without a Resolution argument ImageTiff writes neither 282 nor 283, so the pair added below
    // is the only one in the file.
    TiffBuilder b = ImageTiff(Solid(200, 100, {90, 90, 90}), {}, true);
    b.Rational(282, c.xn, c.xd).Rational(283, c.yn, c.yd);
    ReportCapture reports;
    ASSERT_EQ(Load(b, ModelMode::OnePass), 0);
    EXPECT_TRUE(reports.messages().empty()) << reports.Last();
    EXPECT_EQ(DisplayGeometry()->disp_width, 200);
    EXPECT_EQ(DisplayGeometry()->disp_height, 100);
    EXPECT_EQ(g_seen.rows, 100);
    FreeClassHandlers();
  }
}

TEST_F(LoadTest, EveryRefusalSaysWhyOnce) {
  // The cause a file is refused for is the only one reported: a file of a
  // form we do not decode is not also too large, and a failure below the
  // driver that said nothing still gets a message.
  TiffBuilder group4_tall;
  // 65537 rows are also over the size limit, so a size check that came first would report the
  // wrong cause. The tiled and the 16-bit file are 70000 wide for the same reason.
  group4_tall.Short(256, 1).Long(257, 65537).Short(258, 1).Short(259, 4).Short(262, 0)
      .Strips({Bytes(16, 0)});
  TiffBuilder tiled_wide;
  tiled_wide.Long(256, 70000).Short(257, 16).Short(258, 8).Short(259, 1).Short(262, 1)
      .Short(322, 16).Short(323, 16).Longs(324, {8}).Longs(325, {256});
  TiffBuilder grey16_wide;
  grey16_wide.Long(256, 70000).Short(257, 2).Short(258, 16).Short(259, 1).Short(262, 1)
      .Strips({Bytes(16, 0)});
  TiffBuilder lzw_damaged;   // Clear, then 300: a code with no string yet
  // Read as 9-bit codes from the high bit down, the bytes are 100000000 (256, Clear), 100101100
  // (300) and 100000001 (257, End of Information). Straight after a Clear only the codes of single
  // bytes are defined.
  lzw_damaged.Short(256, 4).Short(257, 2).Short(258, 8).Short(259, 5).Short(262, 1)
      .Strips({Bytes{0x80, 0x4B, 0x20, 0x20}});
  TiffBuilder no_strips;   // neither StripOffsets nor tiles: no pixels anywhere
  // The byte count of 64 fits 8 x 8 pixels, but nothing says where they are.
  no_strips.Short(256, 8).Short(257, 8).Short(258, 8).Short(259, 1).Short(262, 1).Long(279, 64);
  struct Case {
    const char* what;
    TiffBuilder file;
    std::string message;
  };
  const Case cases[] = {
      {"Group 4, 1 x 65537", group4_tall, " Group 4 Faxで圧縮されたﾌｧｲﾙのため、現ﾊﾞｰｼﾞｮﾝでは扱えません"},
      {"tiled, 70000 wide", tiled_wide, kMsgTiledNotSupported},
      {"16 bits, 70000 wide", grey16_wide, "この形式のTIFFには対応していません(ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=16)"},
      {"damaged LZW strip", lzw_damaged, kMsgBadFileStructure},
      {"no strip offsets", no_strips, kMsgBadFileStructure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_seen = Seen{};
    ReportCapture reports;
    EXPECT_EQ(Load(c.file, ModelMode::OnePass), -1);
    // Exactly one report: none would leave the user without a reason, two would blur it.
    ASSERT_EQ(reports.messages().size(), 1u) << reports.Last();
    EXPECT_EQ(reports.Last(), c.message);
    EXPECT_EQ(GetVideoMode(), 0x03);
    FreeClassHandlers();
  }
}

TEST_F(LoadTest, MoreStripsThanRowsGiveNoRowBeyondTheHeight) {
  TiffBuilder b;
  // Five rows at two a strip need three strips, the third giving one row. The other two strips are
  // surplus, and drawing all five would hand on ten rows.
  b.Short(256, 4).Short(257, 5).Short(258, 8).Short(259, 1).Short(262, 1).Long(278, 2)
      .Strips({Bytes(8, 255), Bytes(8, 255), Bytes(8, 255), Bytes(8, 255), Bytes(8, 255)});
  ASSERT_EQ(Load(b, ModelMode::OnePass), 0);
  EXPECT_EQ(g_seen.rows, 5);
}

TEST_F(LoadTest, EveryAllocationFailureEndsTheLoadWithoutALeak) {
  // Strips of 16 rows in memory, and one strip too big for it (the temp file).
  for (uint32_t rows_per_strip : {16u, 80u}) {
    SCOPED_TRACE("rows per strip " + std::to_string(rows_per_strip));
    // A row is 300 x 3 = 900 bytes, so 16 rows make 14400 bytes and the single strip of 80 rows
    // 72000.
    TempTiff tiff(ImageTiff(Noise(300, 80, 8), {72, 72}, false, rows_per_strip));
    // Taken after the file object exists and before any handler is registered, so blocks of either
    // cannot pass for a leak.
    const long baseline = MxLiveBlocks();
    Register(ModelMode::OnePass);
    // Counted from after Register, as MxFailAllocation is also set after it below. Both then
    // number the allocations of the load alone, and n runs over each of them.
    const long start = MxAllocationCount();
    ASSERT_EQ(LoadAndDisplay(tiff.path(), 0), 0);
    const long per_load = MxAllocationCount() - start;
    FreeClassHandlers();
    ASSERT_EQ(MxLiveBlocks(), baseline);
    // Guards the loop below, which would pass without testing anything if the count were 0.
    ASSERT_GT(per_load, 3);
    for (long n = 1; n <= per_load; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      Register(ModelMode::OnePass);
      ReportCapture quiet;
      MxFailAllocation(n);
      LoadAndDisplay(tiff.path(), 0);   // some failures only cost speed (temp-file mode)
      // Turned off again so that a failure that was not reached cannot strike a later, unrelated
      // allocation.
      MxFailAllocation(0);
      // The handlers are freed before the count is compared, since the baseline was taken without
      // them.
      FreeClassHandlers();
      EXPECT_EQ(MxLiveBlocks(), baseline);
      EXPECT_EQ(GetVideoMode(), 0x03);
    }
  }
}

TEST_F(LoadTest, SetClassHandlerKeepsClassesInRange) {
  Register(ModelMode::OnePass);
  EXPECT_EQ(SetClassHandler(0, PrepareGrey, nullptr, nullptr), -1);
  EXPECT_EQ(SetClassHandler(16, PrepareGrey, nullptr, nullptr), -1);
  EXPECT_EQ(SetClassHandler(15, PrepareGrey, nullptr, nullptr), 0);
  EXPECT_EQ(ClassHandlerOf(15)->prepare, PrepareGrey);
  // The null putRows and finish left the entries from Register in place; Register itself relies on
  // this for the grey classes.
  EXPECT_EQ(ClassHandlerOf(15)->putRows, CountingPutRowsOnePass);
  EXPECT_EQ(ClassHandlerOf(15)->finish, SnapshotThenFinish);
}

}  // namespace

namespace {

TEST_F(LoadTest, RowsPerStripBeyond16BitsStillShowsTheRows) {
  // RowsPerStrip 65536 (one strip) has 0 in its low 16 bits.
  for (uint32_t rows_per_strip : {65536u, 131072u, 4294967295u}) {
    // 131072 also has 0 in its low 16 bits. 4294967295 is the TIFF default, which means that the
    // whole image is one strip.
    SCOPED_TRACE(rows_per_strip);
    g_seen = Seen{};
    TiffBuilder b;
    b.Short(256, 4).Short(257, 6).Short(258, 8).Short(259, 32773).Short(262, 1).Long(278, rows_per_strip)
        .Strips({Bytes{0xEB, 0xFF}});   // PackBits: 24 bytes of FFh
    ASSERT_EQ(Load(b, ModelMode::OnePass), 0);
    EXPECT_EQ(g_seen.rows, 6);
    FreeClassHandlers();
  }
}

}  // namespace

namespace {

// A handler that hands the standard one a copy of its row, so that the
// accumulation cannot read the row's packed source and sums the copy.
std::vector<uint8_t> g_row_copy;
void CopyingPutRowsGrey(int16_t row, int16_t width, uint8_t* converted) {
  // The cast through uint16_t recovers a width above 32767, which an int16_t holds as a negative
  // number: -25536 is 40000 again. Without it the size would be far out of range.
  g_row_copy.assign(converted, converted + 3 * static_cast<size_t>(static_cast<uint16_t>(width)));
  PutRowsGrey(row, width, g_row_copy.data());
}
void CopyingPutRowsOnePass(int16_t row, int16_t width, uint8_t* converted) {
  g_row_copy.assign(converted, converted + 3 * static_cast<size_t>(static_cast<uint16_t>(width)));
  PutRowsOnePass(row, width, g_row_copy.data());
}

}  // namespace

// Bilevel rows are summed from their bits and grey rows from one sample: the
// screens must be those of summing the three bytes of every converted pixel,
// for either bit order, partial bytes at the ends of runs and rows, runs
// longer than a word of counts and more rows than a count byte holds at once, two-colour
// maps that are not grey, grey maps, and fax rows stored last bit first
// (decoded first bit first).
TEST_F(LoadTest, SumsFromBitsAndOneSampleMatchThreeByteSums) {
  struct Case {
    const char* what;
    int w, h, bits;
    uint16_t photometric, fill_order;
    bool colour_map;
    uint16_t compression = 1;
    bool dense = false;   // three pixels in four set
  };
  const Case cases[] = {
      {"Modified Huffman, least significant bit first", 8, 40, 1, 0, 2, false, 2},
      {"Modified Huffman", 8, 40, 1, 0, 1, false, 2},
      {"bilevel 1203 wide", 1203, 917, 1, 1, 1, false},
      {"bilevel, least significant bit first", 1203, 917, 1, 0, 2, false},
      {"bilevel, narrow and stretched", 13, 40, 1, 1, 1, false},
      {"bilevel, wide: short runs", 5001, 37, 1, 0, 1, false},
      {"bilevel, tall and mostly set: long runs, 60 rows a screen row", 200, 29000, 1, 0, 1, false, 1, true},
      {"two-colour map", 999, 700, 1, 3, 1, true},
      {"2-bit grey", 777, 501, 2, 1, 1, false},
      {"4-bit map", 1001, 603, 4, 3, 2, true},
      {"8-bit grey", 1283, 965, 8, 1, 1, false},
      {"8-bit map", 701, 1234, 8, 3, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows are padded to whole bytes: 1203 one-bit pixels take 151 bytes, with 3 pixels in the
    // last one.
    const uint32_t row_bytes = (static_cast<uint32_t>(c.w) * c.bits + 7) / 8;
    std::mt19937 rng(static_cast<unsigned>(c.w));
    Bytes pixels(row_bytes * c.h);
    // ANDing two draws sets about one bit in four, ORing them about three in four, so equal
    // neighbours are frequent and runs form.
    for (uint8_t& b : pixels) b = static_cast<uint8_t>(c.dense ? rng() | rng() : rng() & rng());   // runs of both colours
    TiffBuilder b;
    b.Short(256, static_cast<uint16_t>(c.w)).Short(257, static_cast<uint16_t>(c.h)).Short(258, c.bits);
    // FillOrder 2 puts the first pixel or code bit in the lowest bit of each byte, so the fax row
    // 10000011 (83h) is stored mirrored as C1h.
    b.Short(259, c.compression).Short(262, c.photometric).Short(266, c.fill_order).Short(277, 1);
    b.Long(278, 64);
    // Each Modified Huffman row: 3 white (1000), 5 black (0011), one byte.
    if (c.compression == 2) pixels.assign(c.h, c.fill_order == 2 ? 0xC1 : 0x83);
    if (c.colour_map) {
      // A ColorMap holds all reds, then all greens, then all blues, 16 bits each. The channel term
      // keeps the entries from being grey: colour 0 is (0, 9973, 19946) and colour 1 is (40503,
      // 50476, 60449).
      std::vector<uint32_t> map;
      const uint32_t n = 1u << c.bits;
      for (int channel = 0; channel < 3; ++channel)
        for (uint32_t v = 0; v < n; ++v) map.push_back(static_cast<uint32_t>((v * 40503u + channel * 9973u) & 0xFFFF));
      b.Shorts(320, map);
    }
    std::vector<Bytes> strips;
    for (uint32_t y0 = 0; y0 < static_cast<uint32_t>(c.h); y0 += 64) {
      const uint32_t rows = std::min<uint32_t>(64, c.h - y0);
      // row_bytes is right for the Modified Huffman files too, because their 8 pixels take one
      // byte both packed and coded.
      strips.emplace_back(pixels.begin() + y0 * row_bytes, pixels.begin() + (y0 + rows) * row_bytes);
    }
    b.Strips(strips);
    TempTiff file(b);
    for (ModelMode mode : {ModelMode::Grey, ModelMode::OnePass}) {
      const bool grey = mode == ModelMode::Grey;
      std::vector<uint8_t> screens[2];
      // Pass 0 uses the standard handler, which can sum from the packed row; pass 1 gives it a
      // copy, so it has to add the three bytes of each pixel.
      for (int copying = 0; copying < 2; ++copying) {
        PcReset();
        PutRowsFn put = grey ? (copying ? CopyingPutRowsGrey : PutRowsGrey)
                             : (copying ? CopyingPutRowsOnePass : PutRowsOnePass);
        // Unlike Register, this leaves the one-pass handlers in all classes, so in mode 1 bilevel
        // and grey files go through the one-pass sums as well.
        ASSERT_EQ(InitClassHandlers(grey ? PrepareGrey : PrepareOnePass, put, SnapshotThenFinish), 0);
        SetKeyHook(PollKey, 0);
        ASSERT_EQ(LoadAndDisplay(file.path(), 0), 0);
        screens[copying] = g_seen.screen;
        FreeClassHandlers();
      }
      // The two ways are compared with each other, not with the model; ScreensMatchTheModel ties
      // the handlers to that.
      EXPECT_TRUE(screens[0] == screens[1]) << (grey ? "mode 0" : "mode 1");
    }
  }
}

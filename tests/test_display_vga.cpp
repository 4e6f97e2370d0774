// The emulated PC under the display primitives: what PlotPixel, the BIOS
// services and the key poll do to the machine, as a VGA would.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/keyboard.h"
#include "platform/pc.h"
#include "support/screen_png.h"
#include "viewer/vga.h"

namespace {

int PixelAt(int x, int y) {
  const int off = y * 80 + x / 8, bit = 7 - x % 8;
  int c = 0;
  for (int p = 0; p < 4; ++p) c |= ((g_pc.planes[p][off] >> bit) & 1) << p;
  return c;
}

class VgaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PcReset();
    SetVideoMode(kModeVga12);
  }
};

TEST_F(VgaTest, ModeSetGivesTheBiosPaletteAndEgaColours) {
  EXPECT_EQ(GetVideoMode(), 0x12);
  const int expect_reg[16] = {0, 1, 2, 3, 4, 5, 0x14, 7, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(GetPaletteRegister(i), expect_reg[i]) << i;
  struct Case { int reg, r, g, b; };
  for (const Case c : {Case{0, 0, 0, 0}, Case{1, 0, 0, 42}, Case{0x14, 42, 21, 0}, Case{7, 42, 42, 42},
                       Case{0x38, 21, 21, 21}, Case{0x3F, 63, 63, 63}, Case{0x3C, 63, 21, 21}}) {
    uint8_t r, g, b;
    GetDacColour(c.reg, &r, &g, &b);
    EXPECT_EQ(r, c.r) << c.reg;
    EXPECT_EQ(g, c.g) << c.reg;
    EXPECT_EQ(b, c.b) << c.reg;
  }
  SetDacColour(5, 0xFF, 64, 63);
  uint8_t r, g, b;
  GetDacColour(5, &r, &g, &b);
  EXPECT_EQ(r, 63);
  EXPECT_EQ(g, 0);
  EXPECT_EQ(b, 63);
}

TEST_F(VgaTest, PlotPixelSetsOnePixelAndKeepsItsNeighbours) {
  // Fill one byte's eight pixels with different colours, then overwrite one.
  for (int x = 8; x < 16; ++x) PlotPixel(x, 3, static_cast<uint8_t>(x));
  for (int x = 8; x < 16; ++x) EXPECT_EQ(PixelAt(x, 3), x);
  PlotPixel(12, 3, 5);
  for (int x = 8; x < 16; ++x) EXPECT_EQ(PixelAt(x, 3), x == 12 ? 5 : x) << x;
  PlotPixel(639, 479, 15);
  EXPECT_EQ(PixelAt(639, 479), 15);
  EXPECT_EQ(PixelAt(638, 479), 0);
  // Registers as the routine leaves them: write mode 2 / read mode 1, mask of the pixel.
  EXPECT_EQ(g_pc.gc_reg[5], 0x0A);
  EXPECT_EQ(g_pc.gc_reg[3], 0x00);
  EXPECT_EQ(g_pc.gc_reg[7], 0x00);
  EXPECT_EQ(g_pc.gc_reg[8], 0x01);
}

TEST_F(VgaTest, NegativeCoordinatesDrawAtTheEdge) {
  PlotPixel(-5, 10, 9);
  EXPECT_EQ(PixelAt(0, 10), 9);
  PlotPixel(20, -1, 6);
  EXPECT_EQ(PixelAt(20, 0), 6);
}

TEST_F(VgaTest, OtherWriteModesStayInsideThePlanes) {
  // Writes past the screen (the segment's top) change nothing, in every mode.
  uint8_t before[4][kPlaneBytes];
  std::memcpy(before, g_pc.planes, sizeof before);
  for (uint16_t mode : {0x0005, 0x0105, 0x0205, 0x0305, 0x0A05}) {
    PcOutW(0x3CE, mode);
    PcOutW(0x3CE, 0xFF08);
    PcMemReadModifyWrite(0xFFFF, [](uint8_t, uint8_t v) { return v; }, 0xFF);
    PcMemReadModifyWrite(kPlaneBytes, [](uint8_t, uint8_t v) { return v; }, 0xFF);
  }
  EXPECT_EQ(std::memcmp(before, g_pc.planes, sizeof before), 0);
  // Write mode 0 with set/reset enabled for planes 0 and 2: colour 5 under the mask.
  PcOutW(0x3CE, 0x0005);
  PcOutW(0x3CE, 0x0500);
  PcOutW(0x3CE, 0x0F01);
  PcOutW(0x3CE, 0xF008);
  PcMemReadModifyWrite(1, [](uint8_t, uint8_t v) { return v; }, 0);
  for (int x = 8; x < 16; ++x) EXPECT_EQ(PixelAt(x, 0), x < 12 ? 5 : 0) << x;
}

// The machine's state that a write can change, for comparing two ways to the same screen.
void ExpectSameMachine(const EmulatedPc& a, const EmulatedPc& b, const std::string& what) {
  EXPECT_EQ(std::memcmp(a.planes, b.planes, sizeof a.planes), 0) << what;
  EXPECT_EQ(std::memcmp(a.gc_reg, b.gc_reg, sizeof a.gc_reg), 0) << what;
  EXPECT_EQ(a.gc_index, b.gc_index) << what;
  EXPECT_EQ(std::memcmp(a.latch, b.latch, sizeof a.latch), 0) << what;
  EXPECT_EQ(a.writes, b.writes) << what;
}

TEST_F(VgaTest, RowWritesMatchPixelWritesInEveryControllerState) {
  // Planes of noise, so that kept and replaced bits both show.
  uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (auto& plane : g_pc.planes)
    for (uint8_t& byte : plane) byte = static_cast<uint8_t>(next());
  uint8_t values[640];
  for (uint8_t& v : values) v = static_cast<uint8_t>(next());   // above 15 too: the AND sees all 8 bits
  const EmulatedPc start = g_pc;

  struct State { uint16_t mode, function, dont_care, compare, map_mask; };
  const State states[] = {
      {0x0A05, 0x0003, 0x0007, 0x0002, 0x0F02},   // what PlotPixel sets
      {0x0A05, 0x0003, 0x0007, 0x0002, 0x0502},   // two planes enabled
      {0x0A05, 0x0803, 0x0007, 0x0002, 0x0F02},   // AND with the latches
      {0x0A05, 0x1003, 0x0007, 0x0002, 0x0F02},   // OR
      {0x0A05, 0x1B03, 0x0007, 0x0002, 0x0F02},   // XOR, with a rotation write mode 2 ignores
      {0x0A05, 0x0003, 0x0F07, 0x0902, 0x0F02},   // a colour compared: reads are not FFh
      {0x0205, 0x0003, 0x0007, 0x0002, 0x0F02},   // read mode 0
      {0x0005, 0x0003, 0x0007, 0x0002, 0x0F02},   // write mode 0
      {0x0105, 0x0003, 0x0007, 0x0002, 0x0F02},   // write mode 1 (the latches)
      {0x0B05, 0x0203, 0x0007, 0x0002, 0x0F02},   // write mode 3
  };
  struct Span { int x, y, count; };
  const Span spans[] = {{0, 0, 640}, {3, 7, 1}, {3, 7, 5}, {5, 100, 11}, {8, 200, 16}, {377, 479, 263},
                        {630, 300, 10}, {600, 480, 40}, {0, 818, 40}};
  for (const State& st : states) {
    for (const Span& sp : spans) {
      const std::string what = "mode " + std::to_string(st.mode >> 8) + " function " +
                               std::to_string(st.function >> 8) + " map " + std::to_string(st.map_mask >> 8) +
                               " x " + std::to_string(sp.x) + " y " + std::to_string(sp.y) + " n " +
                               std::to_string(sp.count);
      auto set_state = [&st] {
        PcOutW(0x3CE, st.mode);
        PcOutW(0x3CE, st.function);
        PcOutW(0x3CE, st.dont_care);
        PcOutW(0x3CE, st.compare);
        PcOutW(0x3C4, st.map_mask);
      };
      g_pc = start;
      set_state();
      for (int i = 0; i < sp.count; ++i) {
        const int x = sp.x + i;
        PcOutW(0x3CE, static_cast<uint16_t>(((0x80 >> (x % 8)) << 8) | 0x08));
        PcMemReadModifyWrite(static_cast<uint32_t>(sp.y * 80 + x / 8) & 0xFFFF,
                             [](uint8_t read, uint8_t v) { return static_cast<uint8_t>(read & v); }, values[i]);
      }
      const EmulatedPc by_pixel = g_pc;
      g_pc = start;
      set_state();
      PcMemAndPixelRow(static_cast<uint16_t>(sp.x), static_cast<uint16_t>(sp.y), values,
                       static_cast<uint16_t>(sp.count));
      ExpectSameMachine(by_pixel, g_pc, what);
    }
  }
  PcOutW(0x3C4, 0x0F02);
}

TEST_F(VgaTest, PlotRowDrawsAsPlotPixelDoes) {
  uint8_t colours[700];
  for (int i = 0; i < 700; ++i) colours[i] = static_cast<uint8_t>((i * 7 + i / 5) & 15);
  for (int x = 0; x < 640; ++x) PlotPixel(static_cast<int16_t>(x), 9, static_cast<uint8_t>(x & 15));
  const EmulatedPc start = g_pc;
  struct Span { int x, y, count; };
  // Inside the screen, clamped at the left or top edge, and past the right one.
  for (const Span sp : {Span{0, 9, 640}, Span{13, 9, 300}, Span{-5, 9, 12}, Span{20, -1, 9}, Span{630, 9, 20},
                        Span{5, 9, 0}}) {
    const std::string what = "x " + std::to_string(sp.x) + " y " + std::to_string(sp.y) + " n " +
                             std::to_string(sp.count);
    g_pc = start;
    for (int i = 0; i < sp.count; ++i)
      PlotPixel(static_cast<int16_t>(sp.x + i), static_cast<int16_t>(sp.y), colours[i]);
    const EmulatedPc by_pixel = g_pc;
    g_pc = start;
    PlotRow(static_cast<int16_t>(sp.x), static_cast<int16_t>(sp.y), colours, static_cast<uint16_t>(sp.count));
    ExpectSameMachine(by_pixel, g_pc, what);
  }
}

TEST_F(VgaTest, ClearTextScreenBlanksThirtyRowsAndHomesTheCursor) {
  PcBiosSetCursor(7, 9);
  ClearTextScreen();
  for (int r = 0; r < 30; ++r)
    for (int c = 0; c < 80; ++c) ASSERT_EQ(g_pc.text[r][c], 0x2000) << r << "," << c;
  EXPECT_EQ(g_pc.cursor_row, 0);
  EXPECT_EQ(g_pc.cursor_col, 0);
}

TEST(KeyboardTest, ScriptedKeysArriveAtTheirPoll) {
  struct Case {
    const char* keys;
    std::vector<int> polls;   // what PollKey returns, call by call
  };
  const Case cases[] = {
      {nullptr, {13, 13, 13}},
      {"27@3", {0, 0, 27, 13}},
      {"0,72,27", {0, 72, 27, 13}},            // an extended key: 0, then its scan code
      {"65@2, 66@2 ,bad,67", {0, 65, 66, 67, 13}},
      {"27@-1,+66,65", {65, 13}},               // signs are not numbers here (no wait for poll 2^64 - 1)
  };
  for (const Case& c : cases) {
    if (c.keys)
      setenv("KARUVIS_KEYS", c.keys, 1);
    else
      unsetenv("KARUVIS_KEYS");
    KeyboardReset();
    for (size_t i = 0; i < c.polls.size(); ++i)
      EXPECT_EQ(PollKey(), c.polls[i]) << (c.keys ? c.keys : "(unset)") << " poll " << i + 1;
  }
  unsetenv("KARUVIS_KEYS");
  KeyboardReset();
}

TEST_F(VgaTest, ScreenPngHoldsColourNumbersAndTheSelectedDacColours) {
  SetDacColour(GetPaletteRegister(3), 63, 32, 1);
  PlotPixel(0, 0, 3);
  PlotPixel(639, 479, 15);
  char dir[] = "/tmp/karuvis-vga-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/s.png";
  ASSERT_EQ(WriteScreenPng(path.c_str()), 0);

  ScreenPng png;
  ASSERT_TRUE(ReadScreenPng(path, &png));
  EXPECT_EQ(png.width, 640);
  EXPECT_EQ(png.height, 480);
  EXPECT_EQ(png.bit_depth, 8);
  EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_PALETTE);
  ASSERT_EQ(png.palette.size(), 16u);
  EXPECT_EQ(png.at(0, 0), 3);
  EXPECT_EQ(png.at(1, 0), 0);
  EXPECT_EQ(png.at(639, 479), 15);
  // 6-bit v widened to (v << 2) | (v >> 4).
  EXPECT_EQ(png.palette[3], (std::array<uint8_t, 3>{255, 130, 4}));
  EXPECT_EQ(png.palette[15], (std::array<uint8_t, 3>{255, 255, 255}));
  EXPECT_EQ(png.palette[1], (std::array<uint8_t, 3>{0, 0, 170}));   // EGA blue 42
  std::remove(path.c_str());
  rmdir(dir);
}

// A failed write removes a half-written PNG, never the device a path leads to
// (as root, a removed /dev/full is gone for every program).
TEST_F(VgaTest, FailedScreenPngRemovesOnlyARegularFile) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  char dir[] = "/tmp/karuvis-vga-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string link = std::string(dir) + "/full.png";
  ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
  EXPECT_EQ(WriteScreenPng(link.c_str()), -1);
  struct stat st;
  EXPECT_EQ(lstat(link.c_str(), &st), 0) << "the path to the device was removed";
  std::remove(link.c_str());
  rmdir(dir);
}

}  // namespace

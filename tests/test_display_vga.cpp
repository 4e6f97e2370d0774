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

// Colour lookup tables.
#include <gtest/gtest.h>

#include "support/report_capture.h"
#include "support/tiff_builder.h"
#include "tiff/clut.h"
#include "tiff/ifd.h"
#include "tiff/messages.h"
#include "tiff/tags.h"
#include "tiff/tiffimg.h"

namespace {

// Builds colour tables on handles opened from generated TIFF files and compares the entries with
// worked values. A test describes a file with TiffBuilder, Dir writes, opens and reads it, and the
// Make...Clut calls then fill the handle's red, green and blue arrays, which At reads back as one
// triple. Tests set photometric, has_colormap or tiff_class by hand to choose a path, so these
// fields must be set before the table is built. The bilevel test also looks at the library-wide
// run_fill.
struct Dir {
  TempTiff file;
  // Must stay declared after file: members are initialised in declaration order, and TiffOpen
  // needs the path of a file already written.
  TIFFIMG* img;
  explicit Dir(const TiffBuilder& b, uint16_t mode = 1) : file(b), img(TiffOpen(file.path(), mode)) {
    // The result of ReadIfd is dropped, so a test that depends on a directory field has to check
    // the field itself.
    if (img) ReadIfd(img, 1);
  }
  ~Dir() { TiffClose(img); }
};

struct Rgb {
  uint16_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}
// No bounds check: i must be below the size of the table built last, which can be as small as 2
// entries.
Rgb At(const TIFFIMG* img, int i) { return {img->clut_red[i], img->clut_green[i], img->clut_blue[i]}; }

// A 4-bit palette: 48 values, red[0] = 0xFFFF, green[0] = 0x8000, blue[0] = 0, red[15] = 0x1234.
std::vector<uint32_t> Palette4() {
  // All reds come first, then all greens, then all blues, 16 each. Index 16 is therefore green[0]
  // and 47 is blue[15].
  std::vector<uint32_t> map(48, 0);
  map[0] = 0xFFFF;
  map[16] = 0x8000;
  // The low byte 0xFF shows that the high byte is taken and not rounded: the table must hold 0x12,
  // where rounding would give 0x13.
  map[15] = 0x12FF;
  map[47] = 0xAB00;
  return map;
}

TEST(CoreClut, ColormapBothOrders) {
  for (bool motorola : {false, true}) {
    SCOPED_TRACE(motorola ? "MM" : "II");
    TiffBuilder b(motorola ? TiffBuilder::kMotorola : TiffBuilder::kIntel);
    b.Prefix().Short(258, 4).Short(262, 3).Shorts(320, Palette4());
    Dir d(b);
    ASSERT_NE(d.img, nullptr);
    // Chooses the colour map path; with the flag at 0 the same call makes a grey ramp, as
    // GreyRamps shows.
    d.img->has_colormap = 1;
    ReportCapture cap;
    ASSERT_EQ(MakeColormapClut(d.img, 4, 4, 4), 0);
    EXPECT_EQ(At(d.img, 0), (Rgb{255, 128, 0}));
    EXPECT_EQ(At(d.img, 15), (Rgb{0x12, 0, 0xAB}));
    EXPECT_EQ(d.img->clut_entries, 16u);
    EXPECT_TRUE(cap.messages().empty());
  }
}

TEST(CoreClut, ColormapFailures) {
  struct Case {
    const char* name;
    TiffBuilder builder;
    const char* message;
  };
  auto palette = [] { TiffBuilder b; b.Short(258, 4).Short(262, 3); return b; };
  std::vector<Case> cases;
  {  // 40 of the 48 values, then the end of the file
    TiffBuilder b = palette();
    Bytes map;
    // 80 of the 96 bytes: reds and greens are complete and only 8 blues exist, so the read fails
    // in the last third.
    for (int i = 0; i < 40; ++i) b.Put16(map, 0x1000);
    int id = b.Blob(map);   // the last thing in the file
    b.Raw(320, 3, 48, b.Layout().blob[static_cast<size_t>(id)]);
    cases.push_back({"cut_short", b, kMsgColorMapCutShort});
  }
  cases.push_back({"past_end", palette().Raw(320, 3, 48, 0x00100000), kMsgColorMapUnreadable});
  cases.push_back({"no_entry", palette(), kMsgNoColorMap});
  cases.push_back({"count_too_big", palette().Raw(320, 3, 65536 * 3, 8), kMsgCannotDisplay});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d(c.builder);
    ASSERT_NE(d.img, nullptr);
    d.img->has_colormap = 1;
    ReportCapture cap;
    EXPECT_EQ(MakeColormapClut(d.img, 4, 4, 4), -1);
    EXPECT_EQ(cap.messages(), std::vector<std::string>{c.message});
    // A failure leaves no table at all, not even the identity table the handle got from TiffOpen.
    // Code that draws after a -1 would meet null pointers.
    EXPECT_EQ(d.img->clut_red, nullptr);
    EXPECT_EQ(d.img->clut_green, nullptr);
    EXPECT_EQ(d.img->clut_blue, nullptr);
    EXPECT_EQ(d.img->clut_entries, 0u);
  }
}

TEST(CoreClut, GreyRamps) {
  TiffBuilder b;
  b.Short(262, 1);
  Dir d(b);
  ASSERT_NE(d.img, nullptr);
  struct Case {
    uint16_t photometric;
    int16_t bits;
    // The ramp step is 255 / (2^bits - 1): 17 for 4 bits, 85 for 2 bits. With photometric 0 it
    // runs downwards, so entry 1 of the 2-bit table is 255 - 85 = 170.
    std::vector<uint16_t> probe;   // entries 0, 1, last, and 128 for 8 bits
  } cases[] = {
      {1, 8, {0, 1, 255, 128}}, {0, 8, {255, 254, 0, 127}}, {1, 4, {0, 17, 255}},
      {0, 2, {255, 170, 0}},    {1, 1, {0, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    d.img->photometric = c.photometric;
    d.img->has_colormap = 0;
    // Without a colour map the smallest of the three bit counts decides.
    ASSERT_EQ(MakeColormapClut(d.img, 8, c.bits, 8), 0);
    const int last = (1 << c.bits) - 1;
    // Each probe reads another channel, so a grey ramp missing from one of the three arrays shows
    // up.
    EXPECT_EQ(d.img->clut_red[0], c.probe[0]);
    EXPECT_EQ(d.img->clut_green[1], c.probe[1]);
    EXPECT_EQ(d.img->clut_blue[last], c.probe[2]);
    if (c.bits == 8) {
      EXPECT_EQ(At(d.img, 128), (Rgb{c.probe[3], c.probe[3], c.probe[3]}));
    }
  }
}

TEST(CoreClut, Bilevel) {
  TiffBuilder b;
  Dir d(b);
  ASSERT_NE(d.img, nullptr);
  d.img->photometric = 0;
  ASSERT_EQ(MakeBilevelClut(d.img), 0);
  EXPECT_EQ(At(d.img, 0), (Rgb{255, 255, 255}));
  EXPECT_EQ(At(d.img, 1), (Rgb{0, 0, 0}));
  // run_fill[0] is the byte whose pixels show white and run_fill[1] the one that shows black. It
  // flips with photometric and is shared by all handles.
  EXPECT_EQ(g_lib.run_fill[0], 0x00);
  EXPECT_EQ(g_lib.run_fill[1], 0xFF);
  d.img->photometric = 1;
  ASSERT_EQ(MakeBilevelClut(d.img), 0);
  EXPECT_EQ(At(d.img, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(At(d.img, 1), (Rgb{255, 255, 255}));
  EXPECT_EQ(g_lib.run_fill[0], 0xFF);
  EXPECT_EQ(g_lib.run_fill[1], 0x00);
}

TEST(CoreClut, Gamma) {
  TiffBuilder b;
  Dir d(b);
  ASSERT_NE(d.img, nullptr);
  ASSERT_EQ(MakeGammaClut(d.img, 2.2), 0);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(d.img->clut_red[i], i == 1 ? 2 : i) << i;
  // Extreme or meaningless gammas keep every level within 0..255.
  for (double g : {1e-9, 0.0, -2.0, 50.0}) {
    ASSERT_EQ(MakeGammaClut(d.img, g), 0);
    // The arrays hold 16-bit values, so a level of 256 or more would be stored whole and seen
    // here.
    for (int i = 0; i < 256; ++i) EXPECT_LE(d.img->clut_blue[i], 255) << g;
  }
  // Only the classes 0 and 5 carry a gamma table.
  d.img->photometric = 0;
  // Makes a falling ramp with entry 0 at 255. A gamma table has 0 there, so entry 0 tells which of
  // the two is in place.
  ASSERT_EQ(MakeGreyClut(d.img, 8), 0);
  d.img->tiff_class = 4;
  uint16_t* before = d.img->clut_red;
  // A class without a gamma table still returns 0, so success does not mean the table was
  // replaced.
  EXPECT_EQ(MakeGammaClut(d.img, 2.2), 0);
  EXPECT_EQ(d.img->clut_red, before);
  EXPECT_EQ(d.img->clut_red[0], 255);
  d.img->tiff_class = 5;
  ASSERT_EQ(MakeGammaClut(d.img, 1.0), 0);
  EXPECT_EQ(d.img->clut_red[0], 0);
  EXPECT_EQ(d.img->clut_red[77], 77);
}

TEST(CoreClut, TownsTables) {
  TiffBuilder b;
  Dir d(b);
  ASSERT_NE(d.img, nullptr);
  ASSERT_EQ(MakeTowns256Clut(d.img), 0);
  EXPECT_EQ(At(d.img, 0xFF), (Rgb{255, 255, 255}));
  // The index is split as three bits green, three red, two blue. 0x24 is 001 001 00, green 1 and
  // red 1, each giving 63; plain scaling would give 36.
  EXPECT_EQ(At(d.img, 0x24), (Rgb{63, 63, 0}));
  EXPECT_EQ(At(d.img, 0x01), (Rgb{0, 0, 127}));
  EXPECT_EQ(At(d.img, 0x00), (Rgb{0, 0, 0}));
  EXPECT_EQ(At(d.img, 0xE0), (Rgb{0, 255, 0}));
  EXPECT_EQ(d.img->clut_entries, 256u);
  ASSERT_EQ(MakeTowns16Clut(d.img), 0);
  EXPECT_EQ(d.img->clut_entries, 16u);
  // Bit 0 is blue, bit 1 red, bit 2 green, and bit 3 raises 127 to 255. Entries 8 and 9 break the
  // pattern with two greys, 175 and 79.
  const Rgb expected[16] = {
      {0, 0, 0},       {0, 0, 127},     {127, 0, 0},     {127, 0, 127},
      {0, 127, 0},     {0, 127, 127},   {127, 127, 0},   {127, 127, 127},
      {175, 175, 175}, {79, 79, 79},    {255, 0, 0},     {255, 0, 255},
      {0, 255, 0},     {0, 255, 255},   {255, 255, 0},   {255, 255, 255},
  };
  for (int i = 0; i < 16; ++i) EXPECT_EQ(At(d.img, i), expected[i]) << i;
}

TEST(CoreClut, InvertTableAndWritingHandles) {
  TiffBuilder b;
  Dir d(b);
  ASSERT_NE(d.img, nullptr);
  ASSERT_EQ(MakeInvertTable(d.img), 0);
  uint16_t* table = d.img->invert_table;
  ASSERT_EQ(MakeInvertTable(d.img), 0);
  EXPECT_EQ(d.img->invert_table, table);   // built once per handle
  EXPECT_EQ(table[0], 255);
  EXPECT_EQ(table[255], 0);
  EXPECT_EQ(table[100], 155);

  TempTiff out(Bytes{});
  TIFFIMG* w = TiffOpen(out.path(), 0x42);
  ASSERT_NE(w, nullptr);
  // Kept to show that the call on a writing handle returns 0 without replacing the table.
  uint16_t* red = w->clut_red;
  w->has_colormap = 1;
  EXPECT_EQ(MakeColormapClut(w, 8, 8, 8), 0);   // a handle being written: untouched
  EXPECT_EQ(w->clut_red, red);
  TiffClose(w);
}

}  // namespace

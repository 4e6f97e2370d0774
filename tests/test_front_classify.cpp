// Classification: the TIFF class, strict and lenient, and the geometry it completes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/tiff_builder.h"
#include "tiff/classify.h"
#include "tiff/errors.h"
#include "tiff/tiffimg.h"

namespace {

// Capture receives nothing but the text, so messages can reach a test only through this global.
// Classify empties it before each run; without that, messages of one case would count for the
// next.
std::vector<std::string> g_reports;
void Capture(const char* m) { g_reports.emplace_back(m); }

// A minimal image: width, length, bits (single SHORT, or none when 0),
// photometric, one strip of `bytes` bytes.
TiffBuilder Image(uint16_t w, uint16_t h, uint16_t bits, uint16_t photometric, size_t bytes = 64) {
  TiffBuilder b;
  b.Short(256, w).Short(257, h);
  // With bits 0 the tag is left out, so a caller can add a BitsPerSample array itself, as in
  // Image(4, 4, 0, 2).Shorts(258, {8, 8, 8}), without entering the tag twice.
  if (bits) b.Short(258, bits);
  b.Short(262, photometric);
  // The default of 64 bytes is exactly 16 x 4 pixels at 8 bits. Several cases declare more or less
  // than that, since these tests look at the tags.
  b.Strips({Bytes(bytes, 0)});
  return b;
}

struct Classified {
  int16_t result;
  TIFFIMG img;         // copy of the handle's fields after classification
  // A copy of its own, because the handle holds its strip information by pointer. Tests read this
  // and do not follow the pointer inside img, whose handle is closed by then.
  StripInfo info;
  std::vector<std::string> reports;
};

// Writes the image to a temporary file, opens and classifies it, and copies out what the tests
// look at before closing the handle. strict is passed on to ClassifyImage: 1 also asks whether the
// image can be decoded, 0 asks just for its class.
Classified Classify(const TiffBuilder& b, int16_t strict) {
  TempTiff file(b);
  g_reports.clear();
  SetErrorReport(Capture);
  TIFFIMG* img = TiffOpen(file.path(), 1);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one. When
  // the open fails, the zeroed result below goes back instead, so callers see class 0 and no
  // reports.
  EXPECT_NE(img, nullptr);
  Classified c{};
  if (!img) return c;
  c.result = ClassifyImage(img, strict);
  c.img = *img;
  c.info = *img->strip_info;
  TiffClose(img);
  // Taken after TiffClose, so a message given while closing is counted as well.
  c.reports = g_reports;
  return c;
}

// A tiled image (TileWidth, TileLength, TileOffsets, TileByteCounts and no
// StripOffsets) of 8-bit grey, with the given compression.
TiffBuilder Tiled(uint16_t compression) {
  TiffBuilder b;
  b.Short(256, 32).Short(257, 32).Short(258, 8).Short(259, compression).Short(262, 1);
  // 16 x 16 tiles over 32 x 32 pixels make four tiles of 256 bytes. The blob of 1024 bytes at 512
  // holds them one after another, hence the offsets 512, 768, 1024 and 1280.
  b.Short(322, 16).Short(323, 16);
  b.Blob(Bytes(1024, 9), 512);
  b.Longs(324, {512, 768, 1024, 1280}).Longs(325, {256, 256, 256, 256});
  return b;
}

struct ClassCase {
  const char* name;
  // A function and not a finished builder, since each case is built twice, once for the strict run
  // and once for the lenient one.
  std::function<TiffBuilder()> make;
  // -1 means refused. A case with -1 here and a class under lenient is an image whose kind is
  // recognised but which the strict run turns down.
  int strict;    // class, or -1
  int lenient;
};

TEST(FrontClassify, ClassesStrictAndLenient) {
  // Neighbouring rows differ in little, so that a change shows which tag decides. Palette with 4
  // bits is class 8 with a ColorMap and 3 without; FillOrder 2 makes 4-bit grey class 10 under
  // BlackIsZero but leaves it 3 under WhiteIsZero; a 16-bit grey image is class 12 when its
  // maximum is 0x7FFF and has no class at 0xFFFF.
  const std::vector<ClassCase> cases = {
      {"bilevel without bits or samples", [] { return Image(16, 4, 0, 0); }, 1, 1},
      {"bilevel BlackIsZero", [] { return Image(16, 4, 1, 1); }, 1, 1},
      {"palette 1 bit", [] { return Image(16, 4, 1, 3); }, 6, 6},
      {"1 bit RGB", [] { return Image(16, 4, 1, 2); }, -1, 5},
      {"grey 2 bits", [] { return Image(16, 4, 2, 1); }, 2, 2},
      {"palette 2 bits", [] { return Image(16, 4, 2, 3); }, 7, 7},
      {"palette 4 bits with map",
       [] { return Image(16, 4, 4, 3).Shorts(320, std::vector<uint32_t>(48, 0)); }, 8, 8},
      {"palette 4 bits without map", [] { return Image(16, 4, 4, 3); }, 3, 3},
      {"grey 4 bits", [] { return Image(16, 4, 4, 1); }, 3, 3},
      {"Towns 16: grey 4 bits, FillOrder 2", [] { return Image(16, 4, 4, 1).Short(266, 2); }, 10, 10},
      {"WhiteIsZero 4 bits, FillOrder 2", [] { return Image(16, 4, 4, 0).Short(266, 2); }, 3, 3},
      {"palette 8 bits", [] { return Image(16, 4, 8, 3).Shorts(320, std::vector<uint32_t>(768, 0)); }, 9, 9},
      {"RGB 8,8,8", [] { return Image(4, 4, 0, 2).Shorts(258, {8, 8, 8}).Short(277, 3); }, 5, 5},
      {"RGB 16,16,16", [] { return Image(4, 4, 0, 2).Shorts(258, {16, 16, 16}).Short(277, 3); }, -1, 5},
      {"RGB 4,4,4", [] { return Image(4, 4, 0, 2).Shorts(258, {4, 4, 4}).Short(277, 3); }, 5, 5},
      {"RGB, samples only from BitsPerSample", [] { return Image(4, 4, 0, 2).Shorts(258, {8, 8, 8}); }, 5, 5},
      {"CMYK", [] { return Image(4, 4, 0, 5).Shorts(258, {8, 8, 8, 8}).Short(277, 4); }, 13, 13},
      {"YCbCr", [] { return Image(4, 4, 0, 6).Shorts(258, {8, 8, 8}).Short(277, 3); }, 14, 14},
      {"CIELab", [] { return Image(4, 4, 0, 8).Shorts(258, {8, 8, 8}).Short(277, 3); }, 15, 15},
      {"Towns 32K", [] { return Image(4, 4, 16, 1).Short(281, 0x7FFF); }, 12, 12},
      {"grey 16 bits, max 65535", [] { return Image(4, 4, 16, 1).Short(281, 0xFFFF); }, -1, -1},
      {"grey 8 bits without resolutions", [] { return Image(4, 4, 8, 1); }, 4, 4},
      {"photometric 32844, 8 bits, one sample", [] { return Image(4, 4, 8, 32844); }, 4, 4},
      {"photometric 9, three samples",
       [] { return Image(4, 4, 0, 9).Shorts(258, {8, 8, 8}).Short(277, 3); }, -1, -1},
      {"photometric 9, three samples of which two extra",
       [] { return Image(4, 4, 0, 9).Shorts(258, {8, 8, 8}).Short(277, 3).Shorts(338, {0, 0}); }, -1, 4},
      {"LZW + predictor on 1 bit", [] { return Image(16, 4, 1, 1).Short(259, 5).Short(317, 2); }, -1, 1},
      {"LZW + predictor on 2 bits", [] { return Image(16, 4, 2, 1).Short(259, 5).Short(317, 2); }, -1, 2},
      {"LZW + predictor, RGBA 4 bits",
       [] {
         // Four samples of 4 bits pass the strict run in the "RGBA 4 bits" row below, which has
         // neither LZW nor a predictor.
         return Image(4, 4, 0, 2).Shorts(258, {4, 4, 4, 4}).Short(277, 4).Short(259, 5).Short(317, 2);
       },
       -1, 5},
      {"Group 4", [] { return Image(16, 4, 1, 0).Short(259, 4); }, -1, 1},
      {"tiled", [] { return Tiled(1); }, -1, 4},
      {"RGB 2,2,2", [] { return Image(4, 4, 0, 2).Shorts(258, {2, 2, 2}).Short(277, 3); }, -1, 2},
      {"grey 8 bits with alpha", [] { return Image(4, 4, 0, 1).Shorts(258, {8, 8}).Short(277, 2).Short(338, 2); }, 4, 4},
      {"RGBA 4 bits", [] { return Image(4, 4, 0, 2).Shorts(258, {4, 4, 4, 4}).Short(277, 4).Short(338, 2); }, 5, 5},
      {"Group 3, 2-D coding", [] { return Image(16, 4, 1, 0).Short(259, 3).Long(292, 1); }, -1, 1},
      {"Group 3, uncompressed mode", [] { return Image(16, 4, 1, 0).Short(259, 3).Long(292, 2); }, -1, 1},
      {"Group 3, 1-D byte aligned", [] { return Image(16, 4, 1, 0).Short(259, 3).Long(292, 4); }, 1, 1},
      {"JPEG", [] { return Image(4, 4, 8, 1).Short(259, 6); }, -1, 4},
      {"compression 32946", [] { return Image(4, 4, 8, 1).Short(259, 32946); }, -1, 4},
      {"PackBits", [] { return Image(4, 4, 8, 1).Short(259, 32773); }, 4, 4},
      {"planar 2, one sample, one strip", [] { return Image(4, 4, 8, 1).Short(284, 2); }, 4, 4},
      {"planar 2, three samples",
       [] {
         TiffBuilder b;
         b.Short(256, 4).Short(257, 4).Shorts(258, {8, 8, 8}).Short(262, 2).Short(277, 3).Short(284, 2);
         // Built by hand because Image stores a single strip, while separate planes need at least
         // one each: three samples, three strips.
         b.Strips({Bytes(16, 1), Bytes(16, 2), Bytes(16, 3)});
         return b;
       },
       -1, 5},
      {"planar 2, three samples, more strips than samples",
       [] {
         TiffBuilder b;
         b.Short(256, 4).Short(257, 4).Shorts(258, {8, 8, 8}).Short(262, 2).Short(277, 3).Short(284, 2);
         // Four strips cannot be shared out evenly among three planes, so even the lenient run
         // finds no class.
         b.Strips({Bytes(16, 1), Bytes(16, 2), Bytes(16, 3), Bytes(16, 4)});
         return b;
       },
       -1, -1},
      {"more strips than rows, no RowsPerStrip",
       [] {
         TiffBuilder b;
         b.Short(256, 8).Short(257, 2).Short(258, 8).Short(262, 1).Short(284, 1);
         // Without RowsPerStrip the rows are the length divided by the strips. 2 / 3 leaves no
         // whole row, so the layout is refused in both modes.
         b.Strips({Bytes(8, 1), Bytes(8, 2), Bytes(8, 3)});
         return b;
       },
       -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Classified s = Classify(c.make(), 1);
    Classified l = Classify(c.make(), 0);
    EXPECT_EQ(s.result, c.strict);
    EXPECT_EQ(l.result, c.lenient);
    // The return value is -1 for a refusal, but the field in the handle stays 0. Code that reads
    // tiff_class must take 0 as unclassified.
    EXPECT_EQ(s.img.tiff_class, c.strict < 0 ? 0 : c.strict);
    // A lenient run stays silent even when it refuses. The index [0] is evaluated only when the
    // check fails, and then the list is not empty.
    EXPECT_TRUE(l.reports.empty()) << l.reports[0];
  }
}

TEST(FrontClassify, StrictRefusalsSayWhy) {
  struct Case {
    TiffBuilder b;
    const char* message;
  };
  // Where an image has more than one obstacle, the rows fix which is named. Tiled(8) is refused
  // for its compression and not for its tiles, and 32-bit samples with SampleFormat 3 for the
  // format and not for the bits. A number in brackets is the value of the tag that got in the way;
  // 1-bit LZW with a predictor gets the plain message without one.
  const std::vector<Case> cases = {
      {Image(16, 4, 1, 0).Short(259, 4), " Group 4 Faxで圧縮されたﾌｧｲﾙのため、現ﾊﾞｰｼﾞｮﾝでは扱えません"},
      {Image(16, 4, 1, 0).Short(259, 3).Long(292, 1), " Group 3 Faxで圧縮されたﾌｧｲﾙのため、現ﾊﾞｰｼﾞｮﾝでは扱えません"},
      {Image(4, 4, 8, 1).Short(259, 6), " JPEGで圧縮されたﾌｧｲﾙのため、現ﾊﾞｰｼﾞｮﾝでは扱えません"},
      {Image(4, 4, 8, 1).Short(259, 32946), " Deflateで圧縮されたﾌｧｲﾙのため、現ﾊﾞｰｼﾞｮﾝでは扱えません"},
      {Image(4, 4, 8, 1).Short(259, 8), " Deflateで圧縮されたﾌｧｲﾙのため、現ﾊﾞｰｼﾞｮﾝでは扱えません"},
      {Image(4, 4, 8, 1).Short(259, 7), " JPEGで圧縮されたﾌｧｲﾙのため、現ﾊﾞｰｼﾞｮﾝでは扱えません"},
      {Image(4, 4, 8, 1).Short(259, 32771), " CCITT 1D/Wordで圧縮されたﾌｧｲﾙのため、現ﾊﾞｰｼﾞｮﾝでは扱えません"},
      {Image(4, 4, 8, 1).Short(259, 34676), " SGI LogLuvで圧縮されたﾌｧｲﾙのため、現ﾊﾞｰｼﾞｮﾝでは扱えません"},
      {Image(4, 4, 8, 1).Short(259, 50000), " ZSTDで圧縮されたﾌｧｲﾙのため、現ﾊﾞｰｼﾞｮﾝでは扱えません"},
      {Image(4, 4, 8, 1).Short(259, 40000), " Compression 40000で圧縮されたﾌｧｲﾙのため、現ﾊﾞｰｼﾞｮﾝでは扱えません"},
      {Image(4, 4, 0, 2).Shorts(258, {8, 8, 8}).Short(277, 3).Short(284, 2), "この形式のTIFFには対応していません"},
      // Tiles: no strips to read. A tiled image with a compression we do not
      // decode is refused for the compression (one message).
      {Tiled(1), "ﾀｲﾙ形式のTIFFには対応していません"},
      {Tiled(8), " Deflateで圧縮されたﾌｧｲﾙのため、現ﾊﾞｰｼﾞｮﾝでは扱えません"},
      // Sample sizes, formats and interpretations without a class.
      {Image(4, 4, 16, 1), "この形式のTIFFには対応していません(ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=16)"},
      {Image(4, 4, 0, 2).Shorts(258, {16, 16, 16}).Short(277, 3), "この形式のTIFFには対応していません(ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=16)"},
      {Image(4, 4, 12, 1), "この形式のTIFFには対応していません(ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=12)"},
      {Image(4, 4, 32, 1).Short(339, 3), "この形式のTIFFには対応していません(SampleFormat=3)"},
      {Image(4, 4, 8, 1).Short(339, 2), "この形式のTIFFには対応していません(SampleFormat=2)"},
      {Image(4, 4, 1, 4), "この形式のTIFFには対応していません(Photometric=4)"},
      {Image(4, 4, 0, 32845).Shorts(258, {8, 8, 8}).Short(277, 3), "この形式のTIFFには対応していません(Photometric=32845)"},
      {Image(4, 4, 1, 2), "この形式のTIFFには対応していません(ｻﾝﾌﾟﾙ数=1 ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=1)"},
      {Image(4, 4, 1, 1).Short(259, 5).Short(317, 2), "この形式のTIFFには対応していません"},
      // More samples than the class's converter reads.
      {Image(4, 4, 0, 2).Shorts(258, {2, 2, 2}).Short(277, 3), "この形式のTIFFには対応していません(ｻﾝﾌﾟﾙ数=3 ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=2)"},
      {Image(4, 4, 0, 2).Shorts(258, {2, 2, 2, 2}).Short(277, 4), "この形式のTIFFには対応していません(ｻﾝﾌﾟﾙ数=4 ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=2)"},
      {Image(4, 4, 0, 1).Shorts(258, {1, 1}).Short(277, 2).Short(338, 2), "この形式のTIFFには対応していません(ｻﾝﾌﾟﾙ数=2 ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=1)"},
      {Image(4, 4, 0, 1).Shorts(258, {4, 4}).Short(277, 2).Short(338, 2), "この形式のTIFFには対応していません(ｻﾝﾌﾟﾙ数=2 ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=4)"},
      {Image(4, 4, 0, 1).Shorts(258, {8, 8, 8}).Short(277, 3), "この形式のTIFFには対応していません(ｻﾝﾌﾟﾙ数=3 ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=8)"},
      {Image(4, 4, 0, 3).Shorts(258, {4, 4}).Short(277, 2).Shorts(320, std::vector<uint32_t>(48, 0)),
       "この形式のTIFFには対応していません(ｻﾝﾌﾟﾙ数=2 ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=4)"},
      {Image(4, 4, 0, 2).Shorts(258, {8, 8}).Short(277, 2), "この形式のTIFFには対応していません(ｻﾝﾌﾟﾙ数=2 ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=8)"},
      {Image(4, 4, 16, 1).Short(277, 2).Short(281, 0x7FFF), "この形式のTIFFには対応していません(ｻﾝﾌﾟﾙ数=2 ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=16)"},
      {[] {
         // The lambda is called on the spot, because this table stores finished builders. It is
         // the layout of three strips for two rows from the test above, here to pin its message.
         TiffBuilder b;
         b.Short(256, 8).Short(257, 2).Short(258, 8).Short(262, 1).Short(284, 1);
         b.Strips({Bytes(8, 1), Bytes(8, 2), Bytes(8, 3)});
         return b;
       }(), "fileの構造に異常があるか、内部でｴﾗｰが発生しました"},
  };
  for (const auto& c : cases) {
    Classified s = Classify(c.b, 1);
    EXPECT_EQ(s.result, -1);
    // Exactly one message per refusal. The ASSERT also protects reports[0] on the next line from
    // an empty list.
    ASSERT_EQ(s.reports.size(), 1u) << c.message;
    EXPECT_EQ(s.reports[0], c.message);
  }
}

// 8-bit grey at 75 dpi: the FM Towns 256-colour test.
TiffBuilder Towns(uint32_t strip_at, uint32_t xres, bool with_x, int new_subfile, int subfile) {
  TiffBuilder b;
  b.Short(256, 8).Short(257, 2).Short(258, 8).Short(262, 1);
  // A negative argument leaves the tag out, which is not the same as writing 0: the test below
  // expects different classes for the two.
  if (new_subfile >= 0) b.Long(254, static_cast<uint32_t>(new_subfile));
  if (subfile >= 0) b.Short(255, static_cast<uint16_t>(subfile));
  if (with_x) b.Rational(282, xres, 1);
  b.Rational(283, 75, 1);
  // The strip goes to an exact offset, because its position in the file is part of the test. 16
  // bytes are the 8 x 2 pixels.
  b.Blob(Bytes(16, 7), strip_at);
  b.Long(273, strip_at).Long(279, 16);
  return b;
}

TEST(FrontClassify, Towns256Test) {
  struct Case {
    TiffBuilder b;
    int expected;
  };
  // The first row meets every condition and the others depart from it. One of the two subfile tags
  // has to speak for class 11: NewSubfileType with 0, or the older SubfileType with something
  // other than 0. With neither tag, or with the opposite value, the image is plain 8-bit grey,
  // class 4.
  const std::vector<Case> cases = {
      {Towns(512, 75, true, 0, -1), 11},
      {Towns(600, 75, true, 0, -1), 4},    // strip elsewhere than 512
      {Towns(512, 72, true, 0, -1), 4},    // not 75 dpi
      {Towns(512, 75, false, 0, -1), 4},   // no XResolution: plain grey
      {Towns(512, 75, true, 1, -1), 4},    // NewSubfileType not 0
      {Towns(512, 75, true, -1, 2), 11},   // SubfileType not 0
      {Towns(512, 75, true, -1, 0), 4},
      {Towns(512, 75, true, -1, -1), 4},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Classify(cases[i].b, 1).result, cases[i].expected);
  }
}

TEST(FrontClassify, CompletedGeometry) {
  // Builds and strictly classifies a grey image one pixel wide. rows 0 omits RowsPerStrip; n is
  // the number of strips actually stored.
  auto strips = [](uint16_t length, uint32_t rows, size_t n) {
    TiffBuilder b;
    b.Short(256, 1).Short(257, length).Short(258, 8).Short(262, 1).Short(284, 1);
    if (rows) b.Long(278, rows);
    b.Strips(std::vector<Bytes>(n, Bytes(4, 0)));
    return Classify(b, 1);
  };
  // 1000 / 64 is 15.6, rounded up to 16 strips, the last one partly filled.
  Classified c = strips(1000, 64, 16);
  EXPECT_EQ(c.img.strip_count, 16);
  EXPECT_EQ(c.info.direct_read, 0);
  c = strips(50000, 40000, 2);   // the sum needs more than 16 bits
  // Rounding up adds rows - 1 to the length: 50000 + 39999 = 89999, divided by 40000 gives 2. Held
  // in 16 bits the sum would wrap to 24463 and give 0 strips.
  EXPECT_EQ(c.img.strip_count, 2);
  c = strips(40000, 60000, 1);
  // RowsPerStrip may exceed the length: (40000 + 59999) / 60000 is still 1.
  EXPECT_EQ(c.img.strip_count, 1);
  EXPECT_EQ(c.info.direct_read, 1);
  c = strips(100, 0, 4);         // no RowsPerStrip: length over the strips
  EXPECT_EQ(c.img.rows_per_strip, 25u);
  EXPECT_EQ(c.img.strip_count, 4);

  // A single strip is read directly only when it is stored uncompressed.
  c = Classify(Image(16, 4, 8, 1), 1);
  EXPECT_EQ(c.info.direct_read, 1);
  // With one strip and no RowsPerStrip, the strip takes in the whole length of 4 rows.
  EXPECT_EQ(c.img.rows_per_strip, 4u);
  c = Classify(Image(16, 4, 8, 1).Short(259, 32773), 1);
  EXPECT_EQ(c.info.direct_read, 0);
  c = Classify(Image(16, 4, 8, 1).Short(259, 32773), 0);
  // The lenient run sets the flag for a single strip even when it is packed. The flag says that
  // the data is uncompressed only after a strict run.
  EXPECT_EQ(c.info.direct_read, 1);

  // RGB with a fourth sample and no ExtraSamples: one extra sample.
  c = Classify(Image(4, 4, 0, 2).Shorts(258, {8, 8, 8, 8}).Short(277, 4), 1);
  EXPECT_EQ(c.result, 5);
  EXPECT_EQ(c.info.extra_samples, 1);
  // The count still includes the extra sample: three colours and one more make 4.
  EXPECT_EQ(c.img.samples_per_pixel, 4);
  EXPECT_EQ(c.img.bits_per_sample, 8);
  c = Classify(Image(16, 4, 0, 0), 1);
  // The image has neither BitsPerSample nor SamplesPerPixel, so both fields are filled with the
  // TIFF default of 1.
  EXPECT_EQ(c.img.samples_per_pixel, 1);
  EXPECT_EQ(c.img.bits_per_sample, 1);
  // 768 entries are 256 each for red, green and blue, a full map for 8 bits.
  c = Classify(Image(16, 4, 8, 3).Shorts(320, std::vector<uint32_t>(768, 0)), 1);
  EXPECT_EQ(c.img.has_colormap, 1);
  c = Classify(Image(16, 4, 8, 1).Short(259, 5).Short(317, 2), 1);
  EXPECT_EQ(c.img.predictor_on, 1);
}

TEST(FrontClassify, Names) {
  EXPECT_STREQ(ClassName(0), "UnKnown");
  EXPECT_STREQ(ClassName(10), "Class Towns  16 Color");
  EXPECT_STREQ(ClassName(15), "Class R CIELAB.");
  TIFFIMG img{};
  // Numbers without a name of their own still get one, so no caller receives a null pointer here;
  // 65535 comes out as PackBits. The strict refusals use other names: compression 7 is JPEG there
  // and CCITT 1D/Word here.
  const std::vector<std::pair<uint16_t, const char*>> names = {
      {0, "UnKnown"}, {1, "Un"}, {2, "CCITT 1D"}, {3, "Group 3 Fax"}, {4, "Group 4 Fax"},
      {5, "LZW"}, {6, "JPEG"}, {7, "CCITT 1D/Word"}, {32771, "CCITT 1D/Word"},
      {32772, "PackBits"}, {32773, "PackBits"}, {65535, "PackBits"},
  };
  for (const auto& [c, n] : names) {
    // Apart from this field the handle stays zeroed, so the name must come from the compression
    // number alone.
    img.compression = c;
    EXPECT_STREQ(CompressionName(&img), n) << c;
  }
}

}  // namespace

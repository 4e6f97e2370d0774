// Files written by libtiff in both byte orders read back alike through the
// library: directory fields, strip arrays, colour map and resolution.
#include <gtest/gtest.h>

#ifdef KARUVIS_HAVE_LIBTIFF
#include <tiffio.h>

#include <string>
#include <vector>

#include "support/decode_support.h"
#include "support/report_capture.h"
#include "support/tiff_builder.h"
#include "tiff/clut.h"
#include "tiff/ifd.h"
#include "tiff/tags.h"
#include "tiff/tiffimg.h"

namespace {

// Writes pictures with libtiff and checks that the library reads the same directory that libtiff
// reads back. Each Config goes through WriteWithLibtiff once per byte order; the file is then open
// in both readers at the same time and compared field by field, then strip arrays, resolution,
// text and, for palettes, the finished colour table. The libtiff handle has to stay open until the
// last comparison, since the arrays it hands out belong to it. Pixel data is written but not
// compared.
struct Config {
  const char* name;
  uint16_t bits, samples, photometric, compression;
  uint32_t width, length, rows_per_strip;
  bool palette;
};

// Writes a file with libtiff in either byte order.
bool WriteWithLibtiff(const std::string& path, const Config& c, bool big) {
  LibtiffImage im;
  im.width = c.width;
  im.height = c.length;
  im.bps = c.bits;
  im.spp = c.samples;
  im.photometric = c.photometric;
  im.compression = c.compression;
  im.rows_per_strip = c.rows_per_strip;
  im.big_endian = big;
  im.x_resolution = 300.0f;
  // 150.5 has an exact binary form, so it can be compared as a double after passing through a
  // float.
  im.y_resolution = 150.5f;
  im.resolution_unit = RESUNIT_INCH;
  im.software = "oracle";
  if (c.palette) {
    // One entry per possible pixel value, 16 for 4 bits and 256 for 8. The array holds n reds,
    // then n greens, then n blues.
    size_t n = size_t{1} << c.bits;
    im.colormap.resize(3 * n);
    for (size_t i = 0; i < n; ++i) {
      // The cast lets large products wrap, which mixes high and low bytes. Green needs no wrap: at
      // i = 255 it reaches 65535 - 65535 = 0.
      im.colormap[i] = static_cast<uint16_t>(i * 4099);
      im.colormap[n + i] = static_cast<uint16_t>(65535 - i * 257);
      im.colormap[2 * n + i] = static_cast<uint16_t>((i * 7919) & 0xFFFF);
    }
  }
  // Taken from the image description, since bits, samples and width all have to be set before the
  // row size is right.
  const uint32_t row = im.ScanlineBytes();
  im.pixels.resize(static_cast<size_t>(row) * c.length);
  for (uint32_t y = 0; y < c.length; ++y)
    for (uint32_t x = 0; x < row; ++x) im.pixels[static_cast<size_t>(y) * row + x] = static_cast<uint8_t>(x * 3 + y);
  return WriteLibtiff(path, im);
}

TEST(CoreLibtiff, DirectoryMatchesLibtiff) {
  // Covers both strip layouts: 50 rows in strips of 8 make 7 strips, the last with 2 rows, while
  // grey8_one_strip and palette8 have a single strip.
  const Config configs[] = {
      {"grey8_strips", 8, 1, 1, COMPRESSION_NONE, 37, 50, 8, false},
      {"grey8_one_strip", 8, 1, 0, COMPRESSION_NONE, 300, 7, 7, false},
      {"rgb_packbits", 8, 3, 2, COMPRESSION_PACKBITS, 20, 30, 4, false},
      {"palette4_lzw", 4, 1, 3, COMPRESSION_LZW, 33, 9, 2, true},
      {"palette8", 8, 1, 3, COMPRESSION_NONE, 16, 16, 16, true},
      {"bilevel_wide", 1, 1, 0, COMPRESSION_NONE, 70000, 3, 1, false},   // LONG width
  };
  TIFFSetWarningHandler(nullptr);
  for (const Config& c : configs) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II"));
      // Starts empty and serves to supply a path; libtiff then writes the real content there.
      TempTiff f(Bytes{});
      ASSERT_TRUE(WriteWithLibtiff(f.path(), c, big));
      TIFF* t = TIFFOpen(f.path(), "r");
      ASSERT_NE(t, nullptr);
      const uint32_t strips = TIFFNumberOfStrips(t);
      // libtiff fills in pointers to its own arrays. They must not be freed here and are valid
      // only until TIFFClose.
      uint64_t* lt_offsets = nullptr;
      uint64_t* lt_counts = nullptr;
      TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &lt_offsets);
      TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &lt_counts);

      ReportCapture cap;
      TIFFIMG* img = TiffOpen(f.path(), 1);
      ASSERT_NE(img, nullptr);
      ASSERT_GT(ReadIfd(img, 1), 0);
      EXPECT_EQ(img->byte_order, big ? kOrderMotorola : kOrderIntel);
      // The cast repeats what the 16-bit field does to the wide case: 70000 becomes 4464, while
      // full_width keeps 70000.
      EXPECT_EQ(img->image_width, static_cast<uint16_t>(c.width));
      EXPECT_EQ(img->full_width, c.width);
      EXPECT_EQ(img->image_length, c.length);
      EXPECT_EQ(img->full_length, c.length);
      EXPECT_EQ(img->compression, c.compression);
      EXPECT_EQ(img->photometric, c.photometric);
      EXPECT_EQ(img->rows_per_strip, c.rows_per_strip);
      EXPECT_EQ(img->planar_config, 1);
      if (c.samples == 1) {
        EXPECT_EQ(img->bits_per_sample, c.bits);
        EXPECT_EQ(img->samples_per_pixel, 1);
      } else {   // BitsPerSample 8,8,8 stays in the list
        EXPECT_EQ(img->bits_per_sample, 0);
        TAGIMG* bps = GetTagValue(img, kTagBitsPerSample);
        ASSERT_NE(bps, nullptr);
        EXPECT_EQ(bps->count, c.samples);
        EXPECT_EQ(bps->values[2], c.bits);
        FreeTagValue(bps);
      }
      // A single strip fits into the entry itself and is found in the fields. With more strips the
      // field cannot describe them all, so the complete arrays come from the list.
      if (strips == 1) {
        EXPECT_EQ(img->strip_offset, lt_offsets[0]);
        EXPECT_EQ(img->strip_byte_count, lt_counts[0]);
      } else {
        TAGIMG* so = GetTagValue(img, kTagStripOffsets);
        TAGIMG* sc = GetTagValue(img, kTagStripByteCounts);
        ASSERT_NE(so, nullptr);
        ASSERT_NE(sc, nullptr);
        // Must stop the test on a mismatch, because the loop below indexes both arrays up to
        // strips.
        ASSERT_EQ(so->count, strips);
        ASSERT_EQ(sc->count, strips);
        for (uint32_t i = 0; i < strips; ++i) {
          EXPECT_EQ(so->values[i], lt_offsets[i]) << i;
          EXPECT_EQ(sc->values[i], lt_counts[i]) << i;
        }
        FreeTagValue(so);
        FreeTagValue(sc);
      }
      ASSERT_EQ(ReadResolution(img), 0);
      EXPECT_DOUBLE_EQ(img->x_resolution, 300.0);
      EXPECT_DOUBLE_EQ(img->y_resolution, 150.5);
      EXPECT_EQ(GetResolutionUnit(img), 2);
      TAGIMG* sw = GetTagValue(img, 305);
      ASSERT_NE(sw, nullptr);
      // Comparing as a C string relies on the terminating zero that is part of an ASCII tag value.
      EXPECT_STREQ(reinterpret_cast<char*>(sw->bytes), "oracle");
      FreeTagValue(sw);
      if (c.palette) {
        uint16_t *r, *g, *b;
        ASSERT_EQ(TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b), 1);
        // MakeColormapClut takes the file's palette only with this flag set.
        img->has_colormap = 1;
        ASSERT_EQ(MakeColormapClut(img, c.bits, c.bits, c.bits), 0);
        for (int i = 0; i < (1 << c.bits); ++i) {
          // The high byte of each 16-bit value is kept. For i = 1 red is 4099, or 0x1003, which
          // gives 16, and green is 65278, or 0xFEFE, which gives 254.
          EXPECT_EQ(img->clut_red[i], r[i] >> 8) << i;
          EXPECT_EQ(img->clut_green[i], g[i] >> 8) << i;
          EXPECT_EQ(img->clut_blue[i], b[i] >> 8) << i;
        }
      }
      EXPECT_TRUE(cap.messages().empty());
      TiffClose(img);
      TIFFClose(t);
    }
  }
}

}  // namespace
#endif

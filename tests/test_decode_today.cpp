// --decode=all: files written by libtiff with the compressions, tiles and
// sample sizes of today, every delivered row against libtiff's own decode
// (16-bit samples by their high byte, YCbCr and JPEG through libtiff's RGBA
// interface), and on the screen: the same picture as the plain 8-bit file of
// libtiff's decode, in every display mode. Without the option they stay
// refused with their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/decode_support.h"
#include "support/run_process.h"
#include "support/tiff_builder.h"
#include "tiff/tiffimg.h"

#ifdef KARUVIS_HAVE_LIBTIFF
#include <tiffio.h>

namespace {

// One row of the case table. Rows are filled by position and leave off trailing fields that keep
// their defaults, so a new field belongs at the end: put in the middle, it would shift the values
// of the existing rows, often without a compile error.
struct TodayCase {
  const char* name;
  uint16_t spp, bps, photometric, compression;
  uint16_t predictor = 1;
  // When this is set, rows_per_strip is not used. Tiles of 16 over 61 x 45 pixels give 4 x 3
  // tiles, and those on the right and bottom edges reach past the image.
  uint32_t tile = 0;             // tile width and length; 0: strips
  uint32_t rows_per_strip = 16;
  // Byte order of the file only. Samples pass to and from libtiff in the order of the host.
  bool big_endian = false;
  uint16_t fill_order = 1;
  uint32_t t4_options = 0;
  uint16_t sub_h = 0, sub_v = 0; // YCbCr subsampling; 0: not YCbCr
  std::vector<uint16_t> extra = {};
  // 61 and 45 divide by neither 8 nor 16, so the last byte of a 1-bit row is partly used, the last
  // strip is short (16, 16, 13 rows) and edge tiles are partly padding.
  uint32_t width = 61, height = 45;
};

// The names serve as file names and as lookup keys in the screen test, so each must be unique.
// That test also keeps a pointer to a row, which stays valid because the vector is static.
const std::vector<TodayCase>& Cases() {
  // In the last row, 1100 pixels need 35 tiles of 32, and each holds 32 * 32 * 3 = 3072 bytes, so
  // one row of tiles takes 107520 bytes.
  static const std::vector<TodayCase> cases = {
      {"deflate_rgb_pred2", 3, 8, 2, COMPRESSION_ADOBE_DEFLATE, 2},
      {"deflate_old_grey", 1, 8, 1, COMPRESSION_DEFLATE},
      {"deflate_grey16_be_pred2", 1, 16, 1, COMPRESSION_ADOBE_DEFLATE, 2, 0, 16, true},
      {"lzw_rgb16_pred2", 3, 16, 2, COMPRESSION_LZW, 2},
      {"raw_rgba16_be", 4, 16, 2, COMPRESSION_NONE, 1, 0, 16, true, 1, 0, 0, 0, {EXTRASAMPLE_UNASSALPHA}},
      {"packbits_grey16", 1, 16, 1, COMPRESSION_PACKBITS},
      {"g4", 1, 1, 0, COMPRESSION_CCITTFAX4},
      {"g4_lsb", 1, 1, 0, COMPRESSION_CCITTFAX4, 1, 0, 16, false, 2},
      {"g3_2d", 1, 1, 0, COMPRESSION_CCITTFAX3, 1, 0, 16, false, 1, GROUP3OPT_2DENCODING},
      {"g3_2d_lsb_fill", 1, 1, 0, COMPRESSION_CCITTFAX3, 1, 0, 16, false, 2, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
      {"tiles_deflate_rgb", 3, 8, 2, COMPRESSION_ADOBE_DEFLATE, 2, 16},
      {"tiles_lzw_grey", 1, 8, 1, COMPRESSION_LZW, 1, 32},
      {"tiles_raw_rgb16", 3, 16, 2, COMPRESSION_NONE, 1, 16},
      {"tiles_packbits_grey", 1, 8, 1, COMPRESSION_PACKBITS, 1, 16},
      {"tiles_g4", 1, 1, 0, COMPRESSION_CCITTFAX4, 1, 32},
      {"jpeg_rgb", 3, 8, 2, COMPRESSION_JPEG},
      {"jpeg_grey", 1, 8, 1, COMPRESSION_JPEG},
      {"jpeg_ycbcr22", 3, 8, 6, COMPRESSION_JPEG, 1, 0, 16, false, 1, 0, 2, 2},
      {"tiles_jpeg_ycbcr21", 3, 8, 6, COMPRESSION_JPEG, 1, 16, 16, false, 1, 0, 2, 1},
      {"ycbcr22_raw", 3, 8, 6, COMPRESSION_NONE, 1, 0, 16, false, 1, 0, 2, 2},
      {"ycbcr41_lzw", 3, 8, 6, COMPRESSION_LZW, 1, 0, 16, false, 1, 0, 4, 1},
      // Rows of tiles beyond strip memory: tile rows written into the temp file.
      {"tiles_temp_file", 3, 8, 2, COMPRESSION_ADOBE_DEFLATE, 2, 32, 16, false, 1, 0, 0, 0, {}, 1100, 70},
  };
  return cases;
}

// Smooth areas with noise and edges (fax and JPEG need both to be tested).
uint8_t Pixel(uint32_t x, uint32_t y, uint32_t s, std::mt19937& rng) {
  // The sum wraps at 256, which makes the edges, and s shifts each sample by 50. For x = 10, y =
  // 4, s = 1 it is 40 + 12 + 50 = 102.
  const uint32_t v = (x * 4 + y * 3 + s * 50) & 0xFF;
  // Noise changes only the low five bits, and only in every third cell of 7 x 5 pixels. The
  // generator advances only there, so the order of the calls is part of the picture.
  return static_cast<uint8_t>((x / 7 + y / 5) % 3 == 0 ? v ^ (rng() & 0x1F) : v);
}

// Returns false if the file can't be opened or a strip or tile fails; the first failure ends the
// writing.
bool Write(const std::string& path, const TodayCase& c) {
  // In libtiff the second letter is the byte order, not a binary flag: "wb" writes big-endian and
  // "wl" little-endian, whatever the host is.
  TIFF* t = TIFFOpen(path.c_str(), c.big_endian ? "wb" : "wl");
  if (!t) return false;
  const bool ycbcr = c.sub_h != 0;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, c.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, c.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bps);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
  TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_FILLORDER, c.fill_order);
  // Predictor, Group 3 options and JPEG colour mode belong to a codec, and libtiff knows them only
  // once the compression is set. Keep these calls after TIFFTAG_COMPRESSION.
  if (c.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, c.predictor);
  if (c.t4_options) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, c.t4_options);
  if (!c.extra.empty()) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(c.extra.size()), c.extra.data());
  if (ycbcr) TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, c.sub_h, c.sub_v);
  // With this mode libtiff takes RGB and does the conversion and the subsampling itself, so
  // fill_block hands it three full bytes a pixel.
  if (c.compression == COMPRESSION_JPEG && ycbcr) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  if (c.tile) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, c.tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, c.tile);
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.rows_per_strip);
  }
  // The fixed seed gives the same file on every run. One generator serves all blocks of a file, so
  // the noise also depends on the order in which they are filled.
  std::mt19937 rng(7);
  // RGB for JPEG YCbCr (libjpeg converts); stored YCbCr otherwise, in
  // libtiff's data units: sub_h x sub_v luma, then Cb and Cr.
  auto fill_block = [&](Bytes& buf, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    if (ycbcr && c.compression != COMPRESSION_JPEG) {
      // At 2 x 2 a unit is 4 luma bytes and 2 chroma bytes. A row of 61 pixels takes 31 units, 186
      // bytes for two lines, and the last unit holds one column of padding.
      for (uint32_t by = 0; by < h; by += c.sub_v)
        for (uint32_t bx = 0; bx < w; bx += c.sub_h) {
          for (uint32_t j = 0; j < c.sub_v; ++j)
            for (uint32_t i = 0; i < c.sub_h; ++i) buf.push_back(Pixel(x0 + bx + i, y0 + by + j, 0, rng));
          // Chroma follows the position inside the block, so it starts afresh in each strip. With
          // 61 columns and 16 rows both values stay within a byte: Cb at most 160, Cr at least
          // 145.
          buf.push_back(static_cast<uint8_t>(100 + bx));
          buf.push_back(static_cast<uint8_t>(160 - by));
        }
      return;
    }
    // Rounded up to whole bytes: 61 one-bit pixels take (61 + 7) / 8 = 8 bytes, the last three
    // bits unused.
    const uint32_t line = (w * c.spp * c.bps + 7) / 8;
    for (uint32_t y = 0; y < h; ++y) {
      Bytes row(line);
      if (c.bps == 1) {
        // Bars of 9 x 4 pixels crossed by thin diagonals give the fax coders both long and short
        // runs. The leftmost pixel is the highest bit, for either fill order: x = 10 sets 0x20 in
        // byte 1.
        for (uint32_t x = 0; x < w; ++x)
          if (((x0 + x) / 9 + (y0 + y) / 4) % 3 == 0 || (x0 + x + y0 + y) % 23 == 0) row[x / 8] |= 0x80 >> (x % 8);
      } else {
        // i counts bytes, not samples. With 16-bit RGB a pixel has 6 bytes, so byte 8 lies in
        // pixel 1 and is made with s = 2.
        for (uint32_t i = 0; i < line; ++i) row[i] = Pixel(x0 + i / (c.spp * c.bps / 8), y0 + y, i % c.spp, rng);
      }
      buf.insert(buf.end(), row.begin(), row.end());
    }
  };
  bool ok = true;
  if (c.tile) {
    for (uint32_t y = 0; ok && y < c.height; y += c.tile)
      for (uint32_t x = 0; ok && x < c.width; x += c.tile) {
        Bytes buf;
        // Tiles are filled at full size even past the edge, since libtiff takes whole tiles: the
        // one at x = 48 covers columns 48 to 63 of a 61-pixel image.
        fill_block(buf, x, y, c.tile, c.tile);
        ok = TIFFWriteTile(t, buf.data(), x, y, 0, 0) >= 0;
      }
  } else {
    for (uint32_t y = 0, s = 0; ok && y < c.height; y += c.rows_per_strip, ++s) {
      Bytes buf;
      // The last strip has only the rows that remain: 45 - 32 = 13.
      fill_block(buf, 0, y, c.width, std::min(c.rows_per_strip, c.height - y));
      ok = TIFFWriteEncodedStrip(t, s, buf.data(), static_cast<tmsize_t>(buf.size())) >= 0;
    }
  }
  // Closing writes out the directory, so this must come before anything reads the file. It runs
  // after a failed block too.
  TIFFClose(t);
  return ok;
}

// libtiff's decode as the rows we deliver: samples of the 8-bit path (high
// bytes of 16-bit ones, in host order from libtiff), RGB for YCbCr.
bool Oracle(const std::string& path, const TodayCase& c, std::vector<Bytes>* rows) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  // Rows start empty because the RGBA and 16-bit branches append to them.
  rows->assign(c.height, Bytes());
  bool ok = true;
  if (c.sub_h != 0 || (c.compression == COMPRESSION_JPEG && c.photometric == 6)) {
    std::vector<uint32_t> rgba(c.width * c.height);
    // Asked for top-left so that row 0 comes first; the plain RGBA call of libtiff starts at the
    // bottom row.
    ok = TIFFReadRGBAImageOriented(t, c.width, c.height, rgba.data(), ORIENTATION_TOPLEFT, 0) != 0;
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < c.width; ++x) {
        // Alpha is dropped, which leaves three bytes a pixel, 183 for a row of 61.
        const uint32_t p = rgba[y * c.width + x];
        (*rows)[y].insert((*rows)[y].end(), {static_cast<uint8_t>(TIFFGetR(p)), static_cast<uint8_t>(TIFFGetG(p)),
                                             static_cast<uint8_t>(TIFFGetB(p))});
      }
    TIFFClose(t);
    return ok;
  }
  const size_t line = (size_t{c.width} * c.spp * c.bps + 7) / 8;
  std::vector<Bytes> stored(c.height, Bytes(line));
  if (c.tile) {
    Bytes tile(TIFFTileSize(t));
    const size_t tile_line = (size_t{c.tile} * c.spp * c.bps + 7) / 8;
    for (uint32_t y = 0; ok && y < c.height; y += c.tile)
      for (uint32_t x = 0; ok && x < c.width; x += c.tile) {
        ok = TIFFReadTile(t, tile.data(), x, y, 0, 0) >= 0;
        // The division is exact, because x is a multiple of a tile width of 16 or 32: for 1-bit
        // tiles x = 32 gives byte 4.
        const size_t at = size_t{x} * c.spp * c.bps / 8;
        // Cuts the padding off edge tiles. For 8-bit RGB at x = 48, at is 144 of 183 bytes, so 39
        // of the tile's 48 bytes are copied, and rows below the image are left out.
        for (uint32_t r = 0; ok && r < c.tile && y + r < c.height; ++r)
          std::copy_n(tile.begin() + r * tile_line, std::min(tile_line, line - at), stored[y + r].begin() + at);
      }
  } else {
    // Rows are read in order, since compressed strips can only be decoded from their start
    // onwards.
    for (uint32_t y = 0; ok && y < c.height; ++y) ok = TIFFReadScanline(t, stored[y].data(), y) >= 0;
  }
  TIFFClose(t);
  for (uint32_t y = 0; y < c.height; ++y) {
    if (c.bps != 16) {
      (*rows)[y] = stored[y];
      continue;
    }
    for (size_t i = 0; i + 1 < line; i += 2) {
      uint16_t v;
      // As libtiff gives host order, the shift finds the high byte on any machine and for files of
      // either byte order: 0x1234 becomes 0x12.
      std::memcpy(&v, &stored[y][i], 2);
      (*rows)[y].push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return ok;
}

// The oracle's rows as a plain 8-bit uncompressed file (the original path).
bool WriteTwin(const std::string& path, const TodayCase& c, const std::vector<Bytes>& rows) {
  TIFF* t = TIFFOpen(path.c_str(), "wl");
  if (!t) return false;
  // The oracle has already turned YCbCr into RGB, so the twin must be labelled RGB or its colours
  // would be converted twice.
  const bool rgb = c.sub_h != 0 || c.photometric == 6;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, c.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, c.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
  // Only 16-bit samples change depth; fax pictures stay at 1 bit with their own photometric value.
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bps == 16 ? 8 : c.bps);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, rgb ? PHOTOMETRIC_RGB : c.photometric);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.height);
  if (!c.extra.empty()) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(c.extra.size()), c.extra.data());
  bool ok = true;
  for (uint32_t y = 0; ok && y < c.height; ++y) ok = TIFFWriteScanline(t, const_cast<uint8_t*>(rows[y].data()), y) >= 0;
  TIFFClose(t);
  return ok;
}

// Switches the option on for one scope. The destructor switches it off even when a failed ASSERT
// leaves the test early, so later decodes don't inherit it.
struct DecodeAll {
  DecodeAll() { SetDecodeAll(1); }
  ~DecodeAll() { SetDecodeAll(0); }
};

TEST(DecodeToday, EveryRowAsLibtiffDecodesIt) {
  ScratchDir dir;
  for (const TodayCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".tif");
    ASSERT_TRUE(Write(path, c));
    std::vector<Bytes> expected;
    ASSERT_TRUE(Oracle(path, c, &expected));
    DecodedImage ours;
    {
      // The inner block ends the guard before the second DecodeOurs below, which must run without
      // the option.
      DecodeAll on;
      ours = DecodeOurs(path);
    }
    ASSERT_EQ(ours.result, 0) << (ours.reports.empty() ? "" : ours.reports[0]);
    // Checked first because the loop below indexes raw by row.
    ASSERT_EQ(ours.raw.size(), c.height);
    for (uint32_t y = 0; y < c.height; ++y) {
      // Our row may be longer than libtiff's, and the surplus is cut off. A shorter one still
      // fails, as the two vectors then differ in size.
      const Bytes row(ours.raw[y].begin(), ours.raw[y].begin() + std::min(ours.raw[y].size(), expected[y].size()));
      ASSERT_EQ(row, expected[y]) << "row " << y;
    }
    // Without the option: refused as before, with a message.
    const DecodedImage plain = DecodeOurs(path);
    // What decodes without the option: strips of at most 8 bits, not YCbCr, stored raw or as LZW
    // or PackBits. lzw_rgb16_pred2, for one, falls outside through its 16-bit samples.
    const bool original = c.bps <= 8 && c.photometric != 6 && c.tile == 0 &&
                          (c.compression == COMPRESSION_NONE || c.compression == COMPRESSION_LZW ||
                           c.compression == COMPRESSION_PACKBITS);
    if (!original) {
      EXPECT_NE(plain.result, 0);
      EXPECT_FALSE(plain.reports.empty());
    }
  }
}

// The same screen as the 8-bit file of libtiff's decode, in modes 0, 1, 2.
TEST(DecodeToday, ScreenMatchesThePlainFileInEveryMode) {
  ScratchDir dir;
  const char* names[] = {"deflate_rgb_pred2", "deflate_grey16_be_pred2", "tiles_jpeg_ycbcr21", "g4_lsb",
                         "raw_rgba16_be"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const TodayCase* c = nullptr;
    for (const TodayCase& k : Cases())
      if (std::string(k.name) == name) c = &k;
    // Catches a name in the list above that no longer matches a row of Cases().
    ASSERT_NE(c, nullptr);
    const std::string today = dir.File(std::string(name) + ".tif");
    const std::string twin = dir.File(std::string(name) + "_twin.tif");
    std::vector<Bytes> rows;
    ASSERT_TRUE(Write(today, *c));
    ASSERT_TRUE(Oracle(today, *c, &rows));
    ASSERT_TRUE(WriteTwin(twin, *c, rows));
    for (const char* mode : {"-m0", "-m1", "-m2"}) {
      // Runs the program on one file and returns the bytes of the PNG it leaves, or an empty
      // string if there is none. File and mode are both in the PNG's name, so the twin never
      // overwrites the other picture.
      auto screen = [&](const std::string& file, bool all, ProcessResult* r) {
        const std::string png = file + mode + ".png";
        ProcessOptions o;
        o.env = {{"KARUVIS_VIDEO", "png:" + png}, {"KARUVIS_KEYS", "13"}, {"TIFF_TEMP", dir.path() + "/"}};
        std::vector<std::string> args = {mode, file};
        if (all) args.push_back("--decode=all");
        *r = RunKaruvis(args, o);
        std::ifstream in(png, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      };
      ProcessResult a, b, refused;
      const std::string plain = screen(twin, false, &a);
      const std::string shown = screen(today, true, &b);
      EXPECT_EQ(a.status, 0) << mode;
      EXPECT_EQ(b.status, 0) << mode << b.err;
      // Needed because two runs without a picture would give two empty strings, which compare as
      // equal.
      EXPECT_FALSE(plain.empty());
      EXPECT_TRUE(plain == shown) << mode;
      // This run uses the same PNG name as the one before it, so it has to come after shown was
      // read.
      screen(today, false, &refused);
      EXPECT_EQ(refused.status, 255) << mode;
      EXPECT_NE(refused.err, "") << mode;
    }
  }
}

// A zlib stream of one stored block: what a Deflate strip of `data` can be.
Bytes StoredZlib(const Bytes& data) {
  // A stored block has a 16-bit length, so data may hold at most 65535 bytes.
  const uint16_t n = static_cast<uint16_t>(data.size());
  Bytes z;
  // Header, then the length and its complement, low byte first: 32 bytes of data give 20 00 DF FF.
  // With the checksum the stream is 7 + 32 + 4 = 43 bytes.
  for (uint8_t v : {uint8_t{0x78}, uint8_t{0x01}, uint8_t{0x01}, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                    static_cast<uint8_t>(~n), static_cast<uint8_t>(~n >> 8)})
    z.push_back(v);
  for (uint8_t v : data) z.push_back(v);
  // Adler-32, kept as two sums modulo 65521. A single byte 0x80 gives a = b = 129, so the checksum
  // is 0x00810081.
  uint32_t a = 1, b = 0;
  for (uint8_t v : data) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  const uint32_t adler = (b << 16) | a;
  // Unlike the block length, the checksum goes high byte first.
  for (int shift : {24, 16, 8, 0}) z.push_back(static_cast<uint8_t>(adler >> shift));
  return z;
}

// Damaged and refused forms: never shown, always with a message, and the
// forms still refused keep the message they had.
TEST(DecodeToday, DamagedAndRefusedFormsSayWhy) {
  const Bytes grey(8 * 4, 0x80);
  const Bytes good = StoredZlib(grey);
  struct Damage {
    const char* name;
    uint16_t compression;
    std::vector<Bytes> strips;
    uint16_t predictor;
    bool tiled;
    uint32_t tile;      // tile side (tiled)
    uint16_t bits;
    // Null means the file must decode; otherwise the first report must contain this text.
    const char* message;
  };
  // 20 of the 43 bytes: the 7 of the header and 13 of data, so the stream ends inside the second
  // row of 8.
  const Bytes cut(good.begin(), good.begin() + 20);
  const Bytes garbage = {0x78, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x11};
  const std::vector<Damage> cases = {
      {"deflate_whole", 8, {good}, 1, false, 0, 8, nullptr},
      {"predictor3", 8, {good}, 3, false, 0, 8, "(Predictor=3)"},
      {"deflate_cut", 8, {cut}, 1, false, 0, 8, "fileの構造に異常があるか"},
      {"deflate_damaged", 32946, {garbage}, 1, false, 0, 8, "fileの構造に異常があるか"},
      {"tile_offsets_short", 8, {good}, 1, true, 16, 8, "fileの構造に異常があるか"},
      {"tile_too_large", 8, {good}, 1, true, 4096, 16, "ﾀｲﾙ形式のTIFFには対応していません"},
      {"old_jpeg", 6, {good}, 1, false, 0, 8, " JPEGで圧縮されたﾌｧｲﾙのため"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    TiffBuilder b;
    b.Short(256, d.tiled ? 40 : 8).Short(257, 4).Short(258, d.bits).Short(259, d.compression).Short(262, 1);
    if (d.predictor != 1) b.Short(317, d.predictor);
    if (d.tiled) {
      // Three tiles across, one offset.
      const int blob = b.Blob(d.strips[0]);
      // At a side of 16 the width of 40 needs three tiles but one offset is given. At 4096 a
      // single tile covers the image, so the one offset is enough there.
      b.Long(322, d.tile).Long(323, d.tile).OffsetsOf(324, 4, {blob}).CountsOf(325, 4, {blob});
      // Four samples of 16 bits make the 4096 tile 4096 * 4096 * 8 = 134217728 bytes once decoded,
      // though the file itself stays tiny.
      if (d.tile > 16) b.Short(277, 4).Shorts(258, {16, 16, 16, 16}).Short(262, 2);
    } else {
      b.Short(278, 4).Strips(d.strips);
    }
    TempTiff file(b);
    DecodedImage ours;
    {
      DecodeAll on;
      ours = DecodeOurs(file.path());
    }
    // The undamaged row is the control: it shows that the same builder and stream do decode, so
    // the refusals of the other strip rows come from what was changed in them.
    if (!d.message) {
      EXPECT_EQ(ours.result, 0);
      ASSERT_EQ(ours.raw.size(), 4u);
      EXPECT_EQ(ours.raw[3], Bytes(8, 0x80));
      continue;
    }
    EXPECT_NE(ours.result, 0);
    // Stops here when there is no report, since the next line reads the first one.
    ASSERT_FALSE(ours.reports.empty());
    EXPECT_NE(ours.reports[0].find(d.message), std::string::npos) << ours.reports[0];
  }
}

// A tile that decodes short keeps nothing of the tile decoded before it in
// the same buffer: what its bytes do not reach reads as zero, as in strips.
TEST(DecodeToday, ShortTileReadsAsZeroWhereItEnds) {
  // In PackBits a count byte n above 128 repeats the next byte 257 - n times: 0x81 gives 128,
  // twice over, and 0xF1 below gives 16.
  const Bytes full = {0x81, 0x80, 0x81, 0x80};   // 256 bytes of 0x80: a whole 16 x 16 tile
  const Bytes short_run = {0xF1, 0x40};          // 16 bytes of 0x40: its first row only
  TiffBuilder b;
  b.Short(256, 32).Short(257, 16).Short(258, 8).Short(259, 32773).Short(262, 1);
  const int a = b.Blob(full);
  const int c = b.Blob(short_run);
  // The full tile must come first: only then can its 0x80 bytes be left in the buffer when the
  // short one is decoded.
  b.Long(322, 16).Long(323, 16).OffsetsOf(324, 4, {a, c}).CountsOf(325, 4, {a, c});
  TempTiff file(b);
  DecodedImage ours;
  {
    DecodeAll on;
    ours = DecodeOurs(file.path());
  }
  ASSERT_EQ(ours.result, 0);
  ASSERT_EQ(ours.raw.size(), 16u);
  for (size_t r = 0; r < 16; ++r) {
    SCOPED_TRACE(r);
    // The right half is set first: 0x40 in row 0, which the short run fills, and zero below. The
    // left 16 bytes then become 0x80 in every row.
    Bytes want(32, r == 0 ? 0x40 : 0x00);
    std::fill_n(want.begin(), 16, 0x80);
    EXPECT_EQ(ours.raw[r], want);
  }
}

}  // namespace

#else
// Without libtiff no file can be written or compared, so one skipped test keeps the gap visible in
// the results.
TEST(DecodeToday, NeedsLibtiff) { GTEST_SKIP() << "libtiff not found"; }
#endif

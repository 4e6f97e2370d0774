// Every converted row against libtiff's decode of the same file, put through
// the colour tables the viewer uses, for a table of classes, compressions,
// byte orders and strip layouts.
//
// Where libtiff reads a file differently, our reading holds and the
// comparison adapts: CCITT white runs come out of libtiff as 0 bits whatever
// the photometric (white is white for us too), and libtiff reverses the bits
// of every stored byte of a FillOrder 2 file, so FillOrder 2 is compared only
// where both readings agree (1-bit pixels, uncompressed or CCITT).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/decode_support.h"

#ifdef KARUVIS_HAVE_LIBTIFF
#include <tiffio.h>

namespace {

enum class Kind { Bilevel, Grey, Palette, Rgb, Rgb4, Cmyk, GreyAlpha, RgbAlpha, Towns32K };

struct ClassCase {
  const char* name;
  Kind kind;
  uint16_t spp, bps, photometric;
  std::vector<uint16_t> extra;
};

const std::vector<ClassCase>& Classes() {
  static const std::vector<ClassCase> classes = {
      {"bilevel_wiz", Kind::Bilevel, 1, 1, 0, {}},
      {"bilevel_biz", Kind::Bilevel, 1, 1, 1, {}},
      {"grey2", Kind::Grey, 1, 2, 1, {}},
      {"grey4_wiz", Kind::Grey, 1, 4, 0, {}},
      {"grey8", Kind::Grey, 1, 8, 1, {}},
      {"grey8_wiz", Kind::Grey, 1, 8, 0, {}},
      {"palette1", Kind::Palette, 1, 1, 3, {}},
      {"palette2", Kind::Palette, 1, 2, 3, {}},
      {"palette4", Kind::Palette, 1, 4, 3, {}},
      {"palette8", Kind::Palette, 1, 8, 3, {}},
      {"rgb8", Kind::Rgb, 3, 8, 2, {}},
      {"rgb4", Kind::Rgb4, 3, 4, 2, {}},
      {"rgba_assoc", Kind::RgbAlpha, 4, 8, 2, {1}},
      {"rgba_unassoc", Kind::RgbAlpha, 4, 8, 2, {2}},
      {"grey_alpha", Kind::GreyAlpha, 2, 8, 1, {2}},
      {"cmyk", Kind::Cmyk, 4, 8, 5, {}},
      {"towns32k", Kind::Towns32K, 1, 16, 1, {}},
  };
  return classes;
}

constexpr uint32_t kWidth = 37;
constexpr uint32_t kHeight = 23;

// Pixels with runs (so that the compressors have work) and noise.
Bytes MakePixels(const LibtiffImage& im, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t line = im.ScanlineBytes();
  Bytes px(static_cast<size_t>(line) * im.height);
  for (uint32_t y = 0; y < im.height; ++y) {
    uint8_t* row = px.data() + static_cast<size_t>(y) * line;
    uint32_t x = 0;
    while (x < line) {
      uint32_t run = 1 + rng() % 9;
      uint8_t v = static_cast<uint8_t>(rng());
      bool flat = rng() % 2;
      for (uint32_t k = 0; k < run && x < line; ++k, ++x) row[x] = flat ? v : static_cast<uint8_t>(rng());
    }
  }
  if (im.bps == 16 && im.max_sample_value == 0x7FFF) {
    // Bit 15 set on some pixels: ignored by the reader.
    for (size_t i = 0; i + 1 < px.size(); i += 2) px[i + 1] = static_cast<uint8_t>(px[i + 1] | ((i / 2) % 3 == 0 ? 0x80 : 0));
  }
  return px;
}

std::vector<uint16_t> MakeColormap(uint16_t bps, uint32_t seed) {
  std::mt19937 rng(seed);
  size_t n = size_t{1} << bps;
  std::vector<uint16_t> map(3 * n);
  for (auto& v : map) v = static_cast<uint16_t>(rng());
  return map;
}

uint32_t Sample(const Bytes& row, uint32_t index, uint16_t bps) {
  if (bps == 8) return row[index];
  if (bps == 16) return row[2 * index] | (row[2 * index + 1] << 8);   // libtiff gives host order
  uint32_t bit = index * bps;
  uint32_t byte = row[bit / 8];
  return (byte >> (8 - bps - bit % 8)) & ((1u << bps) - 1);
}

uint8_t Ramp(uint32_t v, uint16_t bps, uint16_t photometric) {
  uint32_t n = 1u << bps;
  uint32_t q = 255 * v / (n - 1);
  return static_cast<uint8_t>(photometric == 0 ? 255 - q : q);
}

// libtiff's samples through the viewer's tables (gamma 1.0).
Bytes Expected(const ClassCase& c, const LibtiffImage& im, const Bytes& row) {
  static const uint8_t ramp5[32] = {0,   8,   16,  24,  32,  41,  49,  57,  65,  74,  82,
                                    90,  98,  106, 115, 123, 131, 139, 148, 156, 164, 172,
                                    180, 189, 197, 205, 213, 222, 230, 238, 246, 255};
  Bytes out(static_cast<size_t>(im.width) * 3);
  const bool ccitt = im.compression == 2 || im.compression == 3;
  for (uint32_t x = 0; x < im.width; ++x) {
    uint8_t* o = &out[3 * x];
    auto grey = [&](uint8_t v) { o[0] = o[1] = o[2] = v; };
    switch (c.kind) {
      case Kind::Bilevel: {
        uint32_t bit = Sample(row, x, 1);
        if (ccitt) grey(bit ? 0 : 255);
        else grey(Ramp(bit, 1, c.photometric));
        break;
      }
      case Kind::Grey: grey(Ramp(Sample(row, x, c.bps), c.bps, c.photometric)); break;
      case Kind::Palette: {
        uint32_t i = Sample(row, x, c.bps);
        size_t n = size_t{1} << c.bps;
        o[0] = static_cast<uint8_t>(im.colormap[i] >> 8);
        o[1] = static_cast<uint8_t>(im.colormap[n + i] >> 8);
        o[2] = static_cast<uint8_t>(im.colormap[2 * n + i] >> 8);
        break;
      }
      case Kind::Rgb:
        for (int k = 0; k < 3; ++k) o[k] = row[3 * x + k];
        break;
      case Kind::Rgb4:
        for (int k = 0; k < 3; ++k) o[k] = static_cast<uint8_t>(Sample(row, 3 * x + k, 4) * 17);
        break;
      case Kind::RgbAlpha: {
        // Associated alpha is already in the samples; unassociated is applied.
        uint32_t a = c.extra[0] == 1 ? 255 : row[4 * x + 3];
        for (int k = 0; k < 3; ++k) o[k] = static_cast<uint8_t>(row[4 * x + k] * a / 255);
        break;
      }
      case Kind::GreyAlpha: grey(static_cast<uint8_t>(row[2 * x] * row[2 * x + 1] / 255)); break;
      case Kind::Cmyk: {
        uint32_t k = row[4 * x + 3];
        for (int i = 0; i < 3; ++i) {
          uint32_t s = row[4 * x + i] + k;
          o[i] = static_cast<uint8_t>(255 - (s > 255 ? 255 : s));
        }
        break;
      }
      case Kind::Towns32K: {
        uint32_t v = Sample(row, x, 16);
        o[0] = ramp5[(v >> 5) & 31];
        o[1] = ramp5[(v >> 10) & 31];
        o[2] = ramp5[v & 31];
        break;
      }
    }
  }
  return out;
}

struct Variant {
  uint16_t compression, predictor, fill_order;
  uint32_t group3_options;
  const char* name;
};

std::vector<Variant> VariantsFor(const ClassCase& c) {
  std::vector<Variant> v = {{1, 1, 1, 0, "none"}, {32773, 1, 1, 0, "packbits"}, {5, 1, 1, 0, "lzw"}};
  if (c.bps == 8) v.push_back({5, 2, 1, 0, "lzw_pred"});
  if (c.kind == Kind::Bilevel) {
    v.push_back({1, 1, 2, 0, "none_fill2"});
    for (uint16_t fill : {1, 2}) {
      v.push_back({2, 1, fill, 0, fill == 1 ? "mh" : "mh_fill2"});
      v.push_back({3, 1, fill, 0, fill == 1 ? "g3" : "g3_fill2"});
      v.push_back({3, 1, fill, 4, fill == 1 ? "g3_aligned" : "g3_aligned_fill2"});
    }
  }
  return v;
}

std::string Describe(const ClassCase& c, const Variant& v, bool big, uint32_t rps) {
  return std::string(c.name) + "/" + v.name + (big ? "/MM" : "/II") + "/rps" + std::to_string(rps);
}

void CompareWithLibtiff(const std::string& path, const ClassCase& c, const LibtiffImage& im,
                        const std::string& what) {
  std::vector<Bytes> theirs;
  ASSERT_TRUE(ReadLibtiff(path, &theirs)) << what;
  DecodedImage ours = DecodeOurs(path);
  ASSERT_EQ(ours.result, 0) << what << (ours.reports.empty() ? "" : ": " + ours.reports.back());
  ASSERT_EQ(ours.rgb.size(), theirs.size()) << what;
  for (size_t y = 0; y < theirs.size(); ++y) {
    Bytes want = Expected(c, im, theirs[y]);
    ASSERT_EQ(ours.rgb[y], want) << what << " row " << y;
  }
}

TEST(DecodeVsLibtiff, EveryClassCompressionOrderAndLayout) {
  ScratchDir dir;
  uint32_t seed = 1;
  int files = 0;
  for (const ClassCase& c : Classes()) {
    for (const Variant& v : VariantsFor(c)) {
      for (bool big : {false, true}) {
        // One strip, many strips with a short last one, a strip per row.
        for (uint32_t rps : {kHeight, 7u, 1u}) {
          LibtiffImage im;
          im.width = kWidth;
          im.height = kHeight;
          im.spp = c.spp;
          im.bps = c.bps;
          im.photometric = c.photometric;
          im.extra_samples = c.extra;
          im.compression = v.compression;
          im.predictor = v.predictor;
          im.fill_order = v.fill_order;
          im.group3_options = v.group3_options;
          im.rows_per_strip = rps;
          im.big_endian = big;
          if (c.kind == Kind::Towns32K) im.max_sample_value = 0x7FFF;
          if (c.kind == Kind::Palette) im.colormap = MakeColormap(c.bps, seed);
          im.pixels = MakePixels(im, seed++);
          std::string what = Describe(c, v, big, rps);
          std::string path = dir.File("case.tif");
          ASSERT_TRUE(WriteLibtiff(path, im)) << what;
          CompareWithLibtiff(path, c, im, what);
          if (HasFatalFailure()) return;
          ++files;
        }
      }
    }
  }
  EXPECT_GT(files, 0);
}

// The boundaries of the strip reader: stored strips read whole (21503
// bytes) or through the window (21504), decoded strips held in memory
// (65535 bytes) or in the temp file (65536), rows longer than the chunk.
TEST(DecodeVsLibtiff, StripSizeBoundaries) {
  ScratchDir dir;
  struct Boundary {
    const char* name;
    uint32_t width, height, rps;
    uint16_t compression;
    uint64_t stored;   // expected largest stored strip, 0: not checked
    bool repetitive = false;   // long LZW strings, reaching back across temp-file blocks
  };
  const Boundary cases[] = {
      {"stored_21503", 21503, 3, 1, 1, 21503},
      {"stored_21504", 21504, 3, 1, 1, 21504},
      {"decoded_65535", 13107, 10, 5, 5, 0},
      {"decoded_65536", 16384, 8, 4, 5, 0},
      {"decoded_65536_packbits", 16384, 8, 4, 32773, 0},
      {"direct_long_rows", 30000, 4, 4, 1, 0},
      {"temp_long_rows", 30000, 6, 3, 5, 0},
      {"direct_many_chunks", 300, 200, 200, 1, 0},
      {"temp_long_strings", 16384, 12, 12, 5, 0, true},
      {"memory_long_strings", 4000, 16, 16, 5, 0, true},
      {"temp_strip_past_16_mib", 16384, 1100, 1100, 5, 0, true},
  };
  const ClassCase grey = {"grey8", Kind::Grey, 1, 8, 1, {}};
  uint32_t seed = 99;
  for (const Boundary& b : cases) {
    LibtiffImage im;
    im.width = b.width;
    im.height = b.height;
    im.rows_per_strip = b.rps;
    im.compression = b.compression;
    im.pixels = MakePixels(im, seed++);
    if (b.repetitive) {
      // Long flat runs and a phrase that keeps coming back, so that strings
      // grow long and are used again far from where they were written.
      for (size_t i = 0; i < im.pixels.size(); ++i) {
        size_t k = i % 5000;
        im.pixels[i] = k < 3000 ? static_cast<uint8_t>(i / 7000) : static_cast<uint8_t>((k * 37) % 251);
      }
    }
    std::string path = dir.File(std::string(b.name) + ".tif");
    ASSERT_TRUE(WriteLibtiff(path, im)) << b.name;
    if (b.stored) {
      ASSERT_EQ(LargestStoredStrip(path), b.stored) << b.name;
    }
    CompareWithLibtiff(path, grey, im, b.name);
  }
}

// The same picture stored every way converts to the same rows.
TEST(DecodeVsLibtiff, SameImageEveryLayoutSameRows) {
  ScratchDir dir;
  LibtiffImage im;
  im.width = 61;
  im.height = 40;
  im.spp = 3;
  im.photometric = 2;
  im.pixels = MakePixels(im, 7);
  std::vector<Bytes> reference;
  for (uint16_t comp : {1, 32773, 5}) {
    for (uint16_t pred : {1, 2}) {
      if (pred == 2 && comp != 5) continue;
      for (bool big : {false, true}) {
        for (uint32_t rps : {40u, 13u, 1u}) {
          im.compression = comp;
          im.predictor = pred;
          im.big_endian = big;
          im.rows_per_strip = rps;
          std::string path = dir.File("same.tif");
          ASSERT_TRUE(WriteLibtiff(path, im));
          DecodedImage ours = DecodeOurs(path);
          ASSERT_EQ(ours.result, 0);
          if (reference.empty()) reference = ours.rgb;
          EXPECT_EQ(ours.rgb, reference) << comp << "/" << pred << "/" << big << "/" << rps;
        }
      }
    }
  }
}

}  // namespace
#else
TEST(DecodeVsLibtiff, NeedsLibtiff) { GTEST_SKIP() << "libtiff not found"; }
#endif

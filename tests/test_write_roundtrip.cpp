// Every class the writer makes, in both byte orders and both directory
// placements, read back by libtiff (and its tools) and by our own reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/decode_support.h"
#include "support/report_capture.h"
#include "support/run_process.h"
#include "support/written_tiff.h"
#include "tiff/classify.h"
#include "tiff/decode/decode_path.h"
#include "tiff/tags.h"
#include "tiff/tiffimg.h"
#include "tiff/write/strip_writer.h"
#include "tiff/write/writer.h"

#ifdef KARUVIS_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace {

constexpr uint16_t kWidth = 13;   // odd, so rows end in half-used bytes
constexpr uint16_t kLength = 5;

// What went into one file, kept in memory so that each reader is judged against the input and not
// against another reader's output.
struct Written {
  int16_t cls;
  uint16_t options;
  std::vector<uint8_t> data;       // the strip as stored
  std::vector<uint8_t> rgb;        // palette classes: the colour map given
  uint32_t row_bytes;
};

std::string Name(const Written& w) {
  return "class " + std::to_string(w.cls) + ((w.options & 0x80) ? " MM" : " II") +
         ((w.options & 0x40) ? " behind the header" : " at the end");
}

// Classes 6 to 9 hold 1, 2, 4 and 8 bits a pixel, that is 1 << (cls - 6).
bool IsPalette(int16_t cls) { return cls >= 6 && cls <= 9; }

// Writes one image with pixel data from a fixed pseudo-random sequence.
Written WriteImage(const std::string& path, int16_t cls, uint16_t options) {
  Written w{cls, options, {}, {}, 0};
  TiffOutput* out = OpenTiffOutput(path.c_str(), options);
  EXPECT_NE(out, nullptr);
  if (!out) return w;
  TIFFIMG* img = out->img;
  EXPECT_EQ(SetImageClass(img, cls, kWidth, kLength), 0);
  if (IsPalette(cls)) {
    const uint32_t n = 1u << img->bits_per_sample;
    // The step 37 is odd, so the red of entry k, 111 * k + 11 modulo 256, differs for all 256
    // entries and a wrong index shows as a wrong colour.
    for (uint32_t i = 0; i < 3 * n; ++i) w.rgb.push_back(static_cast<uint8_t>(i * 37 + 11));
    EXPECT_EQ(SetColormap(img, w.rgb.data()), 0);
  }
  if (cls == 11) {
    // What marks an FM Towns 256-colour file: 75 dpi, the image at 512.
    EXPECT_EQ(SetResolution(img, 75.0, 75.0, 2), 0);
    EXPECT_EQ(SetStripPosition(out, 512), 0);
  }
  if (cls == 12) {
    const uint16_t max = 0x7FFF;
    EXPECT_EQ(SetTag(img, kTagMaxSampleValue, kTypeShort, 1, &max), 0);
  }
  // The whole image is one strip, so the division gives the padded row size: 2 bytes for 13 pixels
  // of 1 bit.
  w.row_bytes = img->strip_byte_count / kLength;
  // Each pair of class and options gets its own data, the same on every run, so a failure can be
  // repeated.
  uint32_t seed = static_cast<uint32_t>(cls * 7919 + options);
  for (uint32_t i = 0; i < img->strip_byte_count; ++i) {
    seed = seed * 1103515245u + 12345u;
    w.data.push_back(static_cast<uint8_t>(seed >> 16));
  }
  // The top bit sits in the first byte of a sample for MM and in the second for II, which the
  // offset 0 or 1 picks.
  if (cls == 12)   // 15-bit colours: the top bit of every sample clear
    for (uint32_t i = 0; i < w.data.size(); i += 2) w.data[i + ((options & 0x80) ? 0 : 1)] &= 0x7F;
  EXPECT_EQ(WriteStripData(out, w.data.data(), static_cast<uint32_t>(w.data.size())), 0);
  EXPECT_EQ(CloseTiffOutput(out), 0);
  return w;
}

class WriteRoundTrip : public ::testing::TestWithParam<int16_t> {
 protected:
  WriteScratch dir;
  std::string path = dir.File("round.tif");
  ReportCapture reports;
};

// Mirrors the bits of one byte: 0x13 becomes 0xC8.
uint8_t ReverseBits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
  return r;
}

#ifdef KARUVIS_HAVE_LIBTIFF
// Global because these libtiff handlers take no context pointer.
std::string g_libtiff_warnings;
void CollectWarning(const char* module, const char* fmt, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  g_libtiff_warnings += std::string(module ? module : "") + ": " + text + "\n";
}

void CheckWithLibtiff(const std::string& path, const Written& w) {
  SCOPED_TRACE("libtiff");
  g_libtiff_warnings.clear();
  TIFFErrorHandler old_warning = TIFFSetWarningHandler(CollectWarning);
  // Errors go to the same text as warnings, so one check at the end covers both. The handlers are
  // set before the open, which can already warn.
  TIFFErrorHandler old_error = TIFFSetErrorHandler(CollectWarning);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr) << g_libtiff_warnings;
  const LibtiffLayout layout = ReadLibtiffLayout(tif);
  EXPECT_EQ(layout.width, kWidth);
  EXPECT_EQ(layout.length, kLength);
  EXPECT_EQ(static_cast<uint32_t>(TIFFScanlineSize(tif)), w.row_bytes);
  EXPECT_EQ(TIFFNumberOfStrips(tif), 1u);
  if (IsPalette(w.cls)) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b), 1);
    for (uint32_t i = 0; i < w.rgb.size() / 3; ++i) {
      // libtiff gives 16-bit map values; times 257 repeats the byte in both halves, so 11 (0x0B)
      // becomes 0x0B0B.
      EXPECT_EQ(r[i], w.rgb[3 * i] * 257) << i;
      EXPECT_EQ(g[i], w.rgb[3 * i + 1] * 257) << i;
      EXPECT_EQ(b[i], w.rgb[3 * i + 2] * 257) << i;
    }
  }
  std::vector<uint8_t> row(w.row_bytes);
  for (uint32_t y = 0; y < kLength; ++y) {
    ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1) << g_libtiff_warnings;
    for (uint32_t x = 0; x < w.row_bytes; ++x) {
      uint8_t stored = w.data[y * w.row_bytes + x];
      // libtiff returns such rows with their bits turned to most significant first, so the stored
      // byte is turned too.
      if (layout.fill == FILLORDER_LSB2MSB) stored = ReverseBits(stored);
      if (layout.bps == 16) {   // libtiff hands out samples in the machine's order
        // x & ~1u finds the start of the sample: bytes 4 and 5 both lead to 4. The sample is then
        // put together in the file's order.
        const uint32_t pair = y * w.row_bytes + (x & ~1u);
        const uint16_t sample = (w.options & 0x80) ? (w.data[pair] << 8 | w.data[pair + 1])
                                                   : (w.data[pair] | w.data[pair + 1] << 8);
        uint16_t native;
        std::memcpy(&native, row.data() + (x & ~1u), 2);
        ASSERT_EQ(native, sample) << "row " << y << " byte " << x;
        continue;
      }
      ASSERT_EQ(row[x], stored) << "row " << y << " byte " << x;
    }
  }
  TIFFClose(tif);
  TIFFSetWarningHandler(old_warning);
  TIFFSetErrorHandler(old_error);
  EXPECT_EQ(g_libtiff_warnings, "");
}
#endif

void CheckWithTools(const std::string& path) {
  for (const char* tool : {"tiffinfo", "tiffdump"}) {
    ProcessResult r = RunProcess({tool, path});
    // GTEST_SKIP returns from this helper alone, so the caller still goes on to our own reader.
    if (r.status == 127) GTEST_SKIP() << tool << " is not installed";
    EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
    EXPECT_EQ(r.err, "") << tool;
    EXPECT_EQ(r.out.find("arning"), std::string::npos) << tool << ": " << r.out;
  }
}

struct RowCheck {
  const Written* w = nullptr;
  TIFFIMG* img = nullptr;
  uint32_t rows = 0;
  std::string trouble;
};

void CheckWithOurReader(const std::string& path, const Written& w) {
  SCOPED_TRACE("our reader");
  TIFFIMG* img = TiffOpen(path.c_str(), 1);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(ClassifyImage(img, 1), w.cls);
  EXPECT_EQ(img->strip_count, 1);

  RowCheck check;
  check.w = &w;
  // A lambda without captures, so all its state comes through ctx.
  auto on_row = [](void* ctx, uint16_t row, uint16_t width, const uint8_t* converted,
                   const uint8_t* raw, uint32_t raw_bytes) {
    auto* c = static_cast<RowCheck*>(ctx);
    const Written& w = *c->w;
    ++c->rows;
    // The length is tested before memcmp, which would otherwise read past a short row.
    if (width != kWidth || raw_bytes < w.row_bytes ||
        std::memcmp(raw, w.data.data() + row * w.row_bytes, w.row_bytes) != 0) {
      c->trouble += "raw row " + std::to_string(row) + " differs; ";
      return true;
    }
    if (IsPalette(w.cls)) {
      // The converted colour of every pixel is its colour map entry.
      const uint32_t bits = 1u << (w.cls - 6);
      for (uint32_t x = 0; x < kWidth; ++x) {
        // Pixels are packed from the high bits down. With 4 bits, pixel 3 starts at bit 12: byte
        // 1, shift 8 - 4 - 4 = 0, the low half.
        const uint32_t bit = x * bits;
        const uint32_t index = (raw[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        if (std::memcmp(converted + 3 * x, w.rgb.data() + 3 * index, 3) != 0)
          c->trouble += "colour at " + std::to_string(x) + "," + std::to_string(row) + "; ";
      }
    }
    return true;
  };
  // Decoding gets a fresh handle, so it cannot lean on anything ClassifyImage left in the first
  // one.
  TiffClose(img);
  img = TiffOpen(path.c_str(), 1);
  ASSERT_NE(img, nullptr);
  check.img = img;
  EXPECT_EQ(DecodeImage(img, DecodeOptions{}, on_row, &check), 0);
  TiffClose(img);
  // Without this count an image that delivered no rows would pass with empty trouble.
  EXPECT_EQ(check.rows, kLength);
  EXPECT_EQ(check.trouble, "");
}

TEST_P(WriteRoundTrip, ReadBackByOthersAndOurselves) {
  const int16_t cls = GetParam();
  for (uint16_t options : {0x20, 0x40, 0xA0, 0xC0}) {
    const Written w = WriteImage(path, cls, options);
    SCOPED_TRACE(Name(w));
    ASSERT_FALSE(w.data.empty());
    EXPECT_TRUE(reports.messages().empty()) << reports.Last();
    WrittenTiff t;
    std::string why;
    ASSERT_TRUE(ReadWrittenTiff(path, &t, &why)) << why;
    // TIFF wants directories on even offsets. Class 4 puts this to the test at the end of the
    // file: 8 + 13 * 5 = 73 is odd.
    EXPECT_EQ(t.ifd_offset % 2, 0u);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"round.tif"});
#ifdef KARUVIS_HAVE_LIBTIFF
    CheckWithLibtiff(path, w);
#endif
    CheckWithTools(path);
    CheckWithOurReader(path, w);
    EXPECT_TRUE(reports.messages().empty()) << reports.Last();
  }
}

// Range leaves out its end, so this runs classes 1 to 13.
INSTANTIATE_TEST_SUITE_P(EveryClass, WriteRoundTrip, ::testing::Range<int16_t>(1, 14),
                         [](const ::testing::TestParamInfo<int16_t>& i) {
                           return "Class" + std::to_string(i.param);
                         });

}  // namespace

// The standalone codecs of tiff/decode/modern, checked strip by strip and row
// by row against libtiff's decode of files libtiff's tools wrote, and on
// small hand-made streams for what the tools cannot make.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuzz/harness_codecs.h"
#include "support/decode_support.h"
#include "support/run_process.h"
#include "tiff/alloc.h"
#include "tiff/decode/modern/deflate.h"
#include "tiff/decode/modern/fax.h"
#include "tiff/decode/modern/jpeg.h"
#include "tiff/decode/modern/predictor.h"
#include "tiff/decode/modern/samples.h"
#include "tiff/decode/modern/ycbcr.h"

namespace {

// '0' and '1' packed most significant bit first; other characters are spacing.
Bytes BitString(const std::string& s) {
  // The counter moves only on '0' and '1', so spaces never shift a bit. A byte is added when a new
  // group of eight starts, and unused low bits of the last byte stay zero: "1000 11 1000" gives
  // 0x8E, 0x00.
  Bytes out;
  int n = 0;
  for (char c : s) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// The command runs inside `dir`, so file names in it can be relative. A failed ASSERT here returns
// from this helper only and marks the test failed; the caller goes on to its next statement.
void Sh(const std::string& dir, const std::string& cmd) {
  ProcessResult r = RunProcess({"/bin/sh", "-c", "cd " + dir + " && " + cmd});
  ASSERT_EQ(r.status, 0) << cmd << "\n" << r.err;
}

#ifdef KARUVIS_HAVE_LIBTIFF

// One strip of a file: its stored bytes and libtiff's decode of it.
struct Strip {
  // `stored` keeps the bytes exactly as they lie in the file, in the file's own bit order.
  // `decoded` is cut to the length libtiff returned, so it can be shorter than a full strip.
  Bytes stored, decoded;
  uint32_t rows = 0;
};

// What the decoders need to know about a file besides its bytes. The initial values matter: `t4`
// stays 0 when the file has no such tag, and predictor 1 means no differencing.
struct StripFile {
  LibtiffLayout layout;
  uint32_t rows_per_strip = 0;
  uint32_t t4 = 0;
  uint16_t predictor = 1;
  std::vector<Strip> strips;
};

// `setup` runs on the open handle before decoding (pseudo-tags such as the fax mode).
StripFile ReadStrips(const std::string& path, void (*setup)(TIFF*) = nullptr) {
  StripFile f;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  // A file that cannot be opened yields no strips, which is why callers check the strip list
  // first; their loops would otherwise pass without comparing a thing.
  if (t == nullptr) return f;
  // The hook has to run before the size queries and the first decode. The JPEG colour mode, for
  // one, changes what TIFFStripSize and TIFFScanlineSize report for subsampled files.
  if (setup) setup(t);
  f.layout = ReadLibtiffLayout(t);
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &f.rows_per_strip);
  TIFFGetField(t, TIFFTAG_GROUP3OPTIONS, &f.t4);
  TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &f.predictor);
  for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    Strip st;
    uint64_t* counts = nullptr;
    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
    st.stored.resize(counts[s]);
    // Raw reading leaves the fill order as stored. ParamsOf therefore hands the fill order on to
    // the decoder through `lsb_first`.
    if (TIFFReadRawStrip(t, s, st.stored.data(), static_cast<tmsize_t>(st.stored.size())) < 0) break;
    // The buffer is sized for a full strip and then cut to what was decoded. For 61 rows of 3001
    // pixels at 7 rows a strip, the ninth strip returns 5 rows of 376 bytes, 1880 in all, and
    // `rows` becomes 1880 / 376 = 5.
    st.decoded.resize(static_cast<size_t>(TIFFStripSize(t)));
    const tmsize_t got = TIFFReadEncodedStrip(t, s, st.decoded.data(), static_cast<tmsize_t>(st.decoded.size()));
    if (got < 0) break;
    st.decoded.resize(static_cast<size_t>(got));
    st.rows = static_cast<uint32_t>(static_cast<size_t>(got) / static_cast<size_t>(TIFFScanlineSize(t)));
    f.strips.push_back(std::move(st));
  }
  TIFFClose(t);
  return f;
}

// A bilevel test card: blank and solid rows, runs longer than every make-up
// code, noise (short runs, pass modes) and slanted edges (vertical modes).
LibtiffImage FaxCard(uint32_t width, uint32_t height) {
  LibtiffImage im;
  im.width = width;
  im.height = height;
  im.bps = 1;
  // White is zero here, so the zero-filled buffer below is a white page and `set` only ever adds
  // black pixels.
  im.photometric = 0;
  const uint32_t stride = im.ScanlineBytes();
  im.pixels.assign(static_cast<size_t>(stride) * height, 0);
  // The fixed seed makes the card the same on each run. Only the noise rows draw from the
  // generator, so the pattern also depends on the width.
  std::mt19937 rng(17);
  auto set = [&](uint32_t x, uint32_t y) { im.pixels[y * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8)); };
  for (uint32_t y = 0; y < height; ++y) {
    // The row patterns repeat every eight rows: one blank, one solid, two of noise, one with a
    // long run and three slanted. A coder that uses the row above thus meets both similar and very
    // different neighbours.
    const uint32_t kind = y % 8;
    for (uint32_t x = 0; x < width; ++x) {
      bool black = false;
      // At width 3001 the long-run row 4 has 2604 white pixels, which takes the 2560 make-up code
      // plus 44; at width 203 that row is simply blank. In slanted rows the stripes move 3 pixels
      // left per row, such as 18 to 28 in row 5 and 15 to 25 in row 6, the furthest a vertical
      // mode reaches. The wedge between 7y and 9y moves faster than that.
      switch (kind) {
        case 0: break;                                   // blank row
        case 1: black = true; break;                     // solid row
        case 2: case 3: black = (rng() % 5) == 0; break; // noise
        case 4: black = x >= 2600 + y && x < width - 3; break;  // runs past 2560
        default: black = ((x + 3 * y) / 11) % 3 == 0 || (x > y * 7 && x < y * 9); break;
      }
      if (black) set(x, y);
    }
  }
  return im;
}

class ModernFax : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    // Neither width is a multiple of eight: 3001 leaves 7 pad bits in the last byte of a row and
    // 203 leaves 5. The comparisons take whole bytes, so the padding is checked too.
    ASSERT_TRUE(WriteLibtiff(dir_->File("card.tif"), FaxCard(3001, 61)));
    LibtiffImage small = FaxCard(203, 24);
    ASSERT_TRUE(WriteLibtiff(dir_->File("small.tif"), small));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static ScratchDir* dir_;
};
ScratchDir* ModernFax::dir_ = nullptr;

// `rows` is passed in apart from the file because the last strip may hold fewer rows than the
// others.
FaxParams ParamsOf(const StripFile& f, uint32_t rows) {
  FaxParams p;
  p.width = f.layout.width;
  p.rows = rows;
  // The compression tag is looked at first, since the Group 3 options mean nothing for Group 4.
  // Within Group 3, the two-dimensional bit of those options picks the coding.
  p.coding = f.layout.compression == COMPRESSION_CCITTFAX4 ? FaxCoding::kGroup4
             : (f.t4 & GROUP3OPT_2DENCODING)             ? FaxCoding::kGroup3TwoD
                                                         : FaxCoding::kGroup3OneD;
  p.lsb_first = f.layout.fill == FILLORDER_LSB2MSB;
  return p;
}

// Decodes each strip on its own with DecodeFax and compares it with libtiff's result.
// `byte_aligned` has to come from the caller because a TIFF file does not record it.
void ExpectSameStrips(const StripFile& f, bool byte_aligned = false) {
  ASSERT_FALSE(f.strips.empty());
  const size_t row_bytes = (f.layout.width + 7) / 8;
  for (size_t s = 0; s < f.strips.size(); ++s) {
    const Strip& st = f.strips[s];
    FaxParams p = ParamsOf(f, st.rows);
    p.rows_byte_aligned = byte_aligned;
    // The 0xAA filling makes a row that the decoder claims as done but never wrote show up as a
    // mismatch, even where the expected row is blank.
    Bytes out(st.rows * row_bytes, 0xAA);
    const FaxResult r = DecodeFax(p, st.stored, out);
    ASSERT_EQ(r.status, CodecStatus::kOk) << "strip " << s << ": " << CodecStatusName(r.status);
    ASSERT_EQ(r.rows_done, st.rows);
    for (uint32_t y = 0; y < st.rows; ++y)
      ASSERT_EQ(0, std::memcmp(&out[y * row_bytes], &st.decoded[y * row_bytes], row_bytes))
          << "strip " << s << " row " << y;
  }
}

TEST_F(ModernFax, EveryCodingAndFillOrderAsLibtiffDecodesIt) {
  // Each `-r` value leaves a short last strip for both cards, of 61 and 24 rows: 7 rows a strip,
  // for example, leaves 5 and 3. The `fill` options pad before an EOL so that it ends on a byte
  // boundary.
  const char* const kOptions[] = {
      "-c g4",          "-c g4 -r 7",           "-c g4 -f lsb2msb -r 16",
      "-c g3:2d -r 9",  "-c g3:2d:fill",        "-c g3:2d -f lsb2msb -r 5",
      "-c g3:1d -r 11", "-c g3:1d:fill -f lsb2msb",
  };
  // The counter runs on across both sources, so the sixteen outputs are fax0.tif to fax15.tif and
  // none overwrites another.
  int n = 0;
  for (const char* src : {"card.tif", "small.tif"}) {
    for (const char* opt : kOptions) {
      SCOPED_TRACE(std::string(src) + " " + opt);
      const std::string out = "fax" + std::to_string(n++) + ".tif";
      Sh(dir_->path(), std::string("tiffcp ") + opt + " " + src + " " + out);
      ExpectSameStrips(ReadStrips(dir_->File(out)));
    }
  }
}

// The fax mode is a setting of the open handle and is not saved in the file. A reader must set it
// again, which is why this goes to ReadStrips as its setup hook.
void SetByteAlign(TIFF* t) { TIFFSetField(t, TIFFTAG_FAXMODE, FAXMODE_BYTEALIGN); }

// libtiff's encoder aligns Group 3 rows coded in one dimension (its Group 4
// encoder aligns nothing: those rows are hand-made below).
TEST_F(ModernFax, EncodedByteAlignGroup3AsLibtiffWritesIt) {
  const LibtiffImage im = FaxCard(203, 24);
  // 0 asks for one-dimensional rows and 1 for two-dimensional coding.
  for (uint32_t t4 : {0u, 1u}) {
    SCOPED_TRACE(t4);
    const uint16_t compression = COMPRESSION_CCITTFAX3;
    const std::string path = dir_->File("aligned" + std::to_string(t4) + ".tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, im.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, im.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    // Compression must be set before the Group 3 options and the fax mode, because libtiff knows
    // those fields only once the fax codec has been chosen.
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, t4);
    TIFFSetField(t, TIFFTAG_FAXMODE, FAXMODE_BYTEALIGN);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, im.height);
    for (uint32_t y = 0; y < im.height; ++y)
      TIFFWriteScanline(t, const_cast<uint8_t*>(&im.pixels[y * im.ScanlineBytes()]), y, 0);
    TIFFClose(t);
    // Alignment is stated twice on purpose: the hook tells libtiff's decoder, and `true` tells
    // ours.
    ExpectSameStrips(ReadStrips(path, SetByteAlign), true);
  }
}

// Width 8: white 3 (1000), black 2 (11), white 3 (1000) is 00011000.
TEST(ModernFaxStreams, HandMadeRows) {
  // All complete rows in the table decode to the same pixels, so a case needs to state only its
  // status and row count. In the first Group 4 case, H(3,2) and one V0 finish row one; the other
  // three V0 codes copy the edges at 3, 5 and the row's end into row two.
  struct Case {
    const char* name;
    FaxCoding coding;
    uint32_t rows;
    // Codes are written out bit by bit, spaced for reading. In the two-dimensional case the bit
    // after each EOL is the tag: 1 for a row coded by itself, 0 for one coded against the row
    // above.
    const char* bits;
    CodecStatus status;
    // Counts only finished rows. "Run past the width" adds 3 + 2 + 4 = 9 pixels to a row of 8, so
    // it is corrupt with 0 rows, while the RTC case keeps the one row that came before it.
    uint32_t rows_done;
    // Last and defaulted, so that the cases without alignment can leave it out. In the aligned
    // Group 4 case the first row takes 10 bits and 6 zeros fill it up to 16, where the second row
    // starts.
    bool aligned = false;
  } const kCases[] = {
      {"1-D rows without EOLs, not byte-aligned", FaxCoding::kGroup3OneD, 3,
       "1000 11 1000  1000 11 1000  1000 11 1000", CodecStatus::kOk, 3},
      {"1-D rows, EOL before some only", FaxCoding::kGroup3OneD, 3,
       "000000000001 1000 11 1000  1000 11 1000  0000 000000000001 1000 11 1000", CodecStatus::kOk, 3},
      {"1-D: 63 fill zeros before the EOL", FaxCoding::kGroup3OneD, 1,
       "0000000000 0000000000 0000000000 0000000000 0000000000 0000000000 000 1 1000 11 1000", CodecStatus::kOk, 1},
      {"RTC before the last row", FaxCoding::kGroup3OneD, 3,
       "000000000001 1000 11 1000 000000000001 000000000001 000000000001", CodecStatus::kTruncated, 1},
      {"2-D: 1-D row then V0 V0 (same edges)", FaxCoding::kGroup3TwoD, 2,
       "000000000001 1 1000 11 1000  000000000001 0 1 1 1", CodecStatus::kOk, 2},
      {"G4: H(3,2) V0 against a white row", FaxCoding::kGroup4, 2,
       "001 1000 11  1 1 1 1", CodecStatus::kOk, 2},
      {"G4: uncompressed-mode extension", FaxCoding::kGroup4, 1, "0000001 111 0000", CodecStatus::kUnsupported, 0},
      {"1-D: uncompressed-mode extension", FaxCoding::kGroup3OneD, 1, "000000001111 0000",
       CodecStatus::kUnsupported, 0},
      {"G4: other extension", FaxCoding::kGroup4, 1, "0000001 000 0000", CodecStatus::kCorrupt, 0},
      {"G4: VR3 past the row's end", FaxCoding::kGroup4, 1, "0000011", CodecStatus::kCorrupt, 0},
      {"G4: EOFB before the second row", FaxCoding::kGroup4, 2, "001 1000 11 1 000000000001 000000000001",
       CodecStatus::kTruncated, 1},
      {"1-D: run past the width", FaxCoding::kGroup3OneD, 1, "1000 11 1011", CodecStatus::kCorrupt, 0},
      {"G4: data ends inside a row", FaxCoding::kGroup4, 2, "001 1000 11 1 001", CodecStatus::kTruncated, 1},
      {"1-D: no bytes at all", FaxCoding::kGroup3OneD, 1, "", CodecStatus::kTruncated, 0},
      {"G4, aligned: pad bits after the first row", FaxCoding::kGroup4, 2, "001 1000 11 1 000000  1 1 1",
       CodecStatus::kOk, 2, true},
      {"1-D, aligned, no EOLs", FaxCoding::kGroup3OneD, 2, "1000 11 1000 000000  1000 11 1000", CodecStatus::kOk,
       2, true},
      {"1-D, aligned, EOLs", FaxCoding::kGroup3OneD, 2,
       "0000 000000000001 1000 11 1000  000000000001 1000 11 1000", CodecStatus::kOk, 2, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FaxParams p;
    p.width = 8;
    p.rows = c.rows;
    p.coding = c.coding;
    p.rows_byte_aligned = c.aligned;
    // At width 8 a row is one byte, so out[y] is row y. 0x55 differs from both expected values,
    // which exposes a row left untouched.
    Bytes out(c.rows, 0x55);
    // Damage is told from a cut only where enough bits follow it.
    const std::string trailer = c.status == CodecStatus::kCorrupt ? " 1111111111111111" : "";
    const FaxResult r = DecodeFax(p, BitString(c.bits + trailer), out);
    EXPECT_EQ(r.status, c.status) << CodecStatusName(r.status);
    EXPECT_EQ(r.rows_done, c.rows_done);
    // 0x18 is 00011000, the row all cases share. Rows from `rows_done` on must have been cleared
    // to zero, not left with the caller's old contents.
    for (uint32_t y = 0; y < c.rows; ++y) EXPECT_EQ(out[y], y < r.rows_done ? 0x18 : 0x00) << "row " << y;
  }
}

TEST(ModernFaxStreams, FillOrderPolarityAndPadding) {
  FaxParams p;
  p.width = 11;  // white 3, black 2, white 6 (1110): 000 11 000000 + 5 pad bits
  p.rows = 1;
  p.coding = FaxCoding::kGroup3OneD;
  Bytes bits = BitString("1000 11 1110 000000");
  Bytes out(2);
  ASSERT_EQ(DecodeFax(p, bits, out).status, CodecStatus::kOk);
  // Eleven pixels take two bytes: 00011000, then three white pixels and five pad bits.
  EXPECT_EQ(out, (Bytes{0x18, 0x00}));
  p.white_is_one = true;
  ASSERT_EQ(DecodeFax(p, bits, out).status, CodecStatus::kOk);
  // The pixels are inverted but the pad bits are not: 11100111, then 111 followed by five zeros,
  // gives 0xE7, 0xE0 and not 0xE7, 0xFF.
  EXPECT_EQ(out, (Bytes{0xE7, 0xE0}));
  // Reverses the bits within each byte, so 0x8F, 0x80 become 0xF1, 0x01. Read lowest bit first
  // they spell the same codes, and the same pixels must come out.
  for (uint8_t& b : bits) b = static_cast<uint8_t>(((b * 0x0802u & 0x22110u) | (b * 0x8020u & 0x88440u)) * 0x10101u >> 16);
  p.white_is_one = false;
  p.lsb_first = true;
  ASSERT_EQ(DecodeFax(p, bits, out).status, CodecStatus::kOk);
  EXPECT_EQ(out, (Bytes{0x18, 0x00}));
}

TEST(ModernFaxStreams, RefusesBadSizesAndFailedAllocation) {
  FaxParams p;
  p.width = 8;
  p.rows = 2;
  Bytes out(1);
  const Bytes bits = BitString("1 1");
  EXPECT_EQ(DecodeFax(p, bits, out).status, CodecStatus::kBadParameters);  // two rows, one byte
  // The buffer now fits two rows, so the refusals that follow can come only from the width.
  out.resize(2);
  p.width = 0;
  EXPECT_EQ(DecodeFax(p, bits, out).status, CodecStatus::kBadParameters);
  p.width = kFaxMaxWidth + 1;
  EXPECT_EQ(DecodeFax(p, bits, out).status, CodecStatus::kBadParameters);
  p.width = 8;
  // Width and buffer are valid again here, which leaves the forced allocation failure as the only
  // reason to refuse.
  MxFailAllocation(1);
  EXPECT_EQ(DecodeFax(p, bits, out).status, CodecStatus::kNoMemory);
  MxFailAllocation(0);
  // Neither the refused calls nor the failed one may leave a block allocated.
  EXPECT_EQ(MxLiveBlocks(), 0);
}

// ---- Deflate, Predictor 2, 16-bit samples ----------------------------------

class ModernDeflate : public ::testing::Test {
 protected:
  // The fixed seed keeps the images the same between runs. They are made once, and the tests only
  // read them to write files under other names.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    Sh(dir_->path(), "convert -seed 17 -size 67x41 plasma:fractal -depth 8 -type TrueColor rgb8.tif");
    Sh(dir_->path(), "convert -seed 17 -size 67x41 plasma:fractal -depth 16 -type TrueColor rgb16.tif");
    Sh(dir_->path(), "convert -seed 17 -size 67x41 plasma:fractal -depth 8 -type Grayscale g8.tif");
    Sh(dir_->path(), "convert -seed 17 -size 67x41 plasma:fractal -depth 16 -type Grayscale g16.tif");
    // The alpha channel rises from left to right, unlike the colour channels, so a sample
    // differenced against the wrong channel would show.
    Sh(dir_->path(), "convert -seed 17 -size 67x41 plasma:fractal -depth 8 -alpha set -channel A "
                     "-fx 'i/w' -type TrueColorAlpha rgba8.tif");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static ScratchDir* dir_;
};
ScratchDir* ModernDeflate::dir_ = nullptr;

// `big` names the order of the two bytes: 0x12, 0x34 is 0x1234 when it is true and 0x3412 when it
// is false.
uint16_t Sample16(const uint8_t* p, bool big) { return big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); }

TEST_F(ModernDeflate, StripsWithAndWithoutPredictorAsLibtiffDecodesThem) {
  struct Case {
    const char* source;
    const char* options;
  } const kCases[] = {
      {"rgb8.tif", "-c zip -r 5"},   {"rgb8.tif", "-c zip:2 -r 7"},  {"rgba8.tif", "-c zip:2"},
      {"g8.tif", "-c zip:2 -r 3"},   {"g16.tif", "-L -c zip:2 -r 9"}, {"g16.tif", "-B -c zip:2 -r 9"},
      {"rgb16.tif", "-B -c zip:2"},  {"rgb16.tif", "-L -c zip -r 4"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.options);
    const std::string out = "zip" + std::to_string(n++) + ".tif";
    Sh(dir_->path(), std::string("tiffcp ") + c.options + " " + c.source + " " + out);
    const StripFile f = ReadStrips(dir_->File(out));
    ASSERT_FALSE(f.strips.empty());
    // StripFile does not carry the byte order, so the file is opened once more to ask for it.
    // Inflated 16-bit samples are still in the file's order, whatever the host's.
    TIFF* t = TIFFOpen(dir_->File(out).c_str(), "r");
    const bool big = TIFFIsBigEndian(t);
    TIFFClose(t);
    const uint16_t bits = f.layout.bps, spp = f.layout.spp;
    // Every source has 8 or 16 bits per sample, so a row is a whole number of bytes; 67 RGB pixels
    // at 16 bits take 402.
    const size_t row_bytes = static_cast<size_t>(f.layout.width) * spp * bits / 8;
    ASSERT_EQ(CheckPredictor(f.predictor, bits), CodecStatus::kOk);
    for (size_t s = 0; s < f.strips.size(); ++s) {
      const Strip& st = f.strips[s];
      Bytes mine(st.decoded.size());
      const InflateResult r = InflateStrip(st.stored, mine);
      ASSERT_EQ(r.status, CodecStatus::kOk) << "strip " << s;
      ASSERT_EQ(r.produced, mine.size());
      for (uint32_t y = 0; y < st.rows; ++y) {
        // The span refers to `mine` itself, so the differencing is undone in place. It goes row by
        // row because the sums start afresh at the left edge of each row.
        std::span<uint8_t> row(&mine[y * row_bytes], row_bytes);
        if (f.predictor == 2) {
          ASSERT_EQ(UndoHorizontalDifferencing(row, f.layout.width, spp, bits, big), CodecStatus::kOk);
        }
        const uint8_t* want = &st.decoded[y * row_bytes];
        // Eight-bit samples have no byte order, so the rows can be compared directly. Sixteen-bit
        // ones may differ from libtiff's in byte order and are compared by value below.
        if (bits == 8) {
          ASSERT_EQ(0, std::memcmp(row.data(), want, row_bytes)) << "strip " << s << " row " << y;
          continue;
        }
        const size_t samples = row_bytes / 2;
        Bytes narrow(samples);
        // Narrowing must follow the differencing step, since the high byte of a difference says
        // nothing about the sample.
        ASSERT_EQ(NarrowSixteen(row, samples, big, narrow), CodecStatus::kOk);
        for (size_t i = 0; i < samples; ++i) {
          // Reading the low byte first matches host order on a little-endian machine. The file's
          // order, `big`, applies only to the decoder's own output.
          const uint16_t v = Sample16(want + 2 * i, false);  // libtiff gives host order
          ASSERT_EQ(Sample16(row.data() + 2 * i, big), v) << "strip " << s << " row " << y << " sample " << i;
          // The low byte is dropped without rounding: 0x12FF becomes 0x12.
          ASSERT_EQ(narrow[i], v >> 8);
        }
      }
    }
  }
}

TEST_F(ModernDeflate, OldDeflateCodeReadsTheSame) {
  LibtiffImage im;
  im.width = 33;
  im.height = 9;
  // The older compression code for the same zlib streams, so InflateStrip needs no hint about
  // which code the file used.
  im.compression = 32946;
  // A ramp that wraps at 256: sample 36 is 252 and sample 37 is 3.
  for (uint32_t i = 0; i < im.width * im.height; ++i) im.pixels.push_back(static_cast<uint8_t>(i * 7));
  ASSERT_TRUE(WriteLibtiff(dir_->File("old.tif"), im));
  const StripFile f = ReadStrips(dir_->File("old.tif"));
  ASSERT_EQ(f.layout.compression, 32946);
  ASSERT_EQ(f.strips.size(), 1u);
  Bytes mine(f.strips[0].decoded.size());
  ASSERT_EQ(InflateStrip(f.strips[0].stored, mine).status, CodecStatus::kOk);
  EXPECT_EQ(mine, f.strips[0].decoded);
}

TEST_F(ModernDeflate, CutDamagedAndShortStreams) {
  // All 41 rows go into one strip, so a single stream of 67 x 41 x 3 = 8241 decoded bytes serves
  // all the cases below.
  Sh(dir_->path(), "tiffcp -c zip -r 41 rgb8.tif cut.tif");
  const StripFile f = ReadStrips(dir_->File("cut.tif"));
  ASSERT_EQ(f.strips.size(), 1u);
  const Strip& st = f.strips[0];
  Bytes out(st.decoded.size(), 0xEE);

  const Bytes half(st.stored.begin(), st.stored.begin() + st.stored.size() / 2);
  InflateResult r = InflateStrip(half, out);
  EXPECT_EQ(r.status, CodecStatus::kTruncated);
  // A cut stream still delivers what came before the cut: the first `produced` bytes must be right
  // and the rest cleared. The final byte was 0xEE before the call, so a zero there shows the
  // clearing.
  ASSERT_GT(r.produced, 0u);
  EXPECT_LT(r.produced, out.size());
  EXPECT_EQ(0, std::memcmp(out.data(), st.decoded.data(), r.produced));
  EXPECT_EQ(out.back(), 0);

  Bytes damaged = st.stored;
  damaged[0] ^= 0xFF;  // zlib header
  EXPECT_EQ(InflateStrip(damaged, out).status, CodecStatus::kCorrupt);

  // The stream itself is complete here, yet the result counts as truncated because the strip wants
  // ten more bytes than it holds.
  Bytes longer(out.size() + 10, 0xEE);  // the stream ends before the span is full
  r = InflateStrip(st.stored, longer);
  EXPECT_EQ(r.status, CodecStatus::kTruncated);
  EXPECT_EQ(r.produced, out.size());
  EXPECT_EQ(longer.back(), 0);

  // Room for 2747 of the 8241 bytes. Data beyond the strip's size is not an error, which the
  // corpus file with extra bytes in its last strip depends on as well.
  Bytes shorter(out.size() / 3);  // the span fills before the stream ends
  EXPECT_EQ(InflateStrip(st.stored, shorter).status, CodecStatus::kOk);

  MxFailAllocation(1);
  EXPECT_EQ(InflateStrip(st.stored, out).status, CodecStatus::kNoMemory);
  MxFailAllocation(2);  // the second decode, of the stream the span cannot hold
  EXPECT_EQ(InflateStrip(st.stored, shorter).status, CodecStatus::kNoMemory);
  // Failure injection is switched off before the test ends, so it cannot reach later tests.
  MxFailAllocation(0);
  EXPECT_EQ(MxLiveBlocks(), 0);
}

// ---- YCbCr -------------------------------------------------------------------

// libtiff's RGBA interface, top row first, as red, green, blue bytes.
bool ReadRgba(const std::string& path, Bytes* rgb) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return false;
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  // The orientation is given because libtiff's plain RGBA call puts the bottom row first. The last
  // argument, 0, lets it go on after an error.
  const int ok = TIFFReadRGBAImageOriented(t, w, h, px.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(t);
  rgb->clear();
  // Each pixel is one packed 32-bit word. The macros take it apart independently of the host's
  // byte order, and alpha is dropped.
  for (uint32_t p : px) {
    rgb->push_back(static_cast<uint8_t>(TIFFGetR(p)));
    rgb->push_back(static_cast<uint8_t>(TIFFGetG(p)));
    rgb->push_back(static_cast<uint8_t>(TIFFGetB(p)));
  }
  return ok == 1;
}

TEST(ModernYCbCr, SubsamplingCoefficientsAndRangeAsLibtiffsRgbaInterface) {
  // Every `rows_per_strip` is a multiple of `v`, so only the last strip of an image can end inside
  // a block. The odd sizes also leave blocks that are partly outside the right edge.
  struct Case {
    uint16_t h, v;
    uint32_t width, height, rows_per_strip;
    uint16_t compression;
    bool custom;  // Rec. 709 coefficients and a studio range
  } const kCases[] = {
      {1, 1, 19, 7, 7, 1, false}, {2, 1, 19, 7, 3, 1, false}, {2, 2, 37, 13, 4, 1, false},
      {4, 2, 37, 13, 6, 5, true}, {4, 4, 30, 9, 8, 5, false}, {1, 2, 18, 11, 2, 1, true},
  };
  ScratchDir dir;
  std::mt19937 rng(6);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.v) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    YCbCrParams p;
    p.width = c.width;
    p.sub_h = static_cast<uint8_t>(c.h);
    p.sub_v = static_cast<uint8_t>(c.v);
    // Without custom values neither side is told the coefficients or the range, so these cases
    // also check that the defaults of YCbCrParams agree with libtiff's.
    if (c.custom) {
      // The reference values are pairs of black and white for Y, Cb and Cr in turn: 16 to 235 for
      // Y, 128 to 240 for each chroma.
      const float luma[3] = {0.2125f, 0.7154f, 0.0721f}, ref[6] = {16, 235, 128, 240, 128, 240};
      std::memcpy(p.luma, luma, sizeof luma);
      std::memcpy(p.reference, ref, sizeof ref);
    }
    const std::string path = dir.File("ycbcr.tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, c.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, c.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
    TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, c.h, c.v);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.rows_per_strip);
    if (c.custom) {
      TIFFSetField(t, TIFFTAG_YCBCRCOEFFICIENTS, p.luma);
      TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, p.reference);
    }
    std::vector<Bytes> strips;
    for (uint32_t y = 0; y < c.height; y += c.rows_per_strip) {
      // The last strip takes what is left: 13 rows at 4 a strip end with a strip of 1.
      p.rows = std::min(c.rows_per_strip, c.height - y);
      // The size counts whole blocks, even those partly outside the image. That one-row strip, 37
      // wide at 2 x 2, still needs 19 blocks of 6 bytes, 114 in all.
      Bytes data(YCbCrStripBytes(p));
      // Random samples include combinations outside the RGB range, so clamping is compared along
      // with the arithmetic.
      for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
      ASSERT_GE(TIFFWriteEncodedStrip(t, static_cast<uint32_t>(strips.size()), data.data(),
                                      static_cast<tmsize_t>(data.size())), 0);
      // The samples are kept as they were before compression and given straight to YCbCrToRgb. The
      // LZW cases therefore need no LZW decoder on our side.
      strips.push_back(std::move(data));
    }
    TIFFClose(t);

    Bytes want;
    ASSERT_TRUE(ReadRgba(path, &want));
    // The tables are built once per case and reused for all strips, while `p.rows` changes from
    // strip to strip.
    YCbCrTables tables;
    BuildYCbCrTables(p, &tables);
    Bytes mine;
    for (uint32_t s = 0, y = 0; s < strips.size(); ++s, y += c.rows_per_strip) {
      p.rows = std::min(c.rows_per_strip, c.height - y);
      Bytes part(static_cast<size_t>(p.rows) * c.width * 3);
      ASSERT_EQ(YCbCrToRgb(p, tables, strips[s], part), CodecStatus::kOk);
      mine.insert(mine.end(), part.begin(), part.end());
    }
    ASSERT_EQ(mine.size(), want.size());
    for (uint32_t y = 0; y < c.height; ++y)
      ASSERT_EQ(0, std::memcmp(&mine[y * c.width * 3], &want[y * c.width * 3], c.width * 3)) << "row " << y;
  }
}

TEST(ModernYCbCr, ShortStripsAndBadFields) {
  YCbCrParams p;
  p.width = 5;
  p.rows = 3;  // 2 x 2: three blocks across, two down, 6 bytes each
  // Width 5 rounds up to 3 blocks and 3 rows round up to 2, so 3 x 2 x 6 = 36 bytes.
  EXPECT_EQ(YCbCrStripBytes(p), 36u);
  YCbCrTables t;
  BuildYCbCrTables(p, &t);
  // One byte short of the 36 needed. The first block row is complete and decodes; the second is
  // not, so its image row comes out as zeros.
  Bytes in(35, 128), out(5 * 3 * 3, 0xEE);
  EXPECT_EQ(YCbCrToRgb(p, t, in, out), CodecStatus::kTruncated);
  EXPECT_EQ(out[2 * 15], 0);   // the last row, in the block row the input does not cover
  EXPECT_EQ(out[0], 128);      // grey: Y 128 with neutral chroma
  // Five by three pixels of RGB need 45 bytes, so 44 must be refused although the input is now
  // complete.
  out.resize(44);
  EXPECT_EQ(YCbCrToRgb(p, t, Bytes(36), out), CodecStatus::kBadParameters);
  // Subsampling by 3 is not a valid factor, and a size of 0 is how the function reports that.
  p.sub_h = 3;
  EXPECT_EQ(YCbCrStripBytes(p), 0u);
}

// ---- JPEG --------------------------------------------------------------------

void SetRgbColourMode(TIFF* t) {
  // Only YCbCr files are switched to RGB output. Grey files and those stored as RGB are left
  // alone, as they need no colour conversion.
  uint16_t photometric = 0;
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  if (photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
}

Bytes JpegTables(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  uint32_t n = 0;
  void* data = nullptr;
  // The table bytes belong to the open handle, so they are copied before TIFFClose. An empty
  // result means that the file has no shared tables.
  Bytes out;
  if (TIFFGetField(t, TIFFTAG_JPEGTABLES, &n, &data) && data != nullptr)
    out.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
  TIFFClose(t);
  return out;
}

TEST(ModernJpeg, StripsAsLibtiffDecodesThemInRgbColourMode) {
  ScratchDir dir;
  Sh(dir.path(), "convert -seed 17 -size 83x45 plasma:fractal -depth 8 -type TrueColor rgb.tif");
  Sh(dir.path(), "convert -seed 17 -size 83x45 plasma:fractal -depth 8 -type Grayscale g.tif");
  // The image is 83 x 45, a multiple of neither 8 nor 16, so blocks overhang its right and bottom
  // edges. At 16 rows a strip the last one has 13.
  const char* const kMakers[] = {
      "tiffcp -c jpeg -r 16 rgb.tif out.tif",          // YCbCr 2x2, last strip shorter
      "tiffcp -c jpeg:r -r 8 rgb.tif out.tif",         // RGB as stored
      "tiffcp -c jpeg:50 -r 45 g.tif out.tif",         // grey, one strip
      "convert rgb.tif -compress JPEG -sampling-factor 2x1 out.tif",
      "convert rgb.tif -compress JPEG -sampling-factor 1x1 -quality 95 out.tif",
  };
  for (const char* maker : kMakers) {
    SCOPED_TRACE(maker);
    // All makers write the same name. Removing the old file first keeps a maker that fails from
    // being judged by the previous one's output.
    std::remove(dir.File("out.tif").c_str());
    Sh(dir.path(), maker);
    const StripFile f = ReadStrips(dir.File("out.tif"), SetRgbColourMode);
    ASSERT_EQ(f.layout.compression, COMPRESSION_JPEG);
    ASSERT_FALSE(f.strips.empty());
    const Bytes tables = JpegTables(dir.File("out.tif"));
    JpegParams p;
    p.width = f.layout.width;
    p.samples = f.layout.spp;
    // The colour conversion follows the photometric tag, so the file stored as RGB is decoded
    // without it.
    p.ycbcr = f.layout.photometric == PHOTOMETRIC_YCBCR;
    // The JPEG stream of a short last strip may be as tall as a full strip, so this limit stays at
    // the file's strip height while `p.rows` drops to the rows really wanted.
    p.max_stream_rows = f.rows_per_strip;
    for (size_t s = 0; s < f.strips.size(); ++s) {
      const Strip& st = f.strips[s];
      p.rows = st.rows;
      Bytes mine(st.decoded.size());
      const JpegResult r = DecodeJpeg(p, tables, st.stored, mine);
      ASSERT_EQ(r.status, CodecStatus::kOk) << "strip " << s << ": " << CodecStatusName(r.status);
      ASSERT_EQ(r.rows_done, st.rows);
      const size_t row_bytes = static_cast<size_t>(p.width) * p.samples;
      for (uint32_t y = 0; y < st.rows; ++y)
        ASSERT_EQ(0, std::memcmp(&mine[y * row_bytes], &st.decoded[y * row_bytes], row_bytes))
            << "strip " << s << " row " << y;
    }
  }
}

TEST(ModernJpeg, CutDamagedAndMismatchedStreams) {
  ScratchDir dir;
  Sh(dir.path(), "convert -seed 17 -size 64x32 plasma:fractal -depth 8 -type TrueColor rgb.tif");
  Sh(dir.path(), "tiffcp -c jpeg -r 32 rgb.tif out.tif");
  const StripFile f = ReadStrips(dir.File("out.tif"), SetRgbColourMode);
  ASSERT_EQ(f.strips.size(), 1u);
  const Bytes tables = JpegTables(dir.File("out.tif"));
  const Strip& st = f.strips[0];
  JpegParams p;
  p.width = 64;
  p.rows = 32;
  p.samples = 3;
  p.ycbcr = true;
  // Decoded output is 64 x 32 x 3 = 6144 bytes.
  Bytes out(st.decoded.size(), 0xEE);

  const Bytes half(st.stored.begin(), st.stored.begin() + st.stored.size() / 2);
  EXPECT_EQ(DecodeJpeg(p, tables, half, out).status, CodecStatus::kTruncated);
  // Filled again because the call before may have written rows or zeros; only then does the
  // all-zero check prove that this call cleared the buffer.
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_EQ(DecodeJpeg(p, tables, Bytes(st.stored.size(), 0x11), out).status, CodecStatus::kCorrupt);
  EXPECT_EQ(out, Bytes(out.size(), 0));  // nothing delivered: every row cleared
  // An input with no bytes counts as cut, whereas bytes that do not begin a JPEG stream count as
  // damaged.
  EXPECT_EQ(DecodeJpeg(p, tables, Bytes{}, out).status, CodecStatus::kTruncated);
  EXPECT_EQ(DecodeJpeg(p, {}, st.stored, out).status, CodecStatus::kCorrupt);  // no tables
  EXPECT_EQ(DecodeJpeg(p, tables, Bytes(st.stored.size(), 0x11), out).status, CodecStatus::kCorrupt);  // no SOI
  JpegParams wide = p;
  wide.width = 65;
  // Large enough for both the wider and the taller request, so the two refusals come from the size
  // in the stream, 64 x 32, and not from the buffer.
  Bytes big(65 * 33 * 3);
  EXPECT_EQ(DecodeJpeg(wide, tables, st.stored, big).status, CodecStatus::kCorrupt);
  JpegParams taller = p;
  taller.rows = 33;
  EXPECT_EQ(DecodeJpeg(taller, tables, st.stored, big).status, CodecStatus::kCorrupt);
  JpegParams grey = p;
  // One sample is asked for while the stream carries three; the mismatch is refused, not
  // converted.
  grey.samples = 1;
  grey.ycbcr = false;
  EXPECT_EQ(DecodeJpeg(grey, tables, st.stored, out).status, CodecStatus::kCorrupt);
  Bytes small(10);
  EXPECT_EQ(DecodeJpeg(p, tables, st.stored, small).status, CodecStatus::kBadParameters);
  JpegParams fewer = p;  // a stream taller than the strip: only its rows
  fewer.rows = 20;
  EXPECT_EQ(DecodeJpeg(fewer, tables, st.stored, out).status, CodecStatus::kCorrupt);  // taller than allowed
  // With the limit raised to the stream's 32 rows, the same input is accepted and its first 20
  // rows, 3840 bytes, are delivered.
  fewer.max_stream_rows = 32;
  const JpegResult r = DecodeJpeg(fewer, tables, st.stored, out);
  EXPECT_EQ(r.status, CodecStatus::kOk);
  EXPECT_EQ(0, std::memcmp(out.data(), st.decoded.data(), 20 * 64 * 3));
}

// ---- Files of other readers' test suites, with their expected decodes ----------

std::string PeerCorpus() { return std::string(KARUVIS_SOURCE_DIR) + "/../shared/corpus/peer/"; }

// Every row of `path`, decoded strip by strip with `decode`, against the
// rows libtiff reads from `ref`.
template <typename Decode>
void ExpectLikeReference(const std::string& path, const std::string& ref, Decode decode) {
  // One entry per image row, top to bottom. `y` below runs on across the strips and indexes it.
  std::vector<Bytes> want;
  ASSERT_TRUE(ReadLibtiff(ref, &want)) << ref;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  const LibtiffLayout l = ReadLibtiffLayout(t);
  uint32_t rows_per_strip = 0, t4 = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  TIFFGetField(t, TIFFTAG_GROUP3OPTIONS, &t4);
  uint64_t* counts = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
  // The row size comes from the reference decode, so `decode` gets a buffer cut to the rows
  // expected and not to what the stream holds.
  const size_t row_bytes = want.empty() ? 0 : want[0].size();
  uint32_t y = 0;
  for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    Bytes stored(counts[s]);
    ASSERT_GE(TIFFReadRawStrip(t, s, stored.data(), static_cast<tmsize_t>(stored.size())), 0);
    // With no rows-per-strip tag the default is a huge number, and the minimum turns it into the
    // whole image. It also shortens the last strip.
    const uint32_t rows = std::min(rows_per_strip, l.length - y);
    Bytes out(rows * row_bytes);
    // An ASSERT that fails inside the callback returns from the callback only; the rows are still
    // compared after it.
    decode(l, t4, rows, stored, out);
    for (uint32_t j = 0; j < rows; ++j, ++y)
      ASSERT_EQ(0, std::memcmp(&out[j * row_bytes], want[y].data(), row_bytes)) << "row " << y;
  }
  // Ties the strips to the image: fewer strips than the length calls for would otherwise pass
  // unnoticed.
  EXPECT_EQ(y, l.length);
  TIFFClose(t);
}

TEST(ModernCorpus, FaxAndDeflateFilesAsTheirReferenceDecodes) {
  // The corpus lies outside the source tree, so the test is skipped where it is absent. One known
  // file stands for the whole directory.
  if (access((PeerCorpus() + "SOURCES.md").c_str(), R_OK) != 0) GTEST_SKIP() << "no corpus here";
  auto fax = [](const LibtiffLayout& l, uint32_t t4, uint32_t rows, const Bytes& in, Bytes& out) {
    FaxParams p;
    p.width = l.width;
    p.rows = rows;
    p.coding = l.compression == COMPRESSION_CCITTFAX4 ? FaxCoding::kGroup4
               : (t4 & 1)                              ? FaxCoding::kGroup3TwoD
                                                       : FaxCoding::kGroup3OneD;
    p.lsb_first = l.fill == FILLORDER_LSB2MSB;
    const FaxResult r = DecodeFax(p, in, out);
    ASSERT_EQ(r.status, CodecStatus::kOk) << CodecStatusName(r.status) << " after " << r.rows_done << " rows";
  };
  for (const char* name : {"testfax3_bug54_1dnoEOL.tif", "testfax3_bug_513.tiff", "testfax4.tiff"}) {
    SCOPED_TRACE(name);
    std::string ref = std::string("refs__o-") + name;
    // The reference files all end in ".tiff", so a name in ".tif" gets one more letter.
    if (ref.ends_with(".tif")) ref += "f";
    ExpectLikeReference(PeerCorpus() + "images__" + name, PeerCorpus() + ref, fax);
  }
  SCOPED_TRACE("deflate, a last strip with bytes past its rows");
  ExpectLikeReference(PeerCorpus() + "images__deflate-last-strip-extra-data.tiff",
                      PeerCorpus() + "refs__o-deflate-last-strip-extra-data.tiff",
                      [](const LibtiffLayout&, uint32_t, uint32_t, const Bytes& in, Bytes& out) {
                        ASSERT_EQ(InflateStrip(in, out).status, CodecStatus::kOk);
                      });
}

#endif

TEST(ModernSamples, PredictorChecksAndSums) {
  // Three outcomes are kept apart: combinations that work, known predictors this decoder does not
  // handle (2 at 4 bits, 3 for floating point), and a value that names no predictor at all.
  EXPECT_EQ(CheckPredictor(1, 16), CodecStatus::kOk);
  EXPECT_EQ(CheckPredictor(2, 8), CodecStatus::kOk);
  EXPECT_EQ(CheckPredictor(2, 16), CodecStatus::kOk);
  EXPECT_EQ(CheckPredictor(2, 4), CodecStatus::kUnsupported);
  EXPECT_EQ(CheckPredictor(3, 32), CodecStatus::kUnsupported);
  EXPECT_EQ(CheckPredictor(9, 8), CodecStatus::kCorrupt);

  // Each sample adds the one to its left: 10, then 10 + 5 = 15, then 15 + 251 = 266, which wraps
  // to 10.
  Bytes row{10, 5, 251};  // 8-bit sums wrap
  ASSERT_EQ(UndoHorizontalDifferencing(row, 3, 1, 8, false), CodecStatus::kOk);
  EXPECT_EQ(row, (Bytes{10, 15, 10}));
  Bytes be{0xFF, 0xFF, 0x00, 0x02};  // 0xFFFF + 2 wraps to 1, big-endian
  ASSERT_EQ(UndoHorizontalDifferencing(be, 2, 1, 16, true), CodecStatus::kOk);
  EXPECT_EQ(be, (Bytes{0xFF, 0xFF, 0x00, 0x01}));
  // Summing byte by byte would lose the carry. 0x00FF + 0x0001 is 0x0100, stored low byte first as
  // 0x00, 0x01.
  Bytes le{0xFF, 0x00, 0x01, 0x00};  // 0x00FF + 1 carries into the high byte
  ASSERT_EQ(UndoHorizontalDifferencing(le, 2, 1, 16, false), CodecStatus::kOk);
  EXPECT_EQ(le, (Bytes{0xFF, 0x00, 0x00, 0x01}));
  // Three 16-bit samples need 6 bytes, so 5 are refused. The last check refuses a pixel of zero
  // samples, which has no left neighbour to add.
  Bytes two(5);
  EXPECT_EQ(UndoHorizontalDifferencing(two, 3, 1, 16, false), CodecStatus::kBadParameters);
  EXPECT_EQ(UndoHorizontalDifferencing(two, 1, 0, 8, false), CodecStatus::kBadParameters);
}

TEST(ModernSamples, TwelveAndSixteenBitsNarrowedToTheirHighByte) {
  Bytes out(3);
  // Two samples share three bytes: these hold 0xABC, 0xDEF and 0x123, whose top eight bits are
  // 0xAB, 0xDE and 0x12. Three samples take 36 bits, hence five bytes, and the four in the next
  // call are too few.
  ASSERT_EQ(NarrowTwelve(Bytes{0xAB, 0xCD, 0xEF, 0x12, 0x30}, 3, out), CodecStatus::kOk);
  EXPECT_EQ(out, (Bytes{0xAB, 0xDE, 0x12}));
  EXPECT_EQ(NarrowTwelve(Bytes{0xAB, 0xCD, 0xEF, 0x12}, 3, out), CodecStatus::kBadParameters);
  // Only two of the three output bytes are written, so the output may be larger than the sample
  // count. The same input with the order flag turned picks the other byte of each pair.
  ASSERT_EQ(NarrowSixteen(Bytes{0x12, 0x34, 0x56, 0x78}, 2, true, out), CodecStatus::kOk);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x56);
  ASSERT_EQ(NarrowSixteen(Bytes{0x12, 0x34, 0x56, 0x78}, 2, false, out), CodecStatus::kOk);
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[1], 0x78);
  EXPECT_EQ(NarrowSixteen(Bytes{0x12, 0x34, 0x56}, 2, false, out), CodecStatus::kBadParameters);
}

// The codec fuzz target's seeds and kept findings, through its entry.
TEST(ModernFuzzInputs, SeedsAndRegressionsPass) {
  namespace fs = std::filesystem;
  // Both directories must exist, and each file directly inside them is run. A newly kept finding
  // is thus covered by dropping it in, with no change here.
  for (const char* sub : {"corpus/codecs", "regressions/codecs"}) {
    const fs::path dir = fs::path(KARUVIS_SOURCE_DIR) / "fuzz" / sub;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      const Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // Each file is read whole and in binary mode, so the entry sees the same bytes as under the
      // fuzzer. The path is printed to show which input failed.
      EXPECT_EQ(FuzzCodecs(data.data(), data.size()), 0) << e.path();
    }
  }
}

}  // namespace

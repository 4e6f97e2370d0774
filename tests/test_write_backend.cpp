// The tiff: backend: the headless frame as a palette TIFF that equals the
// png: frame of the same run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/backend_tiff.h"
#include "platform/pc.h"
#include "support/run_process.h"
#include "support/screen_png.h"
#include "support/written_tiff.h"
#include "tiff/tiffimg.h"

#ifdef KARUVIS_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace {

#ifdef KARUVIS_HAVE_LIBTIFF
// Decoded form of one screen TIFF, filled by ReadFrameTiff. Pixels are unpacked to one byte each
// so that a whole frame compares directly with a PcSnapshot buffer or the decoded PNG.
struct Frame {
  std::vector<uint8_t> pixels;   // 640 x 480 colour numbers
  uint8_t rgb[16][3] = {};       // high bytes of the colour map
  // Taken from the file as libtiff sees it, not from the order asked for, so the tests can check
  // one against the other.
  bool motorola = false;
};

// Reads a screen TIFF with libtiff: it must be exactly the 4-bit palette form.
bool ReadFrameTiff(const std::string& path, Frame* f, std::string* why) {
  // The warning handler is global to the process, so this also silences later libtiff calls; the
  // error handler is left as it is.
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return *why = "libtiff cannot open it", false;
  uint32_t w = 0, h = 0;
  uint16_t bits = 0, spp = 0, photometric = 0, *r, *g, *b;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  // The colour map comes last in the chain: r, g and b are uninitialised until this call succeeds,
  // and only a bit depth of 4 guarantees the 1 << 4 = 16 entries read below.
  bool ok = w == 640 && h == 480 && bits == 4 && spp == 1 && photometric == PHOTOMETRIC_PALETTE &&
            TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) == 1;
  if (!ok) {
    TIFFClose(tif);
    return *why = "not a 640 x 480 4-bit palette image", false;
  }
  // The three arrays belong to tif, so they must be copied before TIFFClose.
  for (int i = 0; i < 16; ++i) {
    f->rgb[i][0] = static_cast<uint8_t>(r[i] >> 8);
    f->rgb[i][1] = static_cast<uint8_t>(g[i] >> 8);
    f->rgb[i][2] = static_cast<uint8_t>(b[i] >> 8);
    // Times 257 puts the same byte in both halves: 0x81 becomes 0x8181. An entry of 0x8100 leaves
    // a remainder of 128 and fails.
    if (r[i] % 257 || g[i] % 257 || b[i] % 257) ok = false;   // widened as v * 257
  }
  f->motorola = TIFFIsBigEndian(tif);
  std::vector<uint8_t> row(320);
  f->pixels.clear();
  for (uint32_t y = 0; y < 480 && ok; ++y) {
    ok = TIFFReadScanline(tif, row.data(), y, 0) == 1;
    // Two pixels share a byte, the left one in the high half: 0x5A gives 5, then 10. That is why
    // 640 pixels need a row of 320 bytes.
    for (uint8_t byte : row) {
      f->pixels.push_back(byte >> 4);
      f->pixels.push_back(byte & 15);
    }
  }
  TIFFClose(tif);
  if (!ok) *why = "colour map not widened or rows unreadable";
  return ok;
}

TEST(TiffBackend, WritesTheEmulatedScreenInBothOrders) {
  PcReset();
  PcBiosSetMode(0x12);
  // The fixed seed gives the same noise on each run. Bits 20 to 27 are used because the low bits
  // of such a generator repeat after few steps.
  uint32_t seed = 12345;
  for (int p = 0; p < 4; ++p)
    for (int i = 0; i < kPlaneBytes; ++i) {
      seed = seed * 1103515245u + 12345u;
      g_pc.planes[p][i] = static_cast<uint8_t>(seed >> 20);
    }
  PcBiosSetDac(0, 63, 0, 1);
  PcBiosSetDac(0x3F, 1, 33, 62);
  std::vector<uint8_t> indices(640 * 480);
  uint8_t rgb[16][3];
  PcSnapshot(indices.data(), rgb);

  WriteScratch dir;
  g_lib.convert_options = 0x1234;   // the viewer's state survives the borrowed library
  for (int16_t order : {kOrderIntel, kOrderMotorola}) {
    const std::string path = dir.File(order ? "mm.tif" : "ii.tif");
    ASSERT_EQ(WriteScreenTiff(path.c_str(), order), 0);
    Frame f;
    std::string why;
    ASSERT_TRUE(ReadFrameTiff(path, &f, &why)) << why;
    EXPECT_EQ(f.motorola, order == kOrderMotorola);
    EXPECT_EQ(f.pixels, indices);
    EXPECT_EQ(std::memcmp(f.rgb, rgb, sizeof rgb), 0);
  }
  EXPECT_EQ(g_lib.convert_options, 0x1234);
  // Six bits become eight; both results equal v << 2 | v >> 4, that is 252 + 3 and 4 + 0.
  EXPECT_EQ(rgb[0][0], 255);   // 63 widened
  EXPECT_EQ(rgb[0][2], 4);     // 1 widened
  PcReset();
}

TEST(TiffBackend, FrameEqualsThePngFrameOfTheSameRun) {
  WriteScratch dir;
  const std::string sample = std::string(KARUVIS_SOURCE_DIR) + "/samples/sunset.tif";
  struct Case {
    const char* mode;
    const char* order;
  } cases[] = {{"-m1", "ii"}, {"-m2", "mm"}, {"-m0", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string tif = dir.File("screen.tif"), png = dir.File("screen.png");
    ProcessOptions opts;
    opts.env = {{"KARUVIS_VIDEO", "tiff:" + tif}, {"KARUVIS_TIFF_ORDER", c.order}};
    ProcessResult r = RunKaruvis({c.mode, sample}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    opts.env = {{"KARUVIS_VIDEO", "png:" + png}};
    ProcessResult p = RunKaruvis({c.mode, sample}, opts);
    ASSERT_EQ(p.status, 0) << p.err;

    Frame f;
    std::string why;
    ASSERT_TRUE(ReadFrameTiff(tif, &f, &why)) << why;
    EXPECT_EQ(f.motorola, std::string(c.order) == "mm");
    ScreenPng s;
    ASSERT_TRUE(ReadScreenPng(png, &s, &why)) << why;
    ASSERT_EQ(s.palette.size(), 16u);
    EXPECT_EQ(f.pixels, s.pixels);
    for (int i = 0; i < 16; ++i)
      EXPECT_EQ(std::vector<uint8_t>(f.rgb[i], f.rgb[i] + 3),
                std::vector<uint8_t>(s.palette[i].begin(), s.palette[i].end()))
          << "colour " << i;
  }
  // Each round overwrites the same two files; the exact list also shows that no temporary file
  // stays behind.
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"screen.png", "screen.tif"}));
}
#endif

// A file that cannot be opened gives the same empty string as an empty one.
std::string ReadAll(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}

void WriteAllTo(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // ASSERT_ leaves only this function, which must therefore return void; the caller carries on.
  ASSERT_TRUE(f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TEST(TiffBackend, WriteFailuresAreSaidAndLeaveNoFile) {
  WriteScratch dir;
  const std::string sample = std::string(KARUVIS_SOURCE_DIR) + "/samples/grey.tif";
  // /dev/full opens normally and refuses the data, while the missing directory makes the open
  // itself fail, so the two cases stop at different stages.
  struct Case {
    std::string video;
    std::vector<std::string> said;
  } cases[] = {
      {"tiff:/dev/full",
       {"ﾌｧｲﾙへ書き出し出来ません", "TIFFﾍｯﾀﾞ情報が出力できません",
        "karuvis: cannot write the screen to /dev/full"}},
      {"tiff:" + dir.File("missing/screen.tif"),
       {"karuvis: cannot write the screen to " + dir.File("missing/screen.tif") + ": No such file"}},
  };
  for (const Case& c : cases) {
    ProcessOptions opts;
    opts.env = {{"KARUVIS_VIDEO", c.video}};
    ProcessResult r = RunKaruvis({"-m1", sample}, opts);
    for (const std::string& text : c.said) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 255) << c.video << ": a lost screen is no success";
  }
  EXPECT_TRUE(dir.Names().empty());

  // A bad order setting is refused before anything is opened.
  ProcessOptions opts;
  opts.env = {{"KARUVIS_VIDEO", "tiff:" + dir.File("x.tif")}, {"KARUVIS_TIFF_ORDER", "be"}};
  ProcessResult r = RunKaruvis({"-m1", sample}, opts);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("KARUVIS_TIFF_ORDER"), std::string::npos) << r.err;
  opts.env = {{"KARUVIS_VIDEO", "tiff:"}};
  r = RunKaruvis({"-m1", sample}, opts);
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(dir.Names().empty());

  // The screen never replaces the image being shown.
  const std::string shown = dir.File("shown.tif");
  const std::string original = ReadAll(sample);
  // The image shown is a scratch copy, so the sample itself stays intact even if the refusal does
  // not work.
  WriteAllTo(shown, original);
  opts.env = {{"KARUVIS_VIDEO", "tiff:" + shown}};
  r = RunKaruvis({"-m1", shown}, opts);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("would replace the image"), std::string::npos) << r.err;
  // The bytes are compared because a status of 255 does not show whether the file was already
  // truncated.
  EXPECT_EQ(ReadAll(shown), original);
}

}  // namespace

// Real files, end to end: libtiff decodes each one, the screen model says
// what the viewer must show for it, and the headless PNG of karuvis must
// match pixel for pixel and palette entry for palette entry.
#include <gtest/gtest.h>

#ifdef KARUVIS_HAVE_LIBTIFF
#include <tiffio.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/corpus.h"
#include "support/display_model.h"
#include "support/run_process.h"
#include "support/screen_png.h"

namespace fs = std::filesystem;

namespace {

struct Decoded {
  ModelImage image;
  double aspect = 1.0;
  bool grey_class = false;   // bilevel and grey: the grey display in every mode
  bool rgb_class = false;    // the gamma table applies
};

// libtiff as the reference decoder. Palette images are mapped through the
// high byte of each ColorMap value, as the viewer's colour tables are built.
bool Decode(const std::string& path, Decoded* out) {
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return false;
  uint32_t w = 0, h = 0;
  uint16_t photometric = 0, bits = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  float xr = 0, yr = 0;
  if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xr) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yr) && yr != 0)
    out->aspect = static_cast<double>(xr) / yr;
  out->grey_class = photometric <= 1;
  out->rgb_class = photometric == 2;
  ModelImage& m = out->image;
  m.width = static_cast<int>(w);
  m.height = static_cast<int>(h);
  m.pixels.assign(static_cast<size_t>(w) * h, Rgb{0, 0, 0});
  bool ok = true;
  if (photometric == 3) {
    uint16_t *r, *g, *b;
    ok = TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b);
    std::vector<uint8_t> line(TIFFScanlineSize(tif));
    for (uint32_t y = 0; ok && y < h; ++y) {
      ok = TIFFReadScanline(tif, line.data(), y) >= 0;
      for (uint32_t x = 0; ok && x < w; ++x) {
        const uint32_t bit = x * bits;
        const unsigned v = (line[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        m.pixels[static_cast<size_t>(y) * w + x] = {static_cast<uint8_t>(r[v] >> 8),
                                                    static_cast<uint8_t>(g[v] >> 8),
                                                    static_cast<uint8_t>(b[v] >> 8)};
      }
    }
  } else {
    std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
    ok = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0);
    for (size_t i = 0; ok && i < raster.size(); ++i)
      m.pixels[i] = {static_cast<uint8_t>(TIFFGetR(raster[i])), static_cast<uint8_t>(TIFFGetG(raster[i])),
                     static_cast<uint8_t>(TIFFGetB(raster[i]))};
  }
  TIFFClose(tif);
  return ok;
}

// "peer/NAME" is a file of the shared corpus (support/corpus.h); anything
// else is relative to the source tree.
std::string Source(const std::string& rel) {
  if (rel.rfind("peer/", 0) == 0) return CorpusPeerDir() + "/" + rel.substr(5);
  return std::string(KARUVIS_SOURCE_DIR) + "/" + rel;
}

class ShownFile : public ::testing::TestWithParam<const char*> {};

TEST_P(ShownFile, ScreenMatchesTheModel) {
  const std::string path = Source(GetParam());
  SKIP_OR_FAIL_WITHOUT_CORPUS(fs::exists(path), path);
  Decoded d;
  ASSERT_TRUE(Decode(path, &d)) << path;
  char tmpl[] = "/tmp/karuvis-files-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  struct Variant {
    const char* mode;
    bool centre;
    double gamma;   // 0: the default 2.2
  };
  for (const Variant v : {Variant{"-m1", true, 0}, Variant{"-m0", true, 0}, Variant{"-m1", false, 1.0}}) {
    SCOPED_TRACE(std::string(v.mode) + (v.centre ? "" : " -nc") + (v.gamma ? " -g-" : ""));
    const std::string png_path = dir + "/screen.png";
    std::vector<std::string> args = {v.mode, path};
    if (!v.centre) args.push_back("-nc");
    if (v.gamma) args.push_back("-g-");
    ProcessOptions o;
    o.env = {{"KARUVIS_VIDEO", "png:" + png_path}, {"TIFF_TEMP", dir + "/"}};
    o.unset = {"KARUVIS_KEYS"};
    const ProcessResult r = RunKaruvis(args, o);
    ASSERT_EQ(r.status, 0) << r.err;
    ScreenPng png;
    ASSERT_TRUE(ReadScreenPng(png_path, &png));

    ModelImage img = d.image;
    if (d.rgb_class) ApplyCrtGamma(img, v.gamma ? v.gamma : 2.2);
    const ModelMode mode = (d.grey_class || std::string(v.mode) == "-m0") ? ModelMode::Grey : ModelMode::OnePass;
    const ModelFit fit = FitToScreen(img.width, img.height, d.aspect, v.centre);
    ASSERT_TRUE(fit.ok);
    const std::vector<uint8_t> want = ModelScreen(img, fit, mode);
    int bad = 0;
    for (size_t i = 0; i < want.size(); ++i)
      if (png.pixels[i] != want[i] && ++bad <= 3)
        ADD_FAILURE() << "pixel (" << i % 640 << ", " << i / 640 << ") is " << int(png.pixels[i]) << ", model "
                      << int(want[i]);
    EXPECT_EQ(bad, 0);
    const auto palette = ModelPalette(mode);
    ASSERT_EQ(png.palette.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(png.palette[i], palette[i]) << "colour " << i;
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    SamplesAndPeerCorpus, ShownFile,
    ::testing::Values("samples/sunset.tif", "samples/palette.tif", "samples/fax.tif", "samples/grey.tif",
                      "peer/images__rgb-3c-8b.tiff",
                      "peer/images__minisblack-1c-8b.tiff",
                      "peer/images__miniswhite-1c-1b.tiff",
                      "peer/images__palette-1c-1b.tiff",
                      "peer/images__palette-1c-4b.tiff",
                      "peer/images__palette-1c-8b.tiff",
                      "peer/images__lzw-single-strip.tiff"));

// Group 3 strips without a single EOL: no row decodes (libtiff gives up on
// it too), so the load is refused as damaged instead of showing white.
TEST(DamagedFile, Group3WithoutEolIsRefused) {
  const std::string path = Source("peer/images__testfax3_bug54_1dnoEOL.tif");
  if (!fs::exists(path)) GTEST_SKIP() << "no " << path;
  char tmpl[] = "/tmp/karuvis-files-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  ProcessOptions o;
  o.env = {{"KARUVIS_VIDEO", "png:" + dir + "/screen.png"}, {"TIFF_TEMP", dir + "/"}};
  o.unset = {"KARUVIS_KEYS"};
  const ProcessResult r = RunKaruvis({"-m1", path}, o);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("fileの構造に異常があるか、内部でｴﾗｰが発生しました"), std::string::npos) << r.err;
  fs::remove_all(dir);
}

}  // namespace

#else
TEST(ShownFile, NeedsLibtiff) { GTEST_SKIP() << "built without libtiff"; }
#endif

// The library's example programs, run as a user runs them: their output is
// checked against libtiff's reading of the same files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/tiff_builder.h"

#ifdef KARUVIS_HAVE_LIBTIFF
#include <tiffio.h>
#endif

#ifdef KARUVIS_TIFF2PNM
namespace {

// One parsed PNM image as tiff2pnm prints it. ParsePnm fills it from the program's standard
// output, and the sample test compares its pixels with those LibtiffPixels decodes from the same
// TIFF, the magic deciding between one sample a pixel and three.
struct Pnm {
  std::string magic;
  unsigned width = 0, height = 0;
  std::string pixels;
};

// "P5"/"P6", width, height, 255, one blank, then the samples.
bool ParsePnm(const std::string& s, Pnm* p) {
  char magic[3] = {};
  unsigned max = 0;
  int used = 0;
  // %n stores the characters consumed and is not counted in the result, hence 4. For "P5\n3
  // 1\n255\n" used becomes 10, the index of the blank after 255.
  if (std::sscanf(s.c_str(), "%2s %u %u %u%n", magic, &p->width, &p->height, &max, &used) != 4 || max != 255)
    return false;
  p->magic = magic;
  // Exactly one blank is skipped, since the first sample may itself have the value of a blank or
  // newline. That blank must be present: substr throws if its start lies past the end.
  p->pixels = s.substr(static_cast<size_t>(used) + 1);
  return true;
}

#ifdef KARUVIS_HAVE_LIBTIFF
// libtiff's RGB of every pixel, top row first; grey keeps one sample.
std::string LibtiffPixels(const std::string& path, bool grey) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return "";
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  // The cast makes the product size_t, so it is not computed in 32 bits.
  std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
  std::string out;
  // The plain TIFFReadRGBAImage puts the bottom row first; asking for top left matches PNM's row
  // order. If the read fails, the result stays empty.
  if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    for (uint32_t px : raster) {
      // A grey pixel has equal red, green and blue, so red alone stands for it.
      out += static_cast<char>(TIFFGetR(px));
      if (!grey) {
        out += static_cast<char>(TIFFGetG(px));
        out += static_cast<char>(TIFFGetB(px));
      }
    }
  }
  TIFFClose(tif);
  return out;
}

TEST(ExampleTiff2Pnm, WritesWhatLibtiffReads) {
  struct Case {
    const char* sample;
    const char* magic;
    const char* line;   // on standard error
  };
  const std::vector<Case> cases = {
      {"sunset.tif", "P6", "Class R, 800 x 600, LZW compression"},
      {"palette.tif", "P6", "Class P 8 BitsSample, 320 x 240, PackBits compression"},
      {"grey.tif", "P5", "Class G 8 BitsSample, 256 x 192, Un compression"},
      {"fax.tif", "P5", "1728 x 1100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    const std::string path = std::string(KARUVIS_SOURCE_DIR) + "/samples/" + c.sample;
    ProcessResult r = RunProcess({KARUVIS_TIFF2PNM, path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    Pnm pnm;
    ASSERT_TRUE(ParsePnm(r.out, &pnm));
    EXPECT_EQ(pnm.magic, c.magic);
    // Compared as a bool so that a mismatch does not print the pixels: sunset.tif alone has 800 x
    // 600 x 3 = 1,440,000 bytes.
    EXPECT_TRUE(pnm.pixels == LibtiffPixels(path, pnm.magic == "P5"));
  }
}
#endif

TEST(ExampleTiff2Pnm, PagesAndFailures) {
  // The two pages differ in width and samples, so output from the wrong one cannot pass.
  TiffBuilder b;
  b.Short(256, 2).Short(257, 1).Short(258, 8).Short(259, 1).Short(262, 1).Strips({Bytes{1, 2}});
  b.NewDirectory().Short(256, 3).Short(257, 1).Short(258, 8).Short(259, 1).Short(262, 1)
      .Strips({Bytes{7, 8, 9}});
  TempTiff file(b);
  ProcessResult r = RunProcess({KARUVIS_TIFF2PNM, file.path(), "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole output is compared, header included. No sample is zero, so the expected bytes can be
  // written as a C string.
  EXPECT_EQ(r.out, std::string("P5\n3 1\n255\n") + "\x07\x08\x09");

  struct Failure {
    std::vector<std::string> args;
    std::string err;
  };
  // The file holds two pages, so 3 is a valid number with no image behind it, while 0 is refused
  // as a number.
  for (const auto& f : std::vector<Failure>{
           {{}, "usage: tiff2pnm FILE.tif [PAGE] > out.pnm\n"},
           {{"/nonexistent/x.tif"}, "tiff2pnm: cannot open /nonexistent/x.tif as a TIFF file\n"},
           {{file.path(), "3"}, "no image 3 in this file (it holds 2)"},
           {{file.path(), "0"}, "tiff2pnm: page must be a number from 1 to 65535\n"},
       }) {
    std::vector<std::string> argv{KARUVIS_TIFF2PNM};
    argv.insert(argv.end(), f.args.begin(), f.args.end());
    r = RunProcess(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(f.err), std::string::npos) << r.err;
    // Standard output is where the image goes, so a failure must not leave even a header there.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
#endif  // KARUVIS_TIFF2PNM

// Real files from other producers, damaged ones among them: every one
// decodes (or is refused) without a sanitizer report, leaks or temp files;
// where libtiff reads one of our classes, the rows agree with it.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/corpus.h"
#include "support/decode_support.h"
#include "tiff/alloc.h"

#ifdef KARUVIS_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace {

#ifdef KARUVIS_HAVE_LIBTIFF
// libtiff's rows through the viewer's tables, for the plain layouts (one
// plane, 1-bit, 8-bit grey or palette, 8-bit RGB); false for the others.
bool LibtiffRgb(const std::string& path, std::vector<Bytes>* rows) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  const auto [w, h, bps, spp, photometric, compression, planar, fill] = ReadLibtiffLayout(t);
  uint16_t *cr = nullptr, *cg = nullptr, *cb = nullptr;
  // The three map pointers belong to the open handle, so they are good only until TIFFClose. A
  // palette file without a colour map leaves this false and its samples are shown as grey.
  bool palette = photometric == 3 && TIFFGetField(t, TIFFTAG_COLORMAP, &cr, &cg, &cb);
  // FillOrder 2 is let through only for CCITT, since libtiff reverses the bits of other stored
  // bytes as well.
  bool plain = planar == 1 && !TIFFIsTiled(t) && (compression == 1 || compression == 5 || compression == 32773 ||
                                                  compression == 2 || compression == 3) &&
               ((bps == 1 && spp == 1) || (bps == 8 && spp == 1) || (bps == 8 && spp == 3 && photometric == 2)) &&
               !(fill == 2 && compression != 2 && compression != 3);
  bool ok = plain;
  Bytes line(static_cast<size_t>(TIFFScanlineSize(t)));
  for (uint32_t y = 0; ok && y < h; ++y) {
    // A failed row makes the whole result false, so the caller compares none of the rows gathered
    // so far.
    if (TIFFReadScanline(t, line.data(), y, 0) < 0) ok = false;
    Bytes out(static_cast<size_t>(w) * 3);
    for (uint32_t x = 0; ok && x < w; ++x) {
      uint8_t* o = &out[3 * x];
      // Pixels are packed from the high bit down: x = 10 is in byte 1, shifted right by 7 - 2 = 5.
      uint32_t v = bps == 1 ? (line[x / 8] >> (7 - x % 8)) & 1 : line[x * spp];
      if (spp == 3) {
        o[0] = line[3 * x], o[1] = line[3 * x + 1], o[2] = line[3 * x + 2];
      } else if (palette) {
        // Map entries are 16 bits wide and the high byte is kept, so 0x80FF becomes 0x80.
        o[0] = static_cast<uint8_t>(cr[v] >> 8), o[1] = static_cast<uint8_t>(cg[v] >> 8),
        o[2] = static_cast<uint8_t>(cb[v] >> 8);
      } else if (bps == 1) {
        // A CCITT 0 bit is white whatever the photometric; otherwise 0 is white under photometric
        // 0 and 1 is white under photometric 1.
        bool white = (compression == 2 || compression == 3) ? v == 0 : (photometric == 0) == (v == 0);
        o[0] = o[1] = o[2] = white ? 255 : 0;
      } else {
        o[0] = o[1] = o[2] = static_cast<uint8_t>(photometric == 0 ? 255 - v : v);
      }
    }
    rows->push_back(std::move(out));
  }
  TIFFClose(t);
  return ok;
}
#endif

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  const std::string dir = CorpusPeerDir();
  // A directory that can't be opened gives an empty list, which the test turns into a skip or
  // failure.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && (n.find(".tif") != std::string::npos)) files.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  // readdir promises no order; sorting keeps runs comparable.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(DecodeCorpus, EveryFileEndsCleanly) {
  std::vector<std::string> files = CorpusFiles();
  SKIP_OR_FAIL_WITHOUT_CORPUS(!files.empty(), CorpusPeerDir());
  ScratchDir dir;
  setenv("TIFF_TEMP", (dir.path() + "/").c_str(), 1);
  int compared = 0;
  for (const std::string& f : files) {
    // Counted afresh for each file, so a leak is reported against the file that caused it.
    long live = MxLiveBlocks();
    DecodedImage d = DecodeOurs(f);
    EXPECT_EQ(MxLiveBlocks(), live) << f;
    EXPECT_TRUE(StripTempFiles(dir.path()).empty()) << f;
#ifdef KARUVIS_HAVE_LIBTIFF
    std::vector<Bytes> theirs;
    // Refused files stop at the leak and temp file checks above.
    if (d.result == 0 && LibtiffRgb(f, &theirs)) {
      ++compared;
      // Must stop on a mismatch, as the loop below indexes both by the same y.
      ASSERT_EQ(d.rgb.size(), theirs.size()) << f;
      for (size_t y = 0; y < theirs.size(); ++y) ASSERT_EQ(d.rgb[y], theirs[y]) << f << " row " << y;
    }
#endif
  }
  unsetenv("TIFF_TEMP");
#ifdef KARUVIS_HAVE_LIBTIFF
  // Fails if no file was plain enough to compare.
  EXPECT_GT(compared, 0);
#endif
}

}  // namespace

// Damaged and foreign files through the whole reading side of the library:
// every failure is a clean one (no stray reads, nothing left allocated).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "support/corpus.h"
#include "support/report_capture.h"
#include "support/tiff_builder.h"
#include "tiff/alloc.h"
#include "tiff/clut.h"
#include "tiff/ifd.h"
#include "tiff/tags.h"
#include "tiff/tiffimg.h"

namespace {

// Opens, reads up to three directories and every value of every entry kept.
void ReadEverything(const char* path) {
  // Taken before the first open and compared after the last close, so a block left behind by any
  // step in between, a refused open included, fails the test.
  const long live = MxLiveBlocks();
  // Each directory gets a fresh handle. The open does not depend on n, so a refused file ends the
  // loop.
  for (int16_t n = 1; n <= 3; ++n) {
    TIFFIMG* img = TiffOpen(path, 1);
    if (!img) break;
    if (ReadIfd(img, n) >= 0) {
      // The list is a ring closed by its head entry, so an empty directory gives no iterations.
      for (IFDENTRY* e = img->ifd_list->next; e != img->ifd_list; e = e->next) {
        FreeTagValue(GetTagValue(img, e->tag));
        EXPECT_NE(TagName(e), nullptr);
      }
      ReadResolution(img);
      img->has_colormap = FindTag(img, kTagColorMap) != nullptr;
      MakeColormapClut(img, 8, 8, 8);
    }
    EXPECT_EQ(g_lib.live_tagimg, 0);
    TiffClose(img);
  }
  EXPECT_EQ(MxLiveBlocks(), live);
}

TEST(CoreRobust, EveryTruncationOfAPaletteFile) {
  for (bool motorola : {false, true}) {
    TiffBuilder b(motorola ? TiffBuilder::kMotorola : TiffBuilder::kIntel);
    // Three runs of 16 entries for a 4-bit palette. The largest value, 47 * 1000, still fits a
    // SHORT.
    std::vector<uint32_t> map(48);
    for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint32_t>(i * 1000);
    b.Prefix().Short(256, 4).Short(257, 2).Short(258, 4).Short(262, 3).Shorts(320, map)
        .Rational(282, 72, 1).Rational(283, 72, 1).Ascii(305, "a program name")
        .Strips({{1, 2}, {3, 4}});
    // The second directory has strip offsets but no byte counts, height or depth, so it is
    // incomplete even in the whole file.
    b.NewDirectory().Short(256, 9).Longs(273, {1, 2, 3});
    const Bytes whole = b.Build();
    ReportCapture quiet;
    // Both ends count: 0 is an empty file, whole.size() the undamaged one.
    for (size_t len = 0; len <= whole.size(); ++len) {
      SCOPED_TRACE(len);
      TempTiff f(Bytes(whole.begin(), whole.begin() + static_cast<long>(len)));
      ReadEverything(f.path());
    }
  }
}

TEST(CoreRobust, PeerCorpus) {
  const std::filesystem::path dir = CorpusPeerDir();
  SKIP_OR_FAIL_WITHOUT_CORPUS(std::filesystem::exists(dir), dir);
  ReportCapture quiet;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".tiff" && entry.path().extension() != ".tif") continue;
    SCOPED_TRACE(entry.path().string());
    ReadEverything(entry.path().c_str());
    ++files;
  }
  // An existing directory without matching files would otherwise pass with nothing read.
  EXPECT_GT(files, 0);
}

}  // namespace

// Multi-page files: SetImageNumber and CountImages along the directory chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/report_capture.h"
#include "support/tiff_builder.h"
#include "tiff/classify.h"
#include "tiff/tiffimg.h"

namespace {

// Directories of widths 10, 20, 30..., each a small grey image of its own.
TiffBuilder Pages(int n) {
  TiffBuilder b;
  for (int i = 0; i < n; ++i) {
    if (i) b.NewDirectory();
    const uint16_t width = static_cast<uint16_t>(10 * (i + 1));
    b.Short(256, width).Short(257, 2).Short(258, 8).Short(259, 1).Short(262, 1).Strips({Bytes(2u * width, 0)});
  }
  return b;
}

// Restores the first image for the suites that run after this one.
struct ImageNumber {
  explicit ImageNumber(uint16_t n) { SetImageNumber(n); }
  ~ImageNumber() { SetImageNumber(1); }
};

struct PageCase {
  const char* what;
  TiffBuilder file;
  uint16_t page;
  int width;       // of the image read; 0: TiffOpen refuses
  long images;     // CountImages up to 9 from the first
};

TEST(Pages, TheNthDirectoryIsReadAsTheFirst) {
  TiffBuilder loop = Pages(2);
  loop.NextIfd(loop.Layout().ifd[0]);   // the second directory links back to the first
  TiffBuilder outside = Pages(2);
  outside.NextIfd(0x7FFFFFF0);   // a third directory past the end of the file
  const std::vector<PageCase> cases = {
      {"first, as without the setting", Pages(3), 1, 10, 3},
      {"0 reads as 1", Pages(3), 0, 10, 3},
      {"second", Pages(3), 2, 20, 3},
      {"last", Pages(3), 3, 30, 3},
      {"one past the last", Pages(3), 4, 0, 3},
      {"single page", Pages(1), 2, 0, 1},
      {"a loop of links counts each directory once", loop, 2, 20, 2},
      {"nothing behind a loop", loop, 3, 0, 2},
      {"a link outside the file ends the chain", outside, 3, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTiff file(c.file);
    {
      ImageNumber first(1);
      TIFFIMG* img = TiffOpen(file.path(), 1);
      ASSERT_NE(img, nullptr);
      EXPECT_EQ(CountImages(img, 9), c.images);
      EXPECT_EQ(CountImages(img, 1), 1);
      TiffClose(img);
    }
    ImageNumber page(c.page);
    ReportCapture reports;
    TIFFIMG* img = TiffOpen(file.path(), 1);
    if (c.width == 0) {
      EXPECT_EQ(img, nullptr);
      EXPECT_EQ(reports.Last(), "no image " + std::to_string(c.page) + " in this file (it holds " +
                                    std::to_string(c.images) + ")");
      continue;
    }
    ASSERT_NE(img, nullptr);
    ASSERT_GT(ClassifyImage(img, 1), 0);
    EXPECT_EQ(img->image_width, c.width);
    // Strips are those of the page read, not of the first.
    EXPECT_EQ(img->strip_byte_count, 2u * c.width);
    TiffClose(img);
    EXPECT_EQ(reports.messages().size(), 0u);
  }
}

TEST(Pages, TheSettingOutlivesOpensAndOnlyReadOnlyHandlesFollowIt) {
  const TiffBuilder pages = Pages(2);
  TempTiff file(pages);
  ImageNumber page(2);
  for (int round = 0; round < 2; ++round) {
    TIFFIMG* img = TiffOpen(file.path(), 1);
    ASSERT_NE(img, nullptr);
    ASSERT_GT(ClassifyImage(img, 1), 0);
    EXPECT_EQ(img->image_width, 20);
    TiffClose(img);
  }
  // An update handle keeps to the first directory, where the writer works.
  TIFFIMG* update = TiffOpen(file.path(), 3);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->ifd_offset, pages.Layout().ifd[0]);
  TiffClose(update);
}

}  // namespace

// Opening and closing handles, library-wide settings, the default report.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "os/console.h"
#include "support/report_capture.h"
#include "support/tiff_builder.h"
#include "tiff/alloc.h"
#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/ifd.h"
#include "tiff/tags.h"
#include "tiff/tiffimg.h"

namespace {

// Follows a handle from TiffOpen to TiffClose for reading and for writing, together with the
// settings that live in the shared g_lib. The reading tests use one small file or a damaged one;
// the writing tests look at the bytes on disk before and after the close, because closing is what
// writes a directory placed at the end. ReportCapture collects messages, so silent failures can be
// told from reported ones, and the count of live blocks shows what was not released.
TiffBuilder Simple() {
  TiffBuilder b;
  // Strips supplies the two strip tags, which with the five others makes the 7 entries expected
  // from ReadIfd below.
  b.Short(256, 2).Short(257, 2).Short(258, 8).Short(262, 1).Strips({{1, 2, 3, 4}}).Ascii(305, "abc");
  return b;
}

TEST(CoreOpen, ModesAndSilentFailures) {
  TempTiff f(Simple());
  struct Case {
    // The low four bits choose the kind of access and the higher bits are options: 0x11 opens like
    // 1, while 0x1F has 15 there and is refused.
    uint16_t mode;
    bool opens;
    const char* message;
  } cases[] = {
      {1, true, nullptr}, {0x11, true, nullptr}, {3, true, nullptr},
      {0, false, kMsgBadOpenMode}, {4, false, kMsgBadOpenMode}, {0x1F, false, kMsgBadOpenMode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ReportCapture cap;
    TIFFIMG* img = TiffOpen(f.path(), c.mode);
    EXPECT_EQ(img != nullptr, c.opens);
    if (img) {
      EXPECT_EQ(img->open_mode, c.mode);
      EXPECT_EQ(img->tiff_class, 0);
      EXPECT_EQ(img->fill_order, 1);
      EXPECT_EQ(img->towns_check, 1);
      EXPECT_EQ(img->tag_data_list != nullptr, (c.mode & 0xF) == 3);
      // This is the head of the circular entry list, so an unread directory looks like an empty
      // list and not like a null pointer.
      EXPECT_EQ(img->ifd_list->tag, 0xFFFF);
      ASSERT_NE(img->clut_red, nullptr);   // identity table from the start
      EXPECT_EQ(img->clut_green[200], 200);
      TiffClose(img);
    }
    if (c.message) {
      EXPECT_EQ(cap.messages(), std::vector<std::string>{c.message});
    } else {
      EXPECT_TRUE(cap.messages().empty());
    }
  }
  ReportCapture cap;
  // A file that cannot be opened gives null without a message, so telling the user is left to the
  // caller.
  EXPECT_EQ(TiffOpen("/nonexistent/dir/none.tif", 1), nullptr);
  EXPECT_TRUE(cap.messages().empty());
}

TEST(CoreOpen, CaselessNameIsFound) {
  // The name on disk is in capitals and the one asked for is not. Where case matters to the file
  // system, TiffOpen has to find the other spelling itself.
  TempTiff f(Simple(), "PHOTO.TIF");
  std::string other = f.dir() + "/photo.tif";
  TIFFIMG* img = TiffOpen(other.c_str(), 1);
  ASSERT_NE(img, nullptr);
  TiffClose(img);
}

TEST(CoreOpen, DamagedDirectoryStillOpens) {
  TiffBuilder b;
  // The header is valid but points past the end. Opening does not visit the directory, so the
  // damage shows only at ReadIfd.
  b.FirstIfdOffset(5000);
  TempTiff f(b);
  ReportCapture cap;
  TIFFIMG* img = TiffOpen(f.path(), 1);
  ASSERT_NE(img, nullptr);
  EXPECT_TRUE(cap.messages().empty());
  TiffClose(img);
}

uint32_t HeaderOffset(const Bytes& f) {
  // Needs at least 8 bytes; the callers check the size first. Only the first letter is used to
  // pick the byte order.
  return f[0] == 'M' ? (f[4] << 24 | f[5] << 16 | f[6] << 8 | f[7])
                     : (f[4] | f[5] << 8 | f[6] << 16 | f[7] << 24);
}

TEST(CoreOpen, CreateWritesHeader) {
  struct Case {
    uint16_t mode;
    Bytes header;
    // The mode as kept by the handle. Without 0x40 the bit 0x20 is added, 0x82 becoming 0xA2, and
    // marks a directory to be written at the end. 0x80 selects Motorola order.
    uint16_t open_mode;
  } cases[] = {
      {0x02, {'I', 'I', 0x2A, 0, 0, 0, 0, 0}, 0x22},
      {0x82, {'M', 'M', 0, 0x2A, 0, 0, 0, 0}, 0xA2},
      {0x42, {'I', 'I', 0x2A, 0, 8, 0, 0, 0}, 0x42},
      {0xC2, {'M', 'M', 0, 0x2A, 0, 0, 0, 8}, 0xC2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempTiff f(Bytes(300, 0xEE));   // an existing file is truncated
    ReportCapture cap;
    TIFFIMG* img = TiffOpen(f.path(), c.mode);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->open_mode, c.open_mode);
    EXPECT_EQ(img->ifd_offset, (c.mode & 0x40) ? 8u : 0u);
    EXPECT_NE(img->tag_data_list, nullptr);
    // Compared before the close: the header is already on disk, and its length of 8 shows that the
    // 300 old bytes are gone.
    EXPECT_EQ(f.Read(), c.header);
    // Directory at the end: close writes it and patches the header to point
    // at it; directory after the header: the header keeps 8.
    if (!(c.mode & 0x40)) {
      TiffClose(img);
      Bytes after = f.Read();
      ASSERT_GE(after.size(), 8u);
      // No picture data was written, so the end of the file is directly behind the header.
      EXPECT_EQ(HeaderOffset(after), 8u);
    } else {
      TiffClose(img);
      EXPECT_EQ(f.Read(), c.header);
    }
  }
}

TEST(CoreOpen, DirectoryAtEndNeverOverwritesData) {
  {  // the option on a reading handle writes nothing
    TempTiff f(Simple());
    const Bytes before = f.Read();
    // 0x21 is reading plus the bit that asks for a directory at the end. The close must check the
    // kind of access too, or it would write into the user's file.
    TIFFIMG* img = TiffOpen(f.path(), 0x21);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(ReadIfd(img, 1), 7);
    TiffClose(img);
    EXPECT_EQ(f.Read(), before);
  }
  {  // a writer that seeked back: the directory still follows the last byte
    TempTiff f(Bytes{});
    TIFFIMG* img = TiffOpen(f.path(), 0x82);
    ASSERT_NE(img, nullptr);
    const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Goes through the descriptor directly, just behind the 8 header bytes, so the data fills
    // bytes 8 to 17 and 18 is the first free place.
    ASSERT_EQ(::write(img->fd, data, sizeof data), 10);
    ::lseek(img->fd, 8, SEEK_SET);
    // The position is now 8. Writing the directory there would destroy the data, so the close must
    // move to the end first.
    TiffClose(img);
    Bytes after = f.Read();
    ASSERT_GE(after.size(), 18u);
    EXPECT_GE(HeaderOffset(after), 18u);
    EXPECT_EQ(Bytes(after.begin() + 8, after.begin() + 18), Bytes(data, data + 10));
  }
}

TEST(CoreOpen, CreateFailures) {
  {
    ReportCapture cap;
    EXPECT_EQ(TiffOpen("/nonexistent/dir/new.tif", 2), nullptr);
    EXPECT_TRUE(cap.messages().empty());
  }
  // The device exists only on some systems; elsewhere this part does nothing.
  if (::access("/dev/full", W_OK) == 0) {   // opens, but every write fails
    const long live = MxLiveBlocks();
    ReportCapture cap;
    EXPECT_EQ(TiffOpen("/dev/full", 2), nullptr);
    // Two reports in this order: first the failed write itself, then what it means for the file.
    EXPECT_EQ(cap.messages(), (std::vector<std::string>{kMsgWriteFailed, kMsgHeaderNotWritten}));
    EXPECT_EQ(g_lib.io_error, -1);
    // A failed open has no handle to close, so TiffOpen must release all it had allocated.
    EXPECT_EQ(MxLiveBlocks(), live);
  }
}

TEST(CoreOpen, SettersAndReset) {
  TempTiff f(Simple());
  // Set before the open to show that the order matters: TiffOpen resets options, info level and
  // error, so settings belong after it.
  SetConvertOptions(0x1234);
  SetInfoLevel(3);
  g_lib.io_error = -1;   // left by an earlier file: must not fail this one
  TIFFIMG* img = TiffOpen(f.path(), 1);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(SetConvertOptions(0xFFFF), 0);   // lost by TiffOpen
  EXPECT_EQ(g_lib.info_level, 0);
  EXPECT_EQ(g_lib.io_error, 0);
  // The result is the value before the call, hence 0 and not 7.
  EXPECT_EQ(SetConvertOptions(7), 0);
  EXPECT_EQ(SetConvertOptions(0xFFFF), 7);   // -1 only queries
  EXPECT_EQ(SetConvertOptions(0xFFFF), 7);
  SetInfoLevel(2);
  EXPECT_EQ(g_lib.info_level, 2);
  TiffClose(img);
  // Closing null is allowed, so cleanup code can close a handle whose open failed.
  TiffClose(nullptr);
}

TEST(CoreOpen, UnreleasedValueBlockIsReportedAtClose) {
  TempTiff f(Simple());
  const long live = MxLiveBlocks();
  ReportCapture cap;
  TIFFIMG* img = TiffOpen(f.path(), 1);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(ReadIfd(img, 1), 7);
  // Held across the close on purpose. The close reports the block but does not free it, so it
  // stays valid and must still be released by its owner.
  TAGIMG* kept = GetTagValue(img, 305);
  ASSERT_NE(kept, nullptr);
  TiffClose(img);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{kMsgTagImgNotFreed});
  FreeTagValue(kept);
  EXPECT_EQ(MxLiveBlocks(), live);
  // The next open starts from a count of 0 again.
  cap.Clear();
  kept = nullptr;
  img = TiffOpen(f.path(), 1);
  ASSERT_NE(img, nullptr);
  // A lookup that finds nothing hands out no block, so there is nothing to release and the close
  // stays silent.
  TAGIMG* t = GetTagValue(img, 305);   // no directory read yet: no entry
  EXPECT_EQ(t, nullptr);
  TiffClose(img);
  EXPECT_TRUE(cap.messages().empty());
}

TEST(CoreOpen, DefaultReportAndKeptHook) {
  TempTiff f(Simple());
  // The hook is library-wide; it is saved here and put back at the end so that later tests are not
  // affected.
  ErrorReportFn saved = g_lib.error_hook;
  ConSetCharset(Charset::Utf8);
  {
    SetErrorReport(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TiffOpen("/nonexistent/none.tif", 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(TiffOpen(f.path(), 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("(MORAVEX v1.29.1) ") + kMsgBadOpenMode + "\n");
    EXPECT_EQ(g_lib.error_hook, &DefaultErrorReport);
  }
  {
    // Unlike the options and the info level, the report hook survives TiffOpen, so errors during
    // the open already reach it.
    ReportCapture cap;   // installed before TiffOpen: stays
    TIFFIMG* img = TiffOpen(f.path(), 1);
    ASSERT_NE(img, nullptr);
    EXPECT_NE(g_lib.error_hook, &DefaultErrorReport);
    TiffClose(img);
  }
  g_lib.error_hook = saved;
}

}  // namespace

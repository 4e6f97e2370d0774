// Whole files through the writer API: a file appears complete or not at all.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/report_capture.h"
#include "support/written_tiff.h"
#include "tiff/messages.h"
#include "tiff/tiffimg.h"
#include "tiff/write/strip_writer.h"
#include "tiff/write/value_block.h"
#include "tiff/write/writer.h"

namespace {

using Strings = std::vector<std::string>;

// Each test gets its own scratch directory and message capture. The order of the fields matters:
// path is built from dir, so dir has to be declared first.
class WriteOutput : public ::testing::Test {
 protected:
  WriteScratch dir;
  std::string path = dir.File("out.tif");
  ReportCapture reports;

  // A small palette image; false when any step failed.
  bool Write(const std::string& to, uint16_t options, uint32_t extra = 0, uint32_t missing = 0) {
    TiffOutput* out = OpenTiffOutput(to.c_str(), options);
    if (!out) return false;
    // Class 8 at 64 x 32 stores 4 bits a pixel, so the strip holds 1024 bytes, and the 48 bytes of
    // rgb below fill 16 colour map entries.
    SetImageClass(out->img, 8, 64, 32);
    std::vector<uint8_t> rgb(48, 0x33);
    SetColormap(out->img, rgb.data());
    // extra and missing put the data off the strip's size on purpose: with missing = 1 only 1023
    // bytes are handed over.
    std::vector<uint8_t> data(out->img->strip_byte_count + extra - missing, 0xA5);
    bool ok = WriteStripData(out, data.data(), static_cast<uint32_t>(data.size())) == 0;
    // The close stands before ok so that it runs even after a failed strip write; the other way
    // round, && would skip it.
    return CloseTiffOutput(out) == 0 && ok;
  }
};

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST_F(WriteOutput, CompleteFileAppearsWithOrdinaryPermissions) {
  for (uint16_t options : {0x20, 0x40, 0xA0, 0xC0}) {
    std::filesystem::remove(path);
    ASSERT_TRUE(Write(path, options)) << reports.Last();
    EXPECT_EQ(dir.Names(), Strings{"out.tif"});
    WrittenTiff t;
    ASSERT_TRUE(ReadWrittenTiff(path, &t));
    EXPECT_EQ(t.Find(279)->field, 64u * 32 / 2);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // umask can only be read by setting it, so it goes to 0 for a moment and is put back on the
    // next line. With a mask of 022 the file must come out as 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
  EXPECT_TRUE(reports.messages().empty());
}

TEST_F(WriteOutput, ReplacedFileKeepsItsPermissions) {
  WriteText(path, "old");
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(Write(path, 0x40));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (::geteuid() != 0) {   // root may write anything
    ::chmod(path.c_str(), 0444);
    errno = 0;
    // The read-only target is refused at the open, before any image work, with errno telling why.
    EXPECT_EQ(OpenTiffOutput(path.c_str(), 0x40), nullptr);
    EXPECT_EQ(errno, EACCES);
  }
}

TEST_F(WriteOutput, ThroughASymbolicLinkTheNamedFileIsReplaced) {
  const std::string real = dir.File("real.tif");
  WriteText(real, "old");
  std::filesystem::create_symlink("real.tif", path);
  ASSERT_TRUE(Write(path, 0x40));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  WrittenTiff t;
  EXPECT_TRUE(ReadWrittenTiff(real, &t));
  EXPECT_EQ(dir.Names(), (Strings{"out.tif", "real.tif"}));
}

TEST_F(WriteOutput, FullDeviceFailsAtTheHeader) {
  EXPECT_FALSE(Write("/dev/full", 0x40));
  EXPECT_EQ(reports.messages(), (Strings{kMsgWriteFailed, kMsgHeaderNotWritten}));
  reports.Clear();
  // The plain library open fails in the same way, because mode 2 writes the header at once.
  EXPECT_EQ(TiffOpen("/dev/full", 0x02), nullptr);
  EXPECT_EQ(reports.messages(), (Strings{kMsgWriteFailed, kMsgHeaderNotWritten}));
}

TEST_F(WriteOutput, UnwritablePlacesFailSilentlyWithTheReason) {
  std::vector<std::string> places = {dir.File("no/such/dir/out.tif"), "/proc/karuvis-out.tif"};
  const std::string locked = dir.File("locked");
  std::filesystem::create_directory(locked);
  ::chmod(locked.c_str(), 0500);
  if (::geteuid() != 0) places.push_back(locked + "/out.tif");   // root writes anyway
  for (const std::string& place : places) {
    errno = 0;
    EXPECT_EQ(OpenTiffOutput(place.c_str(), 0x40), nullptr) << place;
    EXPECT_NE(errno, 0) << place;
    EXPECT_FALSE(std::filesystem::exists(place)) << place;
  }
  // Failure to create the file is told through errno alone; no message may have been reported.
  EXPECT_TRUE(reports.messages().empty());
  ::chmod(locked.c_str(), 0700);
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

// A disk that fills up part-way: the file size limit makes write(2) fail
// from a given offset on, as ENOSPC would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process; ignored, it lets write fail with EFBIG and the test go
    // on.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved_;
    // Only the soft limit is lowered: an unprivileged process could not raise the hard one again.
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    // The limit goes back first, while the signal is still ignored.
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_;
  void (*old_handler_)(int);
};

TEST_F(WriteOutput, DiskFullPartWayLeavesNothingAndKeepsTheOldFile) {
  // The 4-bit 64 x 32 image: header 8, data 1024, directory 2 + 19 * 12 + 4,
  // values, colour map 96.
  struct Case {
    // Each limit is a file offset chosen to land in one part. With 0x40 the directory spans 8 to
    // 242, so 20 cuts it and 250 falls in the values after it; with 0x20 the data ends at 1032, so
    // 1040 cuts the directory that follows.
    uint16_t options;
    rlim_t limit;
    const char* where;
    std::string message;
  } cases[] = {
      {0x40, 20, "directory behind the header", kMsgTagNotWritten},
      {0x40, 250, "values behind the header", kMsgWriteFailed},
      {0x40, 600, "image data", kMsgWriteFailed},
      {0x20, 600, "image data", kMsgWriteFailed},
      {0x20, 1040, "directory at the end", kMsgTagNotWritten},
      {0xA0, 1450, "colour map at the end", kMsgColorMapNotWritten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    WriteText(path, "old");
    reports.Clear();
    {
      // The limit covers the whole process, so it lasts only for the write and is gone before the
      // checks read or print anything.
      FileSizeLimit limit(c.limit);
      EXPECT_FALSE(Write(path, c.options));
    }
    EXPECT_NE(std::find(reports.messages().begin(), reports.messages().end(), c.message),
              reports.messages().end())
        << reports.Last();
    EXPECT_EQ(FileBytes(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(dir.Names(), Strings{"out.tif"});
  }
}

TEST_F(WriteOutput, ImageDataMustFillTheStripExactly) {
  EXPECT_FALSE(Write(path, 0x40, 0, 1));
  EXPECT_EQ(reports.Last(), kMsgWriterStripSize);
  reports.Clear();
  EXPECT_FALSE(Write(path, 0x20, 1, 0));
  EXPECT_EQ(reports.messages().front(), kMsgWriterStripSize);
  EXPECT_TRUE(dir.Names().empty());

  TiffOutput* out = OpenTiffOutput(path.c_str(), 0x40);
  ASSERT_NE(out, nullptr);
  reports.Clear();
  DiscardTiffOutput(out);
  EXPECT_TRUE(reports.messages().empty());
  EXPECT_TRUE(dir.Names().empty());
}

TEST_F(WriteOutput, ImageDataAtAChosenPosition) {
  for (uint16_t options : {0x20, 0x40}) {
    TiffOutput* out = OpenTiffOutput(path.c_str(), options);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(SetImageClass(out->img, 4, 3, 3), 0);
    ASSERT_EQ(SetStripPosition(out, 512), 0);
    const uint8_t data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(WriteStripData(out, data, 9), 0);
    ASSERT_EQ(CloseTiffOutput(out), 0);
    WrittenTiff t;
    ASSERT_TRUE(ReadWrittenTiff(path, &t));
    EXPECT_EQ(t.Find(273)->field, 512u);
    EXPECT_EQ(std::vector<uint8_t>(t.bytes.begin() + 512, t.bytes.begin() + 521),
              std::vector<uint8_t>(data, data + 9));
  }
  // Behind the header the directory must end before the data begins.
  TiffOutput* out = OpenTiffOutput(path.c_str(), 0x40);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(SetImageClass(out->img, 4, 3, 3), 0);
  // The directory starts at 8, which leaves 92 bytes before 100: room for 7 entries at most (2 + 7
  // * 12 + 4 = 90). The position itself is accepted; the clash shows when the strip is written.
  ASSERT_EQ(SetStripPosition(out, 100), 0);
  const uint8_t data[9] = {};
  EXPECT_EQ(WriteStripData(out, data, 9), -1);
  EXPECT_EQ(reports.Last(), kMsgBadOutputLayout);
  EXPECT_EQ(CloseTiffOutput(out), -1);
  EXPECT_EQ(dir.Names(), Strings{"out.tif"});   // the earlier good file stays
}

TEST_F(WriteOutput, CloseOfAFailedDirectoryLeavesTheHeaderUnpatched) {
  // The library itself: a file written with TiffOpen/TiffClose stays on disk
  // as far as it got, but its header never points at a half-written directory.
  TIFFIMG* img = TiffOpen(path.c_str(), 0x02);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(SetImageClass(img, 4, 16, 16), 0);
  std::vector<uint8_t> data(256, 7);
  // The strip goes straight to the descriptor, which stands at 8 behind the header, so the data
  // ends at 264.
  ASSERT_EQ(::write(img->fd, data.data(), data.size()), 256);
  {
    // The close puts the directory at 264, and the limit leaves it 16 bytes: its count and one
    // entry take 14.
    FileSizeLimit limit(280);
    TiffClose(img);
  }
  EXPECT_EQ(reports.Last(), kMsgTagNotWritten);
  const auto bytes = FileBytes(path);
  ASSERT_GE(bytes.size(), 8u);
  // TiffClose fills in these four bytes only after WriteDirectory succeeds, so they keep the 0
  // written at the open.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 8), std::vector<uint8_t>(4, 0));
}

}  // namespace

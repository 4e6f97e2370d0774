// The strip table, row geometry and strip buffer of a classified image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/tiff_builder.h"
#include "tiff/alloc.h"
#include "tiff/classify.h"
#include "tiff/decode/strip_table.h"
#include "tiff/errors.h"
#include "tiff/report.h"
#include "tiff/tiffimg.h"

namespace {

// Drives PrepareStrips over small crafted TIFFs and checks the strip table, row geometry, buffer
// choice, messages and memory balance. Prepared carries a file through open, classify and prepare
// in that order; the tests then read per-handle results from img->strip_info and library-wide ones
// from g_lib.strip. Error texts arrive through Capture in the shared g_reports, which has to be
// cleared before each run whose messages are compared. The last two tests skip Prepared, because
// they must arm an allocation failure at an exact point between those calls.
std::vector<std::string> g_reports;
// Builds a std::string from m, so the text stays valid after the reporter's buffer is gone.
void Capture(const char* m) { g_reports.emplace_back(m); }

// An open, classified handle on a crafted file; closed with the object.
struct Prepared {
  // The destructor body closes img before members are destroyed, so the file outlives the handle
  // that reads it.
  std::unique_ptr<TempTiff> file;
  TIFFIMG* img = nullptr;
  // -2 means the open failed and -3 that classification failed; both differ from the 0 and -1 the
  // tests expect of PrepareStrips, so a failed setup cannot pass for a refusal.
  int16_t result = -2;
  std::string listing;   // what the strip code printed

  Prepared(const TiffBuilder& b, int16_t info_level = 0) {
    file = std::make_unique<TempTiff>(b);
    g_reports.clear();
    SetErrorReport(Capture);
    img = TiffOpen(file->path(), 1);
    EXPECT_NE(img, nullptr);
    if (!img) return;
    // Set on each construction, even to 0, so that a level chosen by an earlier handle does not
    // carry over.
    SetInfoLevel(info_level);
    if (ClassifyImage(img, 1) < 0) {
      result = -3;
      return;
    }
    // Capturing starts after ClassifyImage, so listing holds only what PrepareStrips prints.
    testing::internal::CaptureStdout();
    result = PrepareStrips(img);
    std::fflush(stdout);
    listing = testing::internal::GetCapturedStdout();
  }
  ~Prepared() { TiffClose(img); }
  // There is no bounds check: call it only after result is 0, with i below
  // g_lib.strip.table_entries.
  const StripEntry& at(int i) const { return img->strip_info->strip_table[i]; }
};

// Grey 8 bits, w x h, with the given entries added by the caller.
TiffBuilder Grey(uint16_t w, uint16_t h) {
  // One 8-bit sample per pixel makes a row exactly w bytes. Tag 259 is left out, and TIFF then
  // means uncompressed; callers add 32773 (PackBits) when they want a compressed file.
  TiffBuilder b;
  b.Short(256, w).Short(257, h).Short(258, 8).Short(262, 1);
  return b;
}

TEST(FrontStrips, OneInlineStrip) {
  TiffBuilder b = Grey(16, 4);
  // 40 bytes is less than the 16 x 4 = 64 of the unpacked image, so the size checked below can
  // only come from the file's byte count, not from the geometry.
  b.Short(259, 32773).Strips({Bytes(40, 0)});
  Prepared p(b);
  ASSERT_EQ(p.result, 0);
  // A single strip gets a table of one, without the spare entry that the longer lists have.
  EXPECT_EQ(g_lib.strip.table_entries, 1u);
  EXPECT_EQ(p.at(0).byte_count, 40u);
  EXPECT_EQ(p.at(0).offset, p.img->strip_offset);
  EXPECT_EQ(p.img->strip_info->bytes_per_row, 16u);
  EXPECT_EQ(g_lib.strip.buffer_size, 40u);
  EXPECT_EQ(g_lib.strip.windowed, 0);
  EXPECT_EQ(g_lib.strip.current, p.img);
  EXPECT_EQ(g_lib.strip.read_fd, p.img->fd);
}

TEST(FrontStrips, ListsInBothByteOrdersAndTypes) {
  for (auto order : {TiffBuilder::kIntel, TiffBuilder::kMotorola}) {
    for (uint16_t type : {3, 4}) {
      SCOPED_TRACE(std::to_string(order) + "/" + std::to_string(type));
      TiffBuilder b(order);
      // Five rows at two per strip give strips of 2, 2 and 1 rows, matching the three blobs.
      b.Short(256, 4).Short(257, 5).Short(258, 8).Short(262, 1).Short(278, 2).Short(259, 32773);
      b.Strips({Bytes(7, 1), Bytes(9, 2), Bytes(3, 3)}, type);
      Prepared p(b, 1);
      ASSERT_EQ(p.result, 0);
      const auto layout = b.Layout();
      // Three strips plus one spare entry at the end.
      EXPECT_EQ(g_lib.strip.table_entries, 4u);
      const uint32_t sizes[] = {7, 9, 3};
      std::string expected;
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p.at(i).offset, layout.blob[i]);
        EXPECT_EQ(p.at(i).byte_count, sizes[i]);
        char line[80];
        std::snprintf(line, sizeof line, " Strip %3d : offset %8X size %8u Byte\n", i, layout.blob[i], sizes[i]);
        expected += line;
      }
      EXPECT_EQ(p.at(3).offset, 0u);   // the spare stays empty
      // The largest strip is the middle one, so a maximum taken from the first or last strip would
      // show here and in the buffer size.
      EXPECT_EQ(p.listing, expected + " Max Size  : 9 Byte\n");
      EXPECT_EQ(g_lib.strip.buffer_size, 9u);
    }
  }
}

// Two SHORT values fill the four-byte value field of a directory entry exactly, so both arrays sit
// in the entry itself. Taking that field for a file offset would break both strips.
TEST(FrontStrips, TwoInlineShortsAreTwoStrips) {
  TiffBuilder b = Grey(4, 4);
  b.Short(278, 2).Short(259, 32773);
  // The second argument pins the blob's place in the file, which lets the offsets below be written
  // as constants.
  const int s0 = b.Blob(Bytes(5, 1), 0x40);
  const int s1 = b.Blob(Bytes(6, 2), 0x60);
  b.OffsetsOf(273, 3, {s0, s1}).CountsOf(279, 3, {s0, s1});
  Prepared p(b);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.img->strip_count, 2);
  EXPECT_EQ(p.at(0).offset, 0x40u);
  EXPECT_EQ(p.at(0).byte_count, 5u);
  EXPECT_EQ(p.at(1).offset, 0x60u);
  EXPECT_EQ(p.at(1).byte_count, 6u);
  // Behind a 128-byte prefix every offset moves with the header.
  b.Prefix();
  // p is still open here; q is checked through its own strip_info, so the two tables must not
  // share storage.
  Prepared q(b);
  ASSERT_EQ(q.result, 0);
  EXPECT_EQ(q.at(0).offset, 0x40u + 128);
  EXPECT_EQ(q.at(1).offset, 0x60u + 128);
}

TEST(FrontStrips, SizesWithoutStripByteCounts) {
  // Uncompressed, 10 rows of 3 bytes, 4 rows a strip: 12, 12, 6.
  TiffBuilder b = Grey(3, 10);
  b.Short(278, 4);
  const int a = b.Blob(Bytes(12, 0)), c = b.Blob(Bytes(12, 0)), d = b.Blob(Bytes(6, 0));
  // Only the offsets are written. The sizes must come from rows times row length, and the last
  // strip has just 10 - 8 = 2 rows, hence 6 bytes.
  b.OffsetsOf(273, 4, {a, c, d});
  Prepared p(b);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.at(0).byte_count, 12u);
  EXPECT_EQ(p.at(1).byte_count, 12u);
  EXPECT_EQ(p.at(2).byte_count, 6u);
  EXPECT_EQ(g_lib.strip.buffer_size, 12u);
}

TEST(FrontStrips, RowsPerStripBeyondTheImage) {
  struct Case {
    uint32_t rows;
    uint32_t after;
  };
  // With ten rows in the image, 20 (twice the height) is cut to 10, while 11 and 19, beyond the
  // image but short of twice its height, stay as written.
  for (const Case c : {Case{20, 10}, Case{11, 11}, Case{19, 19}}) {
    TiffBuilder b = Grey(2, 10);
    b.Short(259, 32773).Long(278, c.rows).Strips({Bytes(20, 0)});
    Prepared p(b);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.img->rows_per_strip, c.after) << c.rows;
  }
}

TEST(FrontStrips, WindowFromTwentyOneKiB) {
  // One byte either side of 21 x 1024 = 21504. Below it the buffer takes the whole largest strip;
  // from it on the buffer is a fixed 20480-byte window, and window points at its start.
  for (const uint32_t largest : {21503u, 21504u}) {
    TiffBuilder b = Grey(100, 300);
    b.Short(259, 32773).Short(278, 150).Strips({Bytes(10, 0), Bytes(largest, 0)});
    Prepared p(b);
    ASSERT_EQ(p.result, 0);
    const bool windowed = largest >= 21504;
    EXPECT_EQ(g_lib.strip.windowed, windowed ? 1 : 0);
    EXPECT_EQ(g_lib.strip.buffer_size, windowed ? 20480u : largest);
    EXPECT_EQ(g_lib.strip.window, windowed ? p.img->strip_info->strip_buffer : nullptr);
  }
}

TEST(FrontStrips, DirectModeChunks) {
  struct Case {
    uint16_t width;
    uint32_t rows_per_chunk;
  };
  // Grey rows of 100 bytes: 204 a chunk. RGB rows of 30000 bytes: one a chunk.
  for (const Case c : {Case{100, 204}, Case{10000, 1}}) {
    TiffBuilder b;
    b.Short(256, c.width).Short(257, 2);
    if (c.width == 10000) b.Shorts(258, {8, 8, 8}).Short(262, 2).Short(277, 3);
    else b.Short(258, 8).Short(262, 1);
    b.Strips({Bytes(c.width == 10000 ? 60000 : 200, 0)});
    Prepared p(b);
    ASSERT_EQ(p.result, 0);
    ASSERT_EQ(p.img->strip_info->direct_read, 1);
    const uint32_t row = p.img->strip_info->bytes_per_row;
    EXPECT_EQ(g_lib.strip.rows_per_chunk, c.rows_per_chunk);
    EXPECT_EQ(g_lib.strip.buffer_size, c.rows_per_chunk * row);
    EXPECT_EQ(g_lib.strip.windowed, 0);
  }
}

TEST(FrontStrips, ArraysThatDisagreeStayInsideTheTable) {
  // More byte counts than offsets.
  TiffBuilder b = Grey(2, 4);
  b.Short(278, 2).Short(259, 32773);
  const int s0 = b.Blob(Bytes(3, 1)), s1 = b.Blob(Bytes(4, 1));
  // Four rows at two per strip need two strips, but seven counts are given. Only 3 and 4 are
  // stored; the 5 must not land in the spare entry at index 2.
  b.OffsetsOf(273, 4, {s0, s1}).Longs(279, {3, 4, 5, 6, 7, 8, 9});
  Prepared p(b);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(g_lib.strip.table_entries, 3u);
  EXPECT_EQ(p.at(1).byte_count, 4u);
  EXPECT_EQ(p.at(2).byte_count, 0u);

  // More strips claimed (RowsPerStrip) than offsets given.
  TiffBuilder c = Grey(2, 100);
  // 100 rows at 10 per strip claim ten strips with only two offsets. Entries 2 to 9 and the spare
  // must read as zero rather than as whatever memory held.
  c.Short(278, 10).Short(259, 32773);
  const int t0 = c.Blob(Bytes(3, 1)), t1 = c.Blob(Bytes(4, 1));
  c.OffsetsOf(273, 4, {t0, t1}).CountsOf(279, 4, {t0, t1});
  Prepared q(c, 1);
  ASSERT_EQ(q.result, 0);
  EXPECT_EQ(q.img->strip_count, 10);
  EXPECT_GE(g_lib.strip.table_entries, 11u);
  for (int i = 2; i < 11; ++i) EXPECT_EQ(q.at(i).byte_count, 0u) << i;
}

TEST(FrontStrips, RefusalsAndTheirMessages) {
  const char* bad = "fileの構造に異常があるか、内部でｴﾗｰが発生しました";
  const char* format = "この形式のTIFFには対応していません";
  // Each case must get past ClassifyImage, or result would be -3. reports is the exact list of
  // messages expected, in order; an empty one demands a silent refusal.
  struct Case {
    const char* name;
    TiffBuilder b;
    std::vector<std::string> reports;
  };
  std::vector<Case> cases;
  {
    TiffBuilder b = Grey(2, 4);
    // Two LONGs at 1 MiB, far past the end of this tiny file.
    b.Short(278, 2).Short(259, 32773).Raw(273, 4, 2, 0x100000).Longs(279, {1, 1});
    cases.push_back({"offsets beyond the end", b, {bad}});
  }
  {
    TiffBuilder b = Grey(2, 4);
    // The offsets are readable here, so the refusal has to come from the counts.
    b.Short(278, 2).Short(259, 32773).Longs(273, {8, 8}).Raw(279, 4, 2, 0x100000);
    cases.push_back({"counts beyond the end", b, {bad}});
  }
  {
    TiffBuilder b = Grey(2, 4);
    b.Short(278, 2).Short(259, 32773).Longs(279, {1, 1});
    // Built once without tag 273 to learn the length; the tag then adds a 12-byte directory entry,
    // which the array's offset must allow for.
    const Bytes whole = b.Build();
    b.Raw(273, 4, 2, static_cast<uint32_t>(whole.size() + 12 + 4));   // the array's second half is missing
    b.Append(Bytes{8, 0, 0, 0});
    cases.push_back({"offsets cut short", b, {bad}});
  }
  {
    TiffBuilder b = Grey(2, 0);
    b.Strips({Bytes(4, 0)});
    cases.push_back({"no rows", b, {format}});
  }
  {
    TiffBuilder b = Grey(0, 4);
    b.Strips({Bytes(4, 0)});
    cases.push_back({"rows of no bytes", b, {format}});
  }
  {
    // Nine samples of 65535 pixels: a row no buffer of the reader holds.
    TiffBuilder b;
    // A row is 65535 x 9 = 589815 bytes.
    b.Short(256, 65535).Short(257, 1).Shorts(258, std::vector<uint32_t>(9, 8)).Short(262, 2).Short(277, 9);
    b.Strips({Bytes(16, 0)});
    cases.push_back({"rows too long", b, {format}});
  }
  {
    // Compressed, no StripByteCounts: the estimated strip size needs more than 32 bits.
    TiffBuilder b = Grey(65535, 65535);
    // One unpacked strip is 65535 x 32768 = 2147450880 bytes, which still fits 32 bits; it is the
    // larger estimate for compressed data that does not.
    b.Short(259, 32773).Long(278, 32768).Longs(273, {8, 8});
    cases.push_back({"sizes overflow", b, {format}});
  }
  {
    TiffBuilder b = Grey(4, 2);
    // The map starts inside the file at 16, but its 768 SHORTs would run to 16 + 1536 = 1552, past
    // the end.
    b.Short(262, 3).Raw(320, 3, 768, 0x10).Strips({Bytes(8, 0)});
    cases.push_back({"colour map cut short", b, {"ColorMapが途中で終わっています"}});
  }
  {
    TiffBuilder b;
    b.Short(256, 4).Short(257, 2).Shorts(258, {8, 8, 8}).Short(262, 6).Short(277, 3).Strips({Bytes(24, 0)});
    cases.push_back({"class Y is not prepared", b, {}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the inner block, whose end closes the handle, so a block left behind by a
    // refusal shows up in the comparison after it.
    const long live = MxLiveBlocks();
    {
      Prepared p(c.b);
      EXPECT_EQ(p.result, -1);
      EXPECT_EQ(g_reports, c.reports);
    }
    EXPECT_EQ(MxLiveBlocks(), live);
  }
}

// Every allocation of the strip preparation fails in turn: the specified
// message, -1, and nothing left behind once the handle is closed.
TEST(FrontStrips, EachAllocationFailsCleanly) {
  // The three files take different allocation paths: a 30000-byte strip with a 16-colour map (3 x
  // 16 = 48 values), an uncompressed single strip, and a one-bit image, since tag 258 is absent
  // and defaults to 1.
  TiffBuilder windowed;
  windowed.Short(256, 200).Short(257, 300).Short(258, 4).Short(262, 3).Short(278, 100).Short(259, 32773);
  windowed.Shorts(320, std::vector<uint32_t>(48, 0x4000));
  windowed.Strips({Bytes(30000, 0), Bytes(100, 0), Bytes(100, 0)});
  TiffBuilder direct = Grey(64, 64);
  direct.Strips({Bytes(64 * 64, 0)});
  TiffBuilder bilevel;
  bilevel.Short(256, 64).Short(257, 8).Short(262, 0).Short(278, 4).Short(259, 32773);
  bilevel.Strips({Bytes(10, 0), Bytes(10, 0)});

  const std::vector<std::string> allowed = {
      "strip数が多すぎます。このﾌｧｲﾙは変換できません", "内部ﾊﾞｯﾌｧが取得できません",
      "CLUT用ﾒﾓﾘが確保できません", "ColorMapﾊﾞｯﾌｧが確保できません"};
  for (const TiffBuilder* b : {&windowed, &direct, &bilevel}) {
    TempTiff file(*b);
    int failures = 0;
    // If preparation makes k allocations, rounds 1 to k fail and round k + 1 succeeds and leaves
    // the loop; 50 is only a stop.
    for (long nth = 1; nth < 50; ++nth) {
      SCOPED_TRACE(nth);
      SetErrorReport(Capture);
      const long live = MxLiveBlocks();
      TIFFIMG* img = TiffOpen(file.path(), 1);
      ASSERT_NE(img, nullptr);
      ASSERT_GT(ClassifyImage(img, 1), 0);
      g_reports.clear();
      const long before = MxAllocationCount();
      // Armed after open and classify, so the count starts with the first allocation of
      // PrepareStrips.
      MxFailAllocation(nth);
      const int16_t r = PrepareStrips(img);
      // True when the nth allocation was reached. This relies on a failed attempt being counted
      // too: with nth 1 the difference must already be 1.
      const bool failed = MxAllocationCount() - before >= nth;
      // Disarmed before the close, because a failure that was not reached would otherwise hit a
      // later allocation.
      MxFailAllocation(0);
      TiffClose(img);
      EXPECT_EQ(MxLiveBlocks(), live);
      if (!failed) {
        EXPECT_EQ(r, 0);
        break;
      }
      ++failures;
      EXPECT_EQ(r, -1);
      if (nth == 1) {
        EXPECT_TRUE(g_reports.empty());   // the first, one-entry table fails silently
      } else {
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), g_reports[0]), allowed.end()) << g_reports[0];
      }
    }
    // Keeps the test from passing without having made anything fail.
    EXPECT_GE(failures, 2);
  }
}

// The whole report, with each of its allocations failing in turn.
TEST(FrontStrips, ReportSurvivesEveryAllocationFailure) {
  TiffBuilder b;
  b.Short(256, 8).Short(257, 6).Short(258, 8).Short(262, 3).Short(278, 2).Short(259, 32773);
  b.Shorts(320, std::vector<uint32_t>(768, 0x4000)).Ascii(305, "maker").Rational(282, 72, 1);
  b.Rational(283, 72, 1).Strips({Bytes(9, 0), Bytes(9, 0), Bytes(9, 0)});
  TempTiff file(b);
  for (long nth = 1; nth < 80; ++nth) {
    SCOPED_TRACE(nth);
    SetErrorReport(Capture);
    g_reports.clear();
    const long live = MxLiveBlocks();
    const long before = MxAllocationCount();
    MxFailAllocation(nth);
    testing::internal::CaptureStdout();
    const int16_t r = TiffInfo(file.path(), 2);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const bool failed = MxAllocationCount() - before >= nth;
    MxFailAllocation(0);
    EXPECT_EQ(MxLiveBlocks(), live);
    // Either result is accepted after a failure, since the report may carry on without some
    // allocations; the block balance above must hold regardless.
    EXPECT_TRUE(r == 0 || r == -1);
    if (!failed) {
      EXPECT_EQ(r, 0);
      EXPECT_NE(out.find(" Max Size  : 9 Byte\n"), std::string::npos) << out;
      break;
    }
    // Only the strip table's first, one-entry allocation fails without a word.
    if (r == -1 && g_reports.empty()) {
      EXPECT_NE(out.find("ﾌｧｲﾙ位置   : \n"), std::string::npos) << out;
    }
  }
}

}  // namespace

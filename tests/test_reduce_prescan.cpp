// The pre-scan in one process: what it counts, how it ends, and that every
// way out (failure, out of memory, too many colours) releases everything.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/console.h"
#include "platform/pc.h"
#include "support/reduction_fixture.h"
#include "support/tiff_builder.h"
#include "tiff/alloc.h"
#include "tiff/tiffimg.h"
#include "viewer/display_twopass.h"
#include "viewer/reduction/config.h"
#include "viewer/reduction/histogram.h"
#include "viewer/reduction/palette.h"
#include "viewer/reduction/prescan.h"
#include "viewer/vga.h"

namespace fs = std::filesystem;

namespace {

// RGB, 8 bits, uncompressed, the given strips of rows_per_strip rows each.
TiffBuilder Rgb(int width, int height, uint32_t rows_per_strip, const std::vector<Bytes>& strips) {
  // The strips are passed separately from the height, so a file may hold more strips than its rows
  // need.
  TiffBuilder b;
  b.Short(256, static_cast<uint16_t>(width)).Short(257, static_cast<uint16_t>(height)).Shorts(258, {8, 8, 8});
  b.Short(259, 1).Short(262, 2).Short(277, 3).Long(278, rows_per_strip).Strips(strips);
  return b;
}

Bytes Solid(int pixels, uint8_t r, uint8_t g, uint8_t b) {
  Bytes s;
  for (int i = 0; i < pixels; ++i) s.insert(s.end(), {r, g, b});
  return s;
}

// Runs the pre-scan inside the test process, with TIFF_TEMP pointing at the test's own directory,
// so that a temp file left behind shows up there.
class ReducePrescan : public ReductionTest {
 protected:
  ReducePrescan() : ReductionTest("reduce_prescan_") {}
  void SetUp() override {
    ReductionTest::SetUp();
    setenv("TIFF_TEMP", (dir_.string() + "/").c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the variable is removed before other tests
    // can see it.
    unsetenv("TIFF_TEMP");
    ReductionTest::TearDown();
  }
  // Returns the pre-scan's result and hands back its two output streams when asked for. Both are
  // captured in any case, which keeps the texts out of the log.
  int16_t Prescan(const char* path, std::string* out = nullptr, std::string* err = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int16_t r = PrescanTwoPass(path);
    std::fflush(stdout);
    std::fflush(stderr);
    std::string o = testing::internal::GetCapturedStdout();
    std::string e = testing::internal::GetCapturedStderr();
    if (out) *out = o;
    if (err) *err = e;
    return r;
  }
  bool TempDirEmpty() const { return fs::is_empty(dir_); }
};

TEST_F(ReducePrescan, CountsEveryRowOnceAndNoSurplusStrip) {
  // Four rows in two strips of two, and a third strip past the image height
  // in a colour of its own: it is read but not counted.
  TempTiff file(Rgb(4, 4, 2, {Solid(8, 255, 0, 0), Solid(8, 0, 0, 255), Solid(8, 0, 255, 0)}));
  std::string out, err;
  ASSERT_EQ(Prescan(file.path(), &out, &err), 0);
  EXPECT_EQ(out, "pre-scan ");
  EXPECT_EQ(err, ".\b \rColor Compressing..complete.\n");
  EXPECT_EQ(g_histogram.count[0xF00], 1 + 2 + 2 + 1 + 2 + 4 + 4 + 2);   // rows 0 and 1
  // Rows 2 and 3 mirror rows 1 and 0, so blue also gets 18 and the two colours together make up
  // the total of 36. Any weight from the green strip would break this sum.
  EXPECT_EQ(g_histogram.count[0x00F], 18);
  EXPECT_EQ(g_histogram.count[0x0F0], 0);
  EXPECT_EQ(g_thresholds.total, 36);
  EXPECT_EQ(g_candidates.entry, nullptr);
}

TEST_F(ReducePrescan, GreyImageBuildsNothing) {
  TiffBuilder b;
  b.Short(256, 4).Short(257, 2).Short(258, 8).Short(259, 1).Short(262, 1).Short(277, 1).Long(278, 2);
  b.Strips({Bytes(8, 100)});
  TempTiff file(b);
  // An arbitrary marker: a palette built by mistake would overwrite it.
  g_palette.count = 7;   // left alone
  std::string out, err;
  // Skipping a grey image counts as success, unlike a file that cannot be opened.
  EXPECT_EQ(Prescan(file.path(), &out, &err), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(g_palette.count, 7);
}

TEST_F(ReducePrescan, MissingFile) {
  std::string out;
  EXPECT_EQ(Prescan((dir_ / "none.tif").c_str(), &out), -1);
  EXPECT_EQ(out, "指定されたﾌｧｲﾙが見付からないか、TIFFﾌｧｲﾙではありません\n");
}

TEST_F(ReducePrescan, EveryAllocationFailureIsReleased) {
  // 200 x 120 RGB: 72000 bytes, more than strip memory holds: temp-file mode.
  Bytes strip;
  for (int i = 0; i < 200 * 120; ++i) strip.insert(strip.end(), {uint8_t(i), uint8_t(i / 200), uint8_t(i * 3)});
  TempTiff file(Rgb(200, 120, 120, {strip}));
  int16_t result = -1;
  // Each round lets a later allocation fail, until n lies beyond the last one and the pre-scan
  // succeeds. The bound of 200 ends the loop if that does not happen, and the check after the loop
  // then reports it.
  for (long n = 1; n < 200 && result != 0; ++n) {
    SCOPED_TRACE(n);
    // Counted afresh in each round, before the failure is armed, so a leak is reported for the n
    // that caused it.
    long live = MxLiveBlocks();
    MxFailAllocation(n);
    result = Prescan(file.path());
    // Disarmed before the checks, so that a pending failure cannot hit an allocation outside the
    // pre-scan.
    MxFailAllocation(0);
    EXPECT_TRUE(result == 0 || result == -1);
    EXPECT_EQ(MxLiveBlocks(), live);
    EXPECT_TRUE(TempDirEmpty());
  }
  EXPECT_EQ(result, 0);
}

TEST_F(ReducePrescan, TooManyTargetsReleasesEverythingBeforeTheEnd) {
  Bytes strip;
  unsigned s = 5;
  // The generator relies on unsigned wrap-around and takes the top byte of each state. The fixed
  // seed gives the same noise in every run, and its 24000 pixels use far more than 1048 of the
  // 4096 bins.
  for (int i = 0; i < 3 * 200 * 120; ++i) strip.push_back(static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 24));
  TempTiff file(Rgb(200, 120, 120, {strip}));
  // With V = 0 the target threshold is 0, so each used bin is a target.
  g_reduction.v = 0;
  long live = MxLiveBlocks();
  std::string out;
  EXPECT_EQ(Prescan(file.path(), &out), -1);   // the exit hook returned
  EXPECT_EQ(g_reduction_exit_status, 0);
  EXPECT_EQ(out, "pre-scan このデータはパスなの。\n");
  EXPECT_EQ(MxLiveBlocks(), live);
  EXPECT_TRUE(TempDirEmpty());
}

TEST_F(ReducePrescan, PrepareWithoutMemoryLeavesTheDisplay) {
  PcReset();
  // The second allocation fails, so the first block is already held when PrepareTwoPass() gives
  // up.
  MxFailAllocation(2);
  EXPECT_EQ(PrepareTwoPass(), -1);
  MxFailAllocation(0);
  EXPECT_EQ(GetVideoMode(), 0x03);
  long live = MxLiveBlocks();
  g_lib.io_error = -1;   // as after a failed load: no wait for a key
  testing::internal::CaptureStderr();
  FinishTwoPass();
  testing::internal::GetCapturedStderr();
  // That one block stays allocated until FinishTwoPass(), which therefore has to be called after a
  // failed preparation too.
  EXPECT_EQ(MxLiveBlocks(), live - 1);
  EXPECT_EQ(GetVideoMode(), 0x03);
}

TEST_F(ReducePrescan, PrepareLoadsThePaletteAndTheOverride) {
  PcReset();
  g_palette = SelectedPalette{};
  // Levels of 4 bits reach the 6-bit DAC multiplied by 4: 15 becomes 60 and 7 becomes 28. The
  // other entries stay zero, which entry 15 checks.
  g_palette.entry[3][0] = 15;
  g_palette.entry[3][2] = 7;
  g_reduction.error_limit = 123;
  g_error_override = 0;
  ASSERT_EQ(PrepareTwoPass(), 0);
  EXPECT_EQ(g_reduction.error_limit, 123);   // -E 0 keeps the configured limit
  uint8_t r, g, b;
  // The DAC is read through the palette register, since an entry number need not be the DAC index.
  GetDacColour(GetPaletteRegister(3), &r, &g, &b);
  EXPECT_EQ(r, 60);
  EXPECT_EQ(g, 0);
  EXPECT_EQ(b, 28);
  GetDacColour(GetPaletteRegister(15), &r, &g, &b);
  EXPECT_EQ(r + g + b, 0);
  g_lib.io_error = -1;
  testing::internal::CaptureStderr();
  FinishTwoPass();
  // A value other than 0 replaces the limit of 123 left by the first round.
  g_error_override = 1000;
  ASSERT_EQ(PrepareTwoPass(), 0);
  EXPECT_EQ(g_reduction.error_limit, 1000);
  FinishTwoPass();
  testing::internal::GetCapturedStderr();
  // Put back by hand so that a later test does not inherit the override.
  g_error_override = 0;
}

}  // namespace

// Strips decoded ahead on worker threads give what one thread gives: the
// same rows, results and messages (in the same order) for every real file
// and for damaged strips anywhere in an image, and an aborted load leaves
// nothing behind. Built under ThreadSanitizer too (scripts/test.sh).
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "os/file_map.h"
#include "support/decode_support.h"
#include "support/libtiff_writer.h"
#include "support/run_process.h"
#include "support/tiff_builder.h"
#include "tiff/alloc.h"
#include "tiff/decode/decode_path.h"
#include "tiff/decode/load.h"
#include "tiff/errors.h"
#include "tiff/decode/strip_pipeline.h"

namespace {

// The file is read through a map, as the program reads it (the main
// thread's reads; the workers read with pread).
[[maybe_unused]] const bool kFileMaps = EnableFileMaps();

class Threads {
 public:
  explicit Threads(const char* n) { setenv("KARUVIS_THREADS", n, 1); }
  ~Threads() { unsetenv("KARUVIS_THREADS"); }
};

DecodedImage DecodeWith(const char* threads, const std::string& path) {
  Threads t(threads);
  return DecodeOurs(path);
}

// What the load driver hands its put-rows handler (rows converted ahead on
// the workers or as they are shown), the screen rows' averages as the
// built-in handlers sum them (colour rows summed ahead on the workers, or
// here), its result and its messages.
struct Loaded {
  int16_t result = -1;
  std::vector<Bytes> rows;
  std::vector<uint32_t> screen;
  std::vector<std::string> reports;
};
Loaded* g_loaded = nullptr;
void KeepLoadedRow(int16_t row, int16_t width, uint8_t* converted) {
  g_loaded->rows.emplace_back(converted, converted + 3 * static_cast<size_t>(static_cast<uint16_t>(width)));
  AccumulateHandedRow(static_cast<uint16_t>(width), converted);
  const uint16_t y = static_cast<uint16_t>(row);
  if (RowMap()[y] == RowMap()[y + 1]) return;
  for (uint16_t i = 0; i < DisplayGeometry()->disp_width; ++i) {
    uint32_t rgb[3];
    ColumnAverage(i, &rgb[0], &rgb[1], &rgb[2]);
    g_loaded->screen.insert(g_loaded->screen.end(), rgb, rgb + 3);
  }
  ClearAccumulators();
}
void KeepReport(const char* message) { g_loaded->reports.emplace_back(message); }

Loaded LoadWith(const char* threads, const std::string& path) {
  Threads t(threads);
  Loaded out;
  g_loaded = &out;
  ErrorReportFn previous = g_lib.error_hook;
  SetErrorReport(KeepReport);
  if (InitClassHandlers(nullptr, KeepLoadedRow, nullptr) == 0) {
    SetScreenSize(640, 480);
    out.result = LoadAndDisplay(path.c_str(), 0);
  }
  FreeClassHandlers();
  g_lib.error_hook = previous;
  g_loaded = nullptr;
  return out;
}

void ExpectSameAsOneThread(const std::string& path) {
  const DecodedImage one = DecodeWith("1", path);
  const Loaded loaded_one = LoadWith("1", path);
  for (const char* n : {"2", "5"}) {
    const DecodedImage many = DecodeWith(n, path);
    EXPECT_EQ(many.result, one.result) << path << " threads " << n;
    EXPECT_EQ(many.raw, one.raw) << path << " threads " << n;
    EXPECT_EQ(many.rgb, one.rgb) << path << " threads " << n;
    EXPECT_EQ(many.reports, one.reports) << path << " threads " << n;
    const Loaded loaded = LoadWith(n, path);
    EXPECT_EQ(loaded.result, loaded_one.result) << path << " load, threads " << n;
    EXPECT_TRUE(loaded.rows == loaded_one.rows) << path << " load, threads " << n;
    EXPECT_TRUE(loaded.screen == loaded_one.screen) << path << " load, threads " << n;
    EXPECT_EQ(loaded.reports, loaded_one.reports) << path << " load, threads " << n;
  }
}

std::vector<std::string> RealFiles() {
  std::vector<std::string> files;
  const std::string src = KARUVIS_SOURCE_DIR;
  for (const std::string& dir : {src + "/samples", src + "/../shared/corpus/peer"}) {
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.find(".tif") != std::string::npos) files.push_back(dir + "/" + n);
      }
      closedir(d);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(DecodeThreads, RealFilesAsOnOneThread) {
  for (const std::string& f : RealFiles()) ExpectSameAsOneThread(f);
}

// A grey image of `strips` strips of `rps` rows, `width` wide, LZW; strip
// `bad` holds a code from nowhere (-1: none).
TiffBuilder LzwStrips(uint16_t width, uint16_t strips, uint16_t rps, int bad) {
  std::vector<Bytes> data;
  for (int k = 0; k < strips; ++k) {
    std::vector<uint16_t> codes = {256};
    for (uint32_t i = 0; i < static_cast<uint32_t>(width) * rps; ++i)
      codes.push_back(static_cast<uint16_t>((k * 7 + i) % 200));
    if (k == bad) codes.insert(codes.begin() + 40, 4000);
    codes.push_back(257);
    data.push_back(PackLzw(codes));
  }
  TiffBuilder b;
  b.Short(256, width).Short(257, static_cast<uint16_t>(strips * rps)).Short(258, 8).Short(259, 5);
  b.Short(262, 1).Long(278, rps);
  b.Strips(data);
  return b;
}

TEST(DecodeThreads, DamagedStripsAnywhereAsOnOneThread) {
  // In-memory strips, strips too large for strip memory (decoded ahead
  // into the workers' slots instead of the temp file), and many one-row
  // strips, which the main thread and the workers share out as they go and
  // for which idle workers are woken only once half the slots are free.
  struct Case {
    uint16_t width, strips, rps;
  };
  ScratchDir dir;
  setenv("TIFF_TEMP", (dir.path() + "/").c_str(), 1);
  for (const Case c : {Case{64, 40, 3}, Case{20000, 6, 4}, Case{48, 400, 1}}) {
    for (int bad : {-1, 0, 1, 7, 150, c.strips - 1}) {
      if (bad >= c.strips) continue;
      TempTiff f(LzwStrips(c.width, c.strips, c.rps, bad));
      SCOPED_TRACE(std::to_string(c.width) + " bad " + std::to_string(bad));
      ExpectSameAsOneThread(f.path());
    }
  }
  EXPECT_TRUE(StripTempFiles(dir.path()).empty());
  unsetenv("TIFF_TEMP");
}

// The program's screen file, texts and status.
struct Shown {
  ProcessResult run;
  std::string png;
};
Shown ShowWith(const char* threads, const std::string& mode, const TempTiff& f) {
  const std::string png = f.dir() + "/screen-" + threads + mode + ".png";
  ProcessOptions o;
  o.env = {{"KARUVIS_VIDEO", "png:" + png}, {"KARUVIS_THREADS", threads}};
  o.cwd = f.dir();
  Shown shown{RunKaruvis({mode, f.path()}, o), ""};
  std::ifstream in(png, std::ios::binary);
  shown.png.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return shown;
}

// The whole program in modes 1 and 2 with 2 and 5 threads: the screen,
// texts and status of one thread, which shows the picture.
void ExpectShownAsOnOneThread(const TempTiff& f) {
  for (const std::string mode : {"-m1", "-m2"}) {
    const Shown one = ShowWith("1", mode, f);
    ASSERT_FALSE(one.png.empty()) << mode << one.run.err;
    EXPECT_EQ(one.run.status, 0) << mode << one.run.err;
    for (const char* n : {"2", "5"}) {
      const Shown many = ShowWith(n, mode, f);
      EXPECT_EQ(many.run.status, one.run.status) << mode << " threads " << n;
      EXPECT_EQ(many.run.out, one.run.out) << mode << " threads " << n;
      EXPECT_EQ(many.run.err, one.run.err) << mode << " threads " << n;
      EXPECT_TRUE(many.png == one.png) << mode << " threads " << n;
    }
  }
}

// An RGB image, uncompressed, in strips of `rps` rows, whose pixels are
// five times as wide as high: the display shrinks it fivefold in width (and
// fills the screen's height), so its rows are summed where they are
// converted: by the load driver's workers (modes 1 and 2) and by the
// pre-scan's, whose sums make the screen rows mode 2 shows again.
TEST(DecodeThreads, WideColourImageSummedAsOnOneThread) {
  constexpr uint16_t kWidth = 160, kHeight = 480;
  for (const uint16_t rps : {1, 4}) {
    // Bands of a few colours with steep ramps in them, so that mode 2 has a
    // palette to choose and every run's sums count.
    std::vector<Bytes> data;
    uint32_t seed = 7;
    for (uint32_t y = 0; y < kHeight; y += rps) {
      Bytes strip;
      for (uint32_t r = y; r < std::min<uint32_t>(y + rps, kHeight); ++r)
        for (uint32_t x = 0; x < kWidth; ++x)
          for (uint32_t c = 0; c < 3; ++c) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t band = (x / 40 + r / 60 + c) % 4;
            strip.push_back(static_cast<uint8_t>(band * 64 + (x * 3 + r + c * 5) % 64 + (seed >> 30)));
          }
      data.push_back(strip);
    }
    TiffBuilder b;
    b.Short(256, kWidth).Short(257, kHeight).Shorts(258, {8, 8, 8}).Short(259, 1).Short(262, 2);
    b.Short(277, 3).Long(278, rps).Rational(282, 5, 1).Rational(283, 1, 1);
    b.Strips(data);
    TempTiff f(b);
    SCOPED_TRACE("rows per strip " + std::to_string(rps));
    ExpectSameAsOneThread(f.path());
    EXPECT_FALSE(LoadWith("1", f.path()).screen.empty());
    ExpectShownAsOnOneThread(f);
  }
}

bool StopAt(void* ctx, uint16_t row, uint16_t, const uint8_t*, const uint8_t*, uint32_t) {
  return row < *static_cast<uint16_t*>(ctx);
}

// One LZW strip of `rows` rows of 3000 bytes, a Clear code every 3000 codes
// (so that its codes are walked and its pieces decoded on the workers),
// with a code from nowhere at code `bad` (-1: none; 3000 × rows: after the
// rows are full). From code long_from on, every other Run two roots and a
// chain of 1200 codes, each the one defined last, its string growing by one
// byte every other code (two bytes mixed in changing places), about 360 KB
// of rows a Run.
constexpr uint32_t kNoLongRuns = UINT32_MAX;
TiffBuilder OneLzwStrip(uint16_t rows, int bad, uint32_t long_from = kNoLongRuns) {
  std::vector<uint16_t> codes;
  for (uint32_t i = 0; i < 3000u * rows; ++i) {
    if (i % 3000 == 0) codes.push_back(256);
    if (static_cast<int>(i) == bad) codes.push_back(500);
    if (i >= long_from && i % 6000 == 0) {
      codes.push_back(static_cast<uint16_t>(i / 6000 % 256));
      codes.push_back(static_cast<uint16_t>((i / 6000 + 101) % 256));
      for (uint16_t k = 0; k < 1200; ++k) codes.push_back(static_cast<uint16_t>(258 + k));
      codes.push_back(256);
    }
    codes.push_back(static_cast<uint16_t>((i * 13 + i / 3000) % 256));
  }
  if (bad == 3000 * rows) codes.push_back(500);
  codes.push_back(257);
  TiffBuilder b;
  b.Short(256, 3000).Short(257, rows).Short(258, 8).Short(259, 5).Short(262, 1).Long(278, rows);
  b.Strips({PackLzw(codes)});
  return b;
}

// A colour picture over a megabyte in one LZW strip (libtiff's encoder),
// shrunk fourfold: its rows are converted and summed by the workers that
// decode its pieces.
TEST(DecodeThreads, OneLargeColourStripSummedAsOnOneThread) {
  LibtiffImage im;
  im.width = 2600;
  im.height = 160;
  im.spp = 3;
  im.photometric = 2;
  im.compression = 5;
  for (uint32_t y = 0; y < im.height; ++y)
    for (uint32_t x = 0; x < im.width; ++x)
      for (uint32_t c = 0; c < 3; ++c)
        im.pixels.push_back(static_cast<uint8_t>((x / 300 + y / 40 + c) % 4 * 64 + (x + y + c * 5) % 64));
  ScratchDir dir;
  const std::string made = dir.path() + "/made.tif";
  ASSERT_TRUE(WriteLibtiff(made, im));
  std::ifstream in(made, std::ios::binary);
  const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  TempTiff f(bytes);
  ExpectSameAsOneThread(f.path());
  ExpectShownAsOnOneThread(f);
}

// A photo-like colour picture (ramps and noise) in one LZW strip of about
// 2 MB (libtiff's encoder), shrunk fourfold: its codes are checked in
// stretches on the workers, its pieces' rows converted and summed ahead,
// those across two pieces too. Whole, and with the file ending inside the
// strip (early, in a middle stretch, one byte short), where the strip's
// rows then end.
TEST(DecodeThreads, PhotoLikeOneStripAsOnOneThread) {
  LibtiffImage im;
  im.width = 2600;
  im.height = 300;
  im.spp = 3;
  im.photometric = 2;
  im.compression = 5;
  uint32_t seed = 11;
  for (uint32_t y = 0; y < im.height; ++y)
    for (uint32_t x = 0; x < im.width; ++x)
      for (uint32_t c = 0; c < 3; ++c) {
        seed = seed * 1103515245u + 12345u;
        im.pixels.push_back(static_cast<uint8_t>(x / 11 + y / 2 + c * 70 + (seed >> 28)));
      }
  ScratchDir dir;
  const std::string made = dir.path() + "/made.tif";
  ASSERT_TRUE(WriteLibtiff(made, im));
  TIFF* t = TIFFOpen(made.c_str(), "r");
  ASSERT_NE(t, nullptr);
  uint64_t* counts = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
  Bytes stored(counts[0]);
  ASSERT_GE(TIFFReadRawStrip(t, 0, stored.data(), static_cast<tmsize_t>(stored.size())), 0);
  TIFFClose(t);
  ASSERT_GT(stored.size(), 3u << 19) << "the strip is too short for the workers' stretches";
  TiffBuilder b;
  b.Short(256, 2600).Short(257, 300).Shorts(258, {8, 8, 8}).Short(259, 5).Short(262, 2).Short(277, 3);
  b.Long(278, 300).Strips({stored});
  const size_t at = b.Layout().blob.at(0);
  for (const size_t keep : {stored.size(), stored.size() / 5, stored.size() * 3 / 5, stored.size() - 1}) {
    TiffBuilder cut = b;
    if (keep != stored.size()) cut.TruncateAt(at + keep);
    TempTiff f(cut);
    SCOPED_TRACE("stored bytes kept " + std::to_string(keep));
    ExpectSameAsOneThread(f.path());
    if (keep == stored.size()) ExpectShownAsOnOneThread(f);
  }
}

TEST(DecodeThreads, OneLargeLzwStripAsOnOneThread) {
  ScratchDir dir;
  setenv("TIFF_TEMP", (dir.path() + "/").c_str(), 1);
  // A bad code early, in the middle, in the last row, after the rows are
  // full; and Runs that fill many rows each (on one thread, cut at the ends
  // of its blocks; on more, from the start, the walk's, from the middle,
  // pieces decoded on past their slots).
  for (const uint32_t long_from : {kNoLongRuns, 0u, 3000u * 200}) {
    for (int bad : {-1, 5, 3000 * 150 + 7, 3000 * 399 + 2999, 3000 * 400}) {
      TempTiff f(OneLzwStrip(400, bad, long_from));
      SCOPED_TRACE("bad " + std::to_string(bad) + " long runs from " + std::to_string(long_from));
      ExpectSameAsOneThread(f.path());
    }
  }
  TempTiff f(OneLzwStrip(400, -1));
  for (const char* n : {"1", "4"}) {
    Threads t(n);
    for (uint16_t stop : {0, 1, 200, 399}) {
      const long live = MxLiveBlocks();
      uint16_t at = stop;
      DecodeFile(f.path(), DecodeOptions{}, StopAt, &at);
      EXPECT_EQ(MxLiveBlocks(), live) << stop << " threads " << n;
    }
  }
  EXPECT_TRUE(StripTempFiles(dir.path()).empty());
  unsetenv("TIFF_TEMP");
}

// A code from nowhere where only the main thread checks: the stretches
// find where Runs begin by their 12-bit Clear codes, and the first 700 KB
// of this strip are short Runs, whose Clear codes have 9 bits, so every
// stretch but the first begins past them and the main thread checks from
// the first stretch's end up to there itself. Bad codes there, in the
// first stretch and among the long Runs after.
TEST(DecodeThreads, BadCodeBetweenStretchesAsOnOneThread) {
  ScratchDir dir;
  setenv("TIFF_TEMP", (dir.path() + "/").c_str(), 1);
  constexpr int kShortRuns = 3100, kLongRuns = 230;
  for (const int bad : {-1, 100, 2950, kShortRuns + 120}) {
    std::vector<uint16_t> codes;
    uint64_t decoded = 0;
    for (int r = 0; r < kShortRuns + kLongRuns; ++r) {
      codes.push_back(256);
      if (r == bad) codes.push_back(500);
      const uint32_t n = r < kShortRuns ? 200 : 3000;
      for (uint32_t i = 0; i < n; ++i) codes.push_back(static_cast<uint16_t>((static_cast<uint32_t>(r) * 7 + i * 13) % 256));
      decoded += n;
    }
    codes.push_back(257);
    const auto rows = static_cast<uint16_t>(decoded / 3000);
    TiffBuilder b;
    b.Short(256, 3000).Short(257, rows).Short(258, 8).Short(259, 5).Short(262, 1).Long(278, rows);
    b.Strips({PackLzw(codes)});
    TempTiff f(b);
    SCOPED_TRACE("bad code in Run " + std::to_string(bad));
    ExpectSameAsOneThread(f.path());
  }
  EXPECT_TRUE(StripTempFiles(dir.path()).empty());
  unsetenv("TIFF_TEMP");
}

// Each allocation of a load whose one strip is checked and decoded in
// pieces on the workers (or, when that cannot be had, walked there) failing
// in turn: workers started before the rest is made are stopped and joined,
// nothing is left behind, and a load that still succeeds gives the same rows.
TEST(DecodeThreads, WalkedStripSurvivesEveryAllocationFailure) {
  ScratchDir dir;
  setenv("TIFF_TEMP", (dir.path() + "/").c_str(), 1);
  TempTiff f(OneLzwStrip(400, -1));
  Threads t("4");
  const long live = MxLiveBlocks();
  const long before = MxAllocationCount();
  const DecodedImage full = DecodeOurs(f.path());
  ASSERT_EQ(full.result, 0);
  const long needed = MxAllocationCount() - before;
  for (long n = 1; n <= needed; ++n) {
    MxFailAllocation(n);
    const DecodedImage d = DecodeOurs(f.path());
    MxFailAllocation(0);
    if (d.result == 0) {
      EXPECT_EQ(d.raw, full.raw) << "allocation " << n;
    }
    EXPECT_EQ(MxLiveBlocks(), live) << "allocation " << n;
  }
  EXPECT_TRUE(StripTempFiles(dir.path()).empty());
  unsetenv("TIFF_TEMP");
}

TEST(DecodeThreads, LoadStoppedEarlyFreesEverything) {
  TempTiff f(LzwStrips(64, 40, 3, -1));
  Threads t("4");
  for (uint16_t stop : {0, 1, 2, 50, 119}) {
    const long live = MxLiveBlocks();
    uint16_t at = stop;
    DecodeFile(f.path(), DecodeOptions{}, StopAt, &at);
    EXPECT_EQ(MxLiveBlocks(), live) << stop;
  }
}

TEST(DecodeThreads, AThreadCountThatIsNotOneIsNamed) {
  TiffBuilder b;
  b.Short(256, 8).Short(257, 8).Short(258, 8).Short(259, 1).Short(262, 1).Long(278, 8);
  b.Strips({Bytes(64, 0x80)});
  TempTiff f(b);
  for (const char* value : {"x", "0", "65", "2x", "-3"}) {
    ProcessOptions o;
    o.env = {{"KARUVIS_VIDEO", "none"}, {"KARUVIS_THREADS", value}};
    const ProcessResult r = RunKaruvis({"-m1", f.path()}, o);
    EXPECT_EQ(r.status, 0) << value;
    EXPECT_NE(r.err.find("karuvis: KARUVIS_THREADS must be a whole number from 1 to 64; "), std::string::npos)
        << value << ": " << r.err;
  }
  for (const char* value : {"1", "64", ""}) {
    ProcessOptions o;
    o.env = {{"KARUVIS_VIDEO", "none"}, {"KARUVIS_THREADS", value}};
    EXPECT_EQ(RunKaruvis({"-m1", f.path()}, o).err.find("KARUVIS_THREADS"), std::string::npos) << value;
  }
}

TEST(DecodeThreads, ThreadCountFromTheEnvironment) {
  struct Case {
    const char* value;
    bool is_default;
    uint32_t want;
  };
  for (const Case c : {Case{"3", false, 3}, Case{"1", false, 1}, Case{"0", true, 0}, Case{"x", true, 0},
                       Case{"65", true, 0}, Case{"2x", true, 0}}) {
    Threads t(c.value);
    const uint32_t n = DecodeThreadCount();
    if (c.is_default) {
      EXPECT_GE(n, 1u) << c.value;
      EXPECT_LE(n, 8u) << c.value;
    } else {
      EXPECT_EQ(n, c.want) << c.value;
    }
  }
}

}  // namespace

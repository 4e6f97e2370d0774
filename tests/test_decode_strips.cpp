// The strip reader's memory modes and its temp file: where the file goes,
// that it is private and gone after every load (signals included), the
// refusals made before any row, and the out-of-memory paths.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/decode_support.h"
#include "support/tiff_builder.h"
#include "tiff/alloc.h"
#include "tiff/classify.h"
#include "tiff/decode/convert.h"
#include "tiff/decode/decode_path.h"
#include "tiff/decode/strip_codec.h"
#include "tiff/decode/strips.h"
#include "tiff/messages.h"
#include "tiff/tiffimg.h"

namespace {

// Sets (or with null unsets) an environment variable for the scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A grey image whose decoded strips (4 rows of 20000 bytes) need the temp
// file: PackBits repeat runs of 128 bytes, two strips.
TiffBuilder TempFileImage(uint16_t height = 8) {
  const uint16_t width = 20000;
  Bytes strip;
  for (uint32_t n = 0; n < 4u * width; n += 128) strip.insert(strip.end(), {0x81, static_cast<uint8_t>(n / 128)});
  TiffBuilder b;
  b.Short(256, width).Short(257, height).Short(258, 8).Short(259, 32773).Short(262, 1).Long(278, 4);
  std::vector<Bytes> strips(static_cast<size_t>((height + 3) / 4), strip);
  b.Strips(strips);
  return b;
}

// Entries of dir whose names begin with prefix.
std::vector<std::string> Listed(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) found.emplace_back(e->d_name);
    closedir(d);
  }
  return found;
}

struct Watch {
  std::string dir;
  std::string prefix = "STRIPIMG.";
  std::vector<std::string> seen;   // temp files present during the load
  mode_t mode = 0;
  bool (*after)(Watch*) = nullptr;
};

bool WatchRow(void* ctx, uint16_t row, uint16_t, const uint8_t*, const uint8_t*, uint32_t) {
  auto* w = static_cast<Watch*>(ctx);
  if (row == 0) {
    w->seen = Listed(w->dir, w->prefix);
    struct stat st;
    if (!w->seen.empty() && lstat((w->dir + "/" + w->seen[0]).c_str(), &st) == 0) w->mode = st.st_mode;
  }
  return w->after ? w->after(w) : true;
}

int16_t Decode(const char* path, Watch* w) { return DecodeFile(path, DecodeOptions{}, WatchRow, w); }

TEST(DecodeStrips, TempFileLivesInTheConfiguredPlaceAndIsPrivate) {
  TempTiff file(TempFileImage());
  ScratchDir dir;
  struct Case {
    const char* name;
    const char* tiff_temp;   // relative to dir, null: unset
    const char* tmp;
    std::string expect_prefix;
  };
  const std::string d = dir.path();
  const Case cases[] = {
      {"tiff_temp", "/", nullptr, "STRIPIMG."},
      {"tiff_temp_wins", "/", "/nowhere/", "STRIPIMG."},
      {"tmp", nullptr, "/", "STRIPIMG."},
      {"plain_prefix", "/pre", nullptr, "preSTRIPIMG."},
  };
  for (const Case& c : cases) {
    std::string tt = c.tiff_temp ? d + c.tiff_temp : "";
    std::string tm = c.tmp ? (std::string(c.tmp) == "/" ? d + "/" : c.tmp) : "";
    EnvVar a("TIFF_TEMP", c.tiff_temp ? tt.c_str() : nullptr);
    EnvVar b("TMP", c.tmp ? tm.c_str() : nullptr);
    Watch w;
    w.dir = d;
    w.prefix = c.expect_prefix;
    ASSERT_EQ(Decode(file.path(), &w), 0) << c.name;
    ASSERT_EQ(w.seen.size(), 1u) << c.name;
    EXPECT_EQ(w.mode & 0777, 0600u) << c.name;
    EXPECT_TRUE(S_ISREG(w.mode)) << c.name;
    EXPECT_TRUE(Listed(d, c.expect_prefix).empty()) << c.name;
  }
}

TEST(DecodeStrips, NoTempFileInTheCurrentDirectoryAfterAnyWayOut) {
  TempTiff file(TempFileImage());
  ScratchDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EnvVar a("TIFF_TEMP", nullptr);
  EnvVar b("TMP", nullptr);
  {
    Watch w;
    w.dir = dir.path();
    EXPECT_EQ(Decode(file.path(), &w), 0);
    EXPECT_EQ(w.seen.size(), 1u);   // it was there, in the current directory
  }
  {
    Watch w;   // stopped after the first row, as Escape does
    w.dir = dir.path();
    w.after = [](Watch*) { return false; };
    EXPECT_EQ(Decode(file.path(), &w), -1);
  }
  EXPECT_TRUE(StripTempFiles(dir.path()).empty());
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(DecodeStrips, TempFileGoneAfterSigtermDuringALoad) {
  TempTiff file(TempFileImage());
  ScratchDir dir;
  for (int sig : {SIGTERM, SIGINT}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("TIFF_TEMP", (dir.path() + "/").c_str(), 1);
      Watch w;
      w.dir = dir.path();
      static int signal_to_raise;
      signal_to_raise = sig;
      w.after = [](Watch* self) {
        if (StripTempFiles(self->dir).empty()) _exit(3);   // the file should exist now
        raise(signal_to_raise);
        return true;
      };
      Decode(file.path(), &w);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(StripTempFiles(dir.path()).empty());
  }
}

TEST(DecodeStrips, TempFileNeverFollowsALink) {
  TempTiff file(TempFileImage());
  ScratchDir dir;
  std::string target = dir.File("target");
  { std::ofstream(target) << ""; }
  // Links under every name this process is likely to try first.
  for (int seq = 0; seq < 400; ++seq) {
    std::string name = dir.File("STRIPIMG." + std::to_string(getpid()) + "." + std::to_string(seq));
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
  }
  EnvVar a("TIFF_TEMP", (dir.path() + "/").c_str());
  DecodedImage d = DecodeOurs(file.path());
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  if (d.result != 0) {
    ASSERT_FALSE(d.reports.empty());
    EXPECT_EQ(d.reports.back(), kMsgNoStripBuffer);
  }
  for (const std::string& n : StripTempFiles(dir.path())) {
    struct stat l;
    ASSERT_EQ(lstat(dir.File(n).c_str(), &l), 0);
    EXPECT_TRUE(S_ISLNK(l.st_mode)) << n << " was left behind";
  }
}

TEST(DecodeStrips, TempFileThatCannotBeMadeFailsAtTheFirstStrip) {
  TempTiff file(TempFileImage());
  EnvVar a("TIFF_TEMP", "/nonexistent-karuvis-dir/");
  DecodedImage d = DecodeOurs(file.path());
  EXPECT_EQ(d.result, -1);
  ASSERT_FALSE(d.reports.empty());
  EXPECT_EQ(d.reports.back(), kMsgNoStripBuffer);
  EXPECT_TRUE(d.rgb.empty());
}

TEST(DecodeStrips, RefusedBeforeAnyRow) {
  struct Case {
    const char* name;
    uint16_t width, height, spp;
  };
  // No pixels, or rows longer than 65535 x 8 bytes (nine 8-bit samples).
  const Case cases[] = {{"length_0", 10, 0, 1}, {"width_0", 0, 10, 1}, {"row_too_long", 65535, 1, 9}};
  for (const Case& c : cases) {
    TiffBuilder b;
    b.Short(256, c.width).Short(257, c.height).Short(259, 1).Short(262, c.spp == 1 ? 1 : 2).Short(277, c.spp);
    b.Shorts(258, std::vector<uint32_t>(c.spp, 8));
    b.Long(278, c.height ? c.height : 1);
    b.Strips({Bytes(16, 0)});
    TempTiff f(b);
    DecodedImage d = DecodeOurs(f.path());
    EXPECT_EQ(d.result, -1) << c.name;
    EXPECT_TRUE(d.rgb.empty()) << c.name;
    ASSERT_FALSE(d.reports.empty()) << c.name;
    EXPECT_EQ(d.reports.back(), kMsgTiffFormatNotSupported) << c.name;
  }
}

TEST(DecodeStrips, DeclaredMuchMoreThanStoredEndsQuickly) {
  // 2000 x 2000 declared; a handful of stored bytes per mode (strips the
  // file lacks read as empty).
  struct Case {
    const char* name;
    uint16_t compression;
    uint32_t rps;
    bool damaged;   // no row of it decodes: the load fails instead
  };
  const Case cases[] = {{"direct", 1, 2000, false}, {"lzw_temp", 5, 2000, false},
                        {"packbits_strips", 32773, 5, false}, {"g3_no_row", 3, 2000, true}};
  for (const Case& c : cases) {
    TiffBuilder b;
    uint16_t spp = c.compression == 3 ? 1 : 3;
    b.Short(256, 2000).Short(257, 2000).Short(259, c.compression).Short(277, spp);
    if (spp == 3) b.Short(262, 2).Shorts(258, {8, 8, 8});
    else b.Short(262, 0).Short(258, 1);
    b.Long(278, c.rps);
    b.Strips({Bytes{0x80, 0x00, 0x20, 0x01, 0x00}});
    TempTiff f(b);
    ScratchDir dir;
    EnvVar a("TIFF_TEMP", (dir.path() + "/").c_str());
    DecodedImage d = DecodeOurs(f.path());
    // Every row arrives (what the file holds, the rest as stored memory
    // or zero), and nothing of the temp file stays behind.
    EXPECT_EQ(d.result, c.damaged ? -1 : 0) << c.name;
    if (!c.damaged) {
      EXPECT_EQ(d.height, 2000u) << c.name;
    }
    EXPECT_TRUE(StripTempFiles(dir.path()).empty()) << c.name;
  }
}

TEST(DecodeStrips, EveryFailingAllocationIsHandled) {
  ScratchDir dir;
  EnvVar a("TIFF_TEMP", (dir.path() + "/").c_str());
  TempTiff temp_mode(TempFileImage());
  TiffBuilder small;
  small.Short(256, 16).Short(257, 4).Short(258, 8).Short(259, 5).Short(262, 1).Long(278, 2);
  small.Strips({Bytes{0x80, 0x00, 0x20, 0x20}, Bytes{0x80, 0x00, 0x20, 0x20}});
  TempTiff memory_mode(small);
  // One LZW strip of 120000 bytes, decoded as its rows are fetched.
  std::vector<uint16_t> codes;
  for (uint32_t i = 0; i < 120000; ++i) {
    if (i % 3000 == 0) codes.push_back(256);
    codes.push_back(static_cast<uint16_t>(i * 7 % 256));
  }
  codes.push_back(257);
  TiffBuilder one;
  one.Short(256, 3000).Short(257, 40).Short(258, 8).Short(259, 5).Short(262, 1).Long(278, 40);
  one.Strips({PackLzw(codes)});
  TempTiff streamed(one);
  for (const TempTiff* f : {&temp_mode, &memory_mode, &streamed}) {
    long base = MxLiveBlocks();
    long before = MxAllocationCount();
    DecodedImage full = DecodeOurs(f->path());
    ASSERT_EQ(full.result, 0);
    long needed = MxAllocationCount() - before;
    for (long n = 1; n <= needed; ++n) {
      MxFailAllocation(n);
      DecodedImage d = DecodeOurs(f->path());
      MxFailAllocation(0);
      if (d.result == 0) {
        EXPECT_EQ(d.rgb, full.rgb) << "allocation " << n;
      }
      EXPECT_EQ(MxLiveBlocks(), base) << "allocation " << n;
      EXPECT_TRUE(StripTempFiles(dir.path()).empty()) << "allocation " << n;
    }
  }
}

TEST(DecodeStrips, InformationLevelPrintsTheNeed) {
  TempTiff file(TempFileImage());
  ScratchDir dir;
  EnvVar a("TIFF_TEMP", (dir.path() + "/").c_str());
  TIFFIMG* img = TiffOpen(file.path(), 1);
  ASSERT_NE(img, nullptr);
  SetInfoLevel(1);
  testing::internal::CaptureStdout();
  int16_t r = DecodeImage(img, DecodeOptions{}, nullptr, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  TiffClose(img);
  EXPECT_EQ(r, 0);
  EXPECT_NE(out.find("Need strip memory 80000 AllocLimit 65535\n"), std::string::npos) << out;
}

}  // namespace

namespace {

// Which mode a layout gets: window or whole stored strips, memory or temp
// file for decoded strips, at the exact boundaries.
TEST(DecodeStrips, TempFileRowsPastAShorterStripReadAsZero) {
  // The temp file is written over from its start for every strip: strip 1
  // decodes to one row only, and its other rows must not show strip 0's.
  const uint16_t width = 19968;   // 156 runs of 128 bytes a row
  Bytes full, one_row;
  for (uint32_t n = 0; n < 4u * width; n += 128) full.insert(full.end(), {0x81, 9});
  for (uint32_t n = 0; n < width; n += 128) one_row.insert(one_row.end(), {0x81, 5});
  TiffBuilder b;
  b.Short(256, width).Short(257, 8).Short(258, 8).Short(259, 32773).Short(262, 1).Long(278, 4);
  b.Strips({full, one_row});
  TempTiff f(b);
  ScratchDir dir;
  EnvVar a("TIFF_TEMP", (dir.path() + "/").c_str());
  DecodedImage d = DecodeOurs(f.path());
  ASSERT_EQ(d.result, 0);
  ASSERT_EQ(d.raw.size(), 8u);
  for (size_t r = 0; r < 8; ++r) {
    const uint8_t want = r < 4 ? 9 : r == 4 ? 5 : 0;
    EXPECT_EQ(d.raw[r], Bytes(width, want)) << "row " << r;
  }
}

TEST(DecodeStrips, LargeUncompressedStripsAreReadFromTheFile) {
  // Two strips of 4 rows of 16384 bytes; the first holds a row and a half:
  // the rest of its rows are zero (not the second strip's bytes, which
  // follow it in the file). No temp file, one thread or several.
  const uint16_t width = 16384;
  Bytes first(4u * width), second(width + width / 2);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 3 + 2);
  TiffBuilder b;
  b.Short(256, width).Short(257, 8).Short(258, 8).Short(259, 1).Short(262, 1).Long(278, 4);
  b.Strips({second, first});
  TempTiff f(b);
  ScratchDir dir;
  EnvVar a("TIFF_TEMP", (dir.path() + "/").c_str());
  for (const char* threads : {"1", "4"}) {
    EnvVar t("KARUVIS_THREADS", threads);
    Watch w;
    w.dir = dir.path();
    EXPECT_EQ(Decode(f.path(), &w), 0) << threads;
    EXPECT_TRUE(w.seen.empty()) << threads;
    const DecodedImage d = DecodeOurs(f.path());
    ASSERT_EQ(d.result, 0) << threads;
    ASSERT_EQ(d.raw.size(), 8u) << threads;
    for (size_t r = 0; r < 8; ++r) {
      Bytes want(width, 0);
      if (r == 0) std::copy(second.begin(), second.begin() + width, want.begin());
      else if (r == 1) std::copy(second.begin() + width, second.end(), want.begin());
      else if (r >= 4) std::copy(first.begin() + (r - 4) * width, first.begin() + (r - 3) * width, want.begin());
      EXPECT_EQ(d.raw[r], want) << threads << " row " << r;
    }
  }
}

TEST(DecodeStrips, OneUncompressedStripIsReadInChunksOfRows) {
  // One strip of 300 rows of 1000 bytes, read straight from the file in
  // chunks of many rows: every row is the file's bytes at its place, and
  // rows past the end of the file (cut inside a chunk, inside a row) zero.
  const uint16_t width = 1000, height = 300;
  Bytes strip(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < strip.size(); ++i) strip[i] = static_cast<uint8_t>(i * 13 + i / 977 + 1);
  for (const size_t cut : {size_t{0}, size_t{150500}, size_t{290250}}) {
    SCOPED_TRACE(cut);
    TiffBuilder b;
    b.Short(256, width).Short(257, height).Short(258, 8).Short(259, 1).Short(262, 1).Long(278, height);
    b.Strips({strip});
    const size_t at = b.Layout().blob[0];
    if (cut) b.TruncateAt(at + cut);
    TempTiff f(b);
    const Bytes file = f.Read();
    const DecodedImage d = DecodeOurs(f.path());
    ASSERT_EQ(d.result, 0);
    ASSERT_EQ(d.raw.size(), height);
    for (size_t r = 0; r < height; ++r) {
      Bytes want(width, 0);
      for (size_t x = 0; x < width && at + r * width + x < file.size(); ++x) want[x] = file[at + r * width + x];
      ASSERT_EQ(d.raw[r], want) << "row " << r;
    }
  }
}

TEST(DecodeStrips, ModeBoundaries) {
  struct Case {
    const char* name;
    uint16_t width, height;
    uint32_t rps;
    bool windowed, in_memory;
    StripMode mode;
  };
  const Case cases[] = {
      {"stored_21503", 21503, 2, 1, false, true, StripMode::kInMemory},
      {"stored_21504", 21504, 2, 1, true, true, StripMode::kInMemory},
      {"decoded_65535", 13107, 10, 5, true, true, StripMode::kInMemory},
      {"decoded_65536", 16384, 8, 4, true, false, StripMode::kTempFile},
      {"one_strip_direct", 30000, 3, 3, false, true, StripMode::kDirect},
  };
  ScratchDir dir;
  EnvVar a("TIFF_TEMP", (dir.path() + "/").c_str());
  for (const Case& c : cases) {
    TiffBuilder b;
    b.Short(256, c.width).Short(257, c.height).Short(258, 8).Short(259, 1).Short(262, 1).Long(278, c.rps);
    std::vector<Bytes> strips(c.height / c.rps, Bytes(static_cast<size_t>(c.width) * c.rps, 7));
    b.Strips(strips);
    TempTiff f(b);
    TIFFIMG* img = TiffOpen(f.path(), 1);
    ASSERT_NE(img, nullptr) << c.name;
    ASSERT_GT(ClassifyImage(img, 1), 0) << c.name;
    ASSERT_NE(PickRowConverter(img), nullptr) << c.name;
    ASSERT_EQ(PrepareStrips(img), 0) << c.name;
    uint8_t* mem = AllocStripMemory(img);
    EXPECT_EQ(g_lib.strip.windowed != 0, c.windowed) << c.name;
    EXPECT_EQ(mem != nullptr, c.in_memory) << c.name;
    EXPECT_EQ(g_lib.strip.mode, c.mode) << c.name;
    // Uncompressed strips too large for memory are read from the file as
    // their rows are fetched: no temp file.
    EXPECT_TRUE(StripTempFiles(dir.path()).empty()) << c.name;
    ReleaseStripMemory(mem);
    EXPECT_TRUE(StripTempFiles(dir.path()).empty()) << c.name;
    TiffClose(img);
  }
}

}  // namespace

namespace {

// A strip too large for strip memory but within a megabyte is decoded into
// memory, on one thread as on many: the temp file is made (its rules still
// hold) but nothing is written to it, and the rows are the same.
TEST(DecodeStrips, StripsUpToAMegabyteLeaveTheTempFileUnwritten) {
  ScratchDir dir;
  EnvVar a("TIFF_TEMP", (dir.path() + "/").c_str());
  for (const char* threads : {"1", "3"}) {
    EnvVar t("KARUVIS_THREADS", threads);
    for (uint16_t height : {4, 12}) {   // one strip of 80000 bytes, and three
      TempTiff file(TempFileImage(height));
      Watch w;
      w.dir = dir.path();
      w.after = [](Watch* self) {
        struct stat st;
        for (const std::string& name : Listed(self->dir, self->prefix))
          if (stat((self->dir + "/" + name).c_str(), &st) == 0 && st.st_size != 0) return false;
        return true;
      };
      EXPECT_EQ(Decode(file.path(), &w), 0) << threads << " threads, " << height << " rows";
      EXPECT_EQ(w.seen.size(), 1u) << threads << " threads, " << height << " rows";
      DecodedImage d = DecodeOurs(file.path());
      ASSERT_EQ(d.result, 0);
      ASSERT_EQ(d.raw.size(), height);
      for (uint16_t r = 0; r < height; ++r)
        for (uint32_t x = 0; x < 20000; x += 4999) ASSERT_EQ(d.raw[r][x], static_cast<uint8_t>((r % 4 * 20000 + x) / 128)) << r;
    }
  }
}

// A plain LZW encoder, with a Clear code whenever the table is full.
std::vector<uint16_t> EncodeLzw(const Bytes& data) {
  std::vector<uint16_t> codes = {256};
  // table[w * 256 + c]: the code of string w followed by c, valid in its generation.
  std::vector<uint16_t> table(4096 * 256);
  std::vector<uint32_t> generation(4096 * 256, 0);
  uint32_t now = 1;
  int next = 258;
  int w = -1;
  for (uint8_t c : data) {
    if (w < 0) {
      w = c;
      continue;
    }
    const size_t k = static_cast<size_t>(w) * 256 + c;
    if (generation[k] == now) {
      w = table[k];
      continue;
    }
    codes.push_back(static_cast<uint16_t>(w));
    table[k] = static_cast<uint16_t>(next++);
    generation[k] = now;
    w = c;
    if (next == 4094) {
      codes.push_back(256);
      ++now;
      next = 258;
    }
  }
  if (w >= 0) codes.push_back(static_cast<uint16_t>(w));
  codes.push_back(257);
  return codes;
}

TEST(DecodeStrips, OneLargeLzwStripIsDecodedAsItsRowsAreFetched) {
  // 1200 x 900 grey in one strip (1080000 bytes, over the 1 MiB decoded
  // whole in memory, and over 512 KiB stored, so that several threads walk
  // its codes): the rows cross the pieces the strip is decoded in. Damaged,
  // it shows no row at all, as when it was decoded whole before its first
  // row; cut short, the rows it lacks are zero. A stretch between Clear codes longer than a piece is cut into
  // pieces too, unless its codes are too many for one: then it goes
  // through the temp file. Several threads give what one gives.
  const uint16_t width = 1200, height = 900;
  Bytes picture(static_cast<size_t>(width) * height);
  uint32_t seed = 1;
  for (size_t i = 0; i < picture.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    picture[i] = static_cast<uint8_t>((i % width + i / width) / 5 + (seed >> 16) % 9);
  }
  const std::vector<uint16_t> codes = EncodeLzw(picture);
  const Bytes stored = PackLzw(codes);
  ASSERT_GT(stored.size(), 512u << 10);
  // A code from nowhere: 500, three codes after a Clear.
  auto damage_after = [&](size_t from) {
    std::vector<uint16_t> d = codes;
    const size_t clear = static_cast<size_t>(std::find(d.begin() + static_cast<ptrdiff_t>(from), d.end(), 256) - d.begin());
    d.insert(d.begin() + static_cast<ptrdiff_t>(clear + 3), 500);
    return d;
  };
  const std::vector<uint16_t> damaged_early = damage_after(codes.size() / 3);
  const std::vector<uint16_t> damaged_late = damage_after(codes.size() - 5000);
  std::vector<uint16_t> long_stretch = {256, 65};   // strings of 1, 2, 3, ... 744 'A'
  for (uint16_t x = 258; x <= 1000; ++x) long_stretch.push_back(x);
  long_stretch.push_back(257);
  Bytes all_a(static_cast<size_t>(width) * height, 0);
  std::fill(all_a.begin(), all_a.begin() + 744 * 745 / 2, 'A');
  // 300000 codes without a Clear: more than a piece's codes.
  std::vector<uint16_t> long_codes = {256};
  long_codes.insert(long_codes.end(), 300000, 'B');
  long_codes.push_back(257);
  Bytes all_b(static_cast<size_t>(width) * height, 0);
  std::fill(all_b.begin(), all_b.begin() + 300000, 'B');
  // A Run of 100000 codes (150 KB stored, longer than the stretches the
  // workers walk) between two parts of the picture: the Runs the main
  // thread follows skip a stretch.
  const Bytes part1(picture.begin(), picture.begin() + 400000), part2(picture.begin() + 500000, picture.end());
  std::vector<uint16_t> long_run = EncodeLzw(part1);
  long_run.back() = 256;
  long_run.insert(long_run.end(), 100000, 'C');
  const std::vector<uint16_t> rest = EncodeLzw(part2);
  long_run.insert(long_run.end(), rest.begin(), rest.end());
  Bytes with_long_run = part1;
  with_long_run.insert(with_long_run.end(), 100000, 'C');
  with_long_run.insert(with_long_run.end(), part2.begin(), part2.end());
  struct Case {
    const char* name;
    Bytes stored;
    const Bytes* want;   // null: damaged, or as one thread gives it
    bool damaged;
    bool temp_file;
  };
  const Case cases[] = {
      {"picture", stored, &picture, false, false},
      {"damaged_late", PackLzw(damaged_late), nullptr, true, false},
      {"damaged_early", PackLzw(damaged_early), nullptr, true, false},
      {"cut_short", Bytes(stored.begin(), stored.begin() + static_cast<ptrdiff_t>(stored.size() * 3 / 5)), nullptr,
       false, false},
      {"long_stretch", PackLzw(long_stretch), &all_a, false, false},
      {"long_stretch_of_codes", PackLzw(long_codes), &all_b, false, true},
      {"run_longer_than_a_stretch", PackLzw(long_run), &with_long_run, false, false},
  };
  ScratchDir dir;
  EnvVar a("TIFF_TEMP", (dir.path() + "/").c_str());
  for (const Case& c : cases) {
    TiffBuilder b;
    b.Short(256, width).Short(257, height).Short(258, 8).Short(259, 5).Short(262, 1).Long(278, height);
    b.Strips({c.stored});
    TempTiff f(b);
    DecodedImage one;
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + threads);
      EnvVar t("KARUVIS_THREADS", threads);
      Watch w;
      w.dir = dir.path();
      EXPECT_EQ(Decode(f.path(), &w), c.damaged ? -1 : 0);
      EXPECT_EQ(w.seen.size(), c.temp_file ? 1u : 0u);
      const DecodedImage d = DecodeOurs(f.path());
      if (c.damaged) {
        EXPECT_EQ(d.result, -1);
        EXPECT_TRUE(d.raw.empty());
        EXPECT_EQ(d.reports, std::vector<std::string>{kMsgBadFileStructure});
        continue;
      }
      ASSERT_EQ(d.result, 0);
      ASSERT_EQ(d.raw.size(), height);
      if (std::string(threads) == "1") one = d;
      EXPECT_TRUE(d.raw == one.raw);
      if (!c.want) continue;
      for (uint16_t y = 0; y < height; ++y)
        ASSERT_TRUE(std::equal(d.raw[y].begin(), d.raw[y].end(), c.want->begin() + y * width)) << "row " << y;
    }
    if (std::string(c.name) == "cut_short") {
      // What the cut strip holds is the picture's start; the rest is zero.
      Bytes flat;
      for (const Bytes& r : one.raw) flat.insert(flat.end(), r.begin(), r.end());
      const size_t kept = static_cast<size_t>(std::find_if(flat.rbegin(), flat.rend(), [](uint8_t v) { return v; }).base() - flat.begin());
      EXPECT_GT(kept, picture.size() / 2);
      EXPECT_LT(kept, picture.size());
      EXPECT_TRUE(std::equal(flat.begin(), flat.begin() + static_cast<ptrdiff_t>(kept), picture.begin()));
    }
  }
  EXPECT_TRUE(StripTempFiles(dir.path()).empty());
}

}  // namespace

namespace {

// A PackBits encoder that keeps its runs apart (so that a test can put
// bytes between them): repeats of three or more, literals otherwise.
std::vector<Bytes> PackBitsRuns(const Bytes& data) {
  std::vector<Bytes> runs;
  size_t i = 0;
  while (i < data.size()) {
    size_t same = 1;
    while (i + same < data.size() && same < 128 && data[i + same] == data[i]) ++same;
    if (same >= 3) {
      runs.push_back({static_cast<uint8_t>(257 - same), data[i]});
      i += same;
      continue;
    }
    size_t n = 0;
    while (i + n < data.size() && n < 128 &&
           !(i + n + 2 < data.size() && data[i + n] == data[i + n + 1] && data[i + n] == data[i + n + 2]))
      ++n;
    Bytes run(n + 1);
    run[0] = static_cast<uint8_t>(n - 1);
    std::copy(data.begin() + static_cast<ptrdiff_t>(i), data.begin() + static_cast<ptrdiff_t>(i + n), run.begin() + 1);
    runs.push_back(run);
    i += n;
  }
  return runs;
}

Bytes Joined(const std::vector<Bytes>& runs) {
  Bytes all;
  for (const Bytes& r : runs) all.insert(all.end(), r.begin(), r.end());
  return all;
}

TEST(DecodeStrips, OneLargePackBitsStripIsDecodedAsItsRowsAreFetched) {
  // 1200 x 1000 grey in one PackBits strip (over the megabyte decoded whole
  // in memory): its rows are decoded piece by piece as they are fetched,
  // without a temp file, and are exactly what the whole decode of the
  // strip's stored bytes gives: where the stored count or the file ends
  // early (inside a run too), with no-ops longer than a piece's input, with
  // more runs than rows, and stored whole or through the window. Several
  // threads give what one gives.
  const uint16_t width = 1200, height = 1000;
  Bytes picture(static_cast<size_t>(width) * height);
  uint32_t seed = 7;
  for (size_t i = 0; i < picture.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const size_t x = i % width, y = i / width;
    picture[i] = (x / 40 + y / 30) % 3 == 0 ? static_cast<uint8_t>(seed >> 16) : static_cast<uint8_t>(x / 150 + y / 100);
  }
  const std::vector<Bytes> runs = PackBitsRuns(picture);
  const Bytes stored = Joined(runs);
  std::vector<Bytes> with_noops = runs;
  with_noops.insert(with_noops.begin() + static_cast<ptrdiff_t>(runs.size() / 2), Bytes(300000, 0x80));
  Bytes overlong = stored;
  overlong.insert(overlong.end(), {0x7F, 1, 2, 3, 0x85, 9, 0x02, 4, 5, 6});
  overlong.insert(overlong.end(), stored.begin(), stored.begin() + 5000);
  Bytes repeats;   // 18750 stored bytes: read whole, not through the window
  for (uint32_t n = 0; n < picture.size(); n += 128) repeats.insert(repeats.end(), {0x81, static_cast<uint8_t>(n / 5000)});
  struct Case {
    const char* name;
    Bytes blob;
    int64_t count;      // StripByteCounts, -1: the blob's size
    size_t file_keeps;  // of the blob, when the file ends inside it (0: whole)
  };
  const Case cases[] = {
      {"picture", stored, -1, 0},
      {"file_ends_inside", stored, -1, stored.size() * 3 / 5},
      {"file_ends_inside_a_literal", stored, -1, stored.size() - runs.back().size() - runs[runs.size() - 2].size() + 3},
      {"count_ends_early", stored, static_cast<int64_t>(stored.size() * 2 / 5 + 1), 0},
      {"count_beyond_the_file", stored, static_cast<int64_t>(stored.size() + 9000), 0},
      {"long_noops", Joined(with_noops), -1, 0},
      {"more_runs_than_rows", overlong, -1, 0},
      {"read_whole", repeats, -1, 0},
      {"read_whole_cut", repeats, -1, 9001},
  };
  ScratchDir dir;
  EnvVar a("TIFF_TEMP", (dir.path() + "/").c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b;
    b.Short(256, width).Short(257, height).Short(258, 8).Short(259, 32773).Short(262, 1).Long(278, height);
    const int blob = b.Blob(c.blob);
    b.OffsetsOf(273, 4, {blob});
    const uint32_t count = static_cast<uint32_t>(c.count < 0 ? static_cast<int64_t>(c.blob.size()) : c.count);
    b.Long(279, count);
    const size_t at = b.Layout().blob[0];
    if (c.file_keeps) b.TruncateAt(at + c.file_keeps);
    TempTiff f(b);
    // The whole decode of what the source hands out: the file's bytes of
    // the strip, as far as its count and the file reach.
    const Bytes file = f.Read();
    const Bytes span(file.begin() + static_cast<ptrdiff_t>(at),
                     file.begin() + static_cast<ptrdiff_t>(std::min(file.size(), at + count)));
    StripCodec codec{};
    codec.width = codec.bytes_per_row = width;
    codec.rows = height;
    Bytes want(picture.size(), 0);
    BeginSpanSource(codec, span.data(), static_cast<uint32_t>(span.size()));
    BeginMemorySink(codec, want.data(), want.size());
    ASSERT_EQ(DecodePackBits(codec, count), 0);
    if (std::string(c.name) == "picture" || std::string(c.name) == "long_noops" ||
        std::string(c.name) == "more_runs_than_rows") {
      ASSERT_EQ(want, picture);
    }
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string("threads ") + threads);
      EnvVar t("KARUVIS_THREADS", threads);
      Watch w;
      w.dir = dir.path();
      EXPECT_EQ(Decode(f.path(), &w), 0);
      EXPECT_TRUE(w.seen.empty());
      const DecodedImage d = DecodeOurs(f.path());
      ASSERT_EQ(d.result, 0);
      ASSERT_EQ(d.raw.size(), height);
      EXPECT_TRUE(d.reports.empty());
      for (uint16_t y = 0; y < height; ++y)
        ASSERT_TRUE(std::equal(d.raw[y].begin(), d.raw[y].end(), want.begin() + y * width)) << "row " << y;
    }
  }
  EXPECT_TRUE(StripTempFiles(dir.path()).empty());
}

}  // namespace

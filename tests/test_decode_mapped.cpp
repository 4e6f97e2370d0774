// The image file read through a map: the same rows, results and messages
// as read with pread for every real file and the reader's layouts; a file
// shortened under the map is a read error, never a crash or a silent
// picture; and the SIGBUS handler leaves every other SIGBUS to what the
// program had before (and a SIGBUS ignored at start ignored, with no map).
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "os/file_map.h"
#include "support/decode_support.h"
#include "support/tiff_builder.h"
#include "tiff/decode/decode_path.h"
#include "tiff/errors.h"
#include "tiff/messages.h"

namespace {

// The map is the main thread's: one thread reads everything through it.
class OneThread {
 public:
  OneThread() { setenv("KARUVIS_THREADS", "1", 1); }
  ~OneThread() { unsetenv("KARUVIS_THREADS"); }
};

DecodedImage DecodeMapped(bool mapped, const std::string& path) {
  OneThread one;
  SetFileMapsUsed(mapped);
  DecodedImage d = DecodeOurs(path);
  SetFileMapsUsed(true);
  return d;
}

void ExpectSameAsRead(const std::string& path) {
  ASSERT_TRUE(EnableFileMaps());
  const DecodedImage read = DecodeMapped(false, path);
  const DecodedImage mapped = DecodeMapped(true, path);
  EXPECT_EQ(mapped.result, read.result) << path;
  EXPECT_TRUE(mapped.raw == read.raw) << path;
  EXPECT_TRUE(mapped.rgb == read.rgb) << path;
  EXPECT_EQ(mapped.reports, read.reports) << path;
}

TEST(DecodeMapped, RealFilesAsRead) {
  const std::string src = KARUVIS_SOURCE_DIR;
  int files = 0;
  for (const std::string& dir : {src + "/samples", src + "/../shared/corpus/peer"}) {
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.find(".tif") == std::string::npos) continue;
        ExpectSameAsRead(dir + "/" + n);
        ++files;
      }
      closedir(d);
    }
  }
  EXPECT_GT(files, 0);
}

// An 8-bit RGB image of `strips` strips of `rps` rows, `width` wide, its
// rows a pattern of their place; PackBits strips are all literal runs.
Bytes PatternRow(uint32_t width, uint32_t y) {
  Bytes row(3 * static_cast<size_t>(width));
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 7 + y * 13 + (i >> 9));
  return row;
}
Bytes Literal(const Bytes& raw) {
  Bytes out;
  for (size_t i = 0; i < raw.size(); i += 128) {
    const size_t n = std::min<size_t>(128, raw.size() - i);
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), raw.begin() + static_cast<ptrdiff_t>(i), raw.begin() + static_cast<ptrdiff_t>(i + n));
  }
  return out;
}
TiffBuilder RgbStrips(uint16_t width, uint16_t strips, uint16_t rps, uint16_t compression) {
  std::vector<Bytes> data;
  for (uint32_t k = 0; k < strips; ++k) {
    Bytes raw;
    for (uint32_t r = 0; r < rps; ++r) {
      const Bytes row = PatternRow(width, k * rps + r);
      raw.insert(raw.end(), row.begin(), row.end());
    }
    data.push_back(compression == 32773 ? Literal(raw) : raw);
  }
  TiffBuilder b;
  b.Short(256, width).Short(257, static_cast<uint16_t>(strips * rps)).Shorts(258, {8, 8, 8});
  b.Short(259, compression).Short(262, 2).Short(277, 3).Long(278, rps);
  b.Strips(data);
  return b;
}

struct Layout {
  const char* name;
  uint16_t width, strips, rps, compression;
  size_t cut;   // the file ends this many bytes early (0: whole)
};

// Every way the reader takes bytes from the file: small strips in place,
// stored strips read whole and through the window, strips decoded into the
// reader's memory, a single strip's rows, the rows of large strips; whole
// and cut short inside the strips.
const Layout kLayouts[] = {
    {"one-row strips", 700, 300, 1, 1, 0},
    {"one-row strips, cut", 700, 300, 1, 1, 5000},
    {"strip memory, partly stored", 300, 20, 12, 1, 40000},
    {"one strip", 3000, 1, 400, 1, 0},
    {"one strip, cut", 3000, 1, 400, 1, 1000000},
    {"large strips", 4000, 3, 120, 1, 0},
    {"large strips, cut", 4000, 3, 120, 1, 2000000},
    {"strips of the reader's memory", 2000, 6, 40, 1, 0},
    {"packbits, small strips", 500, 200, 2, 32773, 0},
    {"packbits, one-row strips, cut", 700, 300, 1, 32773, 5000},
    {"packbits, windowed strips", 3000, 10, 3, 32773, 0},
    {"packbits, cut", 3000, 10, 3, 32773, 30000},
    {"packbits, the reader's memory", 2000, 8, 30, 32773, 0},
};

TEST(DecodeMapped, LayoutsAsRead) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const Bytes whole = RgbStrips(l.width, l.strips, l.rps, l.compression).Build();
    ASSERT_GT(whole.size(), l.cut);
    TempTiff f(Bytes(whole.begin(), whole.end() - static_cast<ptrdiff_t>(l.cut)));
    ExpectSameAsRead(f.path());
  }
}

// The file shortened by another descriptor while rows are handed out.
struct Shortening {
  int fd = -1;
  uint32_t at_row = 0;
  off_t to = 0;
  uint32_t rows = 0;
};
bool ShortenAt(void* ctx, uint16_t row, uint16_t, const uint8_t*, const uint8_t* raw, uint32_t n) {
  auto* s = static_cast<Shortening*>(ctx);
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + raw[i]);   // the caller reads every row
  ++s->rows;
  if (row == s->at_row && ftruncate(s->fd, s->to) != 0) return false;
  return true;
}
std::vector<std::string>* g_reports = nullptr;
void KeepReport(const char* message) { g_reports->emplace_back(message); }

TEST(DecodeMapped, ShortenedWhileMappedIsAReadError) {
  ASSERT_TRUE(EnableFileMaps());
  struct Case {
    Layout layout;
    uint32_t at_row;
    double keep;   // of the file's length
  };
  const Case cases[] = {
      {{"one-row strips, cut inside the window", 700, 300, 1, 1, 0}, 20, 0.5},
      {{"one-row strips, cut ahead of the window", 700, 2000, 1, 1, 0}, 20, 0.8},
      {{"one strip, inside the window", 3000, 1, 1200, 1, 0}, 20, 0.1},
      {{"one strip, ahead of the window", 3000, 1, 1200, 1, 0}, 100, 0.5},
      // Rows of 9000 bytes come 58 to a chunk: 1160 rows end with a whole one.
      {{"one strip, the last row", 3000, 1, 1160, 1, 0}, 1158, 0.5},
      {{"packbits strips", 3000, 40, 3, 32773, 0}, 10, 0.5},
      // Small strips come from the read-ahead, not the map.
      {{"packbits one-row strips", 700, 2000, 1, 32773, 0}, 20, 0.5},
      {{"large strips, their rows", 4000, 3, 120, 1, 0}, 30, 0.5},
  };
  for (const Case& c : cases) {
    const Layout& l = c.layout;
    SCOPED_TRACE(l.name);
    TempTiff f(RgbStrips(l.width, l.strips, l.rps, l.compression));
    Shortening s;
    s.fd = open(f.path(), O_WRONLY);
    ASSERT_GE(s.fd, 0);
    s.at_row = c.at_row;
    s.to = static_cast<off_t>(static_cast<double>(lseek(s.fd, 0, SEEK_END)) * c.keep) & ~off_t{4095};
    std::vector<std::string> reports;
    g_reports = &reports;
    ErrorReportFn previous = g_lib.error_hook;
    SetErrorReport(KeepReport);
    DecodeOptions options;
    options.convert = false;
    OneThread one;
    const int16_t result = DecodeFile(f.path(), options, ShortenAt, &s);
    g_lib.error_hook = previous;
    close(s.fd);
    EXPECT_EQ(result, -1);
    EXPECT_LT(s.rows, static_cast<uint32_t>(l.strips) * l.rps);
    EXPECT_EQ(reports, std::vector<std::string>{kMsgBadFileStructure});
  }
}

// SIGBUS the handler does not own, in a child of its own (the handler is
// installed once a process): raised, or a fault in a mapping of the
// program's, after a handler of the program's or none.
int g_caught_code = 0;
void CaughtInfo(int, siginfo_t* info, void*) { _exit(info->si_code > 0 ? 42 : 43); }
void CaughtPlain(int) { _exit(44); }

void FaultInOwnMapping() {
  char path[] = "/tmp/karuvis-sigbus-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || ftruncate(fd, 8192) != 0) _exit(2);
  auto* p = static_cast<volatile uint8_t*>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
  unlink(path);
  if (p == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(3);
  g_caught_code = p[4096];
  _exit(4);
}

TEST(FileMapsDeathTest, ForeignSigbusGoesToTheProgramsDisposition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto with_info = [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = CaughtInfo;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &sa, nullptr);
  };
  EXPECT_EXIT(
      {
        with_info();
        if (!EnableFileMaps()) _exit(1);
        raise(SIGBUS);
        _exit(5);
      },
      testing::ExitedWithCode(43), "");
  EXPECT_EXIT(
      {
        with_info();
        if (!EnableFileMaps()) _exit(1);
        FaultInOwnMapping();
      },
      testing::ExitedWithCode(42), "");
  EXPECT_EXIT(
      {
        signal(SIGBUS, CaughtPlain);
        if (!EnableFileMaps()) _exit(1);
        raise(SIGBUS);
        _exit(5);
      },
      testing::ExitedWithCode(44), "");
  EXPECT_EXIT(
      {
        signal(SIGBUS, SIG_DFL);
        if (!EnableFileMaps()) _exit(1);
        FaultInOwnMapping();
      },
      testing::KilledBySignal(SIGBUS), "");
  EXPECT_EXIT(
      {
        signal(SIGBUS, SIG_DFL);
        if (!EnableFileMaps()) _exit(1);
        raise(SIGBUS);
        _exit(5);
      },
      testing::KilledBySignal(SIGBUS), "");
}

TEST(FileMapsDeathTest, IgnoredSigbusStaysIgnoredAndNothingIsMapped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGBUS, SIG_IGN);
        if (EnableFileMaps() || FileMapsEnabled()) _exit(1);
        struct sigaction now;
        sigaction(SIGBUS, nullptr, &now);
        if (now.sa_handler != SIG_IGN) _exit(2);
        char path[] = "/tmp/karuvis-sigign-XXXXXX";
        const int fd = mkstemp(path);
        unlink(path);
        if (fd < 0 || ftruncate(fd, 8192) != 0) _exit(3);
        FileWindow w;
        _exit(MapFileWindow(fd, 0, 8192, &w) ? 4 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace

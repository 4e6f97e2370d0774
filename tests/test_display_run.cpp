// karuvis as a user runs it, headless: the screen PNG of small images whose
// every pixel is worked out by hand, Escape, the backend choice, and the
// ways a load fails, with their messages and exit statuses.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/screen_png.h"
#include "support/tiff_builder.h"
#include "tiff/messages.h"

namespace fs = std::filesystem;

namespace {

// A private directory for the run: the TIFF, the screen, the temp files.
class RunDir {
 public:
  RunDir() {
    char tmpl[] = "/tmp/karuvis-run-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~RunDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  std::string Write(const TiffBuilder& b, const std::string& name = "img.tif") const {
    const Bytes bytes = b.Build();
    FILE* f = std::fopen((*this / name).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return *this / name;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  std::string path_;
};

using Px = std::array<uint8_t, 3>;

// Uncompressed 8-bit RGB, `rows_per_strip` rows a strip (with `compression`
// 32773 the same bytes read as PackBits).
TiffBuilder RgbTiff(int w, int h, const std::vector<Px>& pixels, uint32_t rows_per_strip = 0,
                    uint16_t compression = 1) {
  TiffBuilder b;
  b.Short(256, static_cast<uint16_t>(w)).Short(257, static_cast<uint16_t>(h)).Shorts(258, {8, 8, 8})
      .Short(259, compression).Short(262, 2).Short(277, 3);
  if (!rows_per_strip) rows_per_strip = static_cast<uint32_t>(h);
  b.Long(278, rows_per_strip);
  std::vector<Bytes> strips;
  for (int y0 = 0; y0 < h; y0 += static_cast<int>(rows_per_strip)) {
    Bytes s;
    for (int y = y0; y < h && y < y0 + static_cast<int>(rows_per_strip); ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) s.push_back(pixels[static_cast<size_t>(y) * w + x][c]);
    strips.push_back(s);
  }
  return b.Strips(strips);
}

ProcessResult Show(const RunDir& dir, const std::vector<std::string>& args,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
  ProcessOptions o;
  o.env = std::move(env);
  bool video_set = false;
  for (const auto& [n, v] : o.env) video_set |= n == "KARUVIS_VIDEO";
  if (!video_set) o.env.emplace_back("KARUVIS_VIDEO", "png:" + (dir / "screen.png"));
  bool temp_set = false;
  for (const auto& [n, v] : o.env) temp_set |= n == "TIFF_TEMP";
  if (!temp_set) o.env.emplace_back("TIFF_TEMP", dir.path() + "/");   // a prefix: the slash counts
  o.unset = {"KARUVIS_KEYS", "DISPLAY", "WAYLAND_DISPLAY"};
  for (const auto& [n, v] : o.env)
    if (n == "KARUVIS_KEYS") o.unset.erase(o.unset.begin());
  o.cwd = dir.path();
  o.timeout_seconds = 30;
  return RunKaruvis(args, o);
}

const Px kRed{255, 0, 0}, kYellow{255, 255, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

TEST(DisplayRun, SmallImageScreensWorkedOutByHand) {
  // A 2 x 2 image is drawn unscaled at (319, 239).
  struct Case {
    const char* mode;
    int red, yellow, white, black;   // colour numbers expected
    int palette_white;               // PLTE value of entry 15
  };
  const Case cases[] = {
      // Mode 1: red's mean is below 100 so it loses the bright bit.
      {"-m1", 2, 14, 15, 0, 255},
      // Mode 0: the mean of the three levels; grey 15 is DAC 60.
      {"-m0", 5, 10, 15, 0, (60 << 2) | (60 >> 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    RunDir dir;
    const std::string file = dir.Write(RgbTiff(2, 2, {kRed, kYellow, kWhite, kBlack}));
    const ProcessResult r = Show(dir, {c.mode, file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\a\n"), std::string::npos);   // the bell at the end
    ScreenPng png;
    std::string why;
    ASSERT_TRUE(ReadScreenPng(dir / "screen.png", &png, &why)) << why;
    EXPECT_EQ(png.width, 640);
    EXPECT_EQ(png.height, 480);
    EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_PALETTE);
    ASSERT_EQ(png.palette.size(), 16u);
    EXPECT_EQ(png.at(319, 239), c.red);
    EXPECT_EQ(png.at(320, 239), c.yellow);
    EXPECT_EQ(png.at(319, 240), c.white);
    EXPECT_EQ(png.at(320, 240), c.black);
    int lit = 0;
    for (uint8_t v : png.pixels) lit += v != 0;
    EXPECT_EQ(lit, 3);
    EXPECT_EQ(png.palette[15][0], c.palette_white);
    EXPECT_EQ(png.palette[0], (std::array<uint8_t, 3>{0, 0, 0}));
  }
}

TEST(DisplayRun, OnePassPaletteEntries) {
  RunDir dir;
  const std::string file = dir.Write(RgbTiff(1, 1, {kWhite}));
  ASSERT_EQ(Show(dir, {file}).status, 0);
  ScreenPng png;
  ASSERT_TRUE(ReadScreenPng(dir / "screen.png", &png));
  // DAC 31 widens to 125, 63 to 255, 0 stays 0 (the bright black 1 / 4 is 0 too).
  const std::array<uint8_t, 3> want[16] = {
      {0, 0, 0},     {0, 0, 125},   {125, 0, 0},   {125, 0, 125},  {0, 125, 0},   {0, 125, 125},
      {125, 125, 0}, {125, 125, 125}, {0, 0, 0},   {0, 0, 255},    {255, 0, 0},   {255, 0, 255},
      {0, 255, 0},   {0, 255, 255}, {255, 255, 0}, {255, 255, 255}};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(png.palette[i], want[i]) << i;
}

TEST(DisplayRun, EscapeStopsTheLoadAndLeavesTheRowsDrawn) {
  // Strips of 300 x 80 RGB are too big for strip memory: the temp file is used.
  RunDir dir;
  const std::string file = dir.Write(RgbTiff(300, 100, std::vector<Px>(300 * 100, kWhite), 80));
  const ProcessResult r = Show(dir, {file}, {{"KARUVIS_KEYS", "27@41"}});
  EXPECT_EQ(r.status, 255);
  ScreenPng png;
  ASSERT_TRUE(ReadScreenPng(dir / "screen.png", &png));
  // Centred at (170, 190); poll 41 comes before source row 40.
  for (int y = 185; y < 295; ++y) EXPECT_EQ(png.at(200, y), (y >= 190 && y < 230) ? 15 : 0) << y;
  for (const std::string& name : dir.Entries()) EXPECT_EQ(name.rfind("STRIPIMG", 0), std::string::npos) << name;
}

// KARUVIS_VIDEO unset and no display: the default backend rule decides.
ProcessResult ShowWithoutDisplay(const RunDir& dir, const std::string& file) {
  ProcessOptions o;
  o.unset = {"KARUVIS_VIDEO", "DISPLAY", "WAYLAND_DISPLAY", "KARUVIS_KEYS"};
  o.cwd = dir.path();
  return RunProcess({KaruvisExe(), file}, o);
}

TEST(DisplayRun, BackendChoice) {
  RunDir dir;
  const std::string file = dir.Write(RgbTiff(1, 1, {kWhite}), "Photo.tif");
  {
    // Nothing to show it on: the screen goes to a file named after the image.
    const ProcessResult r = ShowWithoutDisplay(dir, file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Photo.png"), std::string::npos) << r.err;
    ScreenPng png;
    ASSERT_TRUE(ReadScreenPng(dir / "Photo.png", &png));
    EXPECT_EQ(png.at(319, 239), 15);
  }
  {
    const ProcessResult r = Show(dir, {dir / "missing.tif"}, {{"KARUVIS_VIDEO", "vga"}});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("KARUVIS_VIDEO"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("指定されたﾌｧｲﾙが存在しません"), std::string::npos);   // refused before opening
  }
  {
    const ProcessResult r = Show(dir, {file}, {{"KARUVIS_VIDEO", "none"}});
    EXPECT_EQ(r.status, 0);
  }
  {
    // A TIFF named like its own screen file is kept: the screen takes the next free name.
    const std::string named_png = dir.Write(RgbTiff(1, 1, {kWhite}), "shot.png");
    const ProcessResult r = ShowWithoutDisplay(dir, named_png);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("shot-1.png"), std::string::npos) << r.err;
    ScreenPng png;
    EXPECT_TRUE(ReadScreenPng(dir / "shot-1.png", &png));
    FILE* f = std::fopen(named_png.c_str(), "rb");
    ASSERT_TRUE(f);
    char magic[2] = {0, 0};
    EXPECT_EQ(std::fread(magic, 1, 2, f), 2u);
    std::fclose(f);
    EXPECT_EQ(std::string(magic, 2), "II") << "the image was overwritten";
  }
  if (::access("/dev/full", W_OK) == 0) {
    // A screen that cannot be written fails the run, and the device stays.
    const std::string link = dir / "full.png";
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    const ProcessResult r = Show(dir, {file}, {{"KARUVIS_VIDEO", "png:" + link}});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("cannot write the screen"), std::string::npos) << r.err;
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
  }
  for (const std::string& bad : {std::string("png:"), "png:" + (dir / "no-dir/s.png")}) {
    // The frame could not be kept: said at once, before any file is read.
    const ProcessResult r = Show(dir, {dir / "missing.tif"}, {{"KARUVIS_VIDEO", bad}});
    EXPECT_EQ(r.status, 255) << bad;
    EXPECT_NE(r.err.find("png:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("指定されたﾌｧｲﾙが存在しません"), std::string::npos) << r.err;
  }
}

std::string Report(const std::string& text) { return "(MORAVEX v1.29.1) " + text + "\n"; }

TEST(DisplayRun, FailuresEndToEnd) {
  RunDir dir;
  TiffBuilder ycbcr;   // class Y: classified, but no converter
  ycbcr.Short(256, 2).Short(257, 2).Shorts(258, {8, 8, 8}).Short(259, 1).Short(262, 6).Short(277, 3)
      .Strips({Bytes(12, 0)});
  TiffBuilder tall;
  tall.Short(256, 1).Short(257, 30000).Short(258, 8).Short(259, 1).Short(262, 1).Strips({Bytes(30000, 0)});
  TiffBuilder huge;
  huge.Long(256, 100000).Long(257, 3).Short(258, 8).Short(259, 1).Short(262, 1).Strips({Bytes(16, 0)});
  TiffBuilder short_map;   // a ColorMap that ends early: no tables, so no rows
  short_map.Short(256, 2).Short(257, 2).Short(258, 8).Short(259, 1).Short(262, 3)
      .Entry(320, 3, std::vector<uint32_t>(30, 0)).CountIs(768).Strips({Bytes(4, 0)});
  char too_many[256], too_huge[256], ycbcr_refused[256];
  std::snprintf(ycbcr_refused, sizeof ycbcr_refused, kFmtPhotometricNotSupported, 6u);
  std::snprintf(too_many, sizeof too_many, kFmtTooManyPixels, 30000, 1, 30000);
  std::snprintf(too_huge, sizeof too_huge, kFmtTooManyPixels, 30000, 100000, 3);
  {
    FILE* f = std::fopen((dir / "text.tif").c_str(), "wb");
    std::fputs("this is not an image\n", f);
    std::fclose(f);
  }
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> reports;   // in order, each exactly as printed
    bool screen;                        // 12h entered, so a frame was taken
  };
  const Case cases[] = {
      {"missing file", dir / "nothing.tif", {Report(kMsgFileNotFound)}, false},
      {"not a TIFF", dir / "text.tif", {Report(kMsgNoByteOrderMark), Report(kMsgFileNotFound)}, false},
      {"unsupported class", dir.Write(ycbcr, "y.tif"), {Report(ycbcr_refused)}, false},
      {"30000 rows", dir.Write(tall, "tall.tif"), {Report(too_many)}, true},
      {"beyond 16 bits", dir.Write(huge, "huge.tif"), {Report(too_huge)}, false},
      {"colour map cut short", dir.Write(short_map, "map.tif"), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "screen.png");
    const ProcessResult r = Show(dir, {c.file});
    EXPECT_EQ(r.status, 255);
    size_t at = 0;
    for (const std::string& m : c.reports) {
      const size_t found = r.err.find(m, at);
      EXPECT_NE(found, std::string::npos) << "missing " << m << " in:\n" << r.err;
      if (found != std::string::npos) at = found + m.size();
    }
    if (c.reports.empty()) {
      EXPECT_NE(r.err.find("(MORAVEX"), std::string::npos) << r.err;
    }
    EXPECT_EQ(fs::exists(dir / "screen.png"), c.screen);
    // The bell rings only when a prepare handler ran.
    EXPECT_EQ(r.err.find('\a') != std::string::npos, c.screen) << r.err;
  }
}

TEST(DisplayRun, RowsOfAStripPastTheEndAreBlack) {
  // Two strips of an 8 x 4 grey image; the second lies past the end of the
  // file. Its rows are black, not a copy of the first strip's rows.
  RunDir dir;
  TiffBuilder b;
  b.Short(256, 8).Short(257, 4).Short(258, 8).Short(259, 1).Short(262, 1).Short(278, 2);
  b.Blob(Bytes(16, 200), 512);
  b.Longs(273, {512, 100000}).Longs(279, {16, 16});
  const std::string file = dir.Write(b);
  const ProcessResult r = Show(dir, {"-m0", file});
  EXPECT_EQ(r.status, 0) << r.err;
  ScreenPng png;
  ASSERT_TRUE(ReadScreenPng(dir / "screen.png", &png));
  for (int y = 238; y < 242; ++y)
    for (int x = 316; x < 324; ++x) EXPECT_EQ(png.at(x, y), y < 240 ? 12 : 0) << x << "," << y;
}

TEST(DisplayRun, RowsACompressedStripDoesNotDeliverAreBlack) {
  // Two PackBits strips of an 8 x 4 grey image; the second ends after its
  // first row. Its missing row is black, not the first strip's bytes.
  RunDir dir;
  TiffBuilder b;
  b.Short(256, 8).Short(257, 4).Short(258, 8).Short(259, 32773).Short(262, 1).Short(278, 2);
  b.Strips({Bytes{0xF1, 200}, Bytes{0xF9, 100}});   // 16 bytes of 200, then 8 of 100
  const std::string file = dir.Write(b);
  const ProcessResult r = Show(dir, {"-m0", file});
  EXPECT_EQ(r.status, 0) << r.err;
  ScreenPng png;
  ASSERT_TRUE(ReadScreenPng(dir / "screen.png", &png));
  const int want[4] = {12, 12, 6, 0};
  for (int y = 238; y < 242; ++y)
    for (int x = 316; x < 324; ++x) EXPECT_EQ(png.at(x, y), want[y - 238]) << x << "," << y;
}

TEST(DisplayRun, StripThatCannotBeLoaded) {
  // PackBits strips too big for memory need the temp file, and TIFF_TEMP
  // names a directory that is not there: the strip fails, the screen was
  // entered. (White bytes read as PackBits are runs of white.)
  RunDir dir;
  const std::string file = dir.Write(RgbTiff(300, 160, std::vector<Px>(300 * 160, kWhite), 80, 32773));
  const ProcessResult r = Show(dir, {file}, {{"TIFF_TEMP", dir / "no-such-dir/"}});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find('\a'), std::string::npos);
  ScreenPng png;
  ASSERT_TRUE(ReadScreenPng(dir / "screen.png", &png));
  for (uint8_t v : png.pixels) ASSERT_EQ(v, 0);
}

}  // namespace

// Real and damaged files through the report: a status of 0 or 255, the
// library's messages on failure, and nothing read outside a buffer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/charset.h"
#include "support/corpus.h"
#include "support/run_process.h"
#include "support/tiff_builder.h"
#include "tiff/alloc.h"
#include "tiff/errors.h"
#include "tiff/report.h"

namespace fs = std::filesystem;

namespace {

const char kPrefix[] = "(MORAVEX v1.29.1) ";
const char kNotOpened[] = "指定されたﾌｧｲﾙが存在しないか、TIFFﾌｧｲﾙではありません";
const char kNotClassified[] = "この形式のTIFFには対応していません";

// A report that fails at its strip table ends with the strip code's message.
bool IsFinalMessage(const std::string& m) {
  static const char* const kFinal[] = {
      kNotOpened, kNotClassified, "fileの構造に異常があるか、内部でｴﾗｰが発生しました",
      "ColorMapが読み込めません", "ColorMapが途中で終わっています", "ColorMapは登録されてません",
      "この形式のﾃﾞｰﾀは表示出来ません", "strip数が多すぎます。このﾌｧｲﾙは変換できません",
      "内部ﾊﾞｯﾌｧが取得できません", "CLUT用ﾒﾓﾘが確保できません", "ColorMapﾊﾞｯﾌｧが確保できません"};
  for (const char* f : kFinal)
    if (m == f) return true;
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// On failure the report's (or the strip code's) message comes last; every
// line is a library report.
void CheckFailureText(const std::string& err) {
  const auto lines = Lines(err);
  ASSERT_FALSE(lines.empty());
  const std::string last = lines.back();
  EXPECT_TRUE(last.rfind(kPrefix, 0) == 0 && IsFinalMessage(last.substr(sizeof kPrefix - 1))) << err;
  for (const auto& l : lines) {
    // The "ID %03x data type is %4x\n" report ends in its own line end.
    if (l.empty()) continue;
    EXPECT_EQ(l.rfind(kPrefix, 0), 0u) << err;
  }
}

TEST(FrontCorpus, EveryFileReportsOrFailsCleanly) {
  SKIP_OR_FAIL_WITHOUT_CORPUS(fs::is_directory(CorpusDir()), CorpusDir());
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(CorpusDir())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    ProcessResult r = RunKaruvis({"-i2", path});
    ASSERT_FALSE(r.signaled) << r.err;
    ASSERT_TRUE(r.status == 0 || r.status == 255) << r.status << "\n" << r.err;
    if (r.status == 255) {
      CheckFailureText(r.err);
    } else {
      EXPECT_NE(r.out.find("\nMORAVEX Ver: 1.29.01\n"), std::string::npos);
      EXPECT_NE(r.out.find("ﾌｧｲﾙ位置   : "), std::string::npos);
    }
  }
  EXPECT_GT(files, 0);
}

// Shown headless in mode 0: a picture with status 0 and no report, or status
// 255 and the reason, never a silent refusal. (A directory the library cannot
// read reports its two lines, the entry and its id.)
TEST(FrontCorpus, EveryFileShownOrRefusedWithAReason) {
  SKIP_OR_FAIL_WITHOUT_CORPUS(fs::is_directory(CorpusDir()), CorpusDir());
  for (const auto& entry : fs::recursive_directory_iterator(CorpusDir())) {
    if (!entry.is_regular_file() || entry.path().string().find(".tif") == std::string::npos) continue;
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    ProcessResult r = RunKaruvis({"-m0", path});
    ASSERT_FALSE(r.signaled) << r.err;
    std::vector<std::string> reports;
    for (const auto& l : Lines(r.err))
      if (l.rfind(kPrefix, 0) == 0 && l.find(" data type is ") == std::string::npos) reports.push_back(l);
    if (r.status == 0) {
      EXPECT_TRUE(reports.empty()) << r.err;
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(reports.size(), 1u) << r.err;
    }
  }
}

// The refusals of forms we do not show, in both console encodings: one line,
// the text exactly as the library has it.
TEST(FrontRefusals, OneLineInEitherEncoding) {
  auto image = [](uint16_t bits, uint16_t photometric) {
    TiffBuilder b;
    b.Short(256, 4).Short(257, 4).Short(258, bits).Short(259, 1).Short(262, photometric);
    return b;
  };
  TiffBuilder tiled = image(8, 1);
  tiled.Short(322, 16).Short(323, 16).Longs(324, {8}).Longs(325, {256});
  TiffBuilder rgb2;
  rgb2.Short(256, 4).Short(257, 4).Shorts(258, {2, 2, 2}).Short(259, 1).Short(262, 2).Short(277, 3)
      .Strips({Bytes(8, 0)});
  struct Case {
    TiffBuilder file;
    std::string message;
  };
  const Case cases[] = {
      {tiled, "ﾀｲﾙ形式のTIFFには対応していません"},
      {image(16, 1).Strips({Bytes(32, 0)}), "この形式のTIFFには対応していません(ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=16)"},
      {image(32, 1).Short(339, 3).Strips({Bytes(64, 0)}), "この形式のTIFFには対応していません(SampleFormat=3)"},
      {image(1, 4).Strips({Bytes(4, 0)}), "この形式のTIFFには対応していません(Photometric=4)"},
      {rgb2, "この形式のTIFFには対応していません(ｻﾝﾌﾟﾙ数=3 ﾋﾞｯﾄ/ｻﾝﾌﾟﾙ=2)"},
      {image(8, 1).Short(259, 8).Strips({Bytes(16, 0)}), " Deflateで圧縮されたﾌｧｲﾙのため、現ﾊﾞｰｼﾞｮﾝでは扱えません"},
  };
  for (const Case& c : cases) {
    TempTiff file(c.file);
    for (const char* charset : {"utf-8", "sjis"}) {
      SCOPED_TRACE(c.message + " / " + charset);
      ProcessOptions o;
      o.env = {{"KARUVIS_CHARSET", charset}};
      ProcessResult r = RunKaruvis({"-m0", file.path()}, o);
      const std::string line = std::string(kPrefix) + c.message + "\n";
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, std::string(charset) == "sjis" ? ToCp932(line) : line);
    }
  }
}

// A file with a bit of everything the report reads: colour map, strip
// arrays, text, resolutions, and a value list beyond the directory.
Bytes Rich() {
  TiffBuilder b(TiffBuilder::kMotorola);
  b.Short(256, 6).Short(257, 6).Short(258, 4).Short(262, 3).Short(278, 2).Short(259, 32773);
  b.Shorts(320, std::vector<uint32_t>(48, 0x1234)).Ascii(270, "damaged").Rational(282, 300, 1);
  b.Rational(283, 300, 1).Shorts(281, {15, 15, 15});
  b.Strips({Bytes(9, 1), Bytes(9, 2), Bytes(9, 3)}, 3);
  return b.Build();
}

// The report in this process, its output thrown away; the error reports kept.
std::vector<std::string> g_reports;
void Capture(const char* m) { g_reports.emplace_back(m); }

int16_t QuietReport(const char* path, int16_t level) {
  SetErrorReport(Capture);
  g_reports.clear();
  testing::internal::CaptureStdout();
  const int16_t r = TiffInfo(path, level);
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  return r;
}

TEST(FrontDamaged, EveryTruncationOfAFile) {
  const Bytes whole = Rich();
  const long live = MxLiveBlocks();
  for (size_t n = 0; n <= whole.size(); ++n) {
    SCOPED_TRACE(n);
    TempTiff file(Bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
    const int16_t r = QuietReport(file.path(), 2);
    EXPECT_TRUE(r == 0 || r == -1);
    if (r == -1) {
      ASSERT_FALSE(g_reports.empty());
      EXPECT_TRUE(IsFinalMessage(g_reports.back())) << g_reports.back();
    }
    EXPECT_EQ(MxLiveBlocks(), live);
  }
  TempTiff file(whole);
  EXPECT_EQ(QuietReport(file.path(), 2), 0);
  EXPECT_TRUE(g_reports.empty()) << g_reports[0];
}

TEST(FrontDamaged, EveryByteFlippedInTheDirectory) {
  const Bytes whole = Rich();
  const uint32_t ifd = (uint32_t{whole[4]} << 24) | (uint32_t{whole[5]} << 16) | (uint32_t{whole[6]} << 8) | whole[7];
  const long live = MxLiveBlocks();
  for (size_t at = 0; at < whole.size() && at < ifd + 2 + 12 * 20; ++at) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}}) {
      Bytes b = whole;
      b[at] = value;
      TempTiff file(b);
      const int16_t r = QuietReport(file.path(), 2);
      ASSERT_TRUE(r == 0 || r == -1) << at;
      EXPECT_EQ(MxLiveBlocks(), live) << at;
    }
  }
}

TEST(FrontDamaged, DamageThroughTheProgram) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes whole = Rich();
  std::vector<Case> cases;
  cases.push_back({"header only", Bytes(whole.begin(), whole.begin() + 8)});
  const long ifd = (long{whole[4]} << 24) | (long{whole[5]} << 16) | (long{whole[6]} << 8) | whole[7];
  cases.push_back({"directory cut inside an entry", Bytes(whole.begin(), whole.begin() + ifd + 2 + 12 * 3 + 5)});
  {
    TiffBuilder b;
    b.Short(256, 4).Short(257, 4).Raw(258, 13, 1, 8).Short(262, 1).Strips({Bytes(16, 0)});
    cases.push_back({"type 13", b.Build()});
  }
  {
    TiffBuilder b;
    b.Short(256, 4).Short(257, 4).Short(258, 8).Short(262, 1).FirstIfdOffset(0x7FFFFFF0);
    cases.push_back({"directory beyond the end", b.Build()});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTiff file(c.bytes);
    ProcessResult r = RunKaruvis({"-i2", file.path()});
    ASSERT_FALSE(r.signaled);
    EXPECT_EQ(r.status, 255);
    CheckFailureText(r.err);
  }
}

}  // namespace

// The configuration file of display mode 2: parameter lines, correction
// tables, faults and where the file is looked for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/console.h"
#include "os/files.h"
#include "support/reduction_fixture.h"
#include "tiff/alloc.h"
#include "viewer/reduction/config.h"

namespace fs = std::filesystem;

namespace {

// Feeds configuration texts to ReadConfigFile and checks its three shared results: the values in
// g_reduction, the tables in g_correction and g_reduction_exit_status, which stays -1 when all is
// well and becomes 2 on a fault. Read writes the text to pic.cfg in the fixture's directory, runs
// the reader and returns what it printed, so a fault is checked by both message and status.
// Nothing is reset between two calls of Read; loops over many texts must reset the parameters, and
// after a fault the status as well.
class ReduceConfig : public ReductionTest {
 protected:
  ReduceConfig() : ReductionTest("reduce_cfg_") {}
  // Writes the text as the configuration file and reads it; returns stdout.
  std::string Read(const std::string& text) {
    std::string path = (dir_ / "pic.cfg").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read. Binary mode keeps the line ends as given.
    std::ofstream(path, std::ios::binary) << text;
    testing::internal::CaptureStdout();
    // The program path names no real program, so the values can only come from the second
    // argument.
    ReadConfigFile("/nonexistent/karuvis", path.c_str());
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(ReduceConfig, NoFileKeepsTheDefaults) {
  ReadConfigFile("/nonexistent/karuvis", (dir_ / "missing.cfg").c_str());
  // A missing file is not a fault: the status keeps its -1.
  EXPECT_EQ(g_reduction_exit_status, -1);
  const ReductionParams& p = g_reduction;
  EXPECT_EQ(p.x, -1);
  EXPECT_EQ(p.d, -1);
  EXPECT_EQ(p.fa, 1);
  EXPECT_EQ(p.fb, 2);
  EXPECT_EQ(p.fc, 4);
  EXPECT_EQ(p.cr, 100);
  EXPECT_EQ(p.cb, 100);
  EXPECT_EQ(p.s, 1);
  EXPECT_EQ(p.error_limit, 500);
  EXPECT_EQ(p.error_divisor, 8);
  EXPECT_EQ(p.m, 16);
  EXPECT_EQ(p.z, 1);
  EXPECT_EQ(p.v, 5000);
  EXPECT_EQ(p.j, 1000);
  EXPECT_EQ(p.p, 3);
  EXPECT_EQ(p.q, 0);
  EXPECT_EQ(p.report_level, 0);
  EXPECT_EQ(p.chroma_weight, 2);
  // A null level means that no table was given for that number.
  for (const CorrectionTable& t : g_correction) EXPECT_EQ(t.level, nullptr);
}

TEST_F(ReduceConfig, CommentsAndBlankLinesChangeNothing) {
  // Both ';' and '*' open a comment, blanks may precede it, and a line holding only blanks or a
  // carriage return counts as empty.
  EXPECT_EQ(Read("; a comment\n* another\n\n     \n   ;indented comment\r\n\r\n"), "");
  EXPECT_EQ(g_reduction_exit_status, -1);
  EXPECT_EQ(g_reduction.m, 16);
}

// Exactly one of the two member pointers is set, according to the width of the field; expected is
// wide enough for both.
struct ParamCase {
  const char* line;
  int16_t ReductionParams::*field16;
  int32_t ReductionParams::*field32;
  int32_t expected;
};

TEST_F(ReduceConfig, AcceptedParameterLines) {
  const ParamCase cases[] = {
      {"-m12\n", &ReductionParams::m, nullptr, 12},
      {"/M12\n", &ReductionParams::m, nullptr, 12},
      {"M12\n", &ReductionParams::m, nullptr, 12},
      {"    m12\n", &ReductionParams::m, nullptr, 12},
      {"M\t 12 trailing words\n", &ReductionParams::m, nullptr, 12},
      {"M12\r\n", &ReductionParams::m, nullptr, 12},   // DOS line ends
      {"M12", &ReductionParams::m, nullptr, 12},       // no line end at the end of file
      {"-Mabc\n", &ReductionParams::m, nullptr, 16},   // not a number: unchanged, still in range
      {"Cr50\n", &ReductionParams::cr, nullptr, 50},
      {"cg0\n", &ReductionParams::cg, nullptr, 0},
      {"CB+150\n", &ReductionParams::cb, nullptr, 150},
      {"fa7\n", nullptr, &ReductionParams::fa, 7},
      {"FB 9\n", nullptr, &ReductionParams::fb, 9},
      {"Fc100000\n", nullptr, &ReductionParams::fc, 100000},
      {"-Q\n", &ReductionParams::q, nullptr, -1},
      {"-Q0\n", &ReductionParams::q, nullptr, 0},
      {"Q-7\n", &ReductionParams::q, nullptr, -7},
      {"I\n", &ReductionParams::report_level, nullptr, 1},
      {"i-4\n", &ReductionParams::report_level, nullptr, 1},
      {"I9\n", &ReductionParams::report_level, nullptr, 9},
      {"@3\n", &ReductionParams::chroma_weight, nullptr, 3},
      {"S-2\n", &ReductionParams::s, nullptr, -2},
      {"O4\n", &ReductionParams::error_divisor, nullptr, 4},
      {"Z1\n", &ReductionParams::z, nullptr, 1},
      {"P0\n", &ReductionParams::p, nullptr, 0},
      {"V0\n", nullptr, &ReductionParams::v, 0},
      {"J16\n", nullptr, &ReductionParams::j, 16},
      {"X1280\n", nullptr, &ReductionParams::x, 1280},
      {"Y1\n", nullptr, &ReductionParams::y, 1},
      {"L0\n", nullptr, &ReductionParams::l, 0},
      // Too large for the width: two's complement wrap to that width.
      {"E65536\n", &ReductionParams::error_limit, nullptr, 0},
      {"CR65636\n", &ReductionParams::cr, nullptr, 100},
      {"V4294967297\n", nullptr, &ReductionParams::v, 1},
      {"X66816\n", nullptr, &ReductionParams::x, 1280},   // 16-bit in the file
  };
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.line);
    // Each line changes one field, so defaults are restored to keep one case from hiding the next.
    ResetReductionParams();
    EXPECT_EQ(Read(c.line), "");
    EXPECT_EQ(g_reduction_exit_status, -1);
    int32_t got = c.field16 ? g_reduction.*c.field16 : g_reduction.*c.field32;
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(ReduceConfig, LastValueCounts) {
  // The three spellings set the same field, so a later line overrides an earlier one whatever its
  // prefix.
  Read("M9\n-M10\n/m11\n");
  EXPECT_EQ(g_reduction.m, 11);
}

TEST_F(ReduceConfig, RejectedParameterLines) {
  const char* kDash = "Configファイルのパラメタエラー。\n";
  const char* kOther = "Configファイルに解析不能パラメタ。\n";
  const struct {
    const char* line;
    // The first character picks the message: '-' or '/' gives kDash, anything else kOther, even
    // where the fault itself is the same, as in M20 and -M20.
    const char* message;
  } cases[] = {
      {"M20\n", kOther},        {"-M20\n", kDash},     {"/M7\n", kDash},
      {"Cx50\n", kOther},       {"C r50\n", kOther},   {"C\n", kOther},
      {"-M\n", kDash},          {"-M   \n", kDash},    {"K5\n", kOther},
      {"O3\n", kOther},         {"O17\n", kOther},     {"S3\n", kOther},
      {"S-3\n", kOther},        {"P5\n", kOther},      {"P-1\n", kOther},
      {"J15\n", kOther},        {"@0\n", kOther},      {"Z0\n", kOther},
      {"X0\n", kOther},         {"X1281\n", kOther},   {"Y0\n", kOther},
      {"E65535\n", kOther},     {"V-1\n", kOther},     {"FA-1\n", kOther},
      {"\tM12\n", kOther},      // a tab at the start is not skipped
      {"12\n", kOther},         {"-\n", kDash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ResetReductionParams();
    // The previous case left 2 here, which would make the check below pass without a new fault.
    g_reduction_exit_status = -1;
    // The bad line stands between two good ones: m equal to 9 shows that the line before it was
    // applied and the one after it was not reached.
    std::string out = Read(std::string("M9\n") + c.line + "M10\n");
    // The line is echoed with its own line end and followed by one more.
    EXPECT_EQ(out, std::string(c.message) + c.line + "\n");
    EXPECT_EQ(g_reduction_exit_status, 2);
    EXPECT_EQ(g_reduction.m, 9) << "reading stops at the fault";
  }
}

TEST_F(ReduceConfig, MessageKeepsLeadingBlanksOfTheLine) {
  // The blanks are skipped for parsing, but the echo shows the line as it was read.
  EXPECT_EQ(Read("   M20\n"), "Configファイルに解析不能パラメタ。\n   M20\n\n");
}

TEST_F(ReduceConfig, LongLinesAreReadInPiecesOf255) {
  // 255 blanks make one blank piece; what follows is a line of its own.
  EXPECT_EQ(Read(std::string(255, ' ') + "M9\n"), "");
  EXPECT_EQ(g_reduction.m, 9);
  // The tail of a long comment is parsed as a line.
  std::string comment = ";" + std::string(254, 'c');
  std::string out = Read(comment + "M20\n");
  EXPECT_EQ(out, "Configファイルに解析不能パラメタ。\nM20\n\n");
  EXPECT_EQ(g_reduction_exit_status, 2);
}

TEST_F(ReduceConfig, Tables) {
  // Keywords are accepted in either case, a tab may stand before the number, and text after endtbl
  // is ignored. Blank and comment lines inside a table are skipped.
  Read("M12\n"
       "table 2\nendtbl\n"
       "TABLE\t3\n128 64\nendTBL anything\n"
       "table 4\n  0 40\n\n; comment inside\nendtbl\n"
       "table 5\n10 20\n255 100\nendtbl\n");
  ASSERT_EQ(g_reduction_exit_status, -1);
  EXPECT_EQ(g_reduction.m, 12);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(g_correction[i].level != nullptr, i >= 2 && i <= 5) << i;
  // A table without points runs straight from (0,0) to (255,255), the two ends assumed when none
  // are given.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(g_correction[2].level[i], i);   // identity
  const uint16_t* t3 = g_correction[3].level;
  for (int i = 0; i <= 128; ++i) EXPECT_EQ(t3[i], i / 2) << i;
  // Between points the level is interpolated with integer division. For i = 200: (72 x 255 + 55 x
  // 64) / 127 = 21880 / 127 = 172. At i = 128 both formulas give 64.
  for (int i = 128; i < 256; ++i) EXPECT_EQ(t3[i], ((i - 128) * 255 + (255 - i) * 64) / 127) << i;
  EXPECT_EQ(t3[255], 255);
  const uint16_t* t4 = g_correction[4].level;
  // A point at 0 replaces the assumed start, so the line now runs from 40 up to 255.
  EXPECT_EQ(t4[0], 40);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(t4[i], (i * 255 + (255 - i) * 40) / 255) << i;
  const uint16_t* t5 = g_correction[5].level;
  EXPECT_EQ(t5[0], 0);
  EXPECT_EQ(t5[5], 10);
  EXPECT_EQ(t5[10], 20);
  EXPECT_EQ(t5[255], 100);   // a last point at 255 is kept
  // Between (10,20) and (255,100), i = 100 gives (155 x 20 + 90 x 100) / 245 = 12100 / 245 = 49.
  EXPECT_EQ(t5[100], ((255 - 100) * 20 + (100 - 10) * 100) / 245);
}

TEST_F(ReduceConfig, TableFaults) {
  const char* kNumber = "Configファイルの補正テーブル番号異常。\n";
  const char* kDup = "Configファイルの補正テーブル重複指定。\n";
  const char* kPoint = "Configファイルの補正テーブル異常。\n";
  const char* kValue = "Configファイルの補正テーブル値異常。\n";
  const char* kAfter = "Configファイルの解析不能行発見。\n";
  // expected is the whole output: message, offending line with its own line end, then one more, so
  // the unterminated "table" ends in a single one. Numbers stop at 15, positions must strictly
  // increase, and both values must lie in 0 to 255. Once a table has been read, a parameter line
  // is a fault. A missing endtbl is reported by table number, as there is no line to quote.
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"table 16\nendtbl\n", std::string(kNumber) + "table 16\n\n"},
      {"table -1\nendtbl\n", std::string(kNumber) + "table -1\n\n"},
      {"table\nendtbl\n", std::string(kNumber) + "table\n\n"},
      {"table", std::string(kNumber) + "table\n"},
      {"table5\nendtbl\n", std::string(kNumber) + "table5\n\n"},
      {"table 5\nendtbl\ntable 5\nendtbl\n", std::string(kDup) + "table 5\n\n"},
      {"table 1\n10\nendtbl\n", std::string(kPoint) + "10\n\n"},
      {"table 1\n10,20\nendtbl\n", std::string(kPoint) + "10,20\n\n"},
      {"table 1\nx 20\nendtbl\n", std::string(kPoint) + "x 20\n\n"},
      {"table 1\n10 20\n10 30\nendtbl\n", std::string(kValue) + "10 30\n\n"},
      {"table 1\n20 20\n10 30\nendtbl\n", std::string(kValue) + "10 30\n\n"},
      {"table 1\n300 5\nendtbl\n", std::string(kValue) + "300 5\n\n"},
      {"table 1\n5 256\nendtbl\n", std::string(kValue) + "5 256\n\n"},
      {"table 1\n-1 5\nendtbl\n", std::string(kValue) + "-1 5\n\n"},
      {"table 2\n10 20\n", "対応するendtblが発見できなかった(2番)。\n"},
      {"table 12\n", "対応するendtblが発見できなかった(12番)。\n"},
      {"table 1\nendtbl\nM12\n", std::string(kAfter) + "M12\n\n"},
      {"table 1\nendtbl\n-M12\n", std::string(kAfter) + "-M12\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResetReductionParams();
    g_reduction_exit_status = -1;
    EXPECT_EQ(Read(c.text), c.expected);
    EXPECT_EQ(g_reduction_exit_status, 2);
  }
}

TEST_F(ReduceConfig, NoMemoryForATable) {
  std::string path = (dir_ / "pic.cfg").string();
  std::ofstream(path) << "table 1\nendtbl\n";
  testing::internal::CaptureStdout();
  // Armed only around the read, which is why this test does not go through Read: the first
  // allocation counted must be the table's own.
  MxFailAllocation(1);
  ReadConfigFile("/nonexistent/karuvis", path.c_str());
  MxFailAllocation(0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "メモリー不足です（補正テーブル）。\n");
  EXPECT_EQ(g_reduction_exit_status, 2);
  // The entry stays null, so the failed table looks the same as one never given.
  EXPECT_EQ(g_correction[1].level, nullptr);
}

TEST_F(ReduceConfig, FileIsFoundWithoutRegardToCase) {
  std::ofstream(dir_ / "Pic.Cfg") << "M9\n";
  ReadConfigFile("/nonexistent/karuvis", (dir_ / "PIC.CFG").c_str());
  EXPECT_EQ(g_reduction.m, 9);
}

TEST_F(ReduceConfig, ProgramNameWithCfgInTheCurrentDirectory) {
  // This program has no '.' in its name, so ".cfg" is appended to it.
  std::string exe = SelfExePath();
  std::string base = exe.substr(LastSeparator(exe) + 1);
  ASSERT_EQ(base.find('.'), std::string::npos);
  // The upper-case extension shows that this second lookup ignores case too.
  std::ofstream(dir_ / (base + ".CFG")) << "M11\n";
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  // The program is passed with its full path, yet the file lies in the current directory: only the
  // last path component is used for the search.
  ReadConfigFile(exe.c_str(), (dir_ / "missing.cfg").c_str());
  // The working directory belongs to the whole process, so it is put back before the check; later
  // tests would otherwise inherit it.
  fs::current_path(old);
  EXPECT_EQ(g_reduction.m, 11);
}

TEST_F(ReduceConfig, ImageConfigurationComesFirst) {
  std::string exe = SelfExePath();
  std::string base = exe.substr(LastSeparator(exe) + 1);
  std::ofstream(dir_ / (base + ".cfg")) << "M11\n";
  std::ofstream(dir_ / "pic.cfg") << "M9\n";
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  // Both files are in reach. m would be 11 if the program's file were read instead of pic.cfg or
  // after it.
  ReadConfigFile(exe.c_str(), "pic.cfg");
  fs::current_path(old);
  EXPECT_EQ(g_reduction.m, 9);
}

}  // namespace

// The information report (-i0..-i2) and the version line, byte for byte.
//
// Files made by libtiff's tools and ImageMagick are read a second time by a
// small directory reader of this test, and the report expected from that
// reading is compared line for line with what karuvis prints.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/charset.h"
#include "support/run_process.h"
#include "support/tiff_builder.h"

namespace fs = std::filesystem;

namespace {

// Formats into a fixed 512-byte buffer, and vsnprintf cuts off what does not fit. Text of unknown
// length, such as the path and the tag strings, is therefore appended to the report directly and
// not passed through here. The attribute lets the compiler check the arguments against the format.
__attribute__((format(printf, 1, 2))) std::string Fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// ---- An independent reading of the first directory ----------------------

struct Ent {
  // The type code as stored. It decides which of v and text is filled: 3, 4 and 5 fill v, 1, 2 and
  // 7 fill text, and other codes leave both empty.
  uint16_t type = 0;
  // Number of values, not bytes. For a RATIONAL, v holds twice this many numbers.
  uint32_t count = 0;
  std::vector<uint64_t> v;   // numbers (RATIONAL: num, den pairs)
  std::string text;          // BYTE / ASCII
};

struct Dir {
  bool big = false;
  // The entry count the directory itself states. It can exceed tags.size(), because a repeated tag
  // is stored once, and it is the figure the report is expected to print.
  int entries = 0;
  std::map<uint16_t, Ent> tags;
  bool has(uint16_t t) const { return tags.count(t) != 0; }
  // Falls back to def both when the tag is absent and when it has no value at index i. A tag
  // stored as text has an empty v, so it also yields def here although has() is true.
  uint64_t get(uint16_t t, uint64_t def, size_t i = 0) const {
    auto it = tags.find(t);
    return it == tags.end() || it->second.v.size() <= i ? def : it->second.v[i];
  }
};

// Reads the classic 8-byte header and the first directory, sharing no code with the reader under
// test. Meant for complete files: at() in the helper below throws std::out_of_range when an offset
// leads past the end.
Dir ReadDir(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(f)), {});
  Dir dir;
  dir.big = d[0] == 'M';
  // Reads an n-byte unsigned number in the file's byte order. The bytes 01 02 give 0x0102 = 258 in
  // a Motorola file and 0x0201 = 513 in an Intel one.
  auto u = [&](size_t at, int n) {
    uint64_t x = 0;
    for (int i = 0; i < n; ++i) {
      // Going through uint8_t keeps bytes of 0x80 and above from being sign-extended into the
      // upper bits of the result.
      const uint64_t b = static_cast<uint8_t>(d.at(at + i));
      x |= dir.big ? b << (8 * (n - 1 - i)) : b << (8 * i);
    }
    return x;
  };
  const size_t ifd = u(4, 4);
  dir.entries = static_cast<int>(u(ifd, 2));
  // Bytes per value, indexed by TIFF type code 1 to 12; index 0 is a filler. RATIONAL (5) takes 8
  // bytes, a numerator and a denominator of 4 each.
  static const int kSize[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  for (int k = 0; k < dir.entries; ++k) {
    // Entries are 12 bytes each and follow the 2-byte entry count.
    const size_t e = ifd + 2 + 12 * k;
    Ent ent;
    const uint16_t tag = static_cast<uint16_t>(u(e, 2));
    ent.type = static_cast<uint16_t>(u(e + 2, 2));
    ent.count = static_cast<uint32_t>(u(e + 4, 4));
    const int size = ent.type <= 12 ? kSize[ent.type] : 1;
    // Values of at most 4 bytes in total sit in the entry itself; otherwise those 4 bytes hold a
    // file offset. Two SHORTs (4 bytes) are inline, three (6 bytes) are elsewhere.
    const size_t at = size * ent.count <= 4 ? e + 8 : u(e + 8, 4);
    if (ent.type == 1 || ent.type == 2 || ent.type == 7) {
      ent.text = d.substr(at, ent.count);
      // Cuts at the first NUL, so the terminator counted by an ASCII tag does not reach the
      // expected text. Without a NUL, find returns npos and the whole string stays.
      ent.text = ent.text.substr(0, ent.text.find('\0'));
    } else if (ent.type == 3 || ent.type == 4) {
      for (uint32_t i = 0; i < ent.count; ++i) ent.v.push_back(u(at + i * size, size));
    } else if (ent.type == 5) {
      for (uint32_t i = 0; i < 2 * ent.count; ++i) ent.v.push_back(u(at + i * 4, 4));
    }
    // emplace leaves an existing key alone, so the first of several entries with the same tag
    // wins.
    dir.tags.emplace(tag, ent);
  }
  return dir;
}

// Names by range, not by exact code, past 6: 7 and 8 both give "CCITT 1D/Word", while 32773 gives
// "PackBits". A missing tag arrives as 0 and gives "UnKnown".
const char* CompressionName(uint64_t c) {
  static const char* const kNames[] = {"UnKnown", "Un", "CCITT 1D", "Group 3 Fax", "Group 4 Fax", "LZW", "JPEG"};
  if (c <= 6) return kNames[c];
  return c <= 32771 ? "CCITT 1D/Word" : "PackBits";
}

// What the report of this directory reads, for files whose strips are
// described consistently (as the tools write them).
std::string ExpectedReport(const std::string& path, const Dir& d, const char* class_name, int level) {
  std::string r;
  // Width and height keep just their low 16 bits, so a stored 65537 would be expected as 1.
  const uint64_t w = d.get(256, 0) & 0xFFFF, h = d.get(257, 0) & 0xFFFF;
  const uint64_t comp = d.get(259, 0), photometric = d.get(262, 0);
  r += "MORAVEX Ver: 1.29.01\n";
  r += "入力ﾌｧｲﾙ名 : " + path + "\n";
  r += Fmt("画像ｻｲｽﾞ   : %u x %u\n", unsigned(w), unsigned(h));
  r += std::string("ﾊﾞｲﾄｵｰﾀﾞ   : ") + (d.big ? "Motorora format" : "Intel format") + "\n";
  r += Fmt("圧縮形式   : %s Compression\n", CompressionName(comp));
  r += std::string("TIFF種別   : ") + class_name + (comp == 3 || comp == 4 ? "(Class F)" : "") + "\n";
  if (level < 1) return r;
  const uint64_t spp = d.get(277, 1), bps = d.get(258, 1);
  const uint64_t planar = d.get(284, 0);
  // at() throws when the directory has no StripOffsets, so from level 1 up the file must have that
  // tag.
  const size_t nstrips = d.tags.at(273).count;
  uint64_t rps = d.get(278, 0);
  // A missing RowsPerStrip, or a lone strip that claims fewer rows than the image has, is taken as
  // the full height. A value larger than the height is kept and printed as it is.
  if (rps == 0 || (nstrips == 1 && rps < h)) rps = h;
  // Planar layout matters for the strip count just when there is more than one sample; the layout
  // line below still goes by the tag alone.
  const bool separate = planar == 2 && spp > 1;
  // Separate planes count one strip per sample only when a plane is one
  // strip; otherwise the strips of the first plane are counted.
  const uint64_t strips = rps >= h ? (separate ? spp : 1) : (h + rps - 1) / rps;
  // Rows are divided rounding up: 48 rows at 7 per strip give (48 + 6) / 7 = 7 strips, the last
  // one short.
  r += Fmt("存在TAG数  : %d\n", d.entries);
  r += std::string("ｲﾒｰｼﾞ構成  : ") + (planar == 2 ? "面順次" : "点順次") + "\n";
  r += std::string("ﾋﾞｯﾄ充填   : ") + (d.get(266, 1) == 2 ? "LSB->MSB" : "MSB->LSB") + "\n";
  r += Fmt("ﾌｧｲﾙﾌﾞﾛｯｸ  : %5u Strip /Image (1 Strip  = %5lu Rows)\n", unsigned(strips), (unsigned long)rps);
  r += Fmt("ﾋﾟｸｾﾙ構成  : %5d Sample/Pixel (1 Sample = %5d Bits)\n", int(spp), int(bps));
  // Min/MaxSampleValue reach the handle only when inline (one or two samples).
  const bool inline_min = d.has(280) && d.tags.at(280).count <= 2;
  const bool inline_max = d.has(281) && d.tags.at(281).count <= 2;
  // A list of three or more values counts as 0 here. That steers the report to the level line, and
  // the list is used in the per-sample lines instead.
  const uint64_t lo = inline_min ? d.get(280, 0) : 0, hi = inline_max ? d.get(281, 0) : 0;
  // The guard gives 0 from 32 bits up; 8 bits give 256 levels.
  const uint64_t levels = bps < 32 ? (uint64_t{1} << bps) : 0;
  if (lo == 0 && hi == 0) {
    // The number passes through a signed 32-bit value, so 31 bits per sample would be expected as
    // -2147483648.
    r += Fmt("階調限界値 : %ld level\n", long(int32_t(uint32_t(levels))));
    if (d.has(258) && d.tags.at(258).count >= 3) {
      for (uint32_t i = 0; i < d.tags.at(258).count; ++i) {
        const uint64_t b = d.get(258, 0, i);
        const uint64_t mn = d.has(280) && !inline_min ? d.get(280, 0, i) : 0;
        // Without a MaxSampleValue list the limit comes from the sample's own depth: 4 bits give
        // 16 - 1 = 15. With a list that is too short, get() yields 0 for the samples it does not
        // cover.
        const uint64_t mx = d.has(281) && !inline_max ? d.get(281, 0, i) : (uint64_t{1} << (b & 0xFF)) - 1;
        r += Fmt("  標本値(%d): %ld Bits (use value %3ld - %3ld)\n", int(i), long(b), long(mn), long(mx));
      }
    }
  } else {
    r += Fmt("色利用範囲 : %d ～ %d (Max colorlevel %ld)\n", int(lo), int(hi), long(levels));
  }
  r += std::string("最小値ｲﾒｰｼﾞ: ") + (photometric == 0 ? "White" : "Black") + "\n";
  // Both resolutions must be present; with one alone, neither line is expected.
  if (d.has(282) && d.has(283)) {
    static const char* const kUnits[] = {"", "Screen Resolution", "DotPerInch", "DotPerCentimeter"};
    // A missing ResolutionUnit counts as 2, inches. Units above 3 print as nothing.
    const uint64_t unit = d.get(296, 2);
    const char* u = unit <= 3 ? kUnits[unit] : "";
    auto res = [&](uint16_t t) {
      // A zero denominator gives 1.0, which avoids a division by zero and is also what the report
      // has to print for 0/0.
      const uint64_t den = d.get(t, 0, 1);
      return den ? double(d.get(t, 0, 0)) / double(den) : 1.0;
    };
    r += Fmt("解像度 X   : %6.2f %s\n", res(282), u);
    r += Fmt("       Y   : %6.2f %s\n", res(283), u);
  }
  if (comp == 3) {
    const uint64_t t4 = d.get(292, 0);
    // Bit 1 is tested before bit 2, so MR wins when both are set. The value 5 (4 + 1) reads as
    // byte-aligned EOL and MR.
    r += Fmt("T.4 Options: %s EOL, %s Compression\n", (t4 & 4) ? "byte align" : "bit fill",
             (t4 & 1) ? "MR" : (t4 & 2) ? "Un" : "MH");
  } else if (comp == 4) {
    r += Fmt("T.6 Options: %s Compression\n", (d.get(293, 0) & 2) ? "Un" : "");
  } else if (comp == 5) {
    r += Fmt("Predictor  : %s\n", d.get(317, 1) == 2 ? "ON" : "OFF");
  }
  // The table order is the order of the printed lines.
  const std::pair<uint16_t, const char*> texts[] = {
      {269, "ﾄﾞｷｭﾒﾝﾄ名称: "}, {270, "       ｺﾒﾝﾄ: "}, {271, "ｽｷｬﾅﾒｰｶｰ   : "},
      {272, "    形式   : "},  {305, "ｿﾌﾄｳｪｱ名称 : "}, {306, "作成日時   : "},
      {315, "ﾌｧｲﾙ作成者 : "}, {316, "作成機種   : "},  {33432, "ﾌｧｲﾙ作成   : "},
  };
  // The type check drops a text tag stored as a number, and also type 7, whose text ReadDir does
  // fill in.
  for (const auto& [tag, label] : texts)
    if (d.has(tag) && (d.tags.at(tag).type == 1 || d.tags.at(tag).type == 2))
      r += std::string(label) + d.tags.at(tag).text + "\n";
  if (level < 2) return r;
  r += "ﾌｧｲﾙ位置   : ";
  // One strip ends the report on the heading's own line, whatever the class. The class check below
  // is reached just with several strips.
  if (strips == 1) return r + "strip information no entry\n";
  r += "\n";
  // The strip code prepares only the classes it decodes.
  if (std::string(class_name) == "Class Y" || std::string(class_name) == "Class R CIELAB.") return r;
  uint64_t largest = 0;
  // Runs over the strips counted above, not over all table entries. With separate planes of
  // several strips each, the first plane alone is listed and Max Size covers no more than that.
  for (size_t i = 0; i < strips; ++i) {
    const uint64_t size = d.get(279, 0, i);
    largest = std::max(largest, size);
    r += Fmt(" Strip %3d : offset %8lX size %8ld Byte\n", int(i), (unsigned long)d.get(273, 0, i), long(size));
  }
  r += Fmt(" Max Size  : %lu Byte\n", (unsigned long)largest);
  return r;
}

// ---- Files made by the tools --------------------------------------------

class ToolFiles : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The order of the commands matters, since later
  // ones convert files made by earlier ones.
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/karuvis-front-report-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto sh = [](const std::string& cmd) {
      ProcessResult r = RunProcess({"/bin/sh", "-c", "cd " + dir_ + " && " + cmd});
      // ASSERT leaves just the lambda: after a failed command the remaining ones still run, and
      // each reports its own failure.
      ASSERT_EQ(r.status, 0) << cmd << "\n" << r.err;
    };
    sh("convert -size 64x48 gradient:black-white -depth 8 -type Grayscale g8.tif");
    sh("convert -size 64x48 gradient:red-blue -depth 8 -type TrueColor rgb.tif");
    sh("convert -size 64x48 gradient:red-blue -depth 4 -colors 16 -type Palette p4.tif");
    sh("convert -size 64x48 gradient:red-blue -colors 100 -type Palette -depth 8 p8.tif");
    sh("convert -size 64x48 gradient: -monochrome -depth 1 b.tif");
    sh("convert -size 64x48 gradient:red-blue -depth 8 -colorspace CMYK cmyk.tif");
    sh("convert -size 64x48 gradient:red-blue -depth 8 -alpha on rgba.tif");
    sh("convert -size 64x48 gradient: -depth 16 g16.tif");
    sh("tiffcp -B -c lzw:2 -r 16 g8.tif g8_lzw_mm.tif");
    sh("tiffcp -L -c packbits -r 10 rgb.tif rgb_pb.tif");
    sh("tiffcp -B -c none -r 7 rgb.tif rgb_mm_strips.tif");
    sh("tiffcp -p separate rgb.tif rgb_planar.tif");
    sh("tiffcp -c zip -r 8 g8.tif g8_zip.tif");
    sh("tiffcp -c jpeg -r 16 rgb.tif rgb_jpeg.tif");
    sh("tiffcp -c g3 -r 12 b.tif b_g3.tif");
    sh("tiffcp -B -c g3:2d:fill b.tif b_g3_2d.tif");
    sh("tiffcp -c g4 b.tif b_g4.tif");
    sh("tiffcp -c lzw -r 5 b.tif b_lzw.tif");
    sh("tiffcp -c lzw -r 20 p4.tif p4_lzw.tif");
    sh("convert -size 64x48 gradient:black-white -depth 4 -type Grayscale g4.tif");
    sh("convert -size 64x48 gradient:black-white -depth 2 -type Grayscale g2.tif");
    sh("convert -size 64x48 gradient:red-blue -colors 2 -type Palette p1.tif");
    sh("tiffcp -f lsb2msb g4.tif g4_fill2.tif");
    sh("convert -size 64x48 gradient: -monochrome b.pbm && ppm2tiff b.pbm bw.tif");
    sh("tiffcp -B -c g3 -f lsb2msb -r 16 bw.tif bw_g3_fill2.tif");
    sh("tiffcp -c lzw:2 -r 12 rgba.tif rgba_lzw.tif");
    // tiffset edits in place, so it comes last: the files derived above from g8.tif and rgb.tif
    // were made before these tags were set.
    sh("tiffset -s 270 'scan of a gradient' g8.tif && tiffset -s 315 'someone' g8.tif");
    sh("tiffset -s 296 3 rgb.tif");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static std::string dir_;
};
std::string ToolFiles::dir_;

struct ToolCase {
  const char* file;
  const char* class_name;   // null: the report refuses the file
};

TEST_F(ToolFiles, ReportsMatchAnIndependentReadingAtEveryLevel) {
  // The class names are written by hand, because ReadDir does not classify; the rest of each
  // report is computed from the directory.
  const std::vector<ToolCase> cases = {
      {"g8.tif", "Class G 8 BitsSample"},      {"rgb.tif", "Class R"},
      {"p4.tif", "Class P 4 BitsSample"},      {"p8.tif", "Class P 8 BitsSample"},
      {"b.tif", "Class B"},                    {"cmyk.tif", "Class S"},
      {"rgba.tif", "Class R"},                 {"g16.tif", nullptr},
      {"g8_lzw_mm.tif", "Class G 8 BitsSample"}, {"rgb_pb.tif", "Class R"},
      {"rgb_mm_strips.tif", "Class R"},        {"rgb_planar.tif", "Class R"},
      {"g8_zip.tif", "Class G 8 BitsSample"},  {"rgb_jpeg.tif", "Class Y"},
      {"b_g3.tif", "Class B"},                 {"b_g3_2d.tif", "Class B"},
      {"b_g4.tif", "Class B"},                 {"b_lzw.tif", "Class B"},
      {"p4_lzw.tif", "Class P 4 BitsSample"},
      {"g4.tif", "Class G 4 BitsSample"},      {"g2.tif", "Class G 2 BitsSample"},
      {"p1.tif", "Class P 1 BitsSample"},      {"g4_fill2.tif", "Class Towns  16 Color"},
      {"bw.tif", "Class B"},                   {"bw_g3_fill2.tif", "Class B"},
      {"rgba_lzw.tif", "Class R"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + "/" + c.file;
    const Dir d = ReadDir(path);
    // Level 5 is compared with the level 2 report, which pins that higher levels add nothing.
    for (int level : {0, 1, 2, 5}) {
      SCOPED_TRACE(std::string(c.file) + " level " + std::to_string(level));
      ProcessResult r = RunKaruvis({"-i" + std::to_string(level), path});
      ASSERT_FALSE(r.signaled);
      // A refused file must give the same single line at each level and print nothing after the
      // banner.
      if (!c.class_name) {
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "(MORAVEX v1.29.1) この形式のTIFFには対応していません\n");
        EXPECT_EQ(AfterBanner(r.out), "");
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(AfterBanner(r.out), ExpectedReport(path, d, c.class_name, std::min(level, 2)));
    }
  }
}

TEST_F(ToolFiles, ReportInCp932) {
  const std::string path = dir_ + "/g8_lzw_mm.tif";
  ProcessOptions o;
  o.env = {{"KARUVIS_CHARSET", "sjis"}};
  ProcessResult r = RunKaruvis({"-i2", path}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AfterBanner(r.out), ToCp932(ExpectedReport(path, ReadDir(path), "Class G 8 BitsSample", 2)));
}

// ---- Crafted files -------------------------------------------------------

std::string RunReport(const TiffBuilder& b, const std::string& level, ProcessResult* full = nullptr,
                      const char* charset = "utf-8") {
  TempTiff file(b, "crafted.tif");
  ProcessOptions o;
  // Running inside the file's directory lets the program be given the bare name, so the report's
  // file name line is the same on each run.
  o.cwd = file.dir();
  o.env = {{"KARUVIS_CHARSET", charset}};
  ProcessResult r = RunKaruvis({"-i" + level, "crafted.tif"}, o);
  if (full) *full = r;
  return AfterBanner(r.out);
}

TEST(FrontReport, LevelZeroOnAPaletteFileIsSixLines) {
  TiffBuilder b;
  b.Short(256, 4).Short(257, 2).Short(258, 8).Short(259, 1).Short(262, 3);
  // An 8-bit palette needs 3 x 256 = 768 colour map values.
  b.Shorts(320, std::vector<uint32_t>(768, 0x8000)).Strips({Bytes(8, 1)});
  const std::string expected =
      "MORAVEX Ver: 1.29.01\n"
      "入力ﾌｧｲﾙ名 : crafted.tif\n"
      "画像ｻｲｽﾞ   : 4 x 2\n"
      "ﾊﾞｲﾄｵｰﾀﾞ   : Intel format\n"
      "圧縮形式   : Un Compression\n"
      "TIFF種別   : Class P 8 BitsSample\n";
  EXPECT_EQ(RunReport(b, "0"), expected);
  EXPECT_EQ(RunReport(b, "0", nullptr, "sjis"), ToCp932(expected));
}

TEST(FrontReport, CraftedDetails) {
  // Motorola, 40000 pixels wide, JPEGProc, resolutions without a unit, a
  // text tag stored as SHORT (left out), Min/MaxSampleValue inline.
  TiffBuilder b(TiffBuilder::kMotorola);
  // 40000 does not fit a signed 16-bit number, so a signed width would show up as negative.
  b.Short(256, 40000).Short(257, 1).Short(258, 8).Short(259, 6).Short(262, 1);
  b.Rational(282, 300, 1).Rational(283, 0, 0).Short(0x200, 1).Short(305, 7);
  // The inline 3 and 250 select the range line in place of the level line. The twelve tags set
  // here and the two for the strip table make the expected count of 14.
  b.Short(280, 3).Short(281, 250).Ascii(33432, "(c) nobody").Strips({Bytes(64, 0)});
  const std::string expected =
      "MORAVEX Ver: 1.29.01\n"
      "入力ﾌｧｲﾙ名 : crafted.tif\n"
      "画像ｻｲｽﾞ   : 40000 x 1\n"
      "ﾊﾞｲﾄｵｰﾀﾞ   : Motorora format\n"
      "圧縮形式   : JPEG Compression\n"
      "TIFF種別   : Class G 8 BitsSample(JPEG-in-TIFF)\n"
      "存在TAG数  : 14\n"
      "ｲﾒｰｼﾞ構成  : 点順次\n"
      "ﾋﾞｯﾄ充填   : MSB->LSB\n"
      "ﾌｧｲﾙﾌﾞﾛｯｸ  :     1 Strip /Image (1 Strip  =     1 Rows)\n"
      "ﾋﾟｸｾﾙ構成  :     1 Sample/Pixel (1 Sample =     8 Bits)\n"
      "色利用範囲 : 3 ～ 250 (Max colorlevel 256)\n"
      "最小値ｲﾒｰｼﾞ: Black\n"
      "解像度 X   : 300.00 DotPerInch\n"
      "       Y   :   1.00 DotPerInch\n"
      "ﾌｧｲﾙ作成   : (c) nobody\n"
      "ﾌｧｲﾙ位置   : strip information no entry\n";
  ProcessResult r;
  EXPECT_EQ(RunReport(b, "2", &r), expected);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(FrontReport, SampleLinesAndStripListing) {
  // Three samples with a MaxSampleValue list shorter than BitsPerSample, two
  // inline SHORT strips (both listed), 16-bit levels line, T.4 options.
  TiffBuilder b;
  // The first sample's 8 bits decide the level line, 256. Four rows at two per strip make two
  // strips.
  b.Short(256, 2).Short(257, 4).Shorts(258, {8, 4, 16}).Short(259, 3).Short(262, 2).Short(277, 3);
  // The three listed maxima replace those implied by the depth, so the 16-bit sample ends at 99
  // and not 65535.
  b.Long(278, 2).Long(292, 5).Shorts(281, {200, 15, 99});
  const int s0 = b.Blob(Bytes(10, 1), 0x100);
  const int s1 = b.Blob(Bytes(6, 2), 0x200);
  // Two SHORTs fill the entry's 4 bytes exactly, so both tables are inline. The listing prints the
  // offsets in hexadecimal, as 100 and 200.
  b.OffsetsOf(273, 3, {s0, s1}).CountsOf(279, 3, {s0, s1});
  ProcessResult r;
  const std::string out = RunReport(b, "2", &r);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string expected_tail =
      "ﾌｧｲﾙﾌﾞﾛｯｸ  :     2 Strip /Image (1 Strip  =     2 Rows)\n"
      "ﾋﾟｸｾﾙ構成  :     3 Sample/Pixel (1 Sample =     8 Bits)\n"
      "階調限界値 : 256 level\n"
      "  標本値(0): 8 Bits (use value   0 - 200)\n"
      "  標本値(1): 4 Bits (use value   0 -  15)\n"
      "  標本値(2): 16 Bits (use value   0 -  99)\n"
      "最小値ｲﾒｰｼﾞ: Black\n"
      "T.4 Options: byte align EOL, MR Compression\n"
      "ﾌｧｲﾙ位置   : \n"
      " Strip   0 : offset      100 size       10 Byte\n"
      " Strip   1 : offset      200 size        6 Byte\n"
      " Max Size  : 10 Byte\n";
  ASSERT_GE(out.size(), expected_tail.size());
  EXPECT_EQ(out.substr(out.find("ﾌｧｲﾙﾌﾞﾛｯｸ")), expected_tail);
  EXPECT_NE(out.find("TIFF種別   : Class R(Class F)\n"), std::string::npos) << out;
}

TEST(FrontReport, FailuresEndWith255) {
  struct Case {
    Bytes bytes;
    const char* err;
  };
  TiffBuilder good;
  good.Short(256, 4).Short(257, 2).Short(258, 8).Short(262, 1).Strips({Bytes(8, 1)});
  const Bytes whole = good.Build();
  // Each failure gives two lines, the specific cause first and the closing message second. The
  // cases stop at successive stages: no byte order mark, 43 in place of the TIFF number 42, and 9
  // bytes, which hold the header but no complete directory.
  const std::vector<Case> cases = {
      {Bytes{}, "(MORAVEX v1.29.1) ﾊﾞｲﾄｵｰﾀﾞｰﾏｰｶが検出出来ません\n"
                "(MORAVEX v1.29.1) 指定されたﾌｧｲﾙが存在しないか、TIFFﾌｧｲﾙではありません\n"},
      {Bytes{'I', 'I', 43, 0, 8, 0, 0, 0},
       "(MORAVEX v1.29.1) このﾌｧｲﾙはTIFFとして認識出来ません\n"
       "(MORAVEX v1.29.1) 指定されたﾌｧｲﾙが存在しないか、TIFFﾌｧｲﾙではありません\n"},
      {Bytes(whole.begin(), whole.begin() + 9),
       "(MORAVEX v1.29.1) IFDの構造が誤っています\n"
       "(MORAVEX v1.29.1) この形式のTIFFには対応していません\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    TempTiff file(cases[i].bytes, "bad.tif");
    ProcessResult r = RunKaruvis({"-i2", file.path()});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, cases[i].err);
    EXPECT_EQ(AfterBanner(r.out), "");
  }
}

TEST(FrontReport, UnreadableStripTableFailsOnlyTheLevelThatReadsIt) {
  TiffBuilder b;
  b.Short(256, 4).Short(257, 4).Short(258, 8).Short(262, 1).Short(278, 2).Short(259, 32773);
  // Two LONGs need 8 bytes, so the value is an offset, and this one lies far beyond the end of the
  // file. Level 1 needs the count alone and succeeds; level 2 has to read the offsets.
  b.Raw(273, 4, 2, 0x7FFF0000).Longs(279, {4, 4});
  ProcessResult r;
  RunReport(b, "1", &r);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string out = RunReport(b, "2", &r);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "(MORAVEX v1.29.1) fileの構造に異常があるか、内部でｴﾗｰが発生しました\n");
  // The heading is printed before the strip table is read, so it remains as the last output of the
  // failed report.
  EXPECT_EQ(out.substr(out.size() - std::string("ﾌｧｲﾙ位置   : \n").size()), "ﾌｧｲﾙ位置   : \n");
}

TEST(FrontReport, VersionLine) {
  ProcessResult r = RunKaruvis({"-V"});
  EXPECT_EQ(AfterBanner(r.out), "This software MORAVEX version 1.29.1 used.\n");
  // The version option ends with status 1, not 0, even though it prints its line normally.
  EXPECT_EQ(r.status, 1);
}

}  // namespace

// The command line: usage, option rules and messages, exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/charset.h"
#include "support/run_process.h"
#include "support/tiff_builder.h"
#include "viewer/frontend.h"

namespace {

// Compared in full with what follows the banner, so a change to the program's help has to be made
// here too, down to the spaces. It is UTF-8 and gets converted for the Shift-JIS run.
const char kUsage[] =
    "usage : KARUVIS {-opt} filename[.tif] {-opt}\n"
    "  opt > -i[n]   TIFF情報表示\n"
    "                n: 0 TIFF Class表示\n"
    "                   1 TIFF Class+TAG情報表示(ﾃﾞﾌｫﾙﾄ)\n"
    "                   2 TIFF Class+TAG+ﾌｧｲﾙ位置情報表示\n"
    "        -m[n]   表示画面ﾓｰﾄﾞ指示\n"
    "                n: 0 16階調ｸﾞﾚｰｽｹｰﾙで表示\n"
    "                   1 1pass 簡易減色表示(ﾃﾞﾌｫﾙﾄ)\n"
    "                   2 2pass 減色表示\n"
    "        -g[n|-] γ補正値設定\n"
    "                n: CRTのγ値(ﾃﾞﾌｫﾙﾄ=2.2)\n"
    "                '-'付加で補正解除\n"
    "        -nc[-]  ｾﾝﾀﾘﾝｸﾞ抑制\n"
    "                '-'付加で抑制解除\n";

TEST(FrontUsage, NoArgumentsPrintsBannerAndUsageInBothEncodings) {
  for (const char* charset : {"utf-8", "sjis"}) {
    SCOPED_TRACE(charset);
    ProcessOptions o;
    o.env = {{"KARUVIS_CHARSET", charset}};
    ProcessResult r = RunKaruvis({}, o);
    EXPECT_EQ(r.status, 1);
    // The usage text goes to standard output although the run ends with status 1.
    EXPECT_EQ(r.err, "");
    // The banner is checked loosely, for the name and the version, and then cut off. The rest must
    // match exactly.
    const std::string banner = r.out.substr(0, r.out.find('\n'));
    EXPECT_NE(banner.find("KARUVIS"), std::string::npos);
    EXPECT_NE(banner.find("1.53"), std::string::npos);
    const std::string expected = std::string(charset) == "sjis" ? ToCp932(kUsage) : kUsage;
    EXPECT_EQ(AfterBanner(r.out), expected);
  }
}

// Half-width kana take one byte each in CP932 but three in UTF-8. The sound mark ﾟ is a character
// of its own, so the word is six bytes, and a seventh is compared for the space after it.
TEST(FrontUsage, HalfWidthKatakanaAreSingleBytesInCp932) {
  ProcessOptions o;
  o.env = {{"KARUVIS_CHARSET", "sjis"}};
  ProcessResult r = RunKaruvis({"-x"}, o);
  // "ｵﾌﾟｼｮﾝ -x の指定が間違っています": ｵ ﾌ ﾟ ｼ ｮ ﾝ are B5 CC DF BC AE DD.
  EXPECT_EQ(AfterBanner(r.out).substr(0, 7), "\xB5\xCC\xDF\xBC\xAE\xDD ");
  EXPECT_EQ(r.status, 1);
}

struct OptionCase {
  std::vector<std::string> args;
  std::string out;   // after the banner
  int status;
};

TEST(FrontOptions, RejectedOptionsAndMissingNames) {
  // The message for a command line whose options are fine but which names no file. "--page=2" ends
  // here as well, since the number is part of the option.
  const std::string none = "処理ﾌｧｲﾙ名を指定してください\n";
  // "-V" prints this and ends with status 1, while the long "--version" ends with 0. The last row
  // has both, and the first one decides.
  const std::string version = "This software MORAVEX version 1.29.1 used.\n";
  // The echoed option shows how far it was read. An unknown letter comes back as typed; after -m
  // and -i the option letter is in upper case and the rest as typed ("-M3x"); after -n the whole
  // text is in upper case ("-NAB-C"). A bad number after "--page" is echoed together with it, as
  // in "--page -1".
  const std::vector<OptionCase> cases = {
      {{"-m3"}, "ｵﾌﾟｼｮﾝ -M3 の指定が間違っています\n", 1},
      {{"-M3x", "a"}, "ｵﾌﾟｼｮﾝ -M3x の指定が間違っています\n", 1},
      {{"-i/"}, "ｵﾌﾟｼｮﾝ -I/ の指定が間違っています\n", 1},
      {{"-I;"}, "ｵﾌﾟｼｮﾝ -I; の指定が間違っています\n", 1},
      {{"-nx"}, "ｵﾌﾟｼｮﾝ -NX の指定が間違っています\n", 1},
      {{"-Nab-c"}, "ｵﾌﾟｼｮﾝ -NAB-C の指定が間違っています\n", 1},
      {{"-n"}, "ｵﾌﾟｼｮﾝ -N の指定が間違っています\n", 1},
      {{"-x3"}, "ｵﾌﾟｼｮﾝ -x3 の指定が間違っています\n", 1},
      {{"-"}, "ｵﾌﾟｼｮﾝ - の指定が間違っています\n", 1},
      {{"-5", "file"}, "ｵﾌﾟｼｮﾝ -5 の指定が間違っています\n", 1},
      // The first rejected option ends the run; later ones are not looked at.
      {{"file", "-q", "-m9"}, "ｵﾌﾟｼｮﾝ -q の指定が間違っています\n", 1},
      {{"-x", "-V"}, "ｵﾌﾟｼｮﾝ -x の指定が間違っています\n", 1},
      {{"-V", "-x"}, version, 1},
      {{"-V", "no-such-file"}, version, 1},
      {{"-v"}, version, 1},
      {{"-M"}, none, 1},
      {{"-i"}, none, 1},
      {{"-i:", "-m2", "-g2.2", "-E9", "-nc", "-nc-", "-NCX"}, none, 1},
      // Long options other than ours are unknown option letters, as before.
      {{"--"}, "ｵﾌﾟｼｮﾝ -- の指定が間違っています\n", 1},
      {{"--foo", "a"}, "ｵﾌﾟｼｮﾝ --foo の指定が間違っています\n", 1},
      {{"--HELP"}, "ｵﾌﾟｼｮﾝ --HELP の指定が間違っています\n", 1},
      {{"--pages=2"}, "ｵﾌﾟｼｮﾝ --pages=2 の指定が間違っています\n", 1},
      {{"--page=0", "a"}, "ｵﾌﾟｼｮﾝ --page=0 の指定が間違っています\n", 1},
      {{"--page=", "a"}, "ｵﾌﾟｼｮﾝ --page= の指定が間違っています\n", 1},
      {{"--page=2x", "a"}, "ｵﾌﾟｼｮﾝ --page=2x の指定が間違っています\n", 1},
      {{"--page=+2", "a"}, "ｵﾌﾟｼｮﾝ --page=+2 の指定が間違っています\n", 1},
      {{"--page=65536", "a"}, "ｵﾌﾟｼｮﾝ --page=65536 の指定が間違っています\n", 1},
      {{"a", "--page"}, "ｵﾌﾟｼｮﾝ --page の指定が間違っています\n", 1},
      {{"--page", "-1", "a"}, "ｵﾌﾟｼｮﾝ --page -1 の指定が間違っています\n", 1},
      {{"--page=2"}, none, 1},
      {{"-x", "--help"}, "ｵﾌﾟｼｮﾝ -x の指定が間違っています\n", 1},
      {{"-V", "--version"}, version, 1},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ProcessResult r = RunKaruvis(c.args);
    EXPECT_EQ(AfterBanner(r.out), c.out);
    EXPECT_EQ(r.status, c.status);
    // Option errors belong on standard output; the error stream must stay empty.
    EXPECT_EQ(r.err, "");
  }
}

TEST(FrontOptions, MessagesInCp932KeepTheArgumentBytes) {
  ProcessOptions o;
  o.env = {{"KARUVIS_CHARSET", "sjis"}};
  // The argument is bytes from outside: it is not converted.
  ProcessResult r = RunKaruvis({"-x\xC3\xA9"}, o);
  // Put together from three parts, so that the two argument bytes do not pass through ToCp932.
  // Converting the whole line would change them.
  EXPECT_EQ(AfterBanner(r.out), ToCp932("ｵﾌﾟｼｮﾝ -") + "x\xC3\xA9" + ToCp932(" の指定が間違っています\n"));
  r = RunKaruvis({"-i"}, o);
  EXPECT_EQ(AfterBanner(r.out), ToCp932("処理ﾌｧｲﾙ名を指定してください\n"));
}

struct ParseCase {
  std::vector<const char*> args;
  FrontAction action;
  // level is the digit after -i and mode the one after -m; both are 1 unless an option says
  // otherwise.
  int level, mode;
  // 0.0 means that no value was given, and 1.0 that the correction is switched off with a trailing
  // minus.
  double gamma;
  int threshold;
  int centering;
  const char* file;
};

TEST(FrontOptions, AcceptedValues) {
  using A = FrontAction;
  // The level is one character minus '0', so ':' (58 - 48) gives 10, and "-i12" gives 1 with the 2
  // ignored. The neighbours '/' and ';' are the ones rejected in the table above. -E wraps at 16
  // bits: 70000 - 65536 = 4464. A later option replaces an earlier one even when it has no value,
  // so "-g3 -g" is back at 0.0, and of two file names the last stays.
  const std::vector<ParseCase> cases = {
      {{}, A::Display, 1, 1, 0.0, 0, 1, ""},
      {{"-i:"}, A::Report, 10, 1, 0.0, 0, 1, ""},
      {{"-i12"}, A::Report, 1, 1, 0.0, 0, 1, ""},
      {{"-I0"}, A::Report, 0, 1, 0.0, 0, 1, ""},
      {{"-M"}, A::Display, 1, 1, 0.0, 0, 1, ""},
      {{"-m0x"}, A::Display, 1, 0, 0.0, 0, 1, ""},
      // The last of -i and -m decides; each keeps its own value.
      {{"-i9", "-m2"}, A::Display, 9, 2, 0.0, 0, 1, ""},
      {{"-m2", "-i"}, A::Report, 1, 2, 0.0, 0, 1, ""},
      {{"-g-"}, A::Display, 1, 1, 1.0, 0, 1, ""},
      {{"-g2-"}, A::Display, 1, 1, 1.0, 0, 1, ""},
      {{"-g2.25"}, A::Display, 1, 1, 2.25, 0, 1, ""},
      {{"-g1.8"}, A::Display, 1, 1, 1.8, 0, 1, ""},
      {{"-G.5"}, A::Display, 1, 1, 0.5, 0, 1, ""},
      {{"-g1.8junk"}, A::Display, 1, 1, 1.8, 0, 1, ""},
      {{"-g"}, A::Display, 1, 1, 0.0, 0, 1, ""},
      {{"-g0"}, A::Display, 1, 1, 0.0, 0, 1, ""},
      {{"-g."}, A::Display, 1, 1, 0.0, 0, 1, ""},
      {{"-g3", "-g"}, A::Display, 1, 1, 0.0, 0, 1, ""},
      {{"-nc"}, A::Display, 1, 1, 0.0, 0, 0, ""},
      {{"-NC"}, A::Display, 1, 1, 0.0, 0, 0, ""},
      {{"-ncx"}, A::Display, 1, 1, 0.0, 0, 0, ""},
      {{"-nc", "-nC-"}, A::Display, 1, 1, 0.0, 0, 1, ""},
      {{"-nc-x"}, A::Display, 1, 1, 0.0, 0, 1, ""},
      {{"-E12"}, A::Display, 1, 1, 0.0, 12, 1, ""},
      {{"-e \t-7x"}, A::Display, 1, 1, 0.0, -7, 1, ""},
      {{"-E+3"}, A::Display, 1, 1, 0.0, 3, 1, ""},
      {{"-Ex5"}, A::Display, 1, 1, 0.0, 0, 1, ""},
      {{"-E70000"}, A::Display, 1, 1, 0.0, 4464, 1, ""},   // wraps at 16 bits
      {{"one", "-i", "two"}, A::Report, 1, 1, 0.0, 0, 1, "two"},
  };
  for (const auto& c : cases) {
    // The arguments are string literals with their const cast away, so ParseCommandLine must not
    // write into them. There is no null pointer after the last one either; the count alone marks
    // the end.
    std::vector<char*> argv{const_cast<char*>("karuvis")};
    std::string joined;
    for (const char* a : c.args) {
      argv.push_back(const_cast<char*>(a));
      joined += std::string(a) + " ";
    }
    SCOPED_TRACE(joined);
    // A new object for each case, so values left over from the case before cannot hide a missing
    // default.
    FrontOptions o;
    ASSERT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &o), ParseResult::Ok);
    EXPECT_EQ(o.action, c.action);
    EXPECT_EQ(o.info_level, c.level);
    EXPECT_EQ(o.display_mode, c.mode);
    EXPECT_DOUBLE_EQ(o.gamma, c.gamma);
    EXPECT_EQ(o.error_threshold, c.threshold);
    EXPECT_EQ(o.centering, c.centering);
    EXPECT_EQ(o.file_name, c.file);
  }
}

TEST(FrontOptions, PageNumbers) {
  // 65535 is the highest page accepted; 65536 is among the rejected options above. Leading zeros
  // are allowed, and the last "--page" counts.
  const std::vector<std::pair<std::vector<const char*>, int>> cases = {
      {{}, 1},
      {{"--page=2"}, 2},
      {{"--page", "7", "f"}, 7},
      {{"--page=65535"}, 65535},
      {{"--page=3", "--page=1"}, 1},
      {{"--page=007"}, 7},
  };
  for (const auto& [args, page] : cases) {
    std::vector<char*> argv{const_cast<char*>("karuvis")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    FrontOptions o;
    ASSERT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &o), ParseResult::Ok);
    // The first case has no arguments, so args[0] must not be read there.
    EXPECT_EQ(o.page, page) << (args.empty() ? "" : args[0]);
  }
  // "--page N" takes N as the number, not as the file name.
  char* argv[] = {const_cast<char*>("karuvis"), const_cast<char*>("--page"), const_cast<char*>("2")};
  FrontOptions o;
  ASSERT_EQ(ParseCommandLine(3, argv, &o), ParseResult::Ok);
  EXPECT_EQ(o.file_name, "");
}

TEST(FrontOptions, HelpAndVersionEndWithZeroWhereverTheyStand) {
  // The second list has a bad "-x" after "--help". Help is reached first and ends the run, whereas
  // "-x --help" in the table above is an error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"file.tif", "-m2", "--help", "-x"}}) {
    ProcessResult r = RunKaruvis(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // rfind at position 0 checks the first line alone, leaving the rest of the help free to
    // change.
    EXPECT_EQ(AfterBanner(r.out).rfind("Usage: karuvis [OPTION]... FILE[.tif] [OPTION]...\n", 0), 0u);
  }
  ProcessResult r = RunKaruvis({"x", "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AfterBanner(r.out), "karuvis 1.53\nMORAVEX library 1.29.1\n");
  // Text that cannot be written is a failure.
  if (access("/dev/full", W_OK) == 0) {
    for (const char* option : {"--help", "--version"}) {
      // The shell is there for the redirection. exec replaces it with the program, so the status
      // is the program's own. Writes to /dev/full fail with "no space left".
      std::string run = "exec '";
      run += KaruvisExe();
      run += "' ";
      run += option;
      run += " >/dev/full";
      r = RunProcess({"/bin/sh", "-c", run});
      EXPECT_EQ(r.status, 255) << option;
      EXPECT_EQ(r.err, "karuvis: cannot write to standard output\n");
    }
  }
}

TEST(FrontNames, DefaultExtensionAndConfigurationName) {
  // What counts as an extension is a last dot followed by ordinary text. "NAME." and "..\PICT"
  // have none and get ".TIF", but in "DIR.X\FILE" the dot of the directory name is taken for one,
  // so nothing is added.
  const std::vector<std::pair<std::string, std::string>> ext = {
      {"IMAGE", "IMAGE.TIF"},      {"..\\PICT", "..\\PICT.TIF"}, {"../pict", "../pict.TIF"},
      {"NAME.", "NAME..TIF"},      {"A.TIF", "A.TIF"},           {"DIR.X\\FILE", "DIR.X\\FILE"},
      {"a.b/c.tiff", "a.b/c.tiff"}, {"x.", "x..TIF"},
  };
  for (const auto& [in, out] : ext) EXPECT_EQ(WithDefaultExtension(in), out) << in;
  // The text after the last dot gives way to CFG. "NAME..TIF" therefore keeps its first dot.
  EXPECT_EQ(ConfigFileName("PIC.TIF"), "PIC.CFG");
  EXPECT_EQ(ConfigFileName("a.b/c.TIF"), "a.b/c.CFG");
  EXPECT_EQ(ConfigFileName("NAME..TIF"), "NAME..CFG");
}

// A small good file in a directory of its own.
struct Scratch {
  TiffBuilder b;
  // Held by pointer because the file is made from the finished builder, which is filled in the
  // constructor's body.
  std::unique_ptr<TempTiff> file;
  explicit Scratch(const std::string& name) {
    b.Short(256, 8).Short(257, 2).Short(258, 8).Short(259, 1).Short(262, 1).Strips({Bytes(16, 0x80)});
    file = std::make_unique<TempTiff>(b, name);
  }
};

TEST(FrontRun, ReportFindsTheNameWithDefaultExtensionCaselessly) {
  Scratch s("photo.tif");
  ProcessOptions o;
  o.cwd = s.file->dir();
  ProcessResult r = RunKaruvis({"-i0", "photo"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  // The disk has photo.tif. The name gets ".TIF" added and is then found regardless of case, but
  // the report shows the name that was asked for, not the one on disk.
  EXPECT_NE(r.out.find("入力ﾌｧｲﾙ名 : photo.TIF\n"), std::string::npos) << r.out;
  // Two names: the second one counts.
  r = RunKaruvis({"-i0", "missing", "photo.tif"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  // -m1 then -i: the report.
  r = RunKaruvis({"-m1", "-i", "photo"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("TIFF種別   : Class G 8 BitsSample\n"), std::string::npos);
}

// Pages of widths 8 and 16.
struct TwoPages {
  // The pages differ in width, which the report shows, and in grey value (0x80 and 0x40), so that
  // the displayed pictures differ too.
  TiffBuilder b;
  std::unique_ptr<TempTiff> file;
  TwoPages() {
    b.Short(256, 8).Short(257, 2).Short(258, 8).Short(259, 1).Short(262, 1).Strips({Bytes(16, 0x80)});
    b.NewDirectory().Short(256, 16).Short(257, 2).Short(258, 8).Short(259, 1).Short(262, 1)
        .Strips({Bytes(32, 0x40)});
    file = std::make_unique<TempTiff>(b, "two.tif");
  }
};

TEST(FrontRun, PageChoosesTheImageOfReportAndDisplay) {
  TwoPages s;
  ProcessOptions o;
  o.cwd = s.file->dir();
  const std::string size1 = "画像ｻｲｽﾞ   : 8 x 2\n", size2 = "画像ｻｲｽﾞ   : 16 x 2\n";
  struct Case {
    std::vector<std::string> args;
    std::string size;   // in the report
  };
  // "--page" stands before and after the file name and in both spellings, since its place should
  // not matter.
  for (const Case& c : std::vector<Case>{{{"-i0", "two"}, size1},
                                         {{"-i0", "--page=1", "two"}, size1},
                                         {{"--page=2", "-i0", "two"}, size2},
                                         {{"-i2", "two", "--page", "2"}, size2}}) {
    SCOPED_TRACE(c.args[1]);
    ProcessResult r = RunKaruvis(c.args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.size), std::string::npos) << r.out;
  }
  // The display, in every mode (mode 2 reads the page twice), shows what a
  // file holding only that page shows.
  TiffBuilder only;
  only.Short(256, 16).Short(257, 2).Short(258, 8).Short(259, 1).Short(262, 1).Strips({Bytes(32, 0x40)});
  TempTiff second(only, "second.tif");
  // Displays an image into shown.png in dir and returns the file's bytes. Calls for the same
  // directory overwrite that file, so the content is read back before the next run.
  auto screen = [](const std::vector<std::string>& args, const std::string& dir) {
    ProcessOptions po;
    po.cwd = dir;
    po.env = {{"KARUVIS_VIDEO", "png:" + dir + "/shown.png"}};
    ProcessResult r = RunKaruvis(args, po);
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(dir + "/shown.png", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const char* mode : {"-m0", "-m1", "-m2"}) {
    SCOPED_TRACE(mode);
    const std::string shown = screen({mode, "--page=2", "two"}, s.file->dir());
    // If no file was written, both sides of the next comparison would be empty strings and equal.
    EXPECT_FALSE(shown.empty());
    // Compared with == inside EXPECT_TRUE, which keeps the bytes of the PNG out of a failure
    // message.
    EXPECT_TRUE(shown == screen({mode, "second"}, second.dir()));
    // Page 1 has to look different. Otherwise the match above would hold even if "--page" were
    // ignored.
    EXPECT_FALSE(shown == screen({mode, "two"}, s.file->dir()));
  }
}

TEST(FrontRun, APageTheFileDoesNotHaveIsRefusedWith255) {
  TwoPages s;
  ProcessOptions o;
  o.cwd = s.file->dir();
  // The report, a one-pass display and the two-pass display, which must all give the same refusal.
  for (const char* action : {"-i", "-m0", "-m2"}) {
    SCOPED_TRACE(action);
    ProcessResult r = RunKaruvis({action, "--page=3", "two"}, o);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "karuvis: two.TIF: there is no page 3, the file has 2 images\n");
    EXPECT_EQ(AfterBanner(r.out), "");
  }
  // A file that cannot be opened keeps the message of the action.
  ProcessResult r = RunKaruvis({"-i", "--page=3", "none"}, o);
  EXPECT_EQ(r.status, 255);
  // The page is looked up only in a file that could be opened, so a missing file is reported as
  // such and not as a missing page.
  EXPECT_EQ(r.err, "(MORAVEX v1.29.1) 指定されたﾌｧｲﾙが存在しないか、TIFFﾌｧｲﾙではありません\n");
}

TEST(FrontRun, MissingFileEndsWith255AndTheLibraryMessage) {
  Scratch s("here.tif");
  ProcessOptions o;
  o.cwd = s.file->dir();
  ProcessResult r = RunKaruvis({"-i2", "nothere"}, o);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "(MORAVEX v1.29.1) 指定されたﾌｧｲﾙが存在しないか、TIFFﾌｧｲﾙではありません\n");
  EXPECT_EQ(AfterBanner(r.out), "");
}

TEST(FrontRun, UnknownBackendRefusesTheDisplayButNotTheReport) {
  Scratch s("img.tif");
  ProcessOptions o;
  o.cwd = s.file->dir();
  o.env = {{"KARUVIS_VIDEO", "no-such-screen"}};
  ProcessResult r = RunKaruvis({"img"}, o);
  EXPECT_EQ(r.status, 255);
  // The run has to end by an orderly exit; a crash would show up here.
  EXPECT_FALSE(r.signaled);
  EXPECT_NE(r.err, "");
  // The report needs no screen, so the bad backend name must not matter to it.
  r = RunKaruvis({"-i0", "img"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  // Option errors come before the backend is looked at.
  r = RunKaruvis({"-m7", "img"}, o);
  // Status 1 and not 255: the command line is judged before the video setting is used.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

TEST(FrontRun, LastOfReportAndDisplayDecides) {
  Scratch s("img.tif");
  ProcessOptions o;
  o.cwd = s.file->dir();
  // -i then -m1: the image is displayed (headless), no report is printed.
  ProcessResult r = RunKaruvis({"-i", "-m1", "img"}, o);
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.out.find("MORAVEX Ver"), std::string::npos) << r.out;
}

}  // namespace

namespace {

TEST(FrontRun, TwoPassReadsTheImagesConfigurationAfterTheBackend) {
  Scratch s("PIC.TIF");
  {
    // The inner block closes the stream, so the line is in the file before the program starts.
    std::ofstream cfg(s.file->dir() + "/PIC.CFG");
    cfg << "M20\n";   // out of range: the configuration reader ends the run with 2
  }
  ProcessOptions o;
  o.cwd = s.file->dir();
  ProcessResult r = RunKaruvis({"-m2", "PIC"}, o);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("M20"), std::string::npos) << r.out;
  // Other modes and the report never read it.
  EXPECT_EQ(RunKaruvis({"-m1", "PIC"}, o).status, 0);
  // -i0 comes last and turns the run into a report, which leaves the bad configuration unread
  // despite -m2.
  EXPECT_EQ(RunKaruvis({"-m2", "-i0", "PIC"}, o).status, 0);
  // An unusable screen is refused before the configuration is looked at.
  o.env = {{"KARUVIS_VIDEO", "bogus"}};
  r = RunKaruvis({"-m2", "PIC"}, o);
  EXPECT_EQ(r.status, 255);
  // The bad PIC.CFG is still there. Status 255 without a word about M20 shows that the screen was
  // tried first.
  EXPECT_EQ(r.out.find("M20"), std::string::npos) << r.out;
}

}  // namespace

namespace {

TEST(FrontRun, AReportThatCannotBeWrittenFails) {
  Scratch s("img.tif");
  // The quotes keep a program path with spaces in one piece. The charset is set in the command
  // itself because the program is started through the shell.
  const std::string run = "KARUVIS_CHARSET=utf-8 '" + KaruvisExe() + "' -i2 img.tif";
  ProcessOptions o;
  o.cwd = s.file->dir();
  // Closed standard output, and a full device when there is one.
  std::vector<std::string> sinks = {">&-"};
  if (access("/dev/full", W_OK) == 0) sinks.push_back(">/dev/full");
  for (const auto& sink : sinks) {
    SCOPED_TRACE(sink);
    ProcessResult r = RunProcess({"/bin/sh", "-c", run + " " + sink}, o);
    EXPECT_EQ(r.status, 255);
    // Just the start of the message is compared; what follows it is left open.
    EXPECT_EQ(r.err.rfind("karuvis: cannot write the report to standard output", 0), 0u) << r.err;
  }
  // The counterpart: the same command with a working output succeeds, so the 255 above comes from
  // the output and not from the image or the shell line.
  EXPECT_EQ(RunProcess({"/bin/sh", "-c", run + " >/dev/null"}, o).status, 0);
}

}  // namespace

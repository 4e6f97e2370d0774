// Terminal backends whose standard output is a pipe: the stream carries one
// plain image of the final screen (no screen or cursor sequences), every text
// the program prints goes to standard error, and the run needs no terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/screen_kitty.h"
#include "support/screen_session.h"

namespace {

class ScreenStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fixture_.dir().empty());
    dir_ = fixture_.dir();
  }
  RgbImage Frame(const std::string& mode) {
    RgbImage frame;
    ProcessOptions o;
    o.env = {{"KARUVIS_VIDEO", "png:" + dir_ + "/ref.png"}};
    EXPECT_EQ(RunKaruvis({mode, fixture_.image()}, o).status, 0);
    EXPECT_TRUE(ReadScreenFrame(dir_ + "/ref.png", &frame));
    return frame;
  }
  ScreenFixture fixture_;
  std::string dir_;
};

TEST_F(ScreenStreams, RedirectedTerminalBackendsWriteOnlyThePlainImage) {
  struct Case {
    const char* video;
    const char* level;  // -i before -m sets the statistics' level only
    const char* mode;
    const char* text;   // a line of the run that must reach stderr
  } cases[] = {
      {"sixel", "-i2", "-m2", "4096色中"},   // the reduction's statistics
      {"kitty", "-i1", "-m1", "KARUVIS Version"},
      {"blocks", "-i1", "-m0", "KARUVIS Version"},
  };
  for (const Case& c : cases) {
    ProcessOptions o;
    o.env = {{"KARUVIS_VIDEO", c.video}, {"COLUMNS", "64"}, {"LINES", "24"}};
    o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "KARUVIS_KEYS"};
    o.timeout_seconds = 20;   // a run waiting for a key would hang here
    o.cwd = dir_;
    ProcessResult r = RunKaruvis({c.level, c.mode, fixture_.image()}, o);
    EXPECT_EQ(r.status, 0) << c.video << ": " << r.err;
    EXPECT_NE(r.err.find("KARUVIS Version"), std::string::npos) << c.video;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.video << ": " << r.err;
    EXPECT_EQ(r.out.find("KARUVIS"), std::string::npos) << c.video;
    for (const char* seq : {"\x1b[?1049", "\x1b[H", "\x1b" "7", "\x1b[?25"})
      EXPECT_EQ(r.out.find(seq), std::string::npos) << c.video << " wrote a screen sequence";
    const std::string v = c.video;
    if (v == "sixel") {
      ASSERT_TRUE(WriteWholeFile(dir_ + "/out.six", r.out.data(), r.out.size()));
      RgbImage got;
      ASSERT_TRUE(ReadWithImageMagick("sixel:" + dir_ + "/out.six", &got));
      EXPECT_EQ(CountDifferences(Frame(c.mode), got, 1, 2), 0);   // sixel colours are percentages
    } else if (v == "kitty") {
      RgbImage got;
      ASSERT_TRUE(DecodeKitty(r.out, &got));
      ASSERT_EQ(got.width, 640);
      ASSERT_EQ(got.height, 480);
      EXPECT_EQ(CountDifferences(Frame(c.mode), got, 1, 0), 0);
    } else {
      // 64 columns hold 64 x 48 pixels: 24 lines of 64 half blocks.
      std::vector<std::string> lines;
      for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.out.substr(at, nl - at));
      ASSERT_EQ(lines.size(), 24u);
      for (const std::string& line : lines) {
        size_t blocks = 0;
        for (size_t at = line.find("\xe2\x96\x80"); at != std::string::npos; at = line.find("\xe2\x96\x80", at + 1))
          ++blocks;
        EXPECT_EQ(blocks, 64u);
        EXPECT_EQ(line.substr(line.size() - 4), "\x1b[0m");
      }
    }
  }
}

TEST_F(ScreenStreams, TextStaysOnStdoutWhenTheImageDoesNot) {
  // The report shows no image; a png: file leaves stdout to the text.
  struct Case {
    EnvList env;
    std::vector<std::string> args;
  } cases[] = {
      {{{"KARUVIS_VIDEO", "sixel"}}, {"-m1", "-i0"}},
      {{{"KARUVIS_VIDEO", "png:" + dir_ + "/x.png"}}, {"-m2"}},
  };
  for (const Case& c : cases) {
    ProcessOptions o;
    o.env = c.env;
    std::vector<std::string> args = c.args;
    args.push_back(fixture_.image());
    ProcessResult r = RunKaruvis(args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("KARUVIS Version", 0), 0u) << r.out;
    EXPECT_EQ(r.err.find("KARUVIS Version"), std::string::npos);
  }
}

TEST_F(ScreenStreams, UnknownCharsetIsNamedInAWarning) {
  ProcessOptions o;
  o.env = {{"KARUVIS_CHARSET", "ebcdic\x01"}};
  ProcessResult r = RunKaruvis({"-i0", fixture_.image()}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("KARUVIS_CHARSET value \"ebcdic?\""), std::string::npos) << r.err;
}

}  // namespace

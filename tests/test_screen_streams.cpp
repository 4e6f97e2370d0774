// Terminal backends whose standard output is a pipe: the stream carries one
// plain image of the final screen (no screen or cursor sequences), every text
// the program prints goes to standard error, and the run needs no terminal.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/screen_session.h"

namespace {

// The RGB pixels of a kitty graphics stream (f=24, o=z): the payloads of its
// escape sequences joined, base64-decoded and inflated. Sets the size given.
bool DecodeKitty(const std::string& s, int* w, int* h, std::vector<unsigned char>* rgb) {
  std::string b64;
  *w = *h = 0;
  for (size_t at = s.find("\x1b_G"); at != std::string::npos; at = s.find("\x1b_G", at + 1)) {
    size_t semi = s.find(';', at), end = s.find("\x1b\\", at);
    if (semi == std::string::npos || end == std::string::npos || semi > end) return false;
    std::string control = s.substr(at + 3, semi - at - 3);
    for (const char* key : {"s=", "v="}) {
      size_t k = control.find(key);
      if (k != std::string::npos) (key[0] == 's' ? *w : *h) = std::atoi(control.c_str() + k + 2);
    }
    b64 += s.substr(semi + 1, end - semi - 1);
  }
  std::string packed;
  unsigned bits = 0;
  int n = 0;
  for (char c : b64) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* p = c ? std::strchr(digits, c) : nullptr;
    if (!p) continue;   // '=' padding
    bits = bits << 6 | (unsigned)(p - digits);
    if ((n += 6) >= 8) {
      n -= 8;
      packed.push_back((char)((bits >> n) & 0xff));
    }
  }
  if (*w <= 0 || *h <= 0) return false;
  rgb->assign((size_t)*w * (size_t)*h * 3, 0);
  uLongf size = (uLongf)rgb->size();
  return uncompress(rgb->data(), &size, (const Bytef*)packed.data(), (uLong)packed.size()) == Z_OK &&
         size == rgb->size();
}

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
      int w, h;
      std::vector<unsigned char> rgb;
      ASSERT_TRUE(DecodeKitty(r.out, &w, &h, &rgb));
      RgbImage got;
      got.width = w;
      got.height = h;
      got.rgb = rgb;
      ASSERT_EQ(w, 640);
      ASSERT_EQ(h, 480);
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

// The sixel backend in a real terminal (tmux): the image it writes decodes to
// the png: frame, a key ends it, and the terminal's modes come back as they
// were, after a key and after SIGTERM. Also the default choice without a
// display or a terminal, and values of KARUVIS_VIDEO that are refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/screen_session.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Waits for a file the shell writes when a command is done.
std::string WaitForFile(const std::string& path, int ms) {
  for (long long end = MonotonicMs() + ms; MonotonicMs() < end; usleep(50000))
    if (Exists(path)) {
      usleep(50000);
      return ReadWholeFile(path);
    }
  return "";
}

// The last complete sixel image in what the program wrote.
std::string LastSixel(const std::string& bytes) {
  size_t end = bytes.rfind("\x1b\\");
  if (end == std::string::npos) return "";
  size_t start = bytes.rfind("\x1bP", end);
  return start == std::string::npos ? "" : bytes.substr(start, end + 2 - start);
}

class ScreenSixel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fixture_.dir().empty());
    dir_ = fixture_.dir();
    image_ = fixture_.image();
  }

  // The png: frame of the same run, as RGB.
  RgbImage Frame(const std::string& mode) {
    RgbImage frame;
    ProcessOptions o;
    o.env = {{"KARUVIS_VIDEO", "png:" + dir_ + "/ref.png"}};
    EXPECT_EQ(RunKaruvis({mode, image_}, o).status, 0);
    EXPECT_TRUE(ReadScreenFrame(dir_ + "/ref.png", &frame));
    return frame;
  }

  // Waits until the sixel written so far shows the whole frame.
  long WaitForImage(const RgbImage& frame, const std::string& out_path) {
    long diff = -2;
    for (long long end = MonotonicMs() + 15000; MonotonicMs() < end; usleep(100000)) {
      std::string six = LastSixel(ReadWholeFile(out_path));
      if (six.empty()) continue;
      std::string six_path = dir_ + "/last.six";
      RgbImage got;
      if (!WriteWholeFile(six_path, six.data(), six.size())) continue;
      if (!ReadWithImageMagick("sixel:" + six_path, &got)) continue;
      // Sixel colours are percentages: a channel may be off by 255/200.
      diff = CountDifferences(frame, got, 1, 2);
      if (diff == 0) break;
    }
    return diff;
  }

  ScreenFixture fixture_;
  std::string dir_, image_;
};

bool HaveTmuxTools() {
  for (const char* tool : {"tmux", "sh", "stty", "convert", "identify"})
    if (!HaveTool(tool)) return false;
  return true;
}

TEST_F(ScreenSixel, DrawsTheFrameInTmuxAndGivesTheTerminalBack) {
  if (!HaveTmuxTools()) GTEST_SKIP() << "tmux, stty or ImageMagick not installed";
  TmuxServer tmux(160, 50);
  if (!tmux.ok()) GTEST_SKIP() << "tmux did not start";
  RgbImage frame = Frame("-m1");
  const std::string d = dir_;
  tmux.Type("cd " + d + " && unset DISPLAY WAYLAND_DISPLAY KARUVIS_KEYS && stty -g > before");
  // What the program writes to the terminal, as the terminal gets it.
  tmux.Run({"pipe-pane", "cat >> " + d + "/six.out"});
  tmux.Type("KARUVIS_VIDEO=sixel " + KaruvisExe() + " -m1 " + image_ +
            " 2> err.txt; echo $? > status; stty -g > after");
  EXPECT_EQ(WaitForImage(frame, d + "/six.out"), 0) << ReadWholeFile(d + "/err.txt");
  // A lone Escape: the key that ends the wait.
  tmux.Key("Escape");
  EXPECT_EQ(WaitForFile(d + "/status", 15000), "0\n") << ReadWholeFile(d + "/err.txt");
  std::string before = ReadWholeFile(d + "/before");
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(WaitForFile(d + "/after", 5000), before);

}

TEST_F(ScreenSixel, SignalsWhileWaitingRestoreTheTerminal) {
  if (!HaveTmuxTools()) GTEST_SKIP() << "tmux, stty or ImageMagick not installed";
  RgbImage frame = Frame("-m0");
  const std::string d = dir_;
  // The script outlives the signal (a trap, which exec does not pass on) to
  // record the status and the modes; exec keeps the pid in the pid file.
  const std::string script = "trap : INT\n"
                             "sh -c 'echo $$ > pid; exec \"$@\"' sh env KARUVIS_VIDEO=sixel " + KaruvisExe() +
                             " -m0 " + image_ + " 2> err.txt\n"
                             "echo $? > status\n"
                             "stty -g > after\n";
  ASSERT_TRUE(WriteWholeFile(d + "/run.sh", script.data(), script.size()));
  struct Case {
    const char* what;
    int signal;   // sent with kill, or 0 for Ctrl-C typed in the terminal
    const char* status;
  } cases[] = {{"Ctrl-C", 0, "130\n"}, {"SIGTERM", SIGTERM, "143\n"}};
  for (const Case& c : cases) {
    TmuxServer tmux(160, 50);
    if (!tmux.ok()) GTEST_SKIP() << "tmux did not start";
    for (const char* f : {"/six.out", "/pid", "/status", "/after"}) unlink((d + f).c_str());
    tmux.Run({"pipe-pane", "cat >> " + d + "/six.out"});
    tmux.Type("cd " + d + " && unset DISPLAY WAYLAND_DISPLAY KARUVIS_KEYS && stty -g > before && sh run.sh");
    EXPECT_EQ(WaitForImage(frame, d + "/six.out"), 0) << c.what << ReadWholeFile(d + "/err.txt");
    pid_t pid = (pid_t)std::atoi(WaitForFile(d + "/pid", 5000).c_str());
    ASSERT_GT(pid, 0) << c.what;
    if (c.signal) kill(pid, c.signal);
    else tmux.Key("C-c");
    EXPECT_EQ(WaitForFile(d + "/status", 15000), c.status) << c.what;
    EXPECT_EQ(WaitForFile(d + "/after", 5000), ReadWholeFile(d + "/before")) << c.what;
  }
}

// The frame reduced to w x h by taking the nearest pixel.
RgbImage Resampled(const RgbImage& frame, int w, int h) {
  RgbImage out;
  out.width = w;
  out.height = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned char* c = frame.at((2 * x + 1) * frame.width / (2 * w), (2 * y + 1) * frame.height / (2 * h));
      out.rgb.insert(out.rgb.end(), c, c + 3);
    }
  return out;
}

// A real sixel terminal smaller than the screen: xterm as a VT340 under Xvfb.
// The default choice finds sixel there, and the image, scaled down to the text
// area above the last line, is what xterm shows at its top left.
TEST_F(ScreenSixel, XtermSmallerThanTheScreenShowsItScaledDown) {
  for (const char* tool : {"Xvfb", "xterm", "xwd", "python3", "convert", "identify"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  XServer x(800, 600);
  if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
  RgbImage frame = Frame("-m1");
  const std::string d = dir_;
  // The pixel size the program will see, then the program (no desktop for it).
  const std::string script =
      "cd " + d + "\n"
      "python3 -c 'import fcntl, termios, struct; "
      "print(*struct.unpack(\"HHHH\", fcntl.ioctl(0, termios.TIOCGWINSZ, bytes(8))))' > ws.tmp && mv ws.tmp ws\n"
      "unset DISPLAY WAYLAND_DISPLAY KARUVIS_VIDEO KARUVIS_KEYS\n" +
      KaruvisExe() + " -m1 " + image_ + " 2> err.txt\necho $? > status\n";
  ASSERT_TRUE(WriteWholeFile(d + "/run.sh", script.data(), script.size()));
  // No borders: the text area starts at the root window's top left corner.
  Background xterm({"xterm", "-ti", "vt340", "-b", "0", "-bw", "0", "-geometry", "50x16+0+0", "-fn", "fixed",
                    "-e", "sh", d + "/run.sh"},
                   {{"DISPLAY", x.display()}}, {}, d + "/xterm.out", d + "/xterm.err");
  int rows = 0, cols = 0, xpix = 0, ypix = 0;
  ASSERT_EQ(std::sscanf(WaitForFile(d + "/ws", 10000).c_str(), "%d %d %d %d", &rows, &cols, &xpix, &ypix), 4)
      << ReadWholeFile(d + "/xterm.err");
  ASSERT_TRUE(rows > 1 && xpix > 0 && xpix < 640) << "xterm reports no pixel size";
  const int avail = ypix - ypix / rows;
  int w = xpix, h = xpix * 480 / 640;
  if (h > avail) {
    h = avail;
    w = avail * 640 / 480;
  }
  const RgbImage want = Resampled(frame, w, h);
  long diff = -1;
  ProcessOptions o;
  o.env = {{"DISPLAY", x.display()}};
  for (long long end = MonotonicMs() + 15000; MonotonicMs() < end; usleep(200000)) {
    RgbImage root;
    if (RunProcess({"xwd", "-silent", "-root", "-out", d + "/root.xwd"}, o).status != 0) continue;
    if (!ReadWithImageMagick("xwd:" + d + "/root.xwd", &root) || root.width < w || root.height < h) continue;
    RgbImage shot;
    shot.width = w;
    shot.height = h;
    for (int y = 0; y < h; ++y) shot.rgb.insert(shot.rgb.end(), root.at(0, y), root.at(0, y) + 3 * w);
    diff = CountDifferences(want, shot, 1, 2);
    if (diff == 0) break;
  }
  EXPECT_EQ(diff, 0) << w << " x " << h << ": " << ReadWholeFile(d + "/err.txt");
  ProcessOptions keys;
  keys.env = {{"DISPLAY", x.display()}};
  RunProcess({"xdotool", "search", "--class", "xterm", "windowfocus", "--sync", "key", "Return"}, keys);
  EXPECT_EQ(WaitForFile(d + "/status", 10000), "0\n") << ReadWholeFile(d + "/err.txt");
}

TEST_F(ScreenSixel, NoDisplayAndNoTerminalWritesThePngFallback) {
  if (!HaveTool("convert") || !HaveTool("identify")) GTEST_SKIP() << "ImageMagick not installed";
  RgbImage frame = Frame("-m2");
  // No desktop announced, and one announced that isn't there (a stale DISPLAY
  // over SSH): SDL must not fall back to a window nobody sees.
  const EnvList envs[] = {{}, {{"DISPLAY", ":64999"}}};
  for (const EnvList& env : envs) {
    ProcessOptions o;
    o.env = env;
    o.unset = {"KARUVIS_VIDEO", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    if (env.empty()) o.unset.push_back("DISPLAY");
    o.cwd = dir_;
    unlink((dir_ + "/ramp.png").c_str());
    // Standard output is a pipe here: not a terminal, so no query is sent.
    ProcessResult r = RunKaruvis({"-m2", image_}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ramp.png"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos);
    RgbImage got;
    ASSERT_TRUE(ReadScreenFrame(dir_ + "/ramp.png", &got));
    EXPECT_EQ(CountDifferences(frame, got, 1, 0), 0);
  }
}

TEST_F(ScreenSixel, RefusedVideoValuesEndWith255BeforeTheFile) {
  struct Case {
    const char* value;
    const char* said;
  } cases[] = {
      {"bogus", "bogus"},
      {"window", "no window"},   // with no desktop to open it on
  };
  for (const Case& c : cases) {
    ProcessOptions o;
    o.env = {{"KARUVIS_VIDEO", c.value}};
    o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    o.timeout_seconds = 20;   // a window nobody sees would wait for a key for ever
    o.cwd = dir_;
    // The image does not exist: the refusal must come first.
    ProcessResult r = RunKaruvis({dir_ + "/missing.tif"}, o);
    EXPECT_EQ(r.status, 255) << c.value;
    EXPECT_NE(r.err.find(std::string("KARUVIS_VIDEO")), std::string::npos) << c.value << ": " << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.value << ": " << r.err;
  }
}

}  // namespace

// The window backend under a private X server: karuvis shows the same pixels
// as its png: frame, at scale 1 and at the default scale on a large desktop,
// in every display mode; a key or closing the window ends it; keys reach the
// program as DOS codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/keyboard.h"
#include "platform/pc.h"
#include "platform/terminal.h"
#include "support/run_process.h"
#include "support/screen_session.h"

#if defined(KARUVIS_HAVE_SDL2)
#define SCREEN_HAVE_WINDOW 1
#endif
#if defined(KARUVIS_TEST_HAVE_X11)
#include <X11/Xlib.h>
#endif

namespace {

std::string RunTool(const std::vector<std::string>& argv, const EnvList& env = {}, int timeout = 20) {
  ProcessOptions o;
  o.env = env;
  o.timeout_seconds = timeout;
  ProcessResult r = RunProcess(argv, o);
  return r.status == 0 ? r.out : std::string();
}

// The first window of a process, or "" once `ms` have passed.
std::string WindowOf(const std::string& display, pid_t pid, int ms) {
  long long end = MonotonicMs() + ms;
  while (MonotonicMs() < end) {
    std::string out = RunTool({"xdotool", "search", "--pid", std::to_string(pid)}, {{"DISPLAY", display}});
    if (!out.empty()) return out.substr(0, out.find('\n'));
    usleep(50000);
  }
  return "";
}

bool Screenshot(const std::string& display, const std::string& window, const std::string& path,
                RgbImage* out) {
  ProcessOptions o;
  o.env = {{"DISPLAY", display}};
  o.timeout_seconds = 20;
  if (RunProcess({"xwd", "-silent", "-id", window, "-out", path}, o).status != 0) return false;
  return ReadWithImageMagick("xwd:" + path, out);
}

// Looks at the window until it shows `frame` (the screen may still be coming
// in); the differing pixels of the last look, -2 when no look succeeded.
long WaitForScreen(const std::string& display, const std::string& window, const RgbImage& frame, int scale,
                   const std::string& shot_path, RgbImage* shot) {
  long diff = -2;
  for (long long end = MonotonicMs() + 15000; MonotonicMs() < end; usleep(100000)) {
    if (!Screenshot(display, window, shot_path, shot)) continue;
    diff = CountDifferences(frame, *shot, scale, 0);
    if (diff == 0) break;
  }
  return diff;
}

class ScreenWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "xwd", "convert", "identify"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
#ifndef SCREEN_HAVE_WINDOW
    GTEST_SKIP() << "built without SDL2";
#endif
    ASSERT_FALSE(fixture_.dir().empty());
    dir_ = fixture_.dir();
    image_ = fixture_.image();
  }

  ScreenFixture fixture_;
  std::string dir_, image_;
};

struct WindowCase {
  const char* video;   // KARUVIS_VIDEO, or null for the default choice
  const char* mode;
  const char* scale;   // KARUVIS_SCALE, or null for the default
  int expect_scale;
  const char* key;     // xdotool key name
};

TEST_F(ScreenWindow, ShowsThePngFrameAndEndsOnAKey) {
  // 1600 x 1200 fits the doubled screen, so the default scale is 2.
  XServer x(1600, 1200);
  if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
  const WindowCase cases[] = {
      {"window", "-m0", "1", 1, "Return"},
      {"window", "-m1", "1", 1, "Escape"},
      {"window", "-m2", "1", 1, "Return"},
      {nullptr, "-m1", nullptr, 2, "space"},   // a desktop is there: the default is the window
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " scale " + std::to_string(c.expect_scale));
    const std::string ref = dir_ + "/ref.png";
    ProcessOptions o;
    o.env = {{"KARUVIS_VIDEO", "png:" + ref}};
    o.cwd = dir_;
    ASSERT_EQ(RunKaruvis({c.mode, image_}, o).status, 0);
    RgbImage frame;
    ASSERT_TRUE(ReadScreenFrame(ref, &frame));

    EnvList env = {{"DISPLAY", x.display()}};
    std::vector<std::string> unset = {"WAYLAND_DISPLAY", "KARUVIS_KEYS"};
    if (c.video) env.push_back({"KARUVIS_VIDEO", c.video});
    else unset.push_back("KARUVIS_VIDEO");
    if (c.scale) env.push_back({"KARUVIS_SCALE", c.scale});
    else unset.push_back("KARUVIS_SCALE");
    Background run({KaruvisExe(), c.mode, image_}, env, unset, dir_ + "/out.txt", dir_ + "/err.txt");
    std::string window = WindowOf(x.display(), run.pid(), 15000);
    ASSERT_FALSE(window.empty()) << ReadWholeFile(dir_ + "/err.txt");

    RgbImage shot;
    EXPECT_EQ(WaitForScreen(x.display(), window, frame, c.expect_scale, dir_ + "/shot.xwd", &shot), 0);
    EXPECT_EQ(shot.width, 640 * c.expect_scale);
    EXPECT_TRUE(run.Running());
    // The title names the program and the file.
    std::string title = RunTool({"xdotool", "getwindowname", window}, {{"DISPLAY", x.display()}});
    EXPECT_EQ(title, "karuvis - " + image_ + "\n");

    RunTool({"xdotool", "windowfocus", window, "key", c.key}, {{"DISPLAY", x.display()}});
    EXPECT_EQ(run.Wait(15000), 0) << ReadWholeFile(dir_ + "/err.txt");
  }
}

// A window manager that gives the window another size (a tiling one): the
// screen keeps a whole scale that fits, centred on black.
TEST_F(ScreenWindow, ResizedWindowKeepsAWholeScaleCentred) {
  XServer x(1600, 1200);
  if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
  ProcessOptions o;
  o.env = {{"KARUVIS_VIDEO", "png:" + dir_ + "/ref.png"}};
  ASSERT_EQ(RunKaruvis({image_}, o).status, 0);
  RgbImage frame;
  ASSERT_TRUE(ReadScreenFrame(dir_ + "/ref.png", &frame));
  Background run({KaruvisExe(), image_},
                 {{"DISPLAY", x.display()}, {"KARUVIS_VIDEO", "window"}, {"KARUVIS_SCALE", "2"}},
                 {"KARUVIS_KEYS"}, dir_ + "/out.txt", dir_ + "/err.txt");
  std::string window = WindowOf(x.display(), run.pid(), 15000);
  ASSERT_FALSE(window.empty());
  RunTool({"xdotool", "windowsize", window, "900", "700"}, {{"DISPLAY", x.display()}});
  long diff = -2;
  bool margins_black = false;
  for (long long end = MonotonicMs() + 15000; MonotonicMs() < end && diff != 0; usleep(100000)) {
    RgbImage shot;
    if (!Screenshot(x.display(), window, dir_ + "/shot.xwd", &shot) || shot.width != 900 || shot.height != 700)
      continue;
    RgbImage middle;
    middle.width = 640;
    middle.height = 480;
    for (int y = 0; y < 480; ++y)
      middle.rgb.insert(middle.rgb.end(), shot.at(130, 110 + y), shot.at(130, 110 + y) + 640 * 3);
    diff = CountDifferences(frame, middle, 1, 0);
    margins_black = shot.at(0, 0)[0] == 0 && shot.at(899, 699)[1] == 0 && shot.at(129, 350)[2] == 0;
  }
  EXPECT_EQ(diff, 0);
  EXPECT_TRUE(margins_black);
  RunTool({"xdotool", "windowfocus", window, "key", "Return"}, {{"DISPLAY", x.display()}});
  EXPECT_EQ(run.Wait(15000), 0);
}

#if defined(KARUVIS_TEST_HAVE_X11)
// What a window manager sends when the person clicks the close button.
bool SendDeleteWindow(const std::string& display, const std::string& window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Window w = (Window)std::strtoul(window.c_str(), nullptr, 10);
  XEvent e = {};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

TEST_F(ScreenWindow, ClosingTheWindowIsEscape) {
  XServer x(1024, 768);
  if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
  ProcessOptions o;
  o.env = {{"KARUVIS_VIDEO", "png:" + dir_ + "/ref.png"}};
  ASSERT_EQ(RunKaruvis({image_}, o).status, 0);
  RgbImage frame, shot;
  ASSERT_TRUE(ReadScreenFrame(dir_ + "/ref.png", &frame));
  Background run({KaruvisExe(), image_}, {{"DISPLAY", x.display()}, {"KARUVIS_VIDEO", "window"}},
                 {"KARUVIS_KEYS", "KARUVIS_SCALE"}, dir_ + "/out.txt", dir_ + "/err.txt");
  std::string window = WindowOf(x.display(), run.pid(), 15000);
  ASSERT_FALSE(window.empty());
  // Once it waits (closing during the load would stop the load: status 255).
  ASSERT_EQ(WaitForScreen(x.display(), window, frame, 1, dir_ + "/shot.xwd", &shot), 0);
  ASSERT_TRUE(SendDeleteWindow(x.display(), window));
  EXPECT_EQ(run.Wait(15000), 0) << ReadWholeFile(dir_ + "/err.txt");
}
#endif

#ifdef SCREEN_HAVE_WINDOW
// Real X key events into this process's own window, read back as DOS codes.
TEST_F(ScreenWindow, KeysArriveAsDosCodes) {
  XServer x(1024, 768);
  if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
  setenv("DISPLAY", x.display().c_str(), 1);
  unsetenv("KARUVIS_SCALE");
  ASSERT_EQ(kWindowBackend.open("", "keys.tif"), 0);
  PcBiosSetMode(0x12);
  kWindowBackend.update();
  std::string window = WindowOf(x.display(), getpid(), 10000);
  ASSERT_FALSE(window.empty());
  // The key tool runs while we don't pump: its events wait in our connection.
  RunTool({"xdotool", "windowfocus", window, "key", "Up", "F5", "ctrl+Right", "shift+F1", "alt+F10", "Next",
       "Return", "a", "A", "ctrl+c", "BackSpace", "shift+Tab", "Escape"},
      {{"DISPLAY", x.display()}});
  std::vector<int> codes;
  for (long long end = MonotonicMs() + 3000; MonotonicMs() < end && codes.size() < 20;) {
    int k = kWindowBackend.read_key();
    if (k >= 0) codes.push_back(k);
    else kWindowBackend.idle();
  }
  kWindowBackend.close();
  PcBiosSetMode(0x03);
  const std::vector<int> want = {0, 0x48, 0, 0x3F, 0, 0x74, 0, 0x54, 0, 0x71, 0, 0x51,
                                 13, 'a', 'A', 3, 8, 0, 0x0F, 27};
  EXPECT_EQ(codes, want);
}

// The screen's colours come from the DAC through the palette registers, and a
// change shows while the program waits, without anything else drawn.
TEST_F(ScreenWindow, PaletteChangeShowsAtOnce) {
  XServer x(1024, 768);
  if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("KARUVIS_SCALE", "1", 1);
  ASSERT_EQ(kWindowBackend.open("", "palette.tif"), 0);
  PcBiosSetMode(0x12);
  // Colour 1 in the top-left 8 x 8 pixels (plane 0 only).
  for (int y = 0; y < 8; ++y) g_pc.planes[0][y * 80] = 0xFF;
  ++g_pc.writes;
  kWindowBackend.update();
  std::string window = WindowOf(x.display(), getpid(), 10000);
  ASSERT_FALSE(window.empty());
  const uint8_t dac = g_pc.palette_reg[1];
  struct Step {
    uint8_t r, g, b;   // 6-bit DAC values
  } steps[] = {{g_pc.dac[dac][0], g_pc.dac[dac][1], g_pc.dac[dac][2]}, {63, 0, 0}, {0, 63, 21}};
  for (const Step& st : steps) {
    PcBiosSetDac(dac, st.r, st.g, st.b);
    kWindowBackend.idle();
    RgbImage shot;
    ASSERT_TRUE(Screenshot(x.display(), window, dir_ + "/shot.xwd", &shot));
    const unsigned char* px = shot.at(3, 3);
    auto widen = [](uint8_t v) { return (v << 2) | (v >> 4); };
    EXPECT_EQ(px[0], widen(st.r));
    EXPECT_EQ(px[1], widen(st.g));
    EXPECT_EQ(px[2], widen(st.b));
    EXPECT_EQ(shot.at(8, 3)[0], 0);   // colour 0 next to it stays black
  }
  kWindowBackend.close();
  PcBiosSetMode(0x03);
}
#endif

}  // namespace

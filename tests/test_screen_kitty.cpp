// The kitty backend in kitty itself, under Xvfb: the default choice finds the
// kitty graphics protocol there, the window shows exactly the png: frame at
// its top left, and Enter ends the program with status 0. Skipped where kitty
// is not installed or cannot open its window (it needs OpenGL).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/run_process.h"
#include "support/screen_session.h"

namespace {

TEST(ScreenKitty, DefaultChoiceShowsTheExactFrameInKitty) {
  for (const char* tool : {"Xvfb", "kitty", "xwd", "xdotool", "convert", "identify"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  ScreenFixture fixture;
  ASSERT_FALSE(fixture.dir().empty());
  const std::string d = fixture.dir();
  ProcessOptions o;
  o.env = {{"KARUVIS_VIDEO", "png:" + d + "/ref.png"}};
  ASSERT_EQ(RunKaruvis({"-m1", fixture.image()}, o).status, 0);
  RgbImage frame;
  ASSERT_TRUE(ReadScreenFrame(d + "/ref.png", &frame));
  XServer x(800, 600);
  if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
  const std::string script = "cd " + d + "\nunset DISPLAY WAYLAND_DISPLAY KARUVIS_VIDEO KARUVIS_KEYS\n" + KaruvisExe() +
                             " -m1 " + fixture.image() + " 2> err.txt\necho $? > status\n";
  ASSERT_TRUE(WriteWholeFile(d + "/run.sh", script.data(), script.size()));
  // Room for the screen at scale 1 but not 2.
  Background kitty({"kitty", "--config", "NONE", "-o", "initial_window_width=700", "-o", "initial_window_height=560",
                    "-o", "remember_window_size=no", "-o", "window_padding_width=0", "sh", d + "/run.sh"},
                   {{"DISPLAY", x.display()}}, {}, d + "/kitty.out", d + "/kitty.err");
  ProcessOptions xo;
  xo.env = {{"DISPLAY", x.display()}};
  xo.timeout_seconds = 20;
  std::string window;
  for (long long end = MonotonicMs() + 10000; MonotonicMs() < end && window.empty(); usleep(200000)) {
    window = RunProcess({"xdotool", "search", "--class", "kitty"}, xo).out;
    if (!kitty.Running()) break;
  }
  if (window.empty()) GTEST_SKIP() << "kitty opened no window: " << ReadWholeFile(d + "/kitty.err");
  long diff = -1;
  // kitty draws with software GL here: on a loaded machine the first frame
  // can take many seconds, so the wait is generous (it ends at the match).
  for (long long end = MonotonicMs() + 45000; MonotonicMs() < end; usleep(200000)) {
    RgbImage root;
    if (RunProcess({"xwd", "-silent", "-root", "-out", d + "/root.xwd"}, xo).status != 0) continue;
    if (!ReadWithImageMagick("xwd:" + d + "/root.xwd", &root) || root.width < 640 || root.height < 480) continue;
    // kitty keeps a few pixels of margin of its own: the frame is sought at
    // the top left, pixel for pixel.
    for (int dy = 0; dy <= 8 && diff != 0; ++dy)
      for (int dx = 0; dx <= 8 && diff != 0; ++dx) {
        RgbImage shot;
        shot.width = 640;
        shot.height = 480;
        if (root.width < 640 + dx || root.height < 480 + dy) continue;
        for (int y = 0; y < 480; ++y) shot.rgb.insert(shot.rgb.end(), root.at(dx, y + dy), root.at(dx, y + dy) + 3 * 640);
        const long d_here = CountDifferences(frame, shot, 1, 0);
        if (diff < 0 || d_here < diff) diff = d_here;
      }
    if (diff == 0) break;
  }
  EXPECT_EQ(diff, 0) << ReadWholeFile(d + "/err.txt");
  RunProcess({"xdotool", "search", "--class", "kitty", "windowfocus", "--sync", "key", "Return"}, xo);
  std::string status;
  for (long long end = MonotonicMs() + 10000; MonotonicMs() < end && status.empty(); usleep(100000))
    status = ReadWholeFile(d + "/status");
  EXPECT_EQ(status, "0\n") << ReadWholeFile(d + "/err.txt");
}

}  // namespace

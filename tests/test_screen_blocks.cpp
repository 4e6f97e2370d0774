// The blocks backend in a real terminal (tmux, which has no sixel): the
// default choice with no desktop fills the pane with half blocks whose colours
// are the frame's, in 24-bit, 256 and 16 colours, draws again at a new size
// after a resize, writes no file, ends on Enter and leaves the terminal's modes
// as they were; Ctrl-Z gives the terminal back and fg takes it again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/screen_session.h"

namespace {

// One text cell as tmux shows it: the character and its colours, each as
// "2;r;g;b", "5;n", the SGR number of an ANSI colour, or "" for the default.
struct Cell {
  std::string ch, fg, bg;
};
using Grid = std::vector<std::vector<Cell>>;

Grid ParseCapture(const std::string& text) {
  Grid grid(1);
  std::string fg, bg;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = (unsigned char)text[i];
    if (c == '\n') {
      grid.emplace_back();
      ++i;
    } else if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = text.find_first_of("ABCDEFGHJKSTfmhlsu", i + 2);
      if (end == std::string::npos) break;
      if (text[end] == 'm') {
        std::vector<std::string> p;
        std::string body = text.substr(i + 2, end - i - 2), cur;
        for (char ch : body) {
          if (ch == ';') {
            p.push_back(cur);
            cur.clear();
          } else {
            cur += ch;
          }
        }
        p.push_back(cur);
        for (size_t k = 0; k < p.size(); ++k) {
          int n = p[k].empty() ? 0 : std::atoi(p[k].c_str());
          if (n == 0) fg = bg = "";
          else if ((n == 38 || n == 48) && k + 1 < p.size()) {
            std::string v = p[k + 1];
            const size_t extra = v == "2" ? 3 : 1;   // r;g;b or the palette index
            for (size_t t = 0; t < extra && k + 2 + t < p.size(); ++t) v += ";" + p[k + 2 + t];
            (n == 38 ? fg : bg) = v;
            k += 1 + extra;
          } else if (n == 39) fg = "";
          else if (n == 49) bg = "";
          else if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) fg = std::to_string(n);
          else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) bg = std::to_string(n);
        }
      }
      i = end + 1;
    } else {
      size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      grid.back().push_back({text.substr(i, len), fg, bg});
      i += len;
    }
  }
  return grid;
}

enum class Mode { True, P256, A16 };

long Dist(const unsigned char* a, int r, int g, int b) {
  return (long)(a[0] - r) * (a[0] - r) + (long)(a[1] - g) * (a[1] - g) + (long)(a[2] - b) * (a[2] - b);
}

// How a frame colour must appear: exactly, or as the nearest entry of the
// terminal's palette (the 256-colour cube and greys; the 16 ANSI colours).
std::string Expected(Mode mode, const unsigned char* c, bool fg) {
  if (mode == Mode::True)
    return "2;" + std::to_string(c[0]) + ";" + std::to_string(c[1]) + ";" + std::to_string(c[2]);
  if (mode == Mode::P256) {
    static const int kLevels[6] = {0, 95, 135, 175, 215, 255};
    int best = 16;
    long best_d = 1L << 30;
    for (int i = 16; i < 256; ++i) {
      int r = i < 232 ? kLevels[(i - 16) / 36] : 8 + 10 * (i - 232);
      int g = i < 232 ? kLevels[(i - 16) / 6 % 6] : r;
      int b = i < 232 ? kLevels[(i - 16) % 6] : r;
      if (Dist(c, r, g, b) < best_d) best_d = Dist(c, r, g, b), best = i;
    }
    return "5;" + std::to_string(best);
  }
  static const int kAnsi[16][3] = {{0, 0, 0},     {170, 0, 0},    {0, 170, 0},    {170, 85, 0},
                                   {0, 0, 170},   {170, 0, 170},  {0, 170, 170},  {170, 170, 170},
                                   {85, 85, 85},  {255, 85, 85},  {85, 255, 85},  {255, 255, 85},
                                   {85, 85, 255}, {255, 85, 255}, {85, 255, 255}, {255, 255, 255}};
  int best = 0;
  for (int i = 1; i < 16; ++i)
    if (Dist(c, kAnsi[i][0], kAnsi[i][1], kAnsi[i][2]) < Dist(c, kAnsi[best][0], kAnsi[best][1], kAnsi[best][2]))
      best = i;
  return std::to_string((best < 8 ? (fg ? 30 : 40) : (fg ? 90 : 100)) + (best & 7));
}

// Cells that differ from the frame fitted into cols x rows (4:3, two pixels
// per cell, centred, nearest pixel); -1 when the grid is too small.
long Mismatches(const Grid& grid, const RgbImage& frame, int cols, int rows, Mode mode) {
  int w = cols, h = cols * 3 / 4;
  if (h > 2 * rows) {
    h = 2 * rows;
    w = h * 4 / 3;
  }
  const int cell_rows = (h + 1) / 2, ox = (cols - w) / 2, oy = (rows - cell_rows) / 2;
  if ((int)grid.size() < oy + cell_rows) return -1;
  long bad = 0;
  for (int r = 0; r < cell_rows; ++r) {
    const auto& line = grid[(size_t)(oy + r)];
    if ((int)line.size() < ox + w) return -1;
    for (int x = 0; x < w; ++x) {
      const Cell& cell = line[(size_t)(ox + x)];
      const int sx = (2 * x + 1) * 640 / (2 * w);
      const int top = (4 * r + 1) * 480 / (2 * h), bottom = (4 * r + 3) * 480 / (2 * h);
      bool ok = cell.ch == "\xe2\x96\x80" && cell.fg == Expected(mode, frame.at(sx, top), true) &&
                (2 * r + 1 >= h || cell.bg == Expected(mode, frame.at(sx, bottom), false));
      bad += !ok;
    }
  }
  return bad;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string WaitForFile(const std::string& path, int ms) {
  for (long long end = MonotonicMs() + ms; MonotonicMs() < end; usleep(50000))
    if (Exists(path)) {
      usleep(50000);
      return ReadWholeFile(path);
    }
  return "";
}

class ScreenBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"tmux", "sh", "stty", "convert", "identify"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
    ASSERT_FALSE(fixture_.dir().empty());
    dir_ = fixture_.dir();
    ProcessOptions o;
    o.env = {{"KARUVIS_VIDEO", "png:" + dir_ + "/ref.png"}};
    ASSERT_EQ(RunKaruvis({"-m1", fixture_.image()}, o).status, 0);
    ASSERT_TRUE(ReadScreenFrame(dir_ + "/ref.png", &frame_));
    unlink((dir_ + "/ref.png").c_str());
  }

  // Waits until the pane shows the frame fitted to cols x rows.
  long WaitForFrame(TmuxServer& tmux, int cols, int rows, Mode mode) {
    long bad = -2;
    for (long long end = MonotonicMs() + 10000; MonotonicMs() < end; usleep(100000)) {
      std::string text;
      tmux.Run({"capture-pane", "-p", "-e"}, &text);
      bad = Mismatches(ParseCapture(text), frame_, cols, rows, mode);
      if (bad == 0) break;
    }
    return bad;
  }

  // The modes of the pane's terminal, seen from outside.
  std::string PaneModes(const std::string& tty) {
    ProcessResult r = RunProcess({"sh", "-c", "stty -g < " + tty});
    if (r.status != 0) ADD_FAILURE() << tty << ": " << r.err;
    return r.out;
  }

  // The command typed into the pane: the default choice, no desktop.
  std::string Command(const std::string& colours) {
    return "cd " + dir_ + " && unset DISPLAY WAYLAND_DISPLAY KARUVIS_VIDEO KARUVIS_KEYS COLORTERM && " + colours +
           " " + KaruvisExe() + " -m1 ramp.tif 2> err.txt; echo $? > status; stty -g > after";
  }

  ScreenFixture fixture_;
  std::string dir_;
  RgbImage frame_;
};

TEST_F(ScreenBlocks, DefaultChoiceInTmuxDrawsTheFrameInEveryColourDepth) {
  struct Case {
    const char* what;
    const char* colours;
    Mode mode;
    bool resize;
  } cases[] = {
      {"24-bit", "COLORTERM=truecolor TERM=tmux-256color", Mode::True, true},
      {"256 colours", "TERM=xterm-256color", Mode::P256, false},
      {"16 colours", "TERM=xterm", Mode::A16, false},
  };
  for (const Case& c : cases) {
    TmuxServer tmux(100, 40);
    if (!tmux.ok()) GTEST_SKIP() << "tmux did not start";
    for (const char* f : {"/status", "/after", "/before"}) unlink((dir_ + f).c_str());
    tmux.Type("stty -g > " + dir_ + "/before");
    tmux.Type(Command(c.colours));
    EXPECT_EQ(WaitForFrame(tmux, 100, 40, c.mode), 0) << c.what << ": " << ReadWholeFile(dir_ + "/err.txt");
    if (c.resize) {
      tmux.Run({"resize-window", "-x", "61", "-y", "17"});
      EXPECT_EQ(WaitForFrame(tmux, 61, 17, c.mode), 0) << c.what << " after a resize";
    }
    tmux.Key("Enter");
    EXPECT_EQ(WaitForFile(dir_ + "/status", 10000), "0\n") << c.what << ": " << ReadWholeFile(dir_ + "/err.txt");
    EXPECT_EQ(WaitForFile(dir_ + "/after", 5000), ReadWholeFile(dir_ + "/before")) << c.what;
    EXPECT_FALSE(Exists(dir_ + "/ramp.png")) << c.what;
  }
}

// SIGTSTP (what Ctrl-Z sends; typing it into a detached tmux pane upsets tmux
// itself) and SIGCONT from outside, to the program only.
TEST_F(ScreenBlocks, StopGivesTheTerminalBackAndContinueTakesItAgain) {
  TmuxServer tmux(80, 30);
  if (!tmux.ok()) GTEST_SKIP() << "tmux did not start";
  std::string tty;
  tmux.Run({"display-message", "-p", "-t", "0", "#{pane_tty}"}, &tty);
  while (!tty.empty() && tty.back() == '\n') tty.pop_back();
  ASSERT_FALSE(tty.empty());
  const std::string before = PaneModes(tty);
  ASSERT_FALSE(before.empty());
  // The shell's job is the script, which waits for the program whether or
  // not it is stopped; exec keeps the program's pid in the pid file.
  const std::string script = "sh -c 'echo $$ > pid; exec \"$@\"' sh env KARUVIS_VIDEO=blocks COLORTERM=truecolor " +
                             KaruvisExe() + " -m1 ramp.tif 2> err.txt\necho $? > status\n";
  ASSERT_TRUE(WriteWholeFile(dir_ + "/run.sh", script.data(), script.size()));
  tmux.Type("cd " + dir_ + " && unset DISPLAY WAYLAND_DISPLAY KARUVIS_KEYS && sh run.sh");
  ASSERT_EQ(WaitForFrame(tmux, 80, 30, Mode::True), 0) << ReadWholeFile(dir_ + "/err.txt");
  pid_t pid = (pid_t)std::atoi(WaitForFile(dir_ + "/pid", 5000).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_NE(PaneModes(tty), before);   // raw while shown
  kill(pid, SIGTSTP);
  std::string stopped;
  for (long long end = MonotonicMs() + 5000; MonotonicMs() < end && stopped != before; usleep(50000))
    stopped = PaneModes(tty);
  EXPECT_EQ(stopped, before);
  std::string shown;
  tmux.Run({"capture-pane", "-p"}, &shown);
  EXPECT_NE(shown.find("run.sh"), std::string::npos) << "the shell's screen is not back";
  kill(pid, SIGCONT);
  EXPECT_EQ(WaitForFrame(tmux, 80, 30, Mode::True), 0) << "not drawn again after SIGCONT";
  EXPECT_NE(PaneModes(tty), before);
  tmux.Key("Enter");
  EXPECT_EQ(WaitForFile(dir_ + "/status", 10000), "0\n") << ReadWholeFile(dir_ + "/err.txt");
  std::string after;
  for (long long end = MonotonicMs() + 5000; MonotonicMs() < end && after != before; usleep(50000))
    after = PaneModes(tty);
  EXPECT_EQ(after, before);
}

}  // namespace

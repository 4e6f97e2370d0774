// The terminal layer: terminal bytes to DOS key codes, the sixel encoder
// (decoded by ImageMagick), and the device-attributes query against a
// pseudo-terminal that answers, answers without sixel, or stays silent.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <utmp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/pc.h"
#include "platform/terminal.h"
#include "support/run_process.h"
#include "support/screen_kitty.h"
#include "support/screen_session.h"
#include "support/tiff_builder.h"

namespace {

std::vector<int> Decode(const std::string& bytes) {
  KeyDecoder d;
  KeyDecoderReset(&d);
  KeyDecoderFeed(&d, reinterpret_cast<const unsigned char*>(bytes.data()), (int)bytes.size(), 0);
  std::vector<int> codes;
  // First what is complete at once, then what the Escape timeout releases.
  for (long long t : {0LL, 1000LL})
    for (int c; (c = KeyDecoderNext(&d, t)) >= 0;) codes.push_back(c);
  return codes;
}

struct KeyCase {
  const char* what;
  std::string bytes;
  std::vector<int> codes;
};

TEST(ScreenKeys, TerminalBytesBecomeDosCodes) {
  const KeyCase cases[] = {
      {"letters", "aZ5", {'a', 'Z', '5'}},
      {"Enter is CR", "\r", {13}},
      {"Backspace sends DEL", "\x7f", {8}},
      {"lone Escape", "\x1b", {27}},
      {"cursor keys, normal mode", "\x1b[A\x1b[B\x1b[C\x1b[D", {0, 0x48, 0, 0x50, 0, 0x4D, 0, 0x4B}},
      {"cursor keys, application mode", "\x1bOA\x1bOD", {0, 0x48, 0, 0x4B}},
      {"Home End, both forms", "\x1b[H\x1b[F\x1b[1~\x1b[4~", {0, 0x47, 0, 0x4F, 0, 0x47, 0, 0x4F}},
      {"Ins Del PgUp PgDn", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {0, 0x52, 0, 0x53, 0, 0x49, 0, 0x51}},
      {"F1-F4 (SS3) and F5, F10, F11, F12", "\x1bOP\x1bOS\x1b[15~\x1b[21~\x1b[23~\x1b[24~",
       {0, 0x3B, 0, 0x3E, 0, 0x3F, 0, 0x44, 0, 0x85, 0, 0x86}},
      {"F1 of the Linux console", "\x1b[[A", {0, 0x3B}},
      {"Ctrl+Right, Shift+F1, Alt+F5", "\x1b[1;5C\x1b[1;2P\x1b[15;3~", {0, 0x74, 0, 0x54, 0, 0x6C}},
      {"keypad Enter", "\x1bOM", {13}},
      {"Escape before a letter (Alt+x)", "\x1bx", {27, 'x'}},
      {"two Escapes", "\x1b\x1b", {27, 27}},
      // Terminal reports and keys we don't know must never read as Escape.
      {"device attributes answer dropped", "\x1b[?62;4c" "a", {'a'}},
      {"kitty graphics reply dropped", "\x1b_Gi=1;ENOENT:no such image\x1b\\" "c", {'c'}},
      {"Shift+Tab", "\x1b[Z", {0, 0x0F}},
      {"unknown sequences dropped", "\x1b[200~\x1b[99~\x1b[1;5Y\x1bOz" "b", {'b'}},
      {"unfinished sequence: Escape and its bytes", "\x1b[1;", {27, '[', '1', ';'}},
  };
  for (const KeyCase& c : cases) EXPECT_EQ(Decode(c.bytes), c.codes) << c.what;
}

TEST(ScreenKeys, LoneEscapeWaitsForTheTimeoutAndSplitSequencesStayKeys) {
  KeyDecoder d;
  KeyDecoderReset(&d);
  const unsigned char esc = 0x1b;
  KeyDecoderFeed(&d, &esc, 1, 100);
  EXPECT_EQ(KeyDecoderNext(&d, 100), -1);
  EXPECT_EQ(KeyDecoderNext(&d, 100 + kLoneEscapeMs - 1), -1);
  EXPECT_EQ(KeyDecoderNext(&d, 100 + kLoneEscapeMs), 27);

  // The rest of a cursor key arriving a little later still makes the key.
  KeyDecoderFeed(&d, &esc, 1, 200);
  EXPECT_EQ(KeyDecoderNext(&d, 210), -1);
  const unsigned char rest[] = {'[', 'B'};
  KeyDecoderFeed(&d, rest, 2, 220);
  EXPECT_EQ(KeyDecoderNext(&d, 220), 0);
  EXPECT_EQ(KeyDecoderNext(&d, 220), 0x50);
  EXPECT_EQ(KeyDecoderNext(&d, 5000), -1);

  // A full buffer takes no more and loses nothing it took.
  std::string many(300, 'k');
  KeyDecoderReset(&d);
  int took = KeyDecoderFeed(&d, reinterpret_cast<const unsigned char*>(many.data()), 300, 0);
  EXPECT_EQ(took, (int)sizeof d.buf);
  int n = 0;
  while (KeyDecoderNext(&d, 0) == 'k') ++n;
  EXPECT_EQ(n, took);
}

TEST(ScreenSixel, EncodedScreenDecodesToTheSamePixels) {
  if (!HaveTool("convert") || !HaveTool("identify")) GTEST_SKIP() << "ImageMagick not installed";
  // Every colour, single pixels, runs of every length, and a last band whose
  // colours end early.
  std::vector<uint8_t> idx(kScreenWidth * kScreenHeight);
  std::mt19937 rng(7);
  for (int y = 0; y < kScreenHeight; ++y)
    for (int x = 0; x < kScreenWidth; ++x) {
      uint8_t v;
      if (y < 160) v = (uint8_t)(rng() & 15);
      else if (y < 320) v = (uint8_t)((x / (1 + y % 7)) & 15);
      else v = x < 600 - y ? (uint8_t)(y & 15) : 0;
      idx[(size_t)y * kScreenWidth + x] = v;
    }
  uint8_t rgb[16][3];
  for (int c = 0; c < 16; ++c) {
    rgb[c][0] = (uint8_t)(c * 17);
    rgb[c][1] = (uint8_t)(255 - c * 13);
    rgb[c][2] = (uint8_t)((c * 97) & 255);
  }
  std::string six;
  EncodeSixel(idx.data(), rgb, six);
  std::string dir = MakeTempDir();
  ASSERT_TRUE(WriteWholeFile(dir + "/screen.six", six.data(), six.size()));
  RgbImage got;
  ASSERT_TRUE(ReadWithImageMagick("sixel:" + dir + "/screen.six", &got));
  RemoveTree(dir);
  ASSERT_EQ(got.width, kScreenWidth);
  ASSERT_EQ(got.height, kScreenHeight);
  RgbImage want;
  want.width = kScreenWidth;
  want.height = kScreenHeight;
  for (uint8_t v : idx) want.rgb.insert(want.rgb.end(), rgb[v], rgb[v] + 3);
  // Sixel colours are percentages: each channel may be off by up to 255/200.
  EXPECT_EQ(CountDifferences(want, got, 1, 2), 0);
}

// The query run in a child whose standard output is a pseudo-terminal; the
// test is the terminal. `answer` is sent back (nothing when empty).
struct QueryRun {
  bool sixel = false;
  bool kitty = false;
  bool asked = false;
  bool modes_restored = false;
};

QueryRun RunQuery(const std::string& answer) {
  QueryRun r;
  int master = -1;
  int result_pipe[2];
  if (pipe(result_pipe) != 0) return r;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
  // The modes as the child finds them, read before it can change them.
  struct termios before;
  tcgetattr(slave, &before);
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    if (login_tty(slave) != 0) _exit(1);
    close(result_pipe[0]);
    const TerminalCaps& caps = TerminalProbe();
    char verdict[2] = {caps.sixel ? 'y' : 'n', caps.kitty ? 'y' : 'n'};
    ssize_t w = write(result_pipe[1], verdict, 2);
    (void)w;
    std::exit(0);   // the normal exit path restores the modes
  }
  close(result_pipe[1]);
  close(slave);
  long long start = MonotonicMs();
  std::string seen;
  char buf[64];
  while (MonotonicMs() - start < 2000 && seen.find("\x1b[c") == std::string::npos) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) seen.append(buf, (size_t)n);
  }
  r.asked = seen.find("\x1b[c") != std::string::npos;
  if (!answer.empty()) {
    ssize_t w = write(master, answer.data(), answer.size());
    (void)w;
  }
  char verdict[2] = {0, 0};
  struct pollfd p = {result_pipe[0], POLLIN, 0};
  ssize_t n = poll(&p, 1, 10000) == 1 ? read(result_pipe[0], verdict, 2) : 0;
  r.sixel = n == 2 && verdict[0] == 'y';
  r.kitty = n == 2 && verdict[1] == 'y';
  if (n != 2) kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  struct termios after;
  // The child is gone; the pty keeps its modes while the master stays open.
  tcgetattr(master, &after);
  r.modes_restored = after.c_lflag == before.c_lflag && after.c_iflag == before.c_iflag &&
                     std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc) == 0;
  close(master);
  close(result_pipe[0]);
  return r;
}

TEST(ScreenTerminal, CapabilityQuery) {
  struct Case {
    const char* what;
    std::string answer;
    bool sixel, kitty;
  } cases[] = {
      {"VT340-like answer with sixel", "\x1b[?63;1;2;4;6;9;15;22c", true, false},
      {"answer without sixel", "\x1b[?62;1;22c", false, false},
      {"class 4 is not attribute 4", "\x1b[?4;6c", false, false},
      {"no answer", "", false, false},
      {"kitty graphics, pixel size, attributes", "\x1b_Gi=31;OK\x1b\\\x1b[4;480;640t\x1b[?62;22c", false, true},
      {"kitty graphics refused", "\x1b_Gi=31;ENOTSUPPORTED:no\x1b\\\x1b[?62;4c", true, false},
  };
  for (const Case& c : cases) {
    QueryRun r = RunQuery(c.answer);
    EXPECT_TRUE(r.asked) << c.what;
    EXPECT_EQ(r.sixel, c.sixel) << c.what;
    EXPECT_EQ(r.kitty, c.kitty) << c.what;
    EXPECT_TRUE(r.modes_restored) << c.what;
  }
}

// The default choice in a terminal: karuvis asks, gets the answer, draws the
// screen with the best backend the answer allows and ends on Enter.
TEST(ScreenTerminal, DefaultChoiceFollowsTheTerminalsAnswer) {
  std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  TiffBuilder b;
  Bytes pixels(32 * 16 * 3, 0x80);
  b.Short(256, 32).Short(257, 16).Shorts(258, {8, 8, 8}).Short(259, 1).Short(262, 2).Short(277, 3)
      .Short(278, 16).Strips({pixels});
  Bytes tiff = b.Build();
  const std::string image = dir + "/grey.tif";
  ASSERT_TRUE(WriteWholeFile(image, tiff.data(), tiff.size()));
  struct Case {
    const char* what;
    std::string answer;
    std::string start, end;   // how the complete screen is sent
  } cases[] = {
      {"sixel", "\x1b[?62;4;22c", "\x1bP", "\x1b\\"},
      {"kitty before sixel", "\x1b_Gi=31;OK\x1b\\\x1b[?62;4;22c", "\x1b_Ga=T", "m=0;"},
      {"blocks for any other", "\x1b[?62;22c", "\xe2\x96\x80", "\x1b[0m"},
  };
  for (const Case& c : cases) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("KARUVIS_VIDEO");
      unsetenv("KARUVIS_KEYS");
      if (chdir(dir.c_str()) != 0) _exit(126);   // a fallback file would land here
      execl(KaruvisExe().c_str(), KaruvisExe().c_str(), image.c_str(), (char*)nullptr);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string seen;
    bool answered = false, pressed = false;
    for (long long end = MonotonicMs() + 20000; MonotonicMs() < end;) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;   // the program ended and the pty closed
        seen.append(buf, (size_t)n);
      }
      if (!answered && seen.find("\x1b[c") != std::string::npos)
        answered = write(master, c.answer.data(), c.answer.size()) > 0;
      // The whole screen is there once its image or cells have been closed.
      const size_t start = seen.find(c.start);
      if (!pressed && start != std::string::npos && seen.find(c.end, start) != std::string::npos)
        pressed = write(master, "\r", 1) == 1;
    }
    int status = -1;
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    close(master);
    EXPECT_TRUE(answered) << c.what;
    EXPECT_TRUE(pressed) << c.what << ": not drawn";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    EXPECT_EQ(seen.find("grey.png"), std::string::npos) << c.what;
    EXPECT_EQ(seen.find("no display found"), std::string::npos) << c.what;
    if (c.start != "\x1bP") {
      EXPECT_EQ(seen.find("\x1bP"), std::string::npos) << c.what << " drew a sixel";
    }
  }
  RemoveTree(dir);
}

}  // namespace

namespace {

// karuvis on a pseudo-terminal of a given size in cells and pixels; the test
// is the terminal and can resize it (the kernel then sends SIGWINCH).
class PtyKaruvis {
 public:
  PtyKaruvis(const std::string& dir, const std::string& image, const std::string& video, winsize ws) {
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("KARUVIS_KEYS");
      setenv("KARUVIS_VIDEO", video.c_str(), 1);
      if (chdir(dir.c_str()) != 0) _exit(126);
      execl(KaruvisExe().c_str(), KaruvisExe().c_str(), "-m1", image.c_str(), (char*)nullptr);
      _exit(127);
    }
  }
  ~PtyKaruvis() {
    if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return pid_ > 0; }
  // Reads what the program writes until `done` says so or `ms` pass.
  template <class Done>
  bool ReadUntil(Done done, int ms) {
    for (long long end = MonotonicMs() + ms; MonotonicMs() < end;) {
      if (done(seen)) return true;
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[65536];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, (size_t)n);
      }
    }
    return done(seen);
  }
  void Resize(winsize ws) {
    seen.clear();
    ioctl(master_, TIOCSWINSZ, &ws);
  }
  void Send(const std::string& bytes) { (void)!write(master_, bytes.data(), bytes.size()); }
  int Wait(int ms) {
    for (long long end = MonotonicMs() + ms; MonotonicMs() < end; usleep(20000)) {
      char buf[4096];
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) (void)!read(master_, buf, sizeof buf);   // keep the pty drained
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
      }
    }
    return -1;
  }
  std::string seen;

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = 0;
};

// The frame reduced or enlarged to w x h by taking the nearest pixel.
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

// The last whole image in the bytes: a sixel (ESC P ... ST) or a kitty
// transmission (a=T through the piece with m=0).
std::string LastImage(const std::string& s, bool kitty) {
  if (kitty) {
    size_t start = s.rfind("\x1b_Ga=T");
    if (start == std::string::npos) return "";
    size_t last = s.find("m=0;", start);
    size_t end = last == std::string::npos ? last : s.find("\x1b\\", last);
    return end == std::string::npos ? "" : s.substr(start, end + 2 - start);
  }
  size_t end = s.rfind("\x1b\\");
  size_t start = end == std::string::npos ? end : s.rfind("\x1bP", end);
  return start == std::string::npos ? "" : s.substr(start, end + 2 - start);
}

bool DecodeImage(const std::string& bytes, bool kitty, const std::string& dir, RgbImage* out) {
  if (bytes.empty()) return false;
  if (kitty) return DecodeKitty(bytes, out);
  return WriteWholeFile(dir + "/last.six", bytes.data(), bytes.size()) &&
         ReadWithImageMagick("sixel:" + dir + "/last.six", out);
}

// Pixel sizes from the kernel: the sixel image fits the text area above the
// last line (which would scroll it), kitty takes the largest whole scale or
// fits when smaller; after a resize the next image has the new size.
TEST(ScreenTerminal, SixelAndKittyFitTheTerminalAndFollowAResize) {
  if (!HaveTool("convert") || !HaveTool("identify")) GTEST_SKIP() << "ImageMagick not installed";
  ScreenFixture fixture;
  ASSERT_FALSE(fixture.dir().empty());
  const std::string dir = fixture.dir();
  ProcessOptions o;
  o.env = {{"KARUVIS_VIDEO", "png:" + dir + "/ref.png"}};
  ASSERT_EQ(RunKaruvis({"-m1", fixture.image()}, o).status, 0);
  RgbImage frame;
  ASSERT_TRUE(ReadScreenFrame(dir + "/ref.png", &frame));
  struct Step {
    winsize ws;   // rows, cols, x pixels, y pixels
    int w, h;     // the image expected
  };
  struct Case {
    const char* video;
    int tolerance;   // sixel colours are percentages
    std::vector<Step> steps;
  } cases[] = {
      {"sixel", 2, {{{24, 80, 400, 300}, 384, 288}, {{30, 100, 1000, 750}, 640, 480}}},
      {"kitty", 0, {{{50, 140, 1400, 1000}, 1280, 960}, {{12, 32, 320, 240}, 320, 240}}},
  };
  for (const Case& c : cases) {
    const bool kitty = std::string(c.video) == "kitty";
    PtyKaruvis run(dir, fixture.image(), c.video, c.steps[0].ws);
    ASSERT_TRUE(run.ok());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (i > 0) run.Resize(step.ws);
      RgbImage got;
      long diff = -1;
      run.ReadUntil(
          [&](const std::string& seen) {
            if (!DecodeImage(LastImage(seen, kitty), kitty, dir, &got)) return false;
            if (got.width != step.w || got.height != step.h) return false;
            diff = CountDifferences(Resampled(frame, step.w, step.h), got, 1, c.tolerance);
            return diff == 0;
          },
          15000);
      EXPECT_EQ(got.width, step.w) << c.video << " step " << i;
      EXPECT_EQ(got.height, step.h) << c.video << " step " << i;
      EXPECT_EQ(diff, 0) << c.video << " step " << i;
    }
    run.Send("\r");
    EXPECT_EQ(run.Wait(10000), 0) << c.video;
  }
}

}  // namespace

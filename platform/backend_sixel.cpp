// The screen in the terminal as DEC sixel graphics. While the image is drawn
// the terminal gets a frame at most once a second (a full frame is a few
// hundred kilobytes, too much to send more often over a remote line); as soon
// as the program waits for a key it gets the complete screen.
//
// The encoder is our own: with 16 colours and a fixed 640 x 480 screen it is a
// few dozen lines, where a general library would quantise, dither and
// allocate for every frame and add a run-time dependency.
#include <ctime>
#include <string>

#include "platform/console.h"
#include "platform/pc.h"
#include "platform/terminal.h"

namespace {

constexpr long long kFrameIntervalMs = 1000;
constexpr int kIdleWaitMs = 20;   // input wakes the wait at once

bool g_open = false;
bool g_showing = false;        // the image screen is up (alternate screen, no cursor)
uint64_t g_shown_writes = 0;   // g_pc.writes when the last frame was sent
bool g_shown_any = false;
long long g_last_frame_ms = 0;
std::string g_out;              // the frame being sent
std::size_t g_out_sent = 0;     // how much of it the terminal has taken
uint8_t g_indices[kScreenWidth * kScreenHeight];

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void AppendNumber(std::string& s, int v) {
  char tmp[12];
  int n = 0;
  do {
    tmp[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) s.push_back(tmp[--n]);
}

void AppendRun(std::string& s, char c, int n) {
  if (n >= 4) {
    s.push_back('!');
    AppendNumber(s, n);
    s.push_back(c);
  } else {
    s.append((size_t)n, c);
  }
}

}  // namespace

// One sixel image of the 640 x 480 screen, the 16 colours as registers 0..15
// (components in percent, as sixel wants them).
void EncodeSixel(const uint8_t* indices, const uint8_t rgb[16][3], std::string& s) {
  s += "\033P0;1;0q\"1;1;640;480";
  for (int c = 0; c < 16; ++c) {
    s.push_back('#');
    AppendNumber(s, c);
    s += ";2";
    for (int k = 0; k < 3; ++k) {
      s.push_back(';');
      AppendNumber(s, (rgb[c][k] * 100 + 127) / 255);
    }
  }
  static uint8_t bits[16][kScreenWidth];
  for (int band = 0; band < kScreenHeight; band += 6) {
    uint16_t present = 0;
    for (auto& row : bits)
      for (auto& b : row) b = 0;
    int rows = kScreenHeight - band < 6 ? kScreenHeight - band : 6;
    for (int k = 0; k < rows; ++k) {
      const uint8_t* line = indices + (size_t)(band + k) * kScreenWidth;
      for (int x = 0; x < kScreenWidth; ++x) {
        uint8_t c = line[x] & 15;
        bits[c][x] |= (uint8_t)(1u << k);
        present |= (uint16_t)(1u << c);
      }
    }
    bool first = true;
    for (int c = 0; c < 16; ++c) {
      if (!(present & (1u << c))) continue;
      if (!first) s.push_back('$');
      first = false;
      s.push_back('#');
      AppendNumber(s, c);
      int end = kScreenWidth;
      while (end > 0 && bits[c][end - 1] == 0) --end;   // nothing to draw after the last pixel
      for (int x = 0; x < end;) {
        int run = 1;
        while (x + run < end && bits[c][x + run] == bits[c][x]) ++run;
        AppendRun(s, (char)(63 + bits[c][x]), run);
        x += run;
      }
    }
    s.push_back('-');
  }
  s += "\033\\";
}

namespace {

bool Sending() { return g_out_sent < g_out.size(); }

// Hands the terminal more of the frame: while rows load only what it takes
// at once (a slow line must not hold up the load), else all of it.
void Drain(bool wait) {
  if (!Sending()) return;
  const char* rest = g_out.data() + g_out_sent;
  std::size_t left = g_out.size() - g_out_sent;
  long n = wait ? (TerminalWrite(rest, left) == 0 ? (long)left : -1) : TerminalWriteSome(rest, left);
  g_out_sent = n < 0 ? g_out.size() : g_out_sent + (std::size_t)n;   // a lost terminal takes no more
}

void StartFrame() {
  uint8_t rgb[16][3];
  g_shown_writes = g_pc.writes;
  PcSnapshot(g_indices, rgb);
  g_out.clear();
  g_out += "\033[H";
  EncodeSixel(g_indices, rgb, g_out);
  g_out_sent = 0;
  g_shown_any = true;
  g_last_frame_ms = NowMs();
}

bool Changed() { return !g_shown_any || g_pc.writes != g_shown_writes; }

// The image gets a screen of its own, as the mode switch gave it one on the
// PC; the user's text comes back when the program ends.
void BeginShowing() {
  static const char kEnter[] = "\0337\033[?1049h\033[?25l\033[H\033[2J";
  // A signal may cut a frame short: end the sixel string (ST) before the rest.
  TerminalSetRestoreText("\033\\\033[?25h\033[?1049l\0338");
  TerminalWrite(kEnter, sizeof kEnter - 1);
  g_showing = true;
  g_shown_any = false;
  g_last_frame_ms = NowMs();
}

void EndShowing() {
  // A frame still on its way is cut off and ended (ST).
  g_out.clear();
  g_out_sent = 0;
  static const char kLeave[] = "\033\\\033[?25h\033[?1049l\0338";
  TerminalWrite(kLeave, sizeof kLeave - 1);
  TerminalSetRestoreText("");
  g_showing = false;
}

// Follows the video mode: the image screen exists while the PC is in 12h.
bool Track() {
  bool graphics = g_pc.video_mode == 0x12;
  if (graphics && !g_showing) BeginShowing();
  if (!graphics && g_showing) EndShowing();
  return graphics;
}

int SixelOpen(const char* arg, const char*) {
  // The default rule takes the terminal only when it says it draws sixels.
  if (!arg && !TerminalReportsSixel()) return -1;
  if (TerminalOpen() != 0) {
    if (!arg) return -1;
    ConWrite(stderr, "karuvis: KARUVIS_VIDEO=sixel needs a terminal to read keys from\n");
    return -1;
  }
  g_open = true;
  return 0;
}

void SixelUpdate() {
  if (!g_open || !Track()) return;
  if (!Sending() && Changed() && NowMs() - g_last_frame_ms >= kFrameIntervalMs) StartFrame();
  Drain(false);
}

int SixelReadKey() {
  if (!g_open) return -1;
  return TerminalReadKey();
}

void SixelIdle() {
  if (!g_open) return;
  if (Track()) {
    // Nobody is waiting for rows now: finish what is on its way, then the
    // complete screen.
    Drain(true);
    if (Changed()) {
      StartFrame();
      Drain(true);
    }
  }
  TerminalWaitInput(kIdleWaitMs);
}

// Nothing to keep: the image screen goes away with the mode.
void SixelFrameFinal() {}

void SixelClose() {
  if (!g_open) return;
  if (g_showing) EndShowing();
  TerminalClose();
  g_open = false;
}

}  // namespace

const BackendOps kSixelBackend = {"sixel", SixelOpen, SixelUpdate, SixelReadKey,
                                  SixelIdle, SixelFrameFinal, SixelClose};

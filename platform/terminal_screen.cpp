// The part of the sixel, kitty and blocks backends that is the same for all
// three: following the video mode onto the alternate screen, pacing frames,
// redrawing after a resize or a stop, and the plain stream written to a file
// or pipe.
#include <ctime>
#include <string>

#include "platform/backend.h"
#include "os/console.h"
#include "platform/pc.h"
#include "platform/terminal.h"

namespace {

constexpr int kIdleWaitMs = 20;   // input wakes the wait at once

const TerminalStyle* g_style = nullptr;
bool g_showing = false;        // the image screen is up (alternate screen, no cursor)
uint64_t g_shown_writes = 0;   // g_pc.writes when the last frame was made
bool g_shown_any = false;
long long g_last_frame_ms = 0;
TerminalSize g_size = {0, 0, 0, 0};
uint8_t g_indices[kScreenWidth * kScreenHeight];

// Enter: save the cursor, alternate screen, hide the cursor, clear. Leave: end
// a string a signal may have cut short (ST), reset colours, cursor back, main
// screen, cursor where it was.
const char kEnter[] = "\0337\033[?1049h\033[?25l\033[H\033[2J";
const char kLeave[] = "\033\\\033[0m\033[?25h\033[?1049l\0338";

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void StartFrame(bool fresh) {
  uint8_t rgb[16][3];
  g_shown_writes = g_pc.writes;
  PcSnapshot(g_indices, rgb);
  std::string out;
  if (fresh) {
    out += g_style->clear;
    out += "\033[0m\033[2J";
  }
  g_style->encode(g_indices, rgb, g_size, out);
  TerminalSendFrame(out);
  g_shown_any = true;
  g_last_frame_ms = NowMs();
}

bool Changed() { return !g_shown_any || g_pc.writes != g_shown_writes; }

void BeginShowing() {
  TerminalSetRestoreText(kLeave);
  TerminalSetResumeText(kEnter);
  TerminalWrite(kEnter, sizeof kEnter - 1);
  TerminalTakeRedraw();
  g_size = TerminalGetSize();
  g_showing = true;
  g_shown_any = false;
  g_last_frame_ms = NowMs();
}

void EndShowing() {
  // A frame still on its way is cut off and ended (ST) by the leave text.
  TerminalDropFrame();
  TerminalWrite(kLeave, sizeof kLeave - 1);
  TerminalSetRestoreText("");
  TerminalSetResumeText("");
  g_showing = false;
}

// Follows the video mode: the image screen exists while the PC is in 12h.
// After a resize or a stop the next frame is drawn afresh at the new size.
bool Track() {
  // Continued in the background (bg), the terminal is the shell's: nothing
  // is drawn until fg gives it back (SIGCONT asks for the redraw).
  if (!TerminalInForeground()) return false;
  bool graphics = g_pc.video_mode == 0x12;
  if (graphics && !g_showing) BeginShowing();
  if (!graphics && g_showing) EndShowing();
  if (graphics && TerminalTakeRedraw()) {
    TerminalDropFrame();
    g_size = TerminalGetSize();
    StartFrame(true);
  }
  return graphics;
}

}  // namespace

int TerminalScreenOpen(const TerminalStyle* style, const char* arg) {
  if (TerminalOpen() != 0) {
    if (arg) ConPrintf(stderr, "karuvis: KARUVIS_VIDEO=%s needs a terminal to read keys from\n", style->name);
    return -1;
  }
  g_style = style;
  return 0;
}

void TerminalScreenUpdate() {
  if (!g_style || !Track()) return;
  if (!TerminalSending() && Changed() && NowMs() - g_last_frame_ms >= g_style->interval_ms) StartFrame(false);
  TerminalDrain(false);
}

int TerminalScreenReadKey() {
  if (!g_style) return -1;
  return TerminalReadKey();
}

void TerminalScreenIdle() {
  if (!g_style) return;
  if (Track()) {
    // Nobody is waiting for rows now: finish what is on its way, then the
    // complete screen.
    TerminalDrain(true);
    if (Changed()) {
      StartFrame(false);
      TerminalDrain(true);
    }
  }
  TerminalWaitInput(kIdleWaitMs);
}

void TerminalScreenClose() {
  if (!g_style) return;
  if (g_showing) EndShowing();
  TerminalClose();
  g_style = nullptr;
}

int TerminalStreamOpen(const TerminalStyle* style) {
  g_style = style;
  return 0;
}

void TerminalStreamFrame() {
  if (!g_style) return;
  uint8_t rgb[16][3];
  PcSnapshot(g_indices, rgb);
  std::string out;
  const TerminalSize none = {0, 0, 0, 0};
  g_style->encode(g_indices, rgb, none, out);
  if (TerminalWrite(out.data(), out.size()) != 0) {
    ConPrintf(stderr, "karuvis: cannot write the %s image to standard output\n", g_style->name);
    FrameLost();
  }
}

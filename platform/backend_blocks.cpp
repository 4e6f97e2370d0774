// The screen in text cells, for every terminal: each cell is two pixels, the
// upper one in the foreground colour of an upper half block, the lower one in
// the background colour. 24-bit colours where the terminal says it has them
// (COLORTERM), else the nearest of the 256-colour palette (TERM), else the 16
// ANSI colours. Cheap enough to redraw a few times a second while rows arrive.
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/pc.h"
#include "platform/terminal.h"

namespace {

constexpr long long kFrameIntervalMs = 250;

enum class Colours { True, Palette256, Ansi16 };

Colours ColoursOfTerminal() {
  const char* ct = std::getenv("COLORTERM");
  if (ct && (std::strcmp(ct, "truecolor") == 0 || std::strcmp(ct, "24bit") == 0)) return Colours::True;
  const char* term = std::getenv("TERM");
  if (term && std::strstr(term, "256color")) return Colours::Palette256;
  return Colours::Ansi16;
}

long Distance(const uint8_t a[3], int r, int g, int b) {
  long dr = a[0] - r, dg = a[1] - g, db = a[2] - b;
  return dr * dr + dg * dg + db * db;
}

// The 6 x 6 x 6 cube (16..231) and the grey ramp (232..255); 0..15 are left
// out, since every terminal has its own idea of them.
int Nearest256(const uint8_t c[3]) {
  static const int kLevels[6] = {0, 95, 135, 175, 215, 255};
  int best = 16;
  long best_d = -1;
  for (int i = 16; i < 256; ++i) {
    int r, g, b;
    if (i < 232) {
      r = kLevels[(i - 16) / 36];
      g = kLevels[(i - 16) / 6 % 6];
      b = kLevels[(i - 16) % 6];
    } else {
      r = g = b = 8 + 10 * (i - 232);
    }
    long d = Distance(c, r, g, b);
    if (best_d < 0 || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

// ANSI order (red 1, green 2, blue 4), bright ones 8..15, in the VGA's colours.
int Nearest16(const uint8_t c[3]) {
  static const uint8_t kAnsi[16][3] = {
      {0, 0, 0},       {170, 0, 0},     {0, 170, 0},     {170, 85, 0},
      {0, 0, 170},     {170, 0, 170},   {0, 170, 170},   {170, 170, 170},
      {85, 85, 85},    {255, 85, 85},   {85, 255, 85},   {255, 255, 85},
      {85, 85, 255},   {255, 85, 255},  {85, 255, 255},  {255, 255, 255}};
  int best = 0;
  for (int i = 1; i < 16; ++i)
    if (Distance(c, kAnsi[i][0], kAnsi[i][1], kAnsi[i][2]) < Distance(c, kAnsi[best][0], kAnsi[best][1], kAnsi[best][2]))
      best = i;
  return best;
}

void AppendNumber(std::string& s, int v) { s += std::to_string(v); }

// SGR text for colour number c as foreground (fg) or background.
void AppendColour(std::string& s, Colours mode, const uint8_t rgb[16][3], const int* mapped, int c, bool fg) {
  if (c < 0) {
    s += fg ? "39" : "49";
    return;
  }
  switch (mode) {
    case Colours::True:
      s += fg ? "38;2;" : "48;2;";
      AppendNumber(s, rgb[c][0]);
      s.push_back(';');
      AppendNumber(s, rgb[c][1]);
      s.push_back(';');
      AppendNumber(s, rgb[c][2]);
      break;
    case Colours::Palette256:
      s += fg ? "38;5;" : "48;5;";
      AppendNumber(s, mapped[c]);
      break;
    case Colours::Ansi16:
      AppendNumber(s, (mapped[c] < 8 ? (fg ? 30 : 40) : (fg ? 90 : 100)) + (mapped[c] & 7));
      break;
  }
}

// Cells for a file or pipe: the terminal the person sits at, else the
// shell's COLUMNS and LINES, else 160 x 60.
void StreamCells(int* cols, int* rows) {
  struct winsize ws;
  for (int fd : {STDERR_FILENO, STDIN_FILENO})
    if (isatty(fd) && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      *cols = ws.ws_col;
      *rows = ws.ws_row;
      return;
    }
  const char* c = std::getenv("COLUMNS");
  const char* l = std::getenv("LINES");
  *cols = c ? std::atoi(c) : 0;
  *rows = l ? std::atoi(l) : 0;
  if (*cols <= 0 || *cols > 10000) *cols = 160;
  if (*rows <= 0 || *rows > 10000) *rows = 60;
}

void BlocksEncode(const uint8_t* indices, const uint8_t rgb[16][3], const TerminalSize& size, std::string& out) {
  const bool stream = size.cols == 0;
  int cols = size.cols, rows = size.rows;
  if (stream) StreamCells(&cols, &rows);
  if (rows < 1) rows = 1;
  std::string scaled;
  int w, h;
  ScaleScreen(indices, cols, 2 * rows, &w, &h, scaled);
  const uint8_t* px = (const uint8_t*)scaled.data();
  const Colours mode = ColoursOfTerminal();
  int mapped[16];
  for (int c = 0; c < 16; ++c) mapped[c] = mode == Colours::Palette256 ? Nearest256(rgb[c]) : Nearest16(rgb[c]);
  const int cell_rows = (h + 1) / 2;
  const int ox = stream ? 0 : (cols - w) / 2, oy = stream ? 0 : (rows - cell_rows) / 2;
  out.reserve(out.size() + (size_t)w * (size_t)cell_rows * 24);
  for (int r = 0; r < cell_rows; ++r) {
    if (!stream) {
      out += "\033[";
      AppendNumber(out, oy + r + 1);
      out.push_back(';');
      AppendNumber(out, ox + 1);
      out.push_back('H');
    }
    int fg = -2, bg = -2;
    for (int x = 0; x < w; ++x) {
      int top = px[(size_t)(2 * r) * (size_t)w + (size_t)x] & 15;
      int bottom = 2 * r + 1 < h ? px[(size_t)(2 * r + 1) * (size_t)w + (size_t)x] & 15 : -1;
      if (top != fg || bottom != bg) {
        out += "\033[";
        if (top != fg) AppendColour(out, mode, rgb, mapped, top, true);
        if (top != fg && bottom != bg) out.push_back(';');
        if (bottom != bg) AppendColour(out, mode, rgb, mapped, bottom, false);
        out.push_back('m');
        fg = top;
        bg = bottom;
      }
      out += "\xe2\x96\x80";   // U+2580 upper half block
    }
    out += "\033[0m";
    if (stream) out.push_back('\n');
  }
}

const TerminalStyle kStyle = {"blocks", kFrameIntervalMs, BlocksEncode, ""};

int BlocksOpen(const char* arg, const char*) { return TerminalScreenOpen(&kStyle, arg); }
int StreamOpen(const char*, const char*) { return TerminalStreamOpen(&kStyle); }
void StreamClose() {}

}  // namespace

const BackendOps kBlocksBackend = {"blocks", BlocksOpen, TerminalScreenUpdate, TerminalScreenReadKey,
                                   TerminalScreenIdle, nullptr, TerminalScreenClose};
const BackendOps kBlocksStreamBackend = {"blocks", StreamOpen, nullptr, nullptr,
                                         nullptr, TerminalStreamFrame, StreamClose};

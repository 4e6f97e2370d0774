// The screen in the terminal as DEC sixel graphics. While the image is drawn
// the terminal gets a frame at most once a second (a full frame is a few
// hundred kilobytes, too much to send more often over a remote line); as soon
// as the program waits for a key it gets the complete screen.
//
// The encoder is our own: with 16 colours and a fixed 640 x 480 screen it is a
// few dozen lines, where a general library would quantise, dither and
// allocate for every frame and add a run-time dependency.
#include <string>

#include "os/console.h"
#include "platform/pc.h"
#include "platform/terminal.h"

namespace {

constexpr long long kFrameIntervalMs = 1000;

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

// One sixel image of w x h colour numbers, the 16 colours as registers 0..15
// (components in percent, as sixel wants them).
void EncodeSixelImage(const uint8_t* indices, int w, int h, const uint8_t rgb[16][3], std::string& s) {
  s += "\033P0;1;0q\"1;1;";
  AppendNumber(s, w);
  s.push_back(';');
  AppendNumber(s, h);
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
  for (int band = 0; band < h; band += 6) {
    uint16_t present = 0;
    for (auto& row : bits)
      for (int x = 0; x < w; ++x) row[x] = 0;
    int rows = h - band < 6 ? h - band : 6;
    for (int k = 0; k < rows; ++k) {
      const uint8_t* line = indices + (size_t)(band + k) * (size_t)w;
      for (int x = 0; x < w; ++x) {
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
      int end = w;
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

void EncodeSixel(const uint8_t* indices, const uint8_t rgb[16][3], std::string& s) {
  EncodeSixelImage(indices, kScreenWidth, kScreenHeight, rgb, s);
}

void ScaleScreen(const uint8_t* indices, int width, int height, int* out_w, int* out_h, std::string& out) {
  int w = kScreenWidth, h = kScreenHeight;
  if (width > 0 && height > 0 && (width < w || height < h)) {
    // The largest size with the screen's 4:3 that fits.
    if ((long long)width * kScreenHeight <= (long long)height * kScreenWidth) {
      w = width;
      h = (int)((long long)width * kScreenHeight / kScreenWidth);
    } else {
      h = height;
      w = (int)((long long)height * kScreenWidth / kScreenHeight);
    }
    if (w < 1) w = 1;
    if (h < 1) h = 1;
  }
  out.resize((size_t)w * (size_t)h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = indices + (size_t)((2 * y + 1) * kScreenHeight / (2 * h)) * kScreenWidth;
    uint8_t* dst = (uint8_t*)out.data() + (size_t)y * (size_t)w;
    for (int x = 0; x < w; ++x) dst[x] = src[(2 * x + 1) * kScreenWidth / (2 * w)];
  }
  *out_w = w;
  *out_h = h;
}

namespace {

// The image starts at the top left cell; the text line under it stays free,
// since a sixel image that reaches the last line scrolls the screen.
void SixelEncode(const uint8_t* indices, const uint8_t rgb[16][3], const TerminalSize& size, std::string& out) {
  int width = size.width, height = size.height;
  if (size.rows > 1 && height > 0) height -= height / size.rows;
  if (size.cols == 0) {
    EncodeSixel(indices, rgb, out);   // a file or pipe: the plain image
    return;
  }
  out += "\033[H";
  std::string scaled;
  int w, h;
  ScaleScreen(indices, width, height, &w, &h, scaled);
  EncodeSixelImage((const uint8_t*)scaled.data(), w, h, rgb, out);
}

const TerminalStyle kStyle = {"sixel", kFrameIntervalMs, SixelEncode, ""};

int SixelOpen(const char* arg, const char*) {
  // The default rule takes the terminal only when it says it draws sixels.
  if (!arg && !TerminalProbe().sixel) return -1;
  // Without the pixel size from the kernel, the terminal may tell it.
  TerminalSize size = TerminalGetSize();
  if (size.width == 0 || size.height == 0) TerminalProbe();
  return TerminalScreenOpen(&kStyle, arg);
}

int StreamOpen(const char*, const char*) { return TerminalStreamOpen(&kStyle); }
void StreamClose() {}

}  // namespace

const BackendOps kSixelBackend = {"sixel", SixelOpen, TerminalScreenUpdate, TerminalScreenReadKey,
                                  TerminalScreenIdle, nullptr, TerminalScreenClose};
const BackendOps kSixelStreamBackend = {"sixel", StreamOpen, nullptr, nullptr,
                                        nullptr, TerminalStreamFrame, StreamClose};

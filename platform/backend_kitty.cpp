// The screen through the kitty graphics protocol: the exact frame as an RGB
// image, enlarged by the largest whole factor that fits the terminal (or
// reduced to fit one smaller than 640 x 480), zlib-compressed and sent in
// base64 pieces. Each frame replaces the one before (same image and placement
// ids), so redrawing while rows arrive does not pile up images.
#include <zlib.h>

#include <string>
#include <vector>

#include "platform/pc.h"
#include "platform/terminal.h"

namespace {

constexpr long long kFrameIntervalMs = 1000;
constexpr std::size_t kPiece = 4096;   // base64 bytes per escape sequence, as the protocol asks

void AppendBase64(std::string& out, const unsigned char* p, std::size_t n) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (unsigned)p[i] << 16 | (unsigned)p[i + 1] << 8 | p[i + 2];
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i < n) {
    unsigned v = (unsigned)p[i] << 16 | (i + 1 < n ? (unsigned)p[i + 1] << 8 : 0u);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < n ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
}

void KittyEncode(const uint8_t* indices, const uint8_t rgb[16][3], const TerminalSize& size, std::string& out) {
  const bool stream = size.cols == 0;
  std::string scaled;
  int w = kScreenWidth, h = kScreenHeight, scale = 1;
  if (!stream && size.width > 0 && size.height > 0) {
    scale = size.width / kScreenWidth < size.height / kScreenHeight ? size.width / kScreenWidth
                                                                      : size.height / kScreenHeight;
    if (scale < 1) scale = 1;
  }
  const uint8_t* px = indices;
  if (!stream && scale == 1) {
    ScaleScreen(indices, size.width, size.height, &w, &h, scaled);
    px = (const uint8_t*)scaled.data();
  } else {
    w = kScreenWidth * scale;
    h = kScreenHeight * scale;
  }
  // Whole-number enlargement: each pixel becomes a scale x scale square.
  std::vector<unsigned char> image((size_t)w * (size_t)h * 3);
  const int src_w = scale == 1 ? w : kScreenWidth;
  for (int y = 0; y < h; ++y) {
    const uint8_t* line = px + (size_t)(y / scale) * (size_t)src_w;
    unsigned char* dst = image.data() + (size_t)y * (size_t)w * 3;
    for (int x = 0; x < w; ++x) {
      const uint8_t* c = rgb[line[x / scale] & 15];
      dst[0] = c[0];
      dst[1] = c[1];
      dst[2] = c[2];
      dst += 3;
    }
  }
  uLongf packed_size = compressBound((uLong)image.size());
  std::vector<unsigned char> packed(packed_size);
  if (compress2(packed.data(), &packed_size, image.data(), (uLong)image.size(), 1) != Z_OK) return;
  std::string data;
  AppendBase64(data, packed.data(), packed_size);
  if (!stream) out += "\033[H";
  for (std::size_t at = 0; at < data.size() || at == 0; at += kPiece) {
    const bool last = at + kPiece >= data.size();
    out += "\033_G";
    if (at == 0) {
      // q=2: no replies, which would arrive among the keys. C=1: the cursor
      // stays, so an image reaching the last line scrolls nothing.
      out += "a=T,f=24,o=z,s=" + std::to_string(w) + ",v=" + std::to_string(h);
      out += stream ? ",q=2," : ",i=1,p=1,q=2,C=1,";
    }
    if (at > 0) out += "q=2,";
    out += last ? "m=0;" : "m=1;";
    out.append(data, at, kPiece);
    out += "\033\\";
    if (last) break;
  }
}

const TerminalStyle kStyle = {"kitty", kFrameIntervalMs, KittyEncode, "\033_Ga=d,d=A,q=2\033\\"};

int KittyOpen(const char* arg, const char*) {
  // The default rule takes the terminal only when it answered the query.
  if (!arg && !TerminalProbe().kitty) return -1;
  TerminalSize size = TerminalGetSize();
  if (size.width == 0 || size.height == 0) TerminalProbe();
  return TerminalScreenOpen(&kStyle, arg);
}

int StreamOpen(const char*, const char*) { return TerminalStreamOpen(&kStyle); }
void StreamClose() {}

}  // namespace

const BackendOps kKittyBackend = {"kitty", KittyOpen, TerminalScreenUpdate, TerminalScreenReadKey,
                                  TerminalScreenIdle, nullptr, TerminalScreenClose};
const BackendOps kKittyStreamBackend = {"kitty", StreamOpen, nullptr, nullptr,
                                        nullptr, TerminalStreamFrame, StreamClose};

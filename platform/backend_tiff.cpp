// Headless: the last frame of the 12h screen as a 4-bit palette TIFF.
#include "platform/backend_tiff.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/exit_hooks.h"
#include "platform/pc.h"
#include "tiff/tiffimg.h"
#include "tiff/write/strip_writer.h"
#include "tiff/write/writer.h"

namespace {

std::string g_path;
int16_t g_order = kOrderIntel;

// The file being written, removed if the program is stopped meanwhile.
char g_temp[4096];
void RemoveTemp() {
  if (g_temp[0]) ::unlink(g_temp);
}

int OpenTiff(const char* arg, const char* image_name) {
  if (!arg || !*arg) {
    ConWrite(stderr, "karuvis: KARUVIS_VIDEO=tiff:PATH needs a file name after \"tiff:\"\n");
    return -1;
  }
  if (RefuseTheImage("tiff", arg, image_name)) return -1;
  const char* order = std::getenv("KARUVIS_TIFF_ORDER");
  if (!order || !*order || strcasecmp(order, "ii") == 0) {
    g_order = kOrderIntel;
  } else if (strcasecmp(order, "mm") == 0) {
    g_order = kOrderMotorola;
  } else {
    ConPrintf(stderr, "karuvis: unknown KARUVIS_TIFF_ORDER value \"%s\" (use ii or mm)\n", order);
    return -1;
  }
  g_path = arg;
  return 0;
}

void FrameTiff() {
  if (WriteScreenTiff(g_path.c_str(), g_order) != 0) FrameLost();
}
void CloseTiff() { g_path.clear(); }

bool WriteFrame(TiffOutput* out, const uint8_t* indices, const uint8_t (*rgb)[3]) {
  TIFFIMG* img = out->img;
  if (SetImageClass(img, 8, kScreenWidth, kScreenHeight) != 0) return false;
  uint8_t map[16 * 3];
  std::memcpy(map, rgb, sizeof map);
  if (SetColormap(img, map) != 0) return false;
  // Two colour numbers a byte, the left pixel in the high nibble.
  static uint8_t packed[kScreenWidth / 2 * kScreenHeight];
  for (int i = 0; i < kScreenWidth * kScreenHeight; i += 2)
    packed[i / 2] = static_cast<uint8_t>((indices[i] & 0x0F) << 4 | (indices[i + 1] & 0x0F));
  return WriteStripData(out, packed, sizeof packed) == 0;
}

}  // namespace

int WriteScreenTiff(const char* path, int16_t order) {
  static uint8_t indices[kScreenWidth * kScreenHeight];
  uint8_t rgb[16][3];
  PcSnapshot(indices, rgb);

  // The viewer's own image may still be open: the library serves one handle
  // at a time, so borrow it and give its state back afterwards.
  const LibState saved = g_lib;
  TiffOutput* out = OpenTiffOutput(path, static_cast<uint16_t>(kOpenDirAfterHeader | order));
  if (!out) {
    const int e = errno;
    g_lib = saved;
    ConPrintf(stderr, "karuvis: cannot write the screen to %s: %s\n", path, std::strerror(e));
    return -1;
  }
  if (out->temp_path && std::strlen(out->temp_path) < sizeof g_temp) {
    std::strcpy(g_temp, out->temp_path);
    AddExitHook(RemoveTemp);
  }
  int result = 0;
  if (!WriteFrame(out, indices, rgb)) {
    DiscardTiffOutput(out);
    result = -1;
  } else if (CloseTiffOutput(out) != 0) {
    result = -1;
  }
  RemoveExitHook(RemoveTemp);
  g_temp[0] = 0;
  g_lib = saved;
  if (result != 0) ConPrintf(stderr, "karuvis: cannot write the screen to %s\n", path);
  return result;
}

const BackendOps kTiffBackend = {"tiff", OpenTiff, nullptr, nullptr, nullptr, FrameTiff, CloseTiff};

// Headless: the last frame of the 12h screen as a 4-bit palette TIFF.
#include "platform/backend_tiff.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/console.h"
#include "os/files.h"
#include "platform/pc.h"
#include "tiff/tiffimg.h"
#include "tiff/write/strip_writer.h"
#include "tiff/write/writer.h"

namespace {

std::string g_path;
int16_t g_order = kOrderIntel;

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
  // Refuse now rather than lose the frame at the end.
  if (const int e = CheckReplaceable(arg)) {
    ConPrintf(stderr, "karuvis: cannot write the screen to %s: %s\n", ConVisible(arg).c_str(), ConStrerror(e));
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
  const uint16_t options = static_cast<uint16_t>(kOpenDirAfterHeader | order);
  std::fflush(stdout);   // what was printed comes before the image
  // "-" is standard output, which the output may not close for us.
  TiffOutput* out = std::strcmp(path, "-") == 0 ? OpenTiffOutputFd(::fcntl(1, F_DUPFD_CLOEXEC, 0), options)
                                                 : OpenTiffOutput(path, options);
  if (!out) {
    const int e = errno;
    g_lib = saved;
    ConPrintf(stderr, "karuvis: cannot write the screen to %s: %s\n", ConVisible(path).c_str(), ConStrerror(e));
    return -1;
  }
  int result = 0;
  if (!WriteFrame(out, indices, rgb)) {
    DiscardTiffOutput(out);
    result = -1;
  } else if (CloseTiffOutput(out) != 0) {
    result = -1;
  }
  g_lib = saved;
  if (result != 0) ConPrintf(stderr, "karuvis: cannot write the screen to %s\n", ConVisible(path).c_str());
  return result;
}

const BackendOps kTiffBackend = {"tiff", OpenTiff, nullptr, nullptr, nullptr, FrameTiff, CloseTiff};

// The whole display path, headless: registration as the front end does it,
// the pre-scan in mode 2, the load driver with its decoders, converters,
// geometry and handlers, the emulated VGA behind the "none" backend.
//
// Input: byte 0 holds the choices, byte 1 their argument, the rest is the file.
//   bits 0-1  display mode (3: mode 1 with --decode=all)
//   bit 2     centring off
//   bit 3     gamma (arg % 40 + 1) / 10
//   bit 4     Escape at key poll arg + 1
//   bit 5     the (arg + 1)-th allocation fails
//   bit 6     mode 2: skin-tone colours on, -E arg * 4
//   bit 7     mode 2: P = arg % 5, M = 8 + arg % 9, O = 4 + arg % 13, report level arg & 1
#include <cstdio>
#include <cstdlib>

#include "fuzz/harness.h"
#include "fuzz/harness_internal.h"
#include "platform/pc.h"
#include "tiff/alloc.h"
#include "tiff/decode/load.h"
#include "viewer/display.h"
#include "viewer/display_twopass.h"
#include "viewer/reduction/config.h"
#include "viewer/reduction/prescan.h"
#include "viewer/vga.h"

namespace {

// Within 8192 pixels a strip still reaches the temp file (many samples per
// pixel) and a row wider than the screen is still scaled.
constexpr uint64_t kPixelCap = 1u << 13;

struct LoadWatch {
  long polls;
  long escape_at;       // 0: never
  bool escaped;
  bool finishing;       // the finish handlers may wait for a key themselves
  long rows_after_escape;
  long next_row;        // rows arrive 0, 1, 2 ... within one load
  long bad_rows;
  int reduction_exit;
} g_w;

int16_t WatchedKeyHook() {
  ++g_w.polls;
  if (g_w.escape_at && g_w.polls == g_w.escape_at && !g_w.finishing) {
    g_w.escaped = true;
    return 27;
  }
  return PollKey();
}

void CheckRow(int16_t row, int16_t width) {
  if (g_w.escaped) ++g_w.rows_after_escape;
  const DISPGEOM* geom = DisplayGeometry();
  uint16_t r = static_cast<uint16_t>(row), w = static_cast<uint16_t>(width);
  if (r != g_w.next_row || !geom || r >= geom->image_height || w != geom->image_width)
    ++g_w.bad_rows;
  g_w.next_row = r + 1;
}

void PutGrey(int16_t row, int16_t width, uint8_t* converted) {
  CheckRow(row, width);
  PutRowsGrey(row, width, converted);
}
void PutOnePass(int16_t row, int16_t width, uint8_t* converted) {
  CheckRow(row, width);
  PutRowsOnePass(row, width, converted);
}
void PutTwoPass(int16_t row, int16_t width, uint8_t* converted) {
  CheckRow(row, width);
  PutRowsTwoPass(row, width, converted);
}

int16_t FinishOne() {
  g_w.finishing = true;
  int16_t r = FinishDisplay();
  g_w.finishing = false;
  return r;
}
int16_t FinishTwo() {
  g_w.finishing = true;
  int16_t r = FinishTwoPass();
  g_w.finishing = false;
  return r;
}

void RecordExit(int status) { g_w.reduction_exit = status; }


}  // namespace

int FuzzDisplay(const uint8_t* data, size_t size) { return fuzz::DisplayPath(data, size, false); }

int fuzz::DisplayPath(const uint8_t* data, size_t size, bool keep_params) {
  FuzzSetUp();
  if (size < 2) return 0;
  const uint8_t flags = data[0], arg = data[1];
  int mode = flags & 3;
  const bool decode_all = mode == 3;
  if (mode == 3) mode = 1;

  PcReset();
  if (!keep_params) ResetReductionParams();
  g_error_override = 0;
  g_w = LoadWatch{};
  g_w.reduction_exit = -1;

  // Work grows with the declared pixels; beyond this the inputs only slow the
  // search down (the hostile-file check covers large images).
  static const bool uncapped = std::getenv("KARUVIS_FUZZ_NO_PIXEL_CAP") != nullptr;
  if (!uncapped && fuzz::DeclaredPixels(data + 2, size - 2) > kPixelCap) return 0;
  std::string path = fuzz::WriteInput("in.tif", data + 2, size - 2);
  fuzz::Watch watch("display");
  uint64_t declared = fuzz::DeclaredDecodedBytes(data + 2, size - 2);
  // Each pass writes each decoded strip once; twice the declared size leaves
  // room for the rounding of this estimate.
  watch.LimitFileWrites((mode == 2 ? 2 : 1) * (2 * declared + 65536));

  int16_t reg;
  if (mode == 0) reg = InitClassHandlers(PrepareGrey, PutGrey, FinishOne);
  else if (mode == 1) reg = InitClassHandlers(PrepareOnePass, PutOnePass, FinishOne);
  else reg = InitClassHandlers(PrepareTwoPass, PutTwoPass, FinishTwo);
  int bad = 0;
  int16_t result = 0;
  if (reg == 0) {
    if (mode != 0)
      for (int16_t c = 1; c <= 4; ++c) SetClassHandler(c, PrepareGrey, PutGrey, nullptr);
    SetKeyHook(WatchedKeyHook, 0);
    if (flags & 4) SetCentering(0);
    if (flags & 0x10) g_w.escape_at = arg + 1;

    void (*saved_exit)(int) = g_reduction_exit;
    g_reduction_exit = RecordExit;
    if (flags & 0x20) MxFailAllocation(arg + 1);
    SetDecodeAll(decode_all ? 1 : 0);
    if (mode == 2) {
      g_reduction.report_level = 0;
      if (flags & 0x40) {
        g_reduction.q = 1;
        g_error_override = static_cast<int16_t>(arg * 4);
      }
      if (flags & 0x80) {
        g_reduction.p = arg % 5;
        g_reduction.m = static_cast<int16_t>(8 + arg % 9);
        g_reduction.error_divisor = static_cast<int16_t>(4 + arg % 13);
        g_reduction.report_level = arg & 1;
      }
      result = PrescanTwoPass(path.c_str());
    }
    if (flags & 8) SetGamma((arg % 40 + 1) / 10.0);
    if (result == 0 && g_w.reduction_exit == -1) {
      g_w.next_row = 0;
      result = LoadAndDisplay(path.c_str(), 0);
    }
    g_reduction_exit = saved_exit;
    MxFailAllocation(0);
    FreeClassHandlers();
  }
  SetCentering(1);
  SetDecodeAll(0);
  if (!keep_params) ResetReductionParams();
  g_error_override = 0;

  fuzz::RemoveFile(path);
  bad |= watch.Finish();
  if (result != 0 && result != -1) {
    std::fprintf(stderr, "fuzz(display): result %d\n", result);
    bad = 1;
  }
  if (g_w.reduction_exit != -1 && g_w.reduction_exit != 0) {
    std::fprintf(stderr, "fuzz(display): pre-scan ended the program with status %d\n", g_w.reduction_exit);
    bad = 1;
  }
  if (g_w.escaped && (g_w.rows_after_escape || result != -1)) {
    std::fprintf(stderr, "fuzz(display): Escape did not stop the load (%ld rows after it, result %d)\n",
                 g_w.rows_after_escape, result);
    bad = 1;
  }
  if (g_w.bad_rows) {
    std::fprintf(stderr, "fuzz(display): %ld rows out of order or outside the image\n", g_w.bad_rows);
    bad = 1;
  }
  return bad;
}

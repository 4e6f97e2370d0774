// The configuration file reader. Its faults end the program through
// g_reduction_exit; here that pointer only records the status and returns, and
// the reader must then give up cleanly. One in eight accepted files also
// steers a two-pass display of a small many-coloured image, so that every
// parameter and correction table reaches the reduction.
#include <cstdio>
#include <vector>

#include "fuzz/harness.h"
#include "fuzz/harness_internal.h"
#include "viewer/reduction/config.h"

namespace {
int g_exit_status = -1;
void RecordExit(int status) { g_exit_status = status; }

// A file that was accepted leaves every parameter inside its accepted range.
int CheckRanges() {
  const ReductionParams& p = g_reduction;
  struct Range {
    const char* name;
    long value, lo, hi;
  } ranges[] = {
      {"FA", p.fa, 0, INT32_MAX}, {"FB", p.fb, 0, INT32_MAX}, {"FC", p.fc, 0, INT32_MAX},
      {"CR", p.cr, 0, INT16_MAX}, {"CG", p.cg, 0, INT16_MAX}, {"CB", p.cb, 0, INT16_MAX},
      {"S", p.s, -2, 2},          {"E", p.error_limit, 0, INT16_MAX},   {"O", p.error_divisor, 4, 16},
      {"M", p.m, 8, 16},          {"Z", p.z, 1, INT16_MAX},   {"V", p.v, 0, INT32_MAX},
      {"J", p.j, 16, INT32_MAX},  {"P", p.p, 0, 4},           {"@", p.chroma_weight, 1, INT16_MAX},
  };
  int bad = 0;
  for (const Range& r : ranges) {
    if (r.value < r.lo || r.value > r.hi) {
      std::fprintf(stderr, "fuzz(config): accepted file left %s = %ld\n", r.name, r.value);
      bad = 1;
    }
  }
  for (int t = 0; t < 16; ++t) {
    if (!g_correction[t].level) continue;
    for (int i = 0; i < 256; ++i) {
      if (g_correction[t].level[i] > 255) {
        std::fprintf(stderr, "fuzz(config): table %d level %d = %u\n", t, i, g_correction[t].level[i]);
        bad = 1;
        break;
      }
    }
  }
  return bad;
}
uint32_t Hash(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

// The display entry's input: mode 2, then an uncompressed 48 x 32 RGB file
// with a few hundred colours.
const std::vector<uint8_t>& ReductionInput() {
  static std::vector<uint8_t> in;
  if (!in.empty()) return in;
  const uint16_t w = 48, h = 32;
  const uint32_t data_at = 8, data_size = uint32_t{w} * h * 3, ifd_at = data_at + data_size;
  auto u16 = [&](uint16_t v) { in.push_back(v & 0xFF); in.push_back(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    u16(tag); u16(type); u32(count); u32(value);
  };
  in = {2, 0, 'I', 'I', 42, 0};
  u32(ifd_at);
  for (uint16_t y = 0; y < h; ++y)
    for (uint16_t x = 0; x < w; ++x) {
      in.push_back(static_cast<uint8_t>(x * 5));
      in.push_back(static_cast<uint8_t>(y * 8));
      in.push_back(static_cast<uint8_t>((x * y) ^ (x << 3)));
    }
  const uint32_t bps_at = ifd_at + 2 + 9 * 12 + 4;
  u16(9);
  entry(256, 3, 1, w);
  entry(257, 3, 1, h);
  entry(258, 3, 3, bps_at);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 2);
  entry(273, 4, 1, data_at);
  entry(277, 3, 1, 3);
  entry(278, 3, 1, h);
  entry(279, 4, 1, data_size);
  u32(0);
  u16(8); u16(8); u16(8);
  return in;
}

}  // namespace

int FuzzConfig(const uint8_t* data, size_t size) {
  FuzzSetUp();
  ResetReductionParams();
  std::string path = fuzz::WriteInput("in.CFG", data, size);
  fuzz::Watch watch("config");
  watch.LimitFileWrites(0);
  std::string program = fuzz::WorkDir() + "/prog.exe";   // no prog.cfg anywhere
  g_exit_status = -1;
  void (*saved)(int) = g_reduction_exit;
  g_reduction_exit = RecordExit;
  ReadConfigFile(program.c_str(), path.c_str());
  g_reduction_exit = saved;
  fuzz::RemoveFile(path);
  int bad = 0;
  if (g_exit_status == -1) {
    bad |= CheckRanges();
    if (!bad && (Hash(data, size) & 7) == 0) {
      const std::vector<uint8_t>& in = ReductionInput();
      watch.LimitFileWrites(UINT64_MAX);   // the display path bounds its own
      bad |= fuzz::DisplayPath(in.data(), in.size(), true);
    }
  } else if (g_exit_status != 2) {
    std::fprintf(stderr, "fuzz(config): reader ended with status %d\n", g_exit_status);
    bad = 1;
  }
  ResetReductionParams();
  bad |= watch.Finish();
  return bad;
}

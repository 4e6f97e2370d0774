// The configuration file reader. Its faults end the program through
// g_reduction_exit; here that pointer only records the status and returns, and
// the reader must then give up cleanly.
#include <cstdio>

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
      {"S", p.s, -2, 2},          {"E", p.e, 0, INT16_MAX},   {"O", p.o, 4, 16},
      {"M", p.m, 8, 16},          {"Z", p.z, 1, INT16_MAX},   {"V", p.v, 0, INT32_MAX},
      {"J", p.j, 16, INT32_MAX},  {"P", p.p, 0, 4},           {"@", p.at, 1, INT16_MAX},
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
  int bad = 0;
  if (g_exit_status == -1) bad |= CheckRanges();
  else if (g_exit_status != 2) {
    std::fprintf(stderr, "fuzz(config): reader ended with status %d\n", g_exit_status);
    bad = 1;
  }
  ResetReductionParams();
  fuzz::RemoveFile(path);
  bad |= watch.Finish();
  return bad;
}

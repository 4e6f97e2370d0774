// The report at its fullest level: open, directory, tags, classification and
// the strip table with its listing. Each input runs twice: as it is, then with
// one of the allocations the first run made failing (which one follows from
// the input), so that every out-of-memory path of the reader runs too.
#include <cstdio>

#include "fuzz/harness.h"
#include "fuzz/harness_internal.h"
#include "tiff/alloc.h"
#include "tiff/report.h"

namespace {
uint32_t Hash(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}
}  // namespace

int FuzzReport(const uint8_t* data, size_t size) {
  FuzzSetUp();
  std::string path = fuzz::WriteInput("in.tif", data, size);
  fuzz::Watch watch("report");
  watch.LimitFileWrites(0);
  long before = MxAllocationCount();
  int16_t result = TiffInfo(path.c_str(), 2);
  long allocations = MxAllocationCount() - before;
  int16_t failed = 0;
  if (allocations > 0) {
    MxFailAllocation(1 + static_cast<long>(Hash(data, size) % static_cast<uint32_t>(allocations)));
    failed = TiffInfo(path.c_str(), 2);
    MxFailAllocation(0);
  }
  fuzz::RemoveFile(path);
  int bad = watch.Finish();
  for (int16_t r : {result, failed}) {
    if (r != 0 && r != -1) {
      std::fprintf(stderr, "fuzz(report): TiffInfo returned %d\n", r);
      bad = 1;
    }
  }
  return bad;
}

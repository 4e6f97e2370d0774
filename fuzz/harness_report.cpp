// The report at its fullest level: open, directory, tags, classification and
// the strip table with its listing.
#include "fuzz/harness.h"
#include "fuzz/harness_internal.h"
#include "tiff/report.h"

int FuzzReport(const uint8_t* data, size_t size) {
  FuzzSetUp();
  std::string path = fuzz::WriteInput("in.tif", data, size);
  fuzz::Watch watch("report");
  watch.LimitFileWrites(0);
  int16_t result = TiffInfo(path.c_str(), 2);
  fuzz::RemoveFile(path);
  int bad = watch.Finish();
  if (result != 0 && result != -1) {
    std::fprintf(stderr, "fuzz(report): TiffInfo returned %d\n", result);
    bad = 1;
  }
  return bad;
}

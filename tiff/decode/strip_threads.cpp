// What the strip pipeline of every build shares: how many threads a load
// decodes on, the run sums of a converted row, which the thread that
// converts it makes, and the rows converted ahead, from the pipeline or
// the stream.
#include <sched.h>

#include <algorithm>
#include <cstdlib>

#include "tiff/decode/strip_pipeline.h"
#include "tiff/decode/strip_io.h"
#include "tiff/values.h"

int32_t ThreadCountOf(const char* value) {
  if (!value) return -1;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || n < 1 || n > static_cast<long>(kMaxDecodeThreads)) return -1;
  return static_cast<int32_t>(n);
}

uint32_t DecodeThreadCount() {
  if (const int32_t n = ThreadCountOf(std::getenv("KARUVIS_THREADS")); n > 0) return static_cast<uint32_t>(n);
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<uint32_t>(std::clamp(cores, 1, 8));
}

void SumRowRuns(const uint16_t* start, uint32_t run_count, const uint8_t* row, uint32_t* sums) {
  for (uint32_t i = 0; i < run_count; ++i, sums += 3) {
    uint32_t r = 0, g = 0, b = 0;
    for (const uint8_t *q = row + 3u * start[i], *end = row + 3u * start[i + 1]; q != end; q += 3) {
      r += q[0];
      g += q[1];
      b += q[2];
    }
    sums[0] = r;
    sums[1] = g;
    sums[2] = b;
  }
}

const uint32_t* SumsOfRowAt(const uint8_t* rows, uint32_t row_bytes, uint64_t count, const uint32_t* sums,
                            uint32_t sums_row, const uint8_t* converted) {
  // Any row pointer may come: compared as addresses, not as pointers into
  // the rows.
  const uintptr_t from = reinterpret_cast<uintptr_t>(rows);
  const uintptr_t at_address = reinterpret_cast<uintptr_t>(converted);
  if (at_address < from) return nullptr;
  const uintptr_t at = at_address - from;
  if (at % row_bytes != 0 || at / row_bytes >= count) return nullptr;
  return sums + at / row_bytes * sums_row;
}

uint8_t* ConvertedRowAhead(uint32_t row) {
  StripPipeline* p = g_lib.strip.pipeline;
  return p ? PipelinedConvertedRow(p, row) : const_cast<uint8_t*>(StreamConvertedRow(g_lib.strip.stream, row));
}

const uint32_t* RowSumsAhead(uint32_t row) {
  StripPipeline* p = g_lib.strip.pipeline;
  return p ? PipelinedRowSums(p, row) : StreamRowSums(g_lib.strip.stream, row);
}

const uint32_t* SumsAheadOf(const uint8_t* converted) {
  StripPipeline* p = g_lib.strip.pipeline;
  return p ? PipelinedSumsOf(p, converted) : StreamSumsOf(g_lib.strip.stream, converted);
}

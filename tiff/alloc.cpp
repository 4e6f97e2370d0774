/*
 * Counts blocks around calloc and free, and can force one allocation to fail.
 */
#include "tiff/alloc.h"

#include <cstdlib>

namespace {
long g_fail_in = 0;   // countdown to the failing allocation; 0 = off
long g_count = 0;
long g_live = 0;
}

void* MxAlloc(std::size_t size) {
  ++g_count;
  // With 2 set, the first call passes and the second fails; the countdown then stays off.
  if (g_fail_in > 0 && --g_fail_in == 0) return nullptr;
  void* p = std::calloc(size ? size : 1, 1);
  if (p) ++g_live;
  return p;
}

void MxFree(void* block) {
  if (!block) return;
  --g_live;
  std::free(block);
}

void MxFailAllocation(long nth) { g_fail_in = nth > 0 ? nth : 0; }
long MxAllocationCount() { return g_count; }
long MxLiveBlocks() { return g_live; }

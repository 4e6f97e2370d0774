// The one allocator of the program. Every block comes back zeroed; tests can
// make the n-th allocation from now fail so that every out-of-memory path runs.
#pragma once
#include <cstddef>

void* MxAlloc(std::size_t size);   // zeroed block, or null (also for size 0: one byte is given)
void MxFree(void* block);          // accepts null

// Test hooks.
void MxFailAllocation(long nth);   // the nth allocation from now fails (1 = the next); 0 = none
long MxAllocationCount();          // allocations attempted since start
long MxLiveBlocks();               // blocks handed out and not yet freed

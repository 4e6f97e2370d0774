// The information report (-i) and the library version line (-V).
#pragma once
#include <cstdint>

#include "tiff/tiffimg.h"

// Prints the report of the file at level 0, 1 or 2 (above 2 acts as 2) on
// standard output. 0, or -1 when the file cannot be opened or classified.
int16_t TiffInfo(const char* path, int16_t level);
void PrintSampleRanges(TIFFIMG* img);

uint32_t LibraryVersion();        // major * 65536 + minor * 256 + patch
void PrintLibraryVersion();

// Header check and directory reading.
#pragma once
#include <cstdint>

#include "tiff/tiffimg.h"

// Reads the header at position 0 (or 128 behind a prefix): byte_order,
// header_offset, ifd_offset. 0, or -1 after the header's own report.
int16_t CheckHeader(TIFFIMG* img);

// Reads directory n (1 = first) into the handle and its IFD list.
// Returns the entry count as stored, or -1.
int16_t ReadIfd(TIFFIMG* img, int16_t n);

// Frees every entry of the IFD list and resets its sentinel (tiff/tags.h).
void ClearIfdList(TIFFIMG* img);

// Size of one value of a TIFF data type (1 to 12), 0 for others.
uint32_t TypeSize(uint16_t type);

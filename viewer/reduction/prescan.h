// The first pass of display mode 2: count the image's colours and build its
// palette and colour lookup.
#pragma once
#include <cstdint>

// 0 when the palette is ready or the image takes the grey display, -1 on any
// failure. More than the candidate limit of target colours ends the program
// with status 0.
int16_t PrescanTwoPass(const char* file_name);

int16_t StartPrescan(int32_t width, int32_t height);
// After the last row. 0, or 1 when the program is to end (too many targets).
int16_t CompressColours();

// The strip table, row geometry and strip buffer of a classified image.
#pragma once
#include <cstdint>

#include "tiff/tiffimg.h"

// 0, or -1 after a reported failure.
int16_t PrepareStrips(TIFFIMG* img);

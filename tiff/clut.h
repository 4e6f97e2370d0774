// Builders of the colour lookup tables (clut_red/green/blue) and the
// inversion table. Each returns 0, or -1 after its report with the three
// table pointers null.
#pragma once
#include <cstdint>

#include "tiff/tiffimg.h"

int16_t MakeColormapClut(TIFFIMG* img, int16_t red_bits, int16_t green_bits, int16_t blue_bits);
int16_t MakeBilevelClut(TIFFIMG* img);
int16_t MakeGreyClut(TIFFIMG* img, int16_t bits);
int16_t MakeInvertTable(TIFFIMG* img);   // -1 without a report when memory runs out
int16_t MakeGammaClut(TIFFIMG* img, double gamma);
int16_t MakeTowns256Clut(TIFFIMG* img);
int16_t MakeTowns16Clut(TIFFIMG* img);

// Frees the three arrays that are set and nulls the pointers.
void FreeClut(TIFFIMG* img);

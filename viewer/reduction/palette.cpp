#include "viewer/reduction/palette.h"
SelectedPalette g_palette;
uint16_t g_palette_rgb8[16][3];
uint16_t g_colour_lookup[4096];
int32_t ColourDistance(int32_t, int32_t, int32_t) { return 0; }
void AddSpecialColours() {}
void SelectPalette() {}
void SortPaletteByLuminance() {}
void BuildColourLookup() {}

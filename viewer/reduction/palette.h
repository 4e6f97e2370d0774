// Palette selection and the colour lookup of the two-pass reduction.
#pragma once
#include <cstdint>

struct SelectedPalette {
  uint16_t entry[16][3];   // r, g, b 4-bit levels
  int16_t count;           // filled entries
};

extern SelectedPalette g_palette;
extern uint16_t g_palette_rgb8[16][3];   // 17 x each level
extern uint16_t g_colour_lookup[4096];   // palette index of each 4-bit colour

int32_t ColourDistance(int32_t dr, int32_t dg, int32_t db);

void AddSpecialColours();
void SelectPalette();
void SortPaletteByLuminance();
void BuildColourLookup();

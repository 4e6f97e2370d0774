// Per-channel tone tables of the two-pass reduction.
#pragma once
#include <cstdint>

struct ToneTables {
  uint16_t red8[256], green8[256], blue8[256];   // levels 0..255
  uint16_t red4[256], green4[256], blue4[256];   // the same levels / 16
};

extern ToneTables g_tone;

// The table of one channel for selector n: identity (100), correction table n
// (0..15, when present), or the tone curve with k = n / 100.
void BuildChannelTone(int16_t n, uint16_t* level8, uint16_t* level4);

// All three channels from CR, CG, CB; also clears the colour histogram.
void BuildToneTables();

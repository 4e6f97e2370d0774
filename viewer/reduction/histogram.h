// The weighted 4096-bin colour histogram, its thresholds and the candidate
// colours of the two-pass reduction.
//
// Weights and sums are 64-bit: a large image at high weights would overflow
// 32 bits, and every result that fits 32 bits is the same as with 32 bits.
#pragma once
#include <cstdint>

constexpr int kHistogramBins = 4096;
constexpr int kMaxCandidates = 1048;

struct ColourHistogram {
  int64_t count[kHistogramBins];   // bin r*256 + g*16 + b (4-bit levels)
};

extern ColourHistogram g_histogram;

// Main colours first, then the target-only ones.
struct CandidateColour {
  uint8_t rgb[3];   // 4-bit levels
};

struct CandidateList {
  CandidateColour* entry;   // kMaxCandidates entries, zeroed; owned by the pre-scan
  int16_t count;
  int16_t main_count;
};

extern CandidateList g_candidates;

struct ColourThresholds {
  int64_t total;      // W
  int64_t frequent;   // T_M
  int64_t main;       // T_J
  int64_t target;     // T_V
};

extern ColourThresholds g_thresholds;

// Sum of the weights of an image of the scan window's size.
int64_t TotalWeight();

// Adds one row of width X (red, green, blue bytes per pixel).
void CountRowColours(int32_t y, const uint8_t* row);

// After the last row: thresholds, the report, the frequent colours into the
// palette, the ordered candidates. Returns 0, or 1 when there are too many
// target colours: the message is out and the program is to end with status 0.
int16_t ClassifyColours();

// The three orderings (larger key first).
int32_t DistinctnessKey(int r, int g, int b);
int32_t SaturationKey(int r, int g, int b);

#include "viewer/reduction/histogram.h"
ColourHistogram g_histogram;
CandidateList g_candidates;
ColourThresholds g_thresholds;
int64_t TotalWeight() { return 0; }
void CountRowColours(int32_t, const uint8_t*) {}
int16_t ClassifyColours() { return 0; }
int32_t DistinctnessKey(int, int, int) { return 0; }
int32_t SaturationKey(int, int, int) { return 0; }

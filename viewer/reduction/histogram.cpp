// The weighted colour histogram, its thresholds and the candidate colours.
#include "viewer/reduction/histogram.h"

#include <algorithm>

#include "os/console.h"
#include "viewer/messages.h"
#include "viewer/reduction/config.h"
#include "viewer/reduction/palette.h"
#include "viewer/reduction/tone.h"

ColourHistogram g_histogram;
CandidateList g_candidates;
ColourThresholds g_thresholds;

namespace {

int64_t WeightKey(const CandidateColour& c) { return g_histogram.count[c.rgb[0] * 256 + c.rgb[1] * 16 + c.rgb[2]]; }
int32_t Distinctness(const CandidateColour& c) { return DistinctnessKey(c.rgb[0], c.rgb[1], c.rgb[2]); }
int32_t Saturation(const CandidateColour& c) { return SaturationKey(c.rgb[0], c.rgb[1], c.rgb[2]); }

// Equal keys keep their order (bin order), so the result is reproducible.
template <typename Key>
void SortRange(CandidateColour* first, CandidateColour* last, Key key) {
  std::stable_sort(first, last,
                   [&](const CandidateColour& x, const CandidateColour& y) { return key(x) > key(y); });
}

}  // namespace

int32_t DistinctnessKey(int r, int g, int b) {
  int32_t u = 5 * b - 3 * g - 2 * r;
  int32_t w = 5 * r - 4 * g - b;
  int32_t luma = 3 * r + 6 * g + b - 80;
  return g_reduction.chroma_weight * (u * u + w * w) + luma * luma;
}

int32_t SaturationKey(int r, int g, int b) {
  return (r - g) * (r - g) + (g - b) * (g - b) + (b - r) * (b - r);
}

int64_t TotalWeight() {
  const ReductionParams& p = g_reduction;
  int64_t centre_cols = p.r - p.l, centre_rows = p.d - p.u;
  int64_t a = p.y - centre_rows, b = p.x - centre_cols;
  return p.fa * a * b + p.fb * (a * centre_cols + centre_rows * b) + p.fc * centre_rows * centre_cols;
}

void CountRowColours(int32_t y, const uint8_t* row) {
  const ReductionParams& p = g_reduction;
  const bool centre_row = y >= p.u && y < p.d;
  const int64_t outer = centre_row ? p.fb : p.fa;
  const int64_t inner = centre_row ? p.fc : p.fb;
  const int32_t width = p.x;
  const int32_t left = std::clamp(p.l, 0, width), right = std::clamp(p.r, left, width);
  const uint16_t* r4 = g_tone.red4;
  const uint16_t* g4 = g_tone.green4;
  const uint16_t* b4 = g_tone.blue4;
  int64_t* count = g_histogram.count;
  auto span = [&](int32_t from, int32_t to, int64_t weight) {
    for (const uint8_t* px = row + 3 * from; from < to; ++from, px += 3) {
      count[(r4[px[0]] << 8) | (g4[px[1]] << 4) | b4[px[2]]] += weight;
    }
  };
  span(0, left, outer);
  span(left, right, inner);
  span(right, width, outer);
}

namespace {

// The weights above which a colour is frequent, a main colour or a target.
void SetThresholds() {
  ReductionParams& p = g_reduction;
  ColourThresholds& t = g_thresholds;
  t.total = TotalWeight();
  const int64_t w = t.total;
  t.frequent = w / p.m;
  if (p.v == 0) {
    t.target = 0;
  } else if (p.v > 16) {
    t.target = w / p.v;
  } else {
    t.target = w / 1000;
  }
  if (p.j > p.v) p.j = p.v;
  // J follows V down to 0; no colour can then be refused as a main colour.
  t.main = (p.j == 0) ? 0 : w / p.j;
}

// Counts the colours of each kind, says them at statistics level 2, and
// returns the count of targets.
int CountAndReport() {
  const ColourThresholds& t = g_thresholds;
  int used = 0, targets = 0, frequent = 0, mains = 0;
  for (int64_t c : g_histogram.count) {
    used += c > 0;
    targets += c > t.target;
    frequent += c > t.frequent;
    mains += c > t.main;
  }
  if (g_reduction.report_level >= 2) {
    ConPrintf(stdout, kFmtColoursUsed, used, targets);
    if (g_reduction.p < 2) {
      ConPrintf(stdout, kFmtFrequent, frequent);
    } else {
      ConPrintf(stdout, kFmtFrequentAndMain, frequent, mains);
    }
  }
  return targets;
}

// Frequent colours straight into the palette; main colours first, then the
// target-only ones, each in bin order, into the candidate list. The bounds
// never bind (the thresholds keep both within their limits).
void CollectCandidates() {
  const ColourThresholds& t = g_thresholds;
  g_palette = SelectedPalette{};
  CandidateList& list = g_candidates;
  list.count = 0;
  list.main_count = 0;
  for (int bin = 0; bin < kHistogramBins; ++bin) {
    const int64_t c = g_histogram.count[bin];
    uint16_t rgb[3] = {static_cast<uint16_t>(bin >> 8), static_cast<uint16_t>((bin >> 4) & 15),
                       static_cast<uint16_t>(bin & 15)};
    if (c > t.frequent) {
      if (g_palette.count < 16) {
        std::copy(rgb, rgb + 3, g_palette.entry[g_palette.count]);
        ++g_palette.count;
      }
    } else if (c > t.main && list.entry && list.count < kMaxCandidates) {
      for (int i = 0; i < 3; ++i) list.entry[list.count].rgb[i] = static_cast<uint8_t>(rgb[i]);
      ++list.count;
    }
  }
  list.main_count = list.count;
  for (int bin = 0; bin < kHistogramBins; ++bin) {
    const int64_t c = g_histogram.count[bin];
    if (c <= t.frequent && c <= t.main && c > t.target && list.entry && list.count < kMaxCandidates) {
      list.entry[list.count].rgb[0] = static_cast<uint8_t>(bin >> 8);
      list.entry[list.count].rgb[1] = static_cast<uint8_t>((bin >> 4) & 15);
      list.entry[list.count].rgb[2] = static_cast<uint8_t>(bin & 15);
      ++list.count;
    }
  }
}

// The candidates in the order P asks for.
void SortCandidates() {
  CandidateList& list = g_candidates;
  CandidateColour* all = list.entry;
  CandidateColour* mid = list.entry + list.main_count;
  CandidateColour* end = list.entry + list.count;
  switch (g_reduction.p) {
    case 1: SortRange(all, end, WeightKey); break;
    case 2: SortRange(all, end, Distinctness); break;
    case 3:
      SortRange(all, mid, WeightKey);
      SortRange(mid, end, Distinctness);
      break;
    case 4:
      SortRange(all, mid, WeightKey);
      SortRange(mid, end, Saturation);
      break;
    default: break;
  }
}

}  // namespace

int16_t ClassifyColours() {
  SetThresholds();
  if (CountAndReport() > kMaxCandidates) {
    ConWrite(stdout, kMsgTooManyColours);
    std::fflush(stdout);
    return 1;
  }
  CollectCandidates();
  if (g_candidates.entry) SortCandidates();
  return 0;
}

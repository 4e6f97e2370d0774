// Palette selection: special colours, spaced greedy passes, completion, the
// luminance order and the colour lookup.
#include "viewer/reduction/palette.h"

#include <algorithm>

#include "os/console.h"
#include "viewer/messages.h"
#include "viewer/reduction/config.h"
#include "viewer/reduction/histogram.h"

// Turns the histogram's candidates into a palette of M 4-bit colours and a table giving the
// nearest palette index for each of the 4096 colours. Colours already placed in g_palette by the
// classification stay; the special colours are appended to them, and spaced selection fills the
// rest. The luminance sort must come before the lookup is built, because the lookup stores palette
// positions. Selection reads the histogram, its thresholds and the candidate storage, so these
// must stay valid until the palette is filled.
SelectedPalette g_palette;
uint16_t g_palette_rgb8[16][3];
uint16_t g_colour_lookup[4096];

namespace {

constexpr int32_t kNoDistance = 134217727;   // the largest value of 27 bits
constexpr int32_t kEnoughSpacing = 25600;

int64_t Weight(int r, int g, int b) { return g_histogram.count[r * 256 + g * 16 + b]; }

int32_t Distance(const uint16_t* a, const uint8_t* b) {
  return ColourDistance(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

int32_t Distance(const uint16_t* a, const uint16_t* b) {
  return ColourDistance(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// Candidate i; with no candidates at all the zeroed storage gives black.
const uint8_t* Candidate(int i) {
  static const uint8_t kBlack[3] = {0, 0, 0};
  return g_candidates.entry ? g_candidates.entry[i].rgb : kBlack;
}

// Appends a colour when there is room below M and it is not there yet.
void AppendUnique(int r, int g, int b) {
  SelectedPalette& pal = g_palette;
  // The test against 16 protects the array even if M is larger.
  if (pal.count >= g_reduction.m || pal.count >= 16) return;
  for (int i = 0; i < pal.count; ++i) {
    if (pal.entry[i][0] == r && pal.entry[i][1] == g && pal.entry[i][2] == b) return;
  }
  pal.entry[pal.count][0] = static_cast<uint16_t>(r);
  pal.entry[pal.count][1] = static_cast<uint16_t>(g);
  pal.entry[pal.count][2] = static_cast<uint16_t>(b);
  ++pal.count;
}

void SetEntry(int k, const uint8_t* c) {
  for (int i = 0; i < 3; ++i) g_palette.entry[k][i] = c[i];
}

}  // namespace

// Only squares are summed, so the sign of the differences does not matter. A grey step cancels
// both chroma terms: (1, 1, 1) gives u = 0, v = 0, luma = 10, hence 100 whatever the chroma
// weight.
int32_t ColourDistance(int32_t dr, int32_t dg, int32_t db) {
  int32_t u = 5 * db - 2 * dr - 3 * dg;
  int32_t v = 5 * dr - 4 * dg - db;
  int32_t luma = 3 * dr + 6 * dg + db;
  return g_reduction.chroma_weight * (u * u + v * v) + luma * luma;
}

void AddSpecialColours() {
  const int16_t level = g_reduction.report_level;
  // One luminance band of the skin-tone wedge. Its sums are 64-bit like the
  // histogram's: a big image would overflow 32 bits.
  struct Bucket {
    int64_t total, heaviest;
    int r, g, b;
  } band[8] = {};
  for (int r = 1; r <= 15; ++r) {
    for (int g = 0; g < r; ++g) {
      // The lower bound on b rises with g: r = 12, g = 10 allows b from 2 to 9.
      for (int b = std::max(0, 2 * g - (3 * r) / 2); b < g; ++b) {
        const int64_t w = Weight(r, g, b);
        // The brightest colour of the wedge, (15, 14, 13), has luminance 142 and falls in band 7,
        // so the index stays within the array.
        Bucket& k = band[(3 * r + 6 * g + b) / 20];
        k.total += w;
        // The running total is carried through the replacement; on equal weights the first colour
        // met stays.
        if (w > k.heaviest) k = {k.total, w, r, g, b};
      }
    }
  }
  const int free = g_reduction.m - g_palette.count;
  // More free entries admit more bands: 13 free gives bands 2 to 6, 14 or more gives 2 to 7, fewer
  // than 12 gives 3 to 6.
  const int first = (free >= 12) ? 2 : 3;
  const int last = (free >= 14) ? 7 : 6;
  for (int i = first; i <= last; ++i) {
    const Bucket& k = band[i];
    if (level >= 7) ConPrintf(stdout, "Debug Pal : %X , %X , %X = %ld\n", k.r, k.g, k.b, static_cast<long>(k.total));
    // The whole band's weight decides, but only its heaviest colour is added.
    if (k.total > g_thresholds.target) AppendUnique(k.r, k.g, k.b);
  }
  int64_t sum = 0, heaviest = 0;
  int hr = 0, hg = 0, hb = 0;
  for (int r = 9; r <= 15; ++r) {
    for (int g = 0; g < r / 2; ++g) {
      for (int b = 0; b < r / 2; ++b) {
        const int64_t w = Weight(r, g, b);
        sum += w;
        if (w > heaviest) {
          heaviest = w;
          hr = r;
          hg = g;
          hb = b;
        }
      }
    }
  }
  // With a target of 0 an empty red region would pass the sum test, so the heaviest weight must be
  // positive or black would be added.
  if (heaviest > 0 && sum >= g_thresholds.target && g_reduction.m >= 10) {
    if (level >= 7) ConPrintf(stdout, "Debug Pal : %X , %X , %X = %ld\n", hr, hg, hb, static_cast<long>(sum));
    AppendUnique(hr, hg, hb);
  }
}

void SelectPalette() {
  SelectedPalette& pal = g_palette;
  const int m = std::clamp<int>(g_reduction.m, 1, 16);
  const int n = g_candidates.count;
  const int main_size = g_candidates.main_count;
  const int16_t level = g_reduction.report_level;
  int start = 0;
  if (pal.count == 0) {
    SetEntry(0, Candidate(0));
    pal.count = 1;
    start = 1;
  }
  // Entries below p0 are fixed; each pass below rewrites those from p0 upwards.
  const int p0 = pal.count;
  if (p0 >= m) return;

  int32_t d = 1;
  int main_taken = 0, sub_taken = 0;
  int k = p0;
  for (;;) {
    main_taken = sub_taken = 0;
    k = p0;
    if (level >= 8) ConPrintf(stdout, "Dist = %d\n", d);
    for (int i = start; i < n && k < m; ++i) {
      const uint8_t* c = Candidate(i);
      bool apart = true;
      // Entries accepted earlier in the same pass count too, so the candidate order decides which
      // of two close colours wins.
      for (int e = 0; e < k && apart; ++e) apart = Distance(pal.entry[e], c) > d;
      if (!apart) continue;
      SetEntry(k, c);
      (i < main_size ? main_taken : sub_taken) += 1;
      if (level >= 9) {
        ConPrintf(stdout, "Debug %4d : %X , %X , %X = %ld\n", i, c[0], c[1], c[2],
                  static_cast<long>(Weight(c[0], c[1], c[2])));
      }
      ++k;
    }
    if (k < m) break;
    int32_t closest = kNoDistance;
    // Pairs of two fixed entries are left out, since no pass can move them apart. Every pair
    // counted here is further apart than d, so d strictly grows and the loop ends.
    for (int i = p0; i < m; ++i) {
      for (int j = 0; j < i; ++j) closest = std::min(closest, Distance(pal.entry[i], pal.entry[j]));
    }
    if (closest >= kEnoughSpacing) {
      pal.count = static_cast<int16_t>(m);
      return;
    }
    // A filled palette whose closest pair is 100 apart makes the next pass demand more than 100.
    d = closest;
  }

  // The candidates ran out: take, one entry at a time, the candidate farthest
  // from everything chosen so far.
  for (; k < m; ++k) {
    // If every candidate is already in the palette, no distance exceeds 0 and candidate 0 is
    // repeated.
    int best = 0;
    int32_t best_distance = 0;
    for (int i = 0; i < n; ++i) {
      const uint8_t* c = Candidate(i);
      int32_t nearest = kNoDistance;
      for (int e = 0; e < k; ++e) nearest = std::min(nearest, Distance(pal.entry[e], c));
      if (nearest > best_distance) {
        best_distance = nearest;
        best = i;
      }
    }
    const uint8_t* c = Candidate(best);
    SetEntry(k, c);
    (best < main_size ? main_taken : sub_taken) += 1;
    if (level >= 9) {
      ConPrintf(stdout, "Debug Rev. : %X , %X , %X = %ld\n", c[0], c[1], c[2],
                static_cast<long>(Weight(c[0], c[1], c[2])));
    }
  }
  pal.count = static_cast<int16_t>(m);
  if (g_reduction.p >= 2 && level >= 3) {
    ConPrintf(stdout, kFmtPaletteMade, main_taken, sub_taken);
  }
}

void SortPaletteByLuminance() {
  const int m = std::clamp<int>(g_reduction.m, 1, 16);
  struct Entry {
    uint16_t rgb[3];
  } entries[16];
  for (int i = 0; i < m; ++i) std::copy(g_palette.entry[i], g_palette.entry[i] + 3, entries[i].rgb);
  auto luma = [](const Entry& e) { return 3 * e.rgb[0] + 6 * e.rgb[1] + e.rgb[2]; };
  std::stable_sort(entries, entries + m, [&](const Entry& a, const Entry& b) { return luma(a) < luma(b); });
  for (int i = 0; i < m; ++i) std::copy(entries[i].rgb, entries[i].rgb + 3, g_palette.entry[i]);
}

void BuildColourLookup() {
  const int m = std::clamp<int>(g_reduction.m, 1, 16);
  for (int r = 0; r < 16; ++r) {
    for (int g = 0; g < 16; ++g) {
      for (int b = 0; b < 16; ++b) {
        // The largest possible distance is 10 * 225 = 2250, so entry 0 always replaces the start
        // value. Ties keep the lower index, which is the darker entry after the sort.
        int best = 0, best_distance = 0x7fff;
        for (int e = 0; e < m; ++e) {
          const uint16_t* p = g_palette.entry[e];
          const int dr = r - p[0], dg = g - p[1], db = b - p[2];
          const int dist = 3 * dr * dr + 6 * dg * dg + db * db;
          if (dist < best_distance) {
            best_distance = dist;
            best = e;
          }
        }
        g_colour_lookup[r * 256 + g * 16 + b] = static_cast<uint16_t>(best);
      }
    }
  }
  // Multiplying by 17 maps 0..15 exactly onto 0..255: 8 becomes 136.
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 3; ++c) g_palette_rgb8[i][c] = static_cast<uint16_t>(17 * g_palette.entry[i][c]);
  }
}

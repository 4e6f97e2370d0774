// Tone tables, the weighted histogram and its thresholds, the candidate
// orderings, palette selection and the colour lookup.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "os/console.h"
#include "tiff/alloc.h"
#include "viewer/reduction/config.h"
#include "viewer/reduction/histogram.h"
#include "viewer/reduction/palette.h"
#include "viewer/reduction/prescan.h"
#include "viewer/reduction/tone.h"

namespace {

struct Rgb {
  uint8_t r, g, b;
};

// Runs against the viewer's global state (g_reduction, g_histogram, g_palette, g_candidates), so
// the parameters are reset both before and after each test. Tests either go through Count() and
// Compress(), or write the globals directly and call one stage on its own.
class ReducePalette : public ::testing::Test {
 protected:
  void SetUp() override {
    ConSetCharset(Charset::Utf8);
    ResetReductionParams();
  }
  void TearDown() override {
    // A test that stops after ClassifyColours() still holds the candidate array. It is freed here,
    // and the list is cleared so that the next test does not find a dangling pointer.
    MxFree(g_candidates.entry);
    g_candidates = CandidateList{};
    ResetReductionParams();
  }
  // Runs the counting of an image given row by row (8-bit pixels).
  void Count(int width, int height, const std::vector<Rgb>& pixels) {
    // A failing ASSERT leaves this helper but not the test that called it; the calling test goes
    // on with whatever was counted.
    ASSERT_EQ(StartPrescan(width, height), 0);
    std::vector<uint8_t> row(3 * width);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const Rgb& p = pixels[y * width + x];
        row[3 * x] = p.r;
        row[3 * x + 1] = p.g;
        row[3 * x + 2] = p.b;
      }
      CountRowColours(y, row.data());
    }
  }
  // The whole palette construction after counting; returns stdout.
  std::string Compress(int16_t* result = nullptr) {
    // Both streams are captured so that progress text stays out of the test log. The stderr text
    // is fetched and dropped, which also ends that capture.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int16_t r = CompressColours();
    if (result) *result = r;
    std::fflush(stdout);
    testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(ReducePalette, ToneCurves) {
  uint16_t l8[256], l4[256];
  BuildChannelTone(100, l8, l4);
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(l8[v], v);
    EXPECT_EQ(l4[v], v >> 4);
  }
  // The values agree with 255 / (1 + k * (255 / v - 1)) cut to an integer, where k is the selector
  // divided by 100. For k = 0.5 and v = 128 this is 255 / 1.496 = 170.4, hence 170; v = 2 gives
  // 3.97, hence 3 and not 4.
  BuildChannelTone(50, l8, l4);
  EXPECT_EQ(l8[0], 0);
  EXPECT_EQ(l8[1], 1);
  EXPECT_EQ(l8[2], 3);
  EXPECT_EQ(l8[64], 102);
  EXPECT_EQ(l8[128], 170);
  EXPECT_EQ(l8[254], 254);
  EXPECT_EQ(l8[255], 255);
  EXPECT_EQ(l4[128], 170 / 16);
  BuildChannelTone(150, l8, l4);
  EXPECT_EQ(l8[128], 102);
  // With k = 0 the divisor is 1 for every v above 0, so the whole range goes to 255. Entry 0 is
  // fixed at 0 and does not follow the formula.
  BuildChannelTone(0, l8, l4);
  EXPECT_EQ(l8[0], 0);
  for (int v = 1; v < 256; ++v) EXPECT_EQ(l8[v], 255);
}

TEST_F(ReducePalette, SelectorPicksACorrectionTableOnlyWhenItExists) {
  uint16_t curve[256], l8[256], l4[256];
  BuildChannelTone(3, curve, l4);   // no table 3: the curve with k = 0.03
  // k = 0.03: 255 / (1 + 0.03 * 254) = 29.58, cut to 29.
  EXPECT_EQ(curve[1], 29);
  EXPECT_EQ(curve[128], 247);
  // 512 bytes hold the 256 entries of 16 bits that a table needs.
  g_correction[3].level = static_cast<uint16_t*>(MxAlloc(512));
  // An inverted table, because a curve would keep 0 at 0 and 255 at 255. Seeing both ends swapped
  // proves that the table was taken, and l4[0] = 255 >> 4 = 15 shows that the 4-bit output follows
  // it too.
  for (int i = 0; i < 256; ++i) g_correction[3].level[i] = static_cast<uint16_t>(255 - i);
  BuildChannelTone(3, l8, l4);
  EXPECT_EQ(l8[0], 255);
  EXPECT_EQ(l8[255], 0);
  EXPECT_EQ(l4[0], 15);
}

TEST_F(ReducePalette, FourByFourImageWeights) {
  std::vector<Rgb> pixels(16);
  for (int i = 0; i < 16; ++i) pixels[i] = {static_cast<uint8_t>(i * 16), 0, 0};   // one bin per pixel
  Count(4, 4, pixels);
  // The centre covers columns and rows 1 and 2: from size / 4 up to, but not including, 3 * size /
  // 4.
  EXPECT_EQ(g_reduction.l, 1);
  EXPECT_EQ(g_reduction.r, 3);
  EXPECT_EQ(g_reduction.u, 1);
  EXPECT_EQ(g_reduction.d, 3);
  EXPECT_EQ(TotalWeight(), 36);
  // Corners weigh 1, pixels inside the centre range on one axis weigh 2, and those inside on both
  // weigh 4. The sum is 4 * 1 + 8 * 2 + 4 * 4 = 36.
  const int expected[16] = {1, 2, 2, 1, 2, 4, 4, 2, 2, 4, 4, 2, 1, 2, 2, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(g_histogram.count[i * 256], expected[i]) << i;
  testing::internal::CaptureStdout();
  ClassifyColours();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_thresholds.total, 36);
  // 36 / 16 palette entries = 2 after integer division. A colour must weigh more than the
  // threshold, so the eight edge pixels weighing exactly 2 stay candidates.
  EXPECT_EQ(g_thresholds.frequent, 2);
  EXPECT_EQ(g_thresholds.main, 0);
  EXPECT_EQ(g_thresholds.target, 0);
  // The four centre pixels (weight 4) are frequent, everything else a main colour.
  ASSERT_EQ(g_palette.count, 4);
  // Frequent colours enter the palette in bin order: reds 5, 6, 9 and 10.
  EXPECT_EQ(g_palette.entry[0][0], 5);
  EXPECT_EQ(g_palette.entry[3][0], 10);
  EXPECT_EQ(g_candidates.count, 12);
  EXPECT_EQ(g_candidates.main_count, 12);
}

TEST_F(ReducePalette, HistogramSumsToTheTotalWeight) {
  // Odd and tiny sizes exercise the rounding of the centre limits. At 1 x 1 the centre is empty,
  // since 1 / 4 and 3 * 1 / 4 are both 0.
  const int sizes[][2] = {{1, 1}, {3, 7}, {5, 2}, {17, 9}, {33, 31}};
  for (const auto& s : sizes) {
    ResetReductionParams();
    g_reduction.fa = 3;
    g_reduction.fb = 5;
    g_reduction.fc = 11;
    std::vector<Rgb> pixels(s[0] * s[1]);
    // The bytes wrap at 256, which does no harm: whatever bin a pixel falls into, its weight has
    // to appear once in the sum.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = {uint8_t(i * 37), uint8_t(i * 11), uint8_t(i * 5)};
    Count(s[0], s[1], pixels);
    int64_t sum = 0;
    for (int64_t c : g_histogram.count) sum += c;
    EXPECT_EQ(sum, TotalWeight()) << s[0] << "x" << s[1];
  }
}

TEST_F(ReducePalette, LargeWeightsDoNotOverflow) {
  // 65535 x 65535 pixels at the largest weights: W needs 63 bits.
  g_reduction.fa = g_reduction.fb = g_reduction.fc = INT32_MAX;
  ASSERT_EQ(StartPrescan(65535, 65535), 0);
  // 3 * 65535 / 4 = 49151.
  EXPECT_EQ(g_reduction.r, 49151);   // the real width, not 16-bit
  EXPECT_EQ(TotalWeight(), int64_t{INT32_MAX} * 65535 * 65535);
  // One bin gathering far more than 31 bits.
  std::vector<uint8_t> row(3 * 65535, 200);
  // All three weights are equal here, so the row numbers do not affect the result. Each row adds
  // 65535 * INT32_MAX to one bin, and a sample of 200 has the upper four bits 12, which gives bin
  // 0xCCC.
  for (int y = 0; y < 3; ++y) CountRowColours(20000 + y, row.data());
  EXPECT_EQ(g_histogram.count[0xCCC], int64_t{INT32_MAX} * 65535 * 3);
}

TEST_F(ReducePalette, ThresholdsForSmallV) {
  std::vector<Rgb> pixels(16, Rgb{0, 0, 0});
  Count(4, 4, pixels);
  // With V = 0 the target threshold is 0, and J is lowered to V, so the main threshold becomes 0
  // as well instead of dividing by zero.
  g_reduction.v = 0;
  testing::internal::CaptureStdout();
  ClassifyColours();
  EXPECT_EQ(g_thresholds.target, 0);
  EXPECT_EQ(g_reduction.j, 0);
  EXPECT_EQ(g_thresholds.main, 0);
  // A V from 1 to 16 does not divide the total itself; the target threshold is then total / 1000.
  // J is still capped to V, so the main threshold is 36 / 10 = 3.
  g_reduction.v = 10;
  g_reduction.j = 1000;
  ClassifyColours();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_thresholds.target, 36 / 1000);
  EXPECT_EQ(g_reduction.j, 10);
  EXPECT_EQ(g_thresholds.main, 3);
}

TEST_F(ReducePalette, OrderingKeys) {
  // The key measures the distance from the middle grey (8, 8, 8), whose luminance 3 * 8 + 6 * 8 +
  // 8 is 80. Black is 80 away and gives 6400; white is 150 - 80 = 70 away and gives 4900.
  EXPECT_EQ(DistinctnessKey(8, 8, 8), 0);
  EXPECT_EQ(DistinctnessKey(0, 0, 0), 6400);
  EXPECT_EQ(DistinctnessKey(15, 15, 15), 4900);
  // Chroma terms -30 and 75, luminance 45 - 80 = -35: 2 * (900 + 5625) + 1225 = 14275.
  EXPECT_EQ(DistinctnessKey(15, 0, 0), 14275);
  EXPECT_EQ(SaturationKey(15, 0, 0), 450);
  // Chroma terms -2 and 5, luminance 3: 2 * (4 + 25) + 9 = 67. For a grey step both chroma terms
  // cancel, which leaves 10 * 10 = 100.
  EXPECT_EQ(ColourDistance(1, 0, 0), 67);
  EXPECT_EQ(ColourDistance(0, 1, 0), 86);
  EXPECT_EQ(ColourDistance(0, 0, 1), 53);
  EXPECT_EQ(ColourDistance(1, 1, 1), 100);
  EXPECT_EQ(ColourDistance(15, 15, 15), 22500);
  EXPECT_EQ(ColourDistance(-15, -15, -15), 22500);
  g_reduction.chroma_weight = 32767;   // the largest chroma weight still fits 32 bits
  // This difference gives chroma terms -90 and -120 and luminance 30. The sum is 737258400, below
  // the signed 32-bit limit of 2147483647.
  EXPECT_EQ(ColourDistance(-15, 15, -15), 32767 * (90 * 90 + 120 * 120) + 30 * 30);
}

// A histogram given bin by bin, with the total weight W (FA = 1, no centre).
void SetHistogram(int32_t total, const std::vector<std::pair<int, int64_t>>& bins) {
  ASSERT_EQ(StartPrescan(total, 1), 0);
  // The centre limits must be cleared after StartPrescan(), which sets them. With an empty centre
  // every pixel weighs FA, so the total weight equals the image width, whatever the bins add up
  // to.
  g_reduction.l = g_reduction.r = g_reduction.u = g_reduction.d = 0;
  for (const auto& [bin, weight] : bins) g_histogram.count[bin] = weight;
}

TEST_F(ReducePalette, CandidateOrderings) {
  // W = 16000: T_M = 1000, T_J = 16, T_V = 3. Four main colours of two
  // weights, four target-only ones of which three share the saturation 450.
  const std::vector<std::pair<int, int64_t>> bins = {
      {0x100, 20}, {0x200, 30}, {0x300, 20}, {0x400, 30},
      {0x00F, 5},  {0x0F0, 5},  {0x800, 6},  {0xF00, 5},  {0x123, 3}};
  // P = 0 keeps bin order within each part and P = 1 sorts by falling weight. P = 3 sorts the
  // target-only part by distinctness: 15925 for 0x00F, 14275 for 0xF00, 11350 for 0x0F0, 6848 for
  // 0x800. P = 4 uses saturation, and the three equal keys keep their bin order.
  const struct {
    int16_t p;
    std::vector<int> order;
  } cases[] = {
      {0, {0x100, 0x200, 0x300, 0x400, 0x00F, 0x0F0, 0x800, 0xF00}},
      {1, {0x200, 0x400, 0x100, 0x300, 0x800, 0x00F, 0x0F0, 0xF00}},
      {3, {0x200, 0x400, 0x100, 0x300, 0x00F, 0xF00, 0x0F0, 0x800}},
      {4, {0x200, 0x400, 0x100, 0x300, 0x00F, 0x0F0, 0xF00, 0x800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p);
    ResetReductionParams();
    g_reduction.p = c.p;
    SetHistogram(16000, bins);
    ASSERT_EQ(ClassifyColours(), 0);
    EXPECT_EQ(g_palette.count, 0);
    EXPECT_EQ(g_candidates.main_count, 4);
    std::vector<int> got;
    for (int i = 0; i < g_candidates.count; ++i) {
      const uint8_t* e = g_candidates.entry[i].rgb;
      got.push_back(e[0] * 256 + e[1] * 16 + e[2]);
    }
    EXPECT_EQ(got, c.order);
  }
}

TEST_F(ReducePalette, FourColourImage) {
  // Four equally frequent colours: the palette holds them and black fills the
  // rest; the luminance sort puts the black entries first.
  const Rgb colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  std::vector<Rgb> pixels;
  for (int y = 0; y < 8; ++y) {
    // Blocks of 2 x 2 pixels along diagonals give each colour 16 of the 64 pixels. The frequent
    // threshold is 64 / 16 = 4, so all four go straight into the palette and no candidates remain.
    for (int x = 0; x < 8; ++x) pixels.push_back(colours[(x / 2 + y / 2) % 4]);
  }
  g_reduction.fa = g_reduction.fb = g_reduction.fc = 1;
  Count(8, 8, pixels);
  std::string out = Compress();
  EXPECT_EQ(out, "");   // report_level 0
  ASSERT_EQ(g_palette.count, 16);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(g_palette.entry[i][0] + g_palette.entry[i][1] + g_palette.entry[i][2], 0) << i;
  }
  // Luminances 15, 45, 90 and 150 for blue, red, green and white put red at index 13.
  const uint16_t expected[4][3] = {{0, 0, 15}, {15, 0, 0}, {0, 15, 0}, {15, 15, 15}};
  for (int i = 0; i < 4; ++i) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(g_palette.entry[12 + i][c], expected[i][c]);
  }
  EXPECT_EQ(g_colour_lookup[0xF00], 13);
  EXPECT_EQ(g_colour_lookup[0x000], 0);   // the first of the equal black entries
  // A 4-bit level widens to 8 bits by the factor 17, so 15 becomes 255.
  EXPECT_EQ(g_palette_rgb8[15][0], 255);
  EXPECT_EQ(g_candidates.entry, nullptr);   // released
}

TEST_F(ReducePalette, EightEntryPalette) {
  std::vector<Rgb> pixels;
  for (int i = 0; i < 64 * 64; ++i) pixels.push_back({uint8_t(i % 64 * 4), uint8_t(i / 64 * 4), uint8_t(i / 16)});
  g_reduction.m = 8;
  Count(64, 64, pixels);
  int16_t result = -1;
  Compress(&result);
  ASSERT_EQ(result, 0);
  // The set is sorted, so its last element is the highest index the lookup hands out. It must stay
  // below M = 8, since the entries above that are unused and black.
  std::set<uint16_t> used(std::begin(g_colour_lookup), std::end(g_colour_lookup));
  EXPECT_LE(*used.rbegin(), 7);
  for (int i = 8; i < 16; ++i) {
    EXPECT_EQ(g_palette.entry[i][0] + g_palette.entry[i][1] + g_palette.entry[i][2], 0);
    EXPECT_EQ(g_palette_rgb8[i][0] + g_palette_rgb8[i][1] + g_palette_rgb8[i][2], 0);
  }
  // Darkest first.
  for (int i = 1; i < 8; ++i) {
    auto luma = [](const uint16_t* e) { return 3 * e[0] + 6 * e[1] + e[2]; };
    EXPECT_LE(luma(g_palette.entry[i - 1]), luma(g_palette.entry[i]));
  }
}

TEST_F(ReducePalette, LookupTakesTheNearestEntryLowestIndexOnTies) {
  g_reduction.m = 3;   // below the accepted range, but the lookup only reads M entries
  // The entries are written by hand, so the lookup is tested without counting or selection before
  // it.
  g_palette = SelectedPalette{};
  const uint16_t entries[3][3] = {{0, 0, 0}, {2, 0, 0}, {0, 0, 2}};
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 3; ++c) g_palette.entry[i][c] = entries[i][c];
  }
  BuildColourLookup();
  EXPECT_EQ(g_colour_lookup[0x100], 0);   // 3 to entry 0, 3 to entry 1: tie
  EXPECT_EQ(g_colour_lookup[0x200], 1);
  EXPECT_EQ(g_colour_lookup[0x001], 0);   // 1 against 1
  // Squared steps are weighted 3, 6 and 1 for red, green and blue: 9 to entry 0 against 1 to entry
  // 2.
  EXPECT_EQ(g_colour_lookup[0x003], 2);
}

// Fills the histogram with n distinct colours, all targets at V = 0.
void CountDistinct(int n) {
  std::vector<uint8_t> row(3 * n);
  for (int i = 0; i < n; ++i) {
    // The three hex digits of i become the upper four bits of red, green and blue, so pixel i
    // lands in bin i. This holds for n up to 4096.
    row[3 * i] = uint8_t((i >> 8) * 16);
    row[3 * i + 1] = uint8_t(((i >> 4) & 15) * 16);
    row[3 * i + 2] = uint8_t((i & 15) * 16);
  }
  ASSERT_EQ(StartPrescan(n, 1), 0);
  CountRowColours(0, row.data());
}

TEST_F(ReducePalette, TargetLimit) {
  // 1048 targets are the most the reduction accepts. With V = 0 each used colour is a target and,
  // since J drops to 0 too, also a main colour. None is frequent: for 1048 colours the total
  // weight is 1572, and no pixel exceeds 1572 / 16 = 98.
  for (int n : {1048, 1049}) {
    SCOPED_TRACE(n);
    ResetReductionParams();
    g_reduction.v = 0;
    g_reduction.report_level = 2;
    CountDistinct(n);
    int16_t result = -1;
    std::string out = Compress(&result);
    std::string report = "4096色中" + std::to_string(n) + "色使用。うち対象" + std::to_string(n) +
                         "色、多頻度0色、主構成" + std::to_string(n) + "色\n";
    if (n == 1048) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(out.substr(0, report.size()), report);
    } else {
      EXPECT_EQ(result, 1);
      // The rejected run ends with the message, so the whole output is compared and not just its
      // beginning.
      EXPECT_EQ(out, report + "このデータはパスなの。\n");
    }
  }
}

TEST_F(ReducePalette, ReportLevels) {
  // A small image with more candidates than entries, so that every kind of
  // line appears at the levels that ask for it.
  std::vector<Rgb> pixels;
  for (int i = 0; i < 40 * 40; ++i) {
    int x = i % 40, y = i / 40;
    pixels.push_back({uint8_t(x * 6), uint8_t(y * 6), uint8_t((x + y) * 3)});
  }
  // Five full rows of bin 0xE65. They lie above the centre rows, so they weigh 5 * (20 * 2 + 20) =
  // 300, more than the frequent threshold 3600 / 16 = 225. The colour also falls inside the red
  // region, which is why that region has a line to print.
  for (int i = 0; i < 200; ++i) pixels[i] = {230, 100, 80};   // a skin tone
  std::string outputs[10];
  for (int level : {1, 2, 3, 7, 8, 9}) {
    ResetReductionParams();
    g_reduction.q = 1;
    g_reduction.report_level = static_cast<int16_t>(level);
    Count(40, 40, pixels);
    outputs[level] = Compress();
  }
  // Counts the lines that begin with prefix. The prefix may contain the line break itself: "Dist =
  // 1\n" does not match "Dist = 12". A last line without a break is counted as well.
  auto lines_starting = [](const std::string& text, const std::string& prefix) {
    int n = 0;
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (text.compare(pos, prefix.size(), prefix) == 0) ++n;
      pos = end == std::string::npos ? text.size() : end + 1;
    }
    return n;
  };
  EXPECT_EQ(outputs[1], "");
  EXPECT_EQ(lines_starting(outputs[2], "4096色中"), 1);
  EXPECT_EQ(lines_starting(outputs[2], "Debug"), 0);
  EXPECT_EQ(outputs[2].find("パレット構成"), std::string::npos);
  // A higher level adds to the text of the lower one and leaves the beginning unchanged.
  EXPECT_EQ(outputs[3].substr(0, outputs[2].size()), outputs[2]);
  EXPECT_EQ(lines_starting(outputs[7], "Debug Pal : "), 7);   // bands 2..7 and the red region
  EXPECT_EQ(lines_starting(outputs[7], "Dist = "), 0);
  EXPECT_GE(lines_starting(outputs[8], "Dist = 1\n"), 1);
  // Level 8 adds the distance lines but no further "Debug " lines, so the count is that of level
  // 7.
  EXPECT_EQ(lines_starting(outputs[8], "Debug "), 7);
  // Level 9 adds one line per taken candidate; one colour is frequent, so
  // the first pass starts at candidate 0.
  EXPECT_GT(lines_starting(outputs[9], "Debug "), 7);
  EXPECT_NE(outputs[9].find("Dist = 1\nDebug    0 : "), std::string::npos);
}

}  // namespace

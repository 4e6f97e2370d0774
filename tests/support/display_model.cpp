/*
 * Builds a 640 x 480 screen of colour numbers in two steps. FitToScreen maps each source column
 * and row to a screen position, then ModelScreen averages the source pixels that land on the same
 * cell and turns each average into a number from 0 to 15. ModelScreen needs a fit whose ok is set
 * and that was made for the same image size. ApplyCrtGamma changes pixels in place, so it has to
 * run before ModelScreen, and ModelPalette gives the RGB colours the numbers stand for.
 */
#include "support/display_model.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kW = 640, kH = 480;

long Round(double v) { return static_cast<long>(std::floor(v + 0.5)); }

}  // namespace

ModelFit FitToScreen(int width, int height, double aspect, bool centre) {
  ModelFit f;
  double w1 = std::floor(width / aspect + 0.5);
  double h1 = height;
  if (w1 >= 30000 || h1 >= 30000) return f;
  // Width is fitted first, then height, each step scaling both sides. A 1000 x 1000 image at
  // aspect 1 becomes 640 x 640, then 480 x 480, and centring gives x_offset 80.
  if (w1 / kW > 1.0) {
    const double s = w1 / kW;
    w1 = std::floor(w1 / s + 0.5);
    h1 = std::floor(h1 / s + 0.5);
  }
  if (h1 / kH > 1.0) {
    const double s = h1 / kH;
    h1 = std::floor(h1 / s + 0.5);
    w1 = std::floor(w1 / s + 0.5);
  }
  // Rounding can shrink a thin image to nothing: 10000 x 5 at aspect 1 gets a height of 0.32,
  // which rounds to 0, so the fit stays not ok.
  if (w1 < 1 || h1 < 1) return f;
  f.ok = true;
  f.disp_width = static_cast<int>(w1);
  f.disp_height = static_cast<int>(h1);
  if (centre) {
    if (f.disp_width < kW) f.x_offset = (kW - f.disp_width) / 2;
    if (f.disp_height < kH) f.y_offset = (kH - f.disp_height) / 2;
  }
  const double xstep = static_cast<double>(width) / f.disp_width;
  const double ystep = static_cast<double>(height) / f.disp_height;
  for (int j = 0; j < width; ++j) {
    long c = Round(j / xstep) + f.x_offset;
    f.column.push_back(c >= kW ? kW - 1 : static_cast<int>(c));
  }
  for (int k = 0; k < height; ++k) {
    long r = Round(k / ystep) + f.y_offset;
    f.row.push_back(r >= kH ? kH - 1 : static_cast<int>(r));
  }
  return f;
}

std::vector<uint8_t> ModelScreen(const ModelImage& image, const ModelFit& fit, ModelMode mode) {
  std::vector<uint8_t> screen(kW * kH, 0);
  static const int kGrey[2][2] = {{0, 2}, {1, 3}};
  static const int kBase[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  // One spare cell, because the last source column can round up to disp_width: 999 of 1000 columns
  // shrunk to 480 gives 479.52, so 480. The output loop never reads that cell.
  const int n = fit.disp_width + 1;
  int k = 0;
  while (k < image.height) {
    // All source rows that share screen row d.
    const int d = fit.row[k];
    std::vector<std::array<long, 4>> acc(n, {0, 0, 0, 0});
    for (; k < image.height && fit.row[k] == d; ++k)
      for (int j = 0; j < image.width; ++j) {
        auto& a = acc[fit.column[j] - fit.x_offset];
        const Rgb p = image.at(j, k);
        a[0] += p[0];
        a[1] += p[1];
        a[2] += p[2];
        a[3] += 1;
      }
    for (int i = 0; i < fit.disp_width; ++i) {
      long avg[3] = {0, 0, 0};
      int src = i;
      // A widened image leaves some cells without a source pixel. They take the left neighbour's
      // average, but the two edge cells, and a cell whose neighbour is empty too, stay black.
      if (acc[i][3] == 0) src = (i == 0 || i == fit.disp_width - 1) ? -1 : i - 1;
      if (src >= 0 && acc[src][3] != 0)
        for (int c = 0; c < 3; ++c) avg[c] = acc[src][c] / acc[src][3];
      int colour;
      if (mode == ModelMode::Grey) {
        // The 2 x 2 pattern decides between neighbouring levels: an average of 110 gives 110 / 16
        // = 6 where t is 0 or 1, and 7 where t is 2 or 3.
        const int t = kGrey[d % 2][i % 2];
        int levels = 0;
        for (long v : avg) levels += static_cast<int>(std::min(255L, v + t)) / 16;
        colour = std::min(15, levels / 3);
      } else {
        const long t = kBase[d % 4][i % 4] * 16 + 8;
        long r = std::min(255L, avg[0]), g = std::min(255L, avg[1]), b = std::min(255L, avg[2]);
        // Each channel above the threshold sets its own bit plus the bright bit 8, which is
        // dropped again for dark averages. For (200, 40, 40) and t = 136 the result is 10, and the
        // mean of 93 turns it into 2.
        colour = (b > t ? 9 : 0) | (g > t ? 12 : 0) | (r > t ? 10 : 0);
        if ((r + g + b) / 3 < 100) colour &= 7;
      }
      screen[static_cast<size_t>(d) * kW + fit.x_offset + i] = static_cast<uint8_t>(colour);
    }
  }
  return screen;
}

std::array<Rgb, 16> ModelPalette(ModelMode mode) {
  std::array<Rgb, 16> p{};
  // Repeats the top bits at the bottom, so that 63 becomes 255 and not 252.
  auto widen = [](int v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); };
  for (int i = 0; i < 16; ++i) {
    int dac[3];
    if (mode == ModelMode::Grey) {
      dac[0] = dac[1] = dac[2] = 4 * i;
    } else {
      const int bits[3] = {i & 2, i & 4, i & 1};   // red, green, blue
      for (int c = 0; c < 3; ++c) {
        const int dark = bits[c] ? 127 : 0;
        dac[c] = ((i & 8) ? 2 * dark + 1 : dark) / 4;
      }
    }
    p[i] = {widen(dac[0]), widen(dac[1]), widen(dac[2])};
  }
  return p;
}

void ApplyCrtGamma(ModelImage& image, double gamma) {
  uint8_t table[256] = {0};
  for (int i = 1; i < 256; ++i) {
    const double p = std::pow(i / 255.0, gamma);
    // The added half step matters only where p is tiny: at gamma 2.2 level 1 comes back as 2.
    const double q = (p * 65535 + 0.5) / 65535;
    table[i] = static_cast<uint8_t>(std::floor(255 * std::pow(q, 1 / gamma) + 0.5));
  }
  for (Rgb& px : image.pixels)
    for (uint8_t& v : px) v = table[v];
}

// An independent model of what the viewer puts on the 640 x 480 screen for a
// decoded image: the fit (aspect, shrink, centring), the row and column
// sharing, the averages, and the grey and one-pass colour numbers. Tests
// compare the emulated screen with it pixel for pixel.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

using Rgb = std::array<uint8_t, 3>;

struct ModelImage {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;   // row by row, as the row converter gives them
  Rgb at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

struct ModelFit {
  bool ok = false;
  int disp_width = 0, disp_height = 0, x_offset = 0, y_offset = 0;
  std::vector<int> column;   // screen column of each source column
  std::vector<int> row;      // screen row of each source row
};

// aspect = XResolution / YResolution (1.0 without them).
ModelFit FitToScreen(int width, int height, double aspect, bool centre);

enum class ModelMode { Grey, OnePass };

// 640 * 480 colour numbers; the screen is 0 where the image is not.
std::vector<uint8_t> ModelScreen(const ModelImage& image, const ModelFit& fit, ModelMode mode);

// What the RGB converter hands on: each sample through the CRT gamma table
// (16-bit curve and back), which moves only the darkest levels.
void ApplyCrtGamma(ModelImage& image, double gamma);

// The 16 palette entries as the headless PNG holds them (8-bit, widened from 6).
std::array<Rgb, 16> ModelPalette(ModelMode mode);

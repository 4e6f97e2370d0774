// Reads a headless screen PNG back exactly as stored: colour numbers and the
// palette entries, no conversion.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct ScreenPng {
  int width = 0, height = 0, bit_depth = 0, colour_type = -1;
  std::vector<std::array<uint8_t, 3>> palette;
  std::vector<uint8_t> pixels;   // width * height colour numbers
  uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// False (with a reason in *error) when the file is missing or not a PNG.
bool ReadScreenPng(const std::string& path, ScreenPng* out, std::string* error = nullptr);

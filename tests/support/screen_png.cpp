/*
 * Lets libpng read the header, the palette and the rows, and stores one byte for each pixel.
 * Errors go through Fail, which jumps back to the setjmp in ReadScreenPng; there the libpng
 * structs and the file are released and false is returned, with *out possibly filled in part.
 */
#include "screen_png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

namespace {
// libpng requires that an error handler does not return, hence the jump.
void Fail(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }
void Quiet(png_structp, png_const_charp) {}
}  // namespace

bool ReadScreenPng(const std::string& path, ScreenPng* out, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Quiet);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    if (error) *error = "not a readable PNG: " + path;
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  out->width = static_cast<int>(png_get_image_width(png, info));
  out->height = static_cast<int>(png_get_image_height(png, info));
  out->bit_depth = png_get_bit_depth(png, info);
  out->colour_type = png_get_color_type(png, info);
  out->palette.clear();
  png_colorp plte = nullptr;
  int n = 0;
  if (png_get_PLTE(png, info, &plte, &n))
    for (int i = 0; i < n; ++i) out->palette.push_back({plte[i].red, plte[i].green, plte[i].blue});
  // Spreads packed pixels to one byte each without scaling them: at 4 bits, 0x2F becomes 2 and 15.
  // The update call below must follow, so that row_bytes counts the unpacked row.
  if (out->bit_depth < 8) png_set_packing(png);
  png_read_update_info(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<uint8_t> row(row_bytes);
  out->pixels.assign(static_cast<size_t>(out->width) * out->height, 0);
  for (int y = 0; y < out->height; ++y) {
    png_read_row(png, row.data(), nullptr);
    for (int x = 0; x < out->width && static_cast<size_t>(x) < row_bytes; ++x)
      out->pixels[static_cast<size_t>(y) * out->width + x] = row[x];
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return true;
}

// Headless: the last frame of the 12h screen as an indexed PNG.
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/backend.h"
#include "platform/console.h"
#include "platform/pc.h"

namespace {

std::string g_path;

void PngError(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }
void PngWarning(png_structp, png_const_charp) {}

int OpenPng(const char* arg, const char* image_name) {
  if (!arg || !*arg) {
    ConWrite(stderr, "karuvis: KARUVIS_VIDEO=png:PATH needs a file name after \"png:\"\n");
    return -1;
  }
  if (RefuseTheImage("png", arg, image_name)) return -1;
  // Refuse now rather than lose the frame at the end.
  std::string dir = arg;
  const std::size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    ConPrintf(stderr, "karuvis: cannot write the screen to %s: %s\n", arg, std::strerror(errno));
    return -1;
  }
  g_path = arg;
  return 0;
}

void FramePng() {
  if (WriteScreenPng(g_path.c_str()) != 0) FrameLost();
}
void ClosePng() { g_path.clear(); }

}  // namespace

int WriteScreenPng(const char* path) {
  static uint8_t indices[kScreenWidth * kScreenHeight];
  uint8_t rgb[16][3];
  PcSnapshot(indices, rgb);

  FILE* f = std::fopen(path, "wb");
  if (!f) {
    ConPrintf(stderr, "karuvis: cannot write the screen to %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  // A half-written PNG is removed, but only a regular file: PATH may name a
  // device or a pipe (/dev/stdout, /dev/full), which must survive a failed write.
  struct stat st;
  const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    if (regular) std::remove(path);
    ConPrintf(stderr, "karuvis: cannot write the screen to %s\n", path);
    return -1;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, kScreenWidth, kScreenHeight, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[16];
  for (int i = 0; i < 16; ++i) palette[i] = {rgb[i][0], rgb[i][1], rgb[i][2]};
  png_set_PLTE(png, info, palette, 16);
  png_write_info(png, info);
  for (int y = 0; y < kScreenHeight; ++y) png_write_row(png, indices + y * kScreenWidth);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(f) != 0) {
    ConPrintf(stderr, "karuvis: cannot write the screen to %s: %s\n", path, std::strerror(errno));
    if (regular) std::remove(path);
    return -1;
  }
  return 0;
}

const BackendOps kPngBackend = {"png", OpenPng, nullptr, nullptr, nullptr, FramePng, ClosePng};

// tiff2pnm: a TIFF image to a PGM or PPM file, with MORAVEX.
//
//   tiff2pnm FILE.tif [PAGE] > out.pnm
//
// Prints the image's TIFF class and size on standard error, then writes the
// rows the library decodes (red, green, blue bytes per pixel) to standard
// output: as PGM for bilevel and grey images, as PPM for all others.
// Exit status 0, or 1 with the library's message on standard error.
#include <moravex/moravex.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Output {
  bool grey;
  std::vector<unsigned char> row;
};

// Called by the library for every decoded row; false stops the decode.
bool PutRow(void* ctx, uint16_t /*row*/, uint16_t width, const uint8_t* rgb, const uint8_t* /*raw*/,
            uint32_t /*raw_bytes*/) {
  auto* out = static_cast<Output*>(ctx);
  if (!out->grey) return std::fwrite(rgb, 3, width, stdout) == width;
  out->row.resize(width);
  for (uint16_t x = 0; x < width; ++x) out->row[x] = rgb[3 * x];   // grey: R = G = B
  return std::fwrite(out->row.data(), 1, width, stdout) == width;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: tiff2pnm FILE.tif [PAGE] > out.pnm\n");
    return 1;
  }
  if (argc == 3) {
    const long page = std::strtol(argv[2], nullptr, 10);
    if (page < 1 || page > 65535) {
      std::fprintf(stderr, "tiff2pnm: page must be a number from 1 to 65535\n");
      return 1;
    }
    SetImageNumber(static_cast<uint16_t>(page));
  }
  TIFFIMG* img = TiffOpen(argv[1], kOpenRead);
  if (!img) {
    std::fprintf(stderr, "tiff2pnm: cannot open %s as a TIFF file\n", argv[1]);
    return 1;
  }
  // Strict: refuse at once what the decoders cannot handle.
  const int16_t tiff_class = ClassifyImage(img, 1);
  if (tiff_class < 0) {
    TiffClose(img);
    return 1;
  }
  std::fprintf(stderr, "%s: %s, %u x %u, %s compression\n", argv[1], ClassName(tiff_class),
               img->image_width, img->image_length, CompressionName(img));

  Output out{tiff_class >= kClassB && tiff_class <= kClassG8, {}};
  std::printf("%s\n%u %u\n255\n", out.grey ? "P5" : "P6", img->image_width, img->image_length);
  const int16_t result = DecodeImage(img, DecodeOptions{}, PutRow, &out);
  TiffClose(img);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "tiff2pnm: cannot write the image\n");
    return 1;
  }
  return result == 0 ? 0 : 1;
}

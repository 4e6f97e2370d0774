// Helpers for the decoder tests and benchmarks: our headless decode into
// memory, and (when libtiff links) files written and read back with libtiff.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct DecodedImage {
  int16_t result = -1;
  uint32_t width = 0, height = 0;
  std::vector<Bytes> rgb;   // one converted row per delivered row
  std::vector<Bytes> raw;   // the source row FetchRow gave
  std::vector<std::string> reports;
};

// Opens, decodes (gamma 1.0, option word `flags`) and closes `path`.
DecodedImage DecodeOurs(const std::string& path, uint16_t flags = 0);

// LZW codes packed most significant bit first, 9 to 12 bits wide with the
// decoder's width rule (one code early; Clear restarts at 9).
Bytes PackLzw(const std::vector<uint16_t>& codes);

// Files named STRIPIMG.* in `dir`.
std::vector<std::string> StripTempFiles(const std::string& dir);

// A private directory removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

#ifdef KARUVIS_HAVE_LIBTIFF
#include <tiffio.h>

#include "libtiff_writer.h"

// Every scanline as libtiff decodes it (predictor undone, FillOrder 2 bits
// reversed, CCITT white as 0 bits). False on a libtiff error.
bool ReadLibtiff(const std::string& path, std::vector<Bytes>* rows);
// The layout fields of an open file; libtiff's defaults for those it has
// (BitsPerSample, Compression, ...), 0 where the file lacks the others.
struct LibtiffLayout {
  uint32_t width = 0, length = 0;
  uint16_t bps = 1, spp = 1, photometric = 0, compression = 1, planar = 1, fill = 1;
};
LibtiffLayout ReadLibtiffLayout(TIFF* t);
// Largest StripByteCounts value of a file.
uint64_t LargestStoredStrip(const std::string& path);
#endif

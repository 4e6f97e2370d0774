// A TIFF file written by libtiff, for the tests and the benchmarks to read
// back: the image's fields, then its rows. Header-only, so that the
// benchmarks use it without the test tree.
#pragma once
#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// An image for libtiff to write: `pixels` holds `height` scanlines of
// libtiff's packing (MSB-first samples, rows byte-aligned).
struct LibtiffImage {
  uint32_t width = 0, height = 0;
  uint16_t spp = 1, bps = 8, photometric = 1;
  uint16_t compression = 1, predictor = 1, fill_order = 1;
  uint32_t rows_per_strip = 0;   // 0: whole image
  bool default_strip_size = false;   // libtiff's own strip size instead
  bool big_endian = false;
  std::vector<uint16_t> extra_samples;
  std::vector<uint16_t> colormap;   // 3 x 2^bps
  uint32_t group3_options = 0;
  int max_sample_value = -1;        // written when >= 0
  float x_resolution = 0, y_resolution = 0;   // written when non-zero
  uint16_t resolution_unit = 0;               // written when non-zero
  std::string software;                       // written when not empty
  std::vector<uint8_t> pixels;
  uint32_t ScanlineBytes() const { return (width * spp * bps + 7) / 8; }
};


// The rows come from row_at(y, row), which fills the scanline `row`.
template <class RowAt>
bool WriteLibtiffRows(const std::string& path, const LibtiffImage& im, RowAt row_at) {
  TIFF* t = TIFFOpen(path.c_str(), im.big_endian ? "wb" : "wl");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, im.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, im.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, im.spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, im.bps);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, im.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, im.compression);
  TIFFSetField(t, TIFFTAG_FILLORDER, im.fill_order);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, im.default_strip_size ? TIFFDefaultStripSize(t, 0)
                                       : im.rows_per_strip ? im.rows_per_strip : im.height);
  if (im.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, im.predictor);
  if (im.compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, im.group3_options);
  if (!im.extra_samples.empty())
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(im.extra_samples.size()),
                 im.extra_samples.data());
  if (!im.colormap.empty()) {
    size_t n = im.colormap.size() / 3;
    TIFFSetField(t, TIFFTAG_COLORMAP, im.colormap.data(), im.colormap.data() + n, im.colormap.data() + 2 * n);
  }
  if (im.max_sample_value >= 0) TIFFSetField(t, TIFFTAG_MAXSAMPLEVALUE, static_cast<uint16_t>(im.max_sample_value));
  if (im.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
  if (im.x_resolution != 0) TIFFSetField(t, TIFFTAG_XRESOLUTION, im.x_resolution);
  if (im.y_resolution != 0) TIFFSetField(t, TIFFTAG_YRESOLUTION, im.y_resolution);
  if (im.resolution_unit != 0) TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, im.resolution_unit);
  if (!im.software.empty()) TIFFSetField(t, TIFFTAG_SOFTWARE, im.software.c_str());
  const uint32_t line = im.ScanlineBytes();
  std::vector<uint8_t> row(line);
  bool ok = true;
  for (uint32_t y = 0; y < im.height && ok; ++y) {
    row_at(y, row);
    ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
  }
  TIFFClose(t);
  return ok;
}

// The rows are image.pixels.
inline bool WriteLibtiff(const std::string& path, const LibtiffImage& image) {
  const uint32_t line = image.ScanlineBytes();
  return WriteLibtiffRows(path, image, [&](uint32_t y, std::vector<uint8_t>& row) {
    std::memcpy(row.data(), image.pixels.data() + static_cast<size_t>(y) * line, line);
  });
}

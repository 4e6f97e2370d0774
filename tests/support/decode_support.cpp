/*
 * Decodes TIFF files into memory with the project's decoder and, where built in, with libtiff.
 * DecodeOurs gets rows through a callback and messages through a global hook and pointer, so
 * decodes must not overlap. The other helpers pack LZW codes, make scratch directories and list
 * STRIPIMG. files left in one.
 */
#include "support/decode_support.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tiff/decode/decode_path.h"
#include "tiff/errors.h"

#ifdef KARUVIS_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace {

std::vector<std::string>* g_reports = nullptr;
void CollectReport(const char* message) {
  if (g_reports) g_reports->emplace_back(message);
}

bool CollectRow(void* ctx, uint16_t, uint16_t width, const uint8_t* converted, const uint8_t* raw,
                uint32_t raw_bytes) {
  auto* out = static_cast<DecodedImage*>(ctx);
  out->width = width;
  out->rgb.emplace_back(converted, converted + static_cast<size_t>(width) * 3);
  out->raw.emplace_back(raw, raw + raw_bytes);
  return true;
}

}  // namespace

DecodedImage DecodeOurs(const std::string& path, uint16_t flags) {
  DecodedImage out;
  ErrorReportFn previous = g_lib.error_hook;
  g_reports = &out.reports;
  SetErrorReport(CollectReport);
  DecodeOptions options;
  options.converter_flags = flags;
  out.result = DecodeFile(path.c_str(), options, CollectRow, &out);
  // Counts the rows delivered, so a decode that stops early gives less than the file's stated
  // height.
  out.height = static_cast<uint32_t>(out.rgb.size());
  // The pointer aims into a local, so it is cleared before returning.
  g_reports = nullptr;
  g_lib.error_hook = previous;
  return out;
}

// Packs codes high bit first, padding the last byte with zeros: {256, 257} is 18 bits and gives 80
// 40 40 hex.
Bytes PackLzw(const std::vector<uint16_t>& codes) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  int width = 9;
  int next = 258;
  bool first = true;
  for (uint16_t c : codes) {
    acc = (acc << width) | c;
    bits += width;
    while (bits >= 8) {
      out.push_back(static_cast<uint8_t>(acc >> (bits - 8)));
      bits -= 8;
    }
    if (c == 256) {
      width = 9;
      next = 258;
      first = true;
      continue;
    }
    if (c == 257) continue;
    // Mirrors the decoder's table: the first code after a clear adds no entry, each later one
    // does. Width grows one entry early, at 511 rather than 512, so 254 codes after a clear take 9
    // bits and the next takes 10.
    if (!first && next < 4096) {
      ++next;
      if (next == (1 << width) - 1 && width < 12) ++width;
    }
    first = false;
  }
  if (bits) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
  return out;
}

std::vector<std::string> StripTempFiles(const std::string& dir) {
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "STRIPIMG.", 9) == 0) found.emplace_back(e->d_name);
    closedir(d);
  }
  return found;
}

ScratchDir::ScratchDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/karuvis-decode-XXXXXX";
  // mkdtemp fills in the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

#ifdef KARUVIS_HAVE_LIBTIFF
namespace {
void Quiet(const char*, const char*, va_list) {}
struct QuietLibtiff {
  QuietLibtiff() {
    TIFFSetWarningHandler(Quiet);
    TIFFSetErrorHandler(Quiet);
  }
};
// Constructed during static initialisation, so libtiff's process-wide handlers are replaced before
// main.
QuietLibtiff g_quiet;
}  // namespace

bool ReadLibtiff(const std::string& path, std::vector<Bytes>* rows) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  tmsize_t line = TIFFScanlineSize(t);
  uint32_t height = 0;
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  rows->clear();
  bool ok = true;
  for (uint32_t y = 0; y < height && ok; ++y) {
    Bytes row(static_cast<size_t>(line));
    ok = TIFFReadScanline(t, row.data(), y, 0) >= 0;
    // A row that fails to read is kept too, as the last one.
    rows->push_back(std::move(row));
  }
  TIFFClose(t);
  return ok;
}

LibtiffLayout ReadLibtiffLayout(TIFF* t) {
  LibtiffLayout l;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.length);
  // The Defaulted getters fill in TIFF's default for an absent tag; the plain ones leave the field
  // as constructed.
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.spp);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l.photometric);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &l.compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &l.planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &l.fill);
  return l;
}

uint64_t LargestStoredStrip(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return 0;
  uint64_t* counts = nullptr;
  uint64_t largest = 0;
  // libtiff owns the counts array, so it is read before TIFFClose; without one the result stays 0.
  if (TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts) && counts)
    for (uint32_t i = 0; i < TIFFNumberOfStrips(t); ++i) largest = std::max(largest, counts[i]);
  TIFFClose(t);
  return largest;
}
#endif

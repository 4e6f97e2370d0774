// Decoding speed of the standalone codecs of tiff/decode/modern next to
// libtiff's decode of the same strips, in one binary. Ours gets each strip's
// stored bytes in memory; libtiff reads the same file (memory-mapped) with
// TIFFReadEncodedStrip (TIFFReadRGBAStrip for uncompressed YCbCr, whose
// conversion lives only there). Counter: decoded MB/s; the ratios are
// printed at the end.
//
//   build/bench/bench_decode_modern
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tiff/decode/modern/deflate.h"
#include "tiff/decode/modern/fax.h"
#include "tiff/decode/modern/jpeg.h"
#include "tiff/decode/modern/predictor.h"
#include "tiff/decode/modern/samples.h"
#include "tiff/decode/modern/ycbcr.h"

#ifdef KARUVIS_HAVE_LIBTIFF
#include <tiffio.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Says how an image's samples are laid out, from which Write takes the sample count and depth, and
// BM_Ours the output row size and, together with the compression, the codec. The JPEG image is
// kRgb because both sides deliver RGB, though the file holds YCbCr.
enum class Kind { kBilevel, kRgb, kGrey16, kYCbCr };

// The name must be unique within kImages: it is the file name, the key of g_prepared and the part
// of the benchmark name by which the two sides are paired. A predictor of 1 means none, 2
// horizontal differencing.
struct BenchImage {
  const char* name;
  Kind kind;
  uint32_t width, height, rows_per_strip;
  uint16_t compression, predictor;
  uint32_t t4;  // Group 3 options
};

const BenchImage kImages[] = {
    {"page2480x3508_g4", Kind::kBilevel, 2480, 3508, 3508, COMPRESSION_CCITTFAX4, 1, 0},
    {"page2480x3508_g3_2d", Kind::kBilevel, 2480, 3508, 128, COMPRESSION_CCITTFAX3, 1, GROUP3OPT_2DENCODING},
    {"page2480x3508_g3_1d", Kind::kBilevel, 2480, 3508, 128, COMPRESSION_CCITTFAX3, 1, 0},
    {"rgb2048_deflate", Kind::kRgb, 2048, 2048, 32, COMPRESSION_ADOBE_DEFLATE, 1, 0},
    {"rgb2048_deflate_pred", Kind::kRgb, 2048, 2048, 32, COMPRESSION_ADOBE_DEFLATE, 2, 0},
    {"grey16_2048_deflate_pred", Kind::kGrey16, 2048, 2048, 32, COMPRESSION_ADOBE_DEFLATE, 2, 0},
    {"rgb2048_jpeg_ycbcr", Kind::kRgb, 2048, 2048, 64, COMPRESSION_JPEG, 1, 0},
    {"ycbcr2048_22_none", Kind::kYCbCr, 2048, 2048, 64, COMPRESSION_NONE, 1, 0},
};

// What both benchmarks of an image share. stored and rows run in parallel, one entry per strip;
// tables stays empty unless the file carries JPEG tables.
struct Prepared {
  std::string path;
  std::vector<Bytes> stored;
  std::vector<uint32_t> rows;
  Bytes tables;
  size_t decoded_bytes = 0;  // of the whole image, as each side delivers it
};

std::string g_dir;
// Prepare hands out pointers into this map. They stay valid as more images are added, since
// std::map does not move its nodes.
std::map<std::string, Prepared> g_prepared;
std::map<std::string, double> g_ours, g_theirs;

// A scanned page: lines of "words" between margins.
void PagePixels(const BenchImage& b, Bytes* px) {
  // Rows are packed eight pixels to a byte and padded to a whole byte: 2480 pixels take 310 bytes.
  const uint32_t stride = (b.width + 7) / 8;
  px->assign(static_cast<size_t>(stride) * b.height, 0);
  std::mt19937 rng(3);
  // The bounds are unsigned, so a page must be more than 200 rows high and 300 pixels wide or the
  // subtractions wrap.
  for (uint32_t line = 200; line + 40 < b.height - 200; line += 60) {
    uint32_t x = 150;
    while (x < b.width - 300) {
      // A word is 40 to 239 pixels wide. It starts at x = 2179 at the latest on a 2480-pixel page,
      // so it ends by 2418 and stays inside the row.
      const uint32_t word = 40 + rng() % 200;
      // Two of every nine diagonals are always black and the other pixels are black three times in
      // seven, so about 2/9 + 7/9 * 3/7 = 5/9 of a word is ink.
      for (uint32_t y = line; y < line + 36; ++y)
        for (uint32_t i = x; i < x + word; ++i)
          if ((rng() % 7) < 3 || ((i + y) % 9) < 2) (*px)[y * stride + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
      x += word + 20 + rng() % 30;
    }
  }
}

// A photograph-like image: smooth shapes and a little noise.
uint8_t Photo(uint32_t x, uint32_t y, int c, std::mt19937& rng) {
  // The waves swing at most 60 + 40 around 128 and the noise adds -4 to 4, so values lie between
  // 24 and 232. The channel c changes the horizontal wavelength, which keeps the three channels
  // from being equal.
  const double v = 128 + 60 * std::sin(x / (37.0 + 9 * c)) * std::cos(y / 53.0) + 40 * std::sin((x + y) / 211.0);
  return static_cast<uint8_t>(std::clamp(v + static_cast<int>(rng() % 9) - 4, 0.0, 255.0));
}

// Makes the image from fixed seeds, so each run measures the same pixels. The compression is set
// before the predictor, Group 3 and JPEG fields because libtiff knows those fields only once their
// codec is chosen.
bool Write(const BenchImage& b, const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) return false;
  const uint16_t spp = b.kind == Kind::kRgb || b.kind == Kind::kYCbCr ? 3 : 1;
  const uint16_t bps = b.kind == Kind::kBilevel ? 1 : b.kind == Kind::kGrey16 ? 16 : 8;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, b.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, b.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, b.compression);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, b.rows_per_strip);
  if (b.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, b.predictor);
  if (b.compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, b.t4);
  std::mt19937 rng(9);
  bool ok = true;
  if (b.kind == Kind::kBilevel) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    Bytes px;
    PagePixels(b, &px);
    const uint32_t stride = (b.width + 7) / 8;
    for (uint32_t y = 0; y < b.height && ok; ++y) ok = TIFFWriteScanline(t, &px[y * stride], y, 0) == 1;
  } else if (b.kind == Kind::kYCbCr) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    // Builds whole strips of 2 x 2 blocks, each four Y, one Cb and one Cr. A 2048 x 64 strip has
    // 1024 * 32 blocks of 6 bytes, 196608 in all. This counts on an even width and a height that
    // is a multiple of rows_per_strip.
    for (uint32_t y = 0, s = 0; y < b.height && ok; y += b.rows_per_strip, ++s) {
      Bytes strip;
      for (uint32_t by = y; by < y + b.rows_per_strip; by += 2)
        for (uint32_t bx = 0; bx < b.width; bx += 2) {
          for (int i = 0; i < 4; ++i) strip.push_back(Photo(bx + i % 2, by + i / 2, 0, rng));
          strip.push_back(Photo(bx, by, 1, rng));
          strip.push_back(Photo(bx, by, 2, rng));
        }
      ok = TIFFWriteEncodedStrip(t, s, strip.data(), static_cast<tmsize_t>(strip.size())) >= 0;
    }
  } else {
    if (b.compression == COMPRESSION_JPEG) {
      // The file stores YCbCr, but with this colour mode libtiff takes RGB rows and converts them
      // itself, so the row loop below serves JPEG too.
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      TIFFSetField(t, TIFFTAG_JPEGQUALITY, 80);
    } else {
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    }
    Bytes row(static_cast<size_t>(b.width) * spp * bps / 8);
    // The row is filled anew for each y, as libtiff may apply the predictor's differences in the
    // buffer it is given.
    for (uint32_t y = 0; y < b.height && ok; ++y) {
      for (uint32_t x = 0; x < b.width; ++x)
        for (int c = 0; c < spp; ++c) {
          const uint8_t v = Photo(x, y, c, rng);
          if (bps == 8) {
            row[x * spp + c] = v;
          } else {
            // The photo value is the high byte and noise the low one: v = 128 with noise 5 gives
            // 0x8005. The word is copied in the machine's byte order, which is what libtiff
            // expects from its caller.
            const uint16_t w = static_cast<uint16_t>(v << 8 | (rng() & 0xFF));
            std::memcpy(&row[2 * x], &w, 2);
          }
        }
      ok = TIFFWriteScanline(t, row.data(), y, 0) == 1;
    }
  }
  TIFFClose(t);
  return ok;
}

// Writes the image on first use and keeps its strips in memory; later calls find it by name. Both
// benchmarks call this before their timed loop, so none of it is measured. Null means the file
// could not be written or reopened, and nothing is cached then.
const Prepared* Prepare(const BenchImage& b) {
  auto it = g_prepared.find(b.name);
  if (it != g_prepared.end()) return &it->second;
  Prepared p;
  p.path = g_dir + "/" + b.name + ".tif";
  if (!Write(b, p.path)) return nullptr;
  TIFF* t = TIFFOpen(p.path.c_str(), "r");
  if (t == nullptr) return nullptr;
  // libtiff owns this array and the JPEG tables below, so both are used or copied before
  // TIFFClose.
  uint64_t* counts = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
  uint32_t n = 0;
  void* tables = nullptr;
  if (TIFFGetField(t, TIFFTAG_JPEGTABLES, &n, &tables) && tables != nullptr)
    p.tables.assign(static_cast<uint8_t*>(tables), static_cast<uint8_t*>(tables) + n);
  for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    Bytes raw(counts[s]);
    TIFFReadRawStrip(t, s, raw.data(), static_cast<tmsize_t>(raw.size()));
    p.stored.push_back(std::move(raw));
    // The last strip may be short: 3508 rows in strips of 128 make 27 full strips and one of 52
    // rows.
    p.rows.push_back(std::min(b.rows_per_strip, b.height - s * b.rows_per_strip));
  }
  TIFFClose(t);
  // YCbCr counts 24 bits like RGB, because both sides convert it. The size is that of the output,
  // not of the subsampled samples in the file.
  const size_t bits = b.kind == Kind::kBilevel ? 1 : b.kind == Kind::kGrey16 ? 16 : 24;
  p.decoded_bytes = (static_cast<size_t>(b.width) * bits + 7) / 8 * b.height;
  return &g_prepared.emplace(b.name, std::move(p)).first->second;
}

void BM_Ours(benchmark::State& state, const BenchImage* b) {
  const Prepared* p = Prepare(*b);
  if (p == nullptr) {
    state.SkipWithError("could not write the image");
    return;
  }
  const size_t row_bytes = b->kind == Kind::kBilevel ? (b->width + 7) / 8
                           : b->kind == Kind::kGrey16 ? b->width * 2u
                                                      : b->width * 3u;
  // Sized for a full strip and reused for each one, so allocation stays out of the timing, as does
  // building the conversion tables below.
  Bytes out(row_bytes * b->rows_per_strip);
  YCbCrParams yp;
  yp.width = b->width;
  YCbCrTables tables;
  BuildYCbCrTables(yp, &tables);
  for (auto _ : state) {
    for (size_t s = 0; s < p->stored.size(); ++s) {
      const uint32_t rows = p->rows[s];
      bool ok = true;
      if (b->kind == Kind::kBilevel) {
        FaxParams fp;
        fp.width = b->width;
        fp.rows = rows;
        fp.coding = b->compression == COMPRESSION_CCITTFAX4 ? FaxCoding::kGroup4
                    : b->t4 ? FaxCoding::kGroup3TwoD
                            : FaxCoding::kGroup3OneD;
        ok = DecodeFax(fp, p->stored[s], out).status == CodecStatus::kOk;
      } else if (b->compression == COMPRESSION_JPEG) {
        // The strips' streams may leave out tables that the file stores once for all of them, so
        // the decoder gets p->tables along with each strip.
        JpegParams jp;
        jp.width = b->width;
        jp.rows = rows;
        jp.max_stream_rows = b->rows_per_strip;
        jp.samples = 3;
        jp.ycbcr = true;
        ok = DecodeJpeg(jp, p->tables, p->stored[s], out).status == CodecStatus::kOk;
      } else if (b->kind == Kind::kYCbCr) {
        yp.rows = rows;
        ok = YCbCrToRgb(yp, tables, p->stored[s], out) == CodecStatus::kOk;
      } else {
        // InflateStrip takes no row count, so the span is cut to the rows of this strip. Predictor
        // 2 is then undone row by row, since the differences start afresh in each row; this
        // belongs in the timing because TIFFReadEncodedStrip does it too.
        const std::span<uint8_t> strip(out.data(), row_bytes * rows);
        ok = InflateStrip(p->stored[s], strip).status == CodecStatus::kOk;
        const uint16_t spp = b->kind == Kind::kRgb ? 3 : 1, bits = b->kind == Kind::kRgb ? 8 : 16;
        if (b->predictor == 2)
          for (uint32_t y = 0; y < rows; ++y)
            UndoHorizontalDifferencing(strip.subspan(y * row_bytes, row_bytes), b->width, spp, bits, false);
      }
      if (!ok) {
        state.SkipWithError("decode failed");
        return;
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  // Both sides count the same decoded bytes per iteration, so the ratio of their rates is the
  // ratio of their speeds.
  state.SetBytesProcessed(static_cast<int64_t>(p->decoded_bytes * state.iterations()));
}

void QuietTiff(const char*, const char*, va_list) {}

void BM_Libtiff(benchmark::State& state, const BenchImage* b) {
  const Prepared* p = Prepare(*b);
  if (p == nullptr) {
    state.SkipWithError("could not write the image");
    return;
  }
  TIFF* t = TIFFOpen(p->path.c_str(), "r");  // memory-mapped, like our spans
  if (t == nullptr) {
    state.SkipWithError("libtiff cannot open the image");
    return;
  }
  // The colour mode is not stored in the file, so it is set again for reading. It must come before
  // TIFFStripSize: upsampled RGB needs 2048 * 64 * 3 = 393216 bytes a strip, more than the
  // subsampled samples would.
  if (b->compression == COMPRESSION_JPEG) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  Bytes out(static_cast<size_t>(TIFFStripSize(t)));
  std::vector<uint32_t> rgba(static_cast<size_t>(b->width) * b->rows_per_strip);
  for (auto _ : state) {
    // TIFFReadRGBAStrip wants the first row of a strip, not its number: strip 2 of 64 rows is row
    // 128. It delivers four bytes a pixel, though decoded_bytes counts three, as for ours.
    for (uint32_t s = 0; s < p->stored.size(); ++s) {
      bool ok;
      if (b->kind == Kind::kYCbCr)
        ok = TIFFReadRGBAStrip(t, s * b->rows_per_strip, rgba.data()) == 1;
      else
        ok = TIFFReadEncodedStrip(t, s, out.data(), static_cast<tmsize_t>(out.size())) >= 0;
      if (!ok) {
        state.SkipWithError("libtiff decode failed");
        TIFFClose(t);
        return;
      }
      benchmark::DoNotOptimize(out.data());
      benchmark::DoNotOptimize(rgba.data());
    }
  }
  TIFFClose(t);
  state.SetBytesProcessed(static_cast<int64_t>(p->decoded_bytes * state.iterations()));
}

// Prints the usual console output and also notes each run's rate, from which main prints the
// ratios once the benchmarks are done.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      auto bytes = r.counters.find("bytes_per_second");
      // A run that was skipped with an error has no byte rate and so stays out of the table.
      if (bytes == r.counters.end()) continue;
      const auto slash = name.find('/');
      // Cuts the side off at the first slash. The rest still holds the options Google Benchmark
      // appends, such as the minimum time, so both sides must be registered with the same options
      // for their keys to match.
      const std::string image = name.substr(slash + 1);
      (name.rfind("ours", 0) == 0 ? g_ours : g_theirs)[image] = bytes->second.value / 1e6;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  TIFFSetWarningHandler(QuietTiff);
  char tmpl[] = "/tmp/karuvis-bench-modern-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  // mkdtemp has put the real name into tmpl. Prepare builds its paths from g_dir, so this must be
  // set before the benchmarks run.
  g_dir = tmpl;
  // The benchmarks keep &b until they run, which works because the loop refers to the elements of
  // the static kImages, not to copies.
  for (const BenchImage& b : kImages) {
    benchmark::RegisterBenchmark((std::string("ours/") + b.name).c_str(), BM_Ours, &b)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
    benchmark::RegisterBenchmark((std::string("libtiff/") + b.name).c_str(), BM_Libtiff, &b)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ndecoded MB/s (bytes of the decoded image per second); ratio = ours / libtiff\n");
  std::printf("%-30s %10s %10s %7s\n", "image", "ours", "libtiff", "ratio");
  // Rows come in the order of the names, not of kImages. An image measured on one side only, say
  // because of a filter, gets no row.
  for (const auto& [image, ours] : g_ours) {
    auto it = g_theirs.find(image);
    if (it != g_theirs.end())
      std::printf("%-30s %10.1f %10.1f %7.2f\n", image.c_str(), ours, it->second, ours / it->second);
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(g_dir);
  return 0;
}

#else
int main() {
  std::fprintf(stderr, "bench_decode_modern needs libtiff\n");
  return 1;
}
#endif

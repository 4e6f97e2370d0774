// Decoding speed per compression: our whole decode (strips, decoder, row
// converter) next to libtiff's strip decode of the same file, in one binary.
// Counters: decoded MB/s (raw decoded bytes per second) for both; the
// ratio is printed at the end.
//
//   build/bench/bench_decode                       all benchmarks
//   build/bench/bench_decode --make-rss FILE [--one-strip]   writes a 10000 x 10000 RGB LZW file
//   build/bench/bench_decode --decode-once FILE    one decode (for /usr/bin/time -v)
//
// The images are made once per run in a private temp directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tiff/decode/decode_path.h"
#include "tiff/errors.h"

#ifdef KARUVIS_HAVE_LIBTIFF
#include <tiffio.h>

#include "libtiff_writer.h"
#endif

namespace {

struct BenchImage {
  const char* name;
  uint32_t width, height;
  uint16_t spp, bps, photometric, compression, predictor;
  bool one_strip;
};

const BenchImage kImages[] = {
    {"rgb4096_none", 4096, 4096, 3, 8, 2, 1, 1, false},
    {"rgb4096_packbits", 4096, 4096, 3, 8, 2, 32773, 1, false},
    {"rgb4096_lzw", 4096, 4096, 3, 8, 2, 5, 1, false},
    {"rgb4096_lzw_pred", 4096, 4096, 3, 8, 2, 5, 2, false},
    {"rgb4096_lzw_onestrip", 4096, 4096, 3, 8, 2, 5, 1, true},
    {"bilevel8192_none", 8192, 8192, 1, 1, 0, 1, 1, false},
    {"bilevel8192_packbits", 8192, 8192, 1, 1, 0, 32773, 1, false},
    {"bilevel8192_lzw", 8192, 8192, 1, 1, 0, 5, 1, false},
    {"bilevel8192_mh", 8192, 8192, 1, 1, 0, 2, 1, false},
    {"bilevel8192_g3", 8192, 8192, 1, 1, 0, 3, 1, false},
};

uint64_t RawBytes(const BenchImage& s) { return uint64_t{(s.width * s.spp * s.bps + 7) / 8} * s.height; }

void Silent(const char*) {}

#ifdef KARUVIS_HAVE_LIBTIFF
void QuietTiff(const char*, const char*, va_list) {}

// A photograph-like RGB row (smooth bands, edges, a little noise) or a
// fax-like bilevel row (text-sized runs, repeated in blocks of rows).
void MakeRow(const BenchImage& s, uint32_t y, std::mt19937& rng, std::vector<uint8_t>& row) {
  if (s.bps == 8) {
    for (uint32_t x = 0; x < s.width; ++x) {
      uint32_t n = rng() & 7;
      row[3 * x] = static_cast<uint8_t>((x / 3 + y / 7) + n);
      row[3 * x + 1] = static_cast<uint8_t>(((x * y) >> 12) + n);
      row[3 * x + 2] = static_cast<uint8_t>((y / 2) ^ (x / 64) * 37);
    }
    return;
  }
  if (y % 12 != 0) return;   // text lines repeat for a few rows
  std::fill(row.begin(), row.end(), 0);
  bool black = false;
  uint32_t x = 0;
  bool blank = (y / 12) % 4 == 3;
  while (x < s.width && !blank) {
    uint32_t run = black ? 1 + rng() % 6 : 1 + rng() % 40;
    for (uint32_t k = 0; k < run && x < s.width; ++k, ++x)
      if (black) row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
    black = !black;
  }
}

bool WriteImage(const BenchImage& s, const std::string& path) {
  LibtiffImage im;
  im.width = s.width;
  im.height = s.height;
  im.spp = s.spp;
  im.bps = s.bps;
  im.photometric = s.photometric;
  im.compression = s.compression;
  im.predictor = s.predictor;
  im.default_strip_size = !s.one_strip;
  std::mt19937 rng(1);
  return WriteLibtiffRows(path, im, [&](uint32_t y, std::vector<uint8_t>& row) { MakeRow(s, y, rng, row); });
}

class Images {
 public:
  Images() {
    char templ[] = "/tmp/karuvis-bench-decode-XXXXXX";
    if (mkdtemp(templ)) dir_ = templ;
  }
  ~Images() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Path(const BenchImage& s) {
    auto it = paths_.find(s.name);
    if (it != paths_.end()) return it->second;
    std::string p = dir_ + "/" + s.name + ".tif";
    if (!WriteImage(s, p)) p.clear();
    return paths_[s.name] = p;
  }

 private:
  std::string dir_;
  std::map<std::string, std::string> paths_;
};

Images* g_images = nullptr;
std::map<std::string, double> g_ours, g_full, g_theirs;   // MB/s by image

// convert = false times what libtiff does (decoded strips); true adds the
// row converter (three bytes a pixel out), as the viewer runs it.
void BM_Ours(benchmark::State& state, const BenchImage* s, bool convert) {
  const std::string& path = g_images->Path(*s);
  if (path.empty()) {
    state.SkipWithError("cannot make the image");
    return;
  }
  SetErrorReport(Silent);
  DecodeOptions options;
  options.convert = convert;
  for (auto _ : state) {
    int16_t r = DecodeFile(path.c_str(), options, nullptr, nullptr);
    if (r != 0) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(RawBytes(*s) * state.iterations()));
}

void BM_Libtiff(benchmark::State& state, const BenchImage* s) {
  const std::string& path = g_images->Path(*s);
  if (path.empty()) {
    state.SkipWithError("cannot make the image");
    return;
  }
  for (auto _ : state) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    std::vector<uint8_t> buf(static_cast<size_t>(TIFFStripSize(t)));
    for (tstrip_t i = 0; i < TIFFNumberOfStrips(t); ++i)
      if (TIFFReadEncodedStrip(t, i, buf.data(), static_cast<tmsize_t>(buf.size())) < 0)
        state.SkipWithError("libtiff failed");
    benchmark::DoNotOptimize(buf.data());
    TIFFClose(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(RawBytes(*s) * state.iterations()));
}

// Collects MB/s per image to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      auto bytes = r.counters.find("bytes_per_second");
      if (bytes == r.counters.end()) continue;
      double mbs = bytes->second.value / 1e6;
      auto slash = name.find('/');
      std::string image = slash == std::string::npos ? name : name.substr(slash + 1);
      if (name.rfind("ours_decode", 0) == 0) g_ours[image] = mbs;
      else if (name.rfind("ours_full", 0) == 0) g_full[image] = mbs;
      else g_theirs[image] = mbs;
    }
  }
};
#endif

// One decode of a file, for peak-memory measurements.
int DecodeOnce(const char* path) {
  int16_t r = DecodeFile(path, DecodeOptions{}, nullptr, nullptr);
  std::printf("decode %s: %s\n", path, r == 0 ? "ok" : "failed");
  return r == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--decode-once") == 0) return DecodeOnce(argv[2]);
#ifdef KARUVIS_HAVE_LIBTIFF
  TIFFSetWarningHandler(QuietTiff);
  if (argc == 3 && std::strcmp(argv[1], "--make-rss") == 0) {
    BenchImage big = {"rgb10000_lzw", 10000, 10000, 3, 8, 2, 5, 1, false};
    return WriteImage(big, argv[2]) ? 0 : 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "--make-rss") == 0 && std::strcmp(argv[3], "--one-strip") == 0) {
    BenchImage big = {"rgb10000_lzw_onestrip", 10000, 10000, 3, 8, 2, 5, 1, true};
    return WriteImage(big, argv[2]) ? 0 : 1;
  }
  Images images;
  g_images = &images;
  for (const BenchImage& s : kImages) {
    benchmark::RegisterBenchmark((std::string("ours_decode/") + s.name).c_str(), BM_Ours, &s, false)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
    benchmark::RegisterBenchmark((std::string("ours_full/") + s.name).c_str(), BM_Ours, &s, true)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
    benchmark::RegisterBenchmark((std::string("libtiff/") + s.name).c_str(), BM_Libtiff, &s)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ndecoded MB/s (raw decoded bytes per second); ratio = ours / libtiff, decode only\n");
  std::printf("%-36s %10s %10s %12s %7s\n", "image", "ours", "ours+conv", "libtiff", "ratio");
  for (const auto& [image, ours] : g_ours) {
    auto it = g_theirs.find(image);
    if (it == g_theirs.end()) continue;
    std::printf("%-36s %10.1f %10.1f %12.1f %7.2f\n", image.c_str(), ours, g_full[image], it->second,
                ours / it->second);
  }
  benchmark::Shutdown();
  return 0;
#else
  std::fprintf(stderr, "built without libtiff: only --decode-once is available\n");
  (void)kImages;
  return 2;
#endif
}

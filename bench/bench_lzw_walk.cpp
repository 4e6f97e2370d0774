// The LZW walk alone (WalkLzwRun, Run by Run over one strip, as the
// threaded reader walks a large strip for its string lengths): groups of
// codes in vector lanes next to the codes one at a time, in one binary.
//
// The table (the default run) times the two on the same stored bytes, each
// timing of the lanes followed at once by one without, best of --rounds=N,
// and checks that both walks end alike.
//
//   build/bench/bench_lzw_walk [--rounds=N] [--file=F]   the paired table
//                   (F: the first strip of an LZW TIFF; default a photo-like
//                   4096 x 1024 RGB strip with Predictor 2, made by libtiff)
//   build/bench/bench_lzw_walk --benchmark_filter=RE      Google Benchmark runs
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tiff/decode/strips.h"

#ifdef KARUVIS_HAVE_LIBTIFF
#include <tiffio.h>

#include "libtiff_writer.h"
#endif

namespace {

std::vector<uint8_t> g_stored;

#ifdef KARUVIS_HAVE_LIBTIFF
void QuietTiff(const char*, const char*, va_list) {}

std::vector<uint8_t> FirstStrip(const std::string& path) {
  std::vector<uint8_t> raw;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return raw;
  uint16_t compression = 0;
  TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_LZW) {
    raw.resize(static_cast<size_t>(TIFFRawStripSize(t, 0)));
    const tmsize_t got = TIFFReadRawStrip(t, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
    raw.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  TIFFClose(t);
  return raw;
}

// Smooth bands, edges and a little noise, as in bench_decode.
std::vector<uint8_t> MadeStrip() {
  char dir[] = "/tmp/karuvis-bench-walk-XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string path = std::string(dir) + "/photo.tif";
  LibtiffImage im;
  im.width = 4096;
  im.height = 1024;
  im.spp = 3;
  im.photometric = 2;
  im.compression = 5;
  im.predictor = 2;
  std::mt19937 rng(1);
  WriteLibtiffRows(path, im, [&](uint32_t y, std::vector<uint8_t>& row) {
    for (uint32_t x = 0; x < im.width; ++x) {
      const uint32_t n = rng() & 7;
      row[3 * x] = static_cast<uint8_t>((x / 3 + y / 7) + n);
      row[3 * x + 1] = static_cast<uint8_t>(((x * y) >> 12) + n);
      row[3 * x + 2] = static_cast<uint8_t>((y / 2) ^ (x / 64) * 37);
    }
  });
  std::vector<uint8_t> raw = FirstStrip(path);
  unlink(path.c_str());
  rmdir(dir);
  return raw;
}
#endif

struct Walked {
  uint64_t decoded = 0;
  uint64_t end_bit = 0;
  uint32_t runs = 0;
  LzwRun::End end = LzwRun::kUnknown;
  bool operator==(const Walked& o) const {
    return decoded == o.decoded && end_bit == o.end_bit && runs == o.runs && end == o.end;
  }
};

// The whole strip, Run by Run from its start.
Walked WalkStrip(const std::vector<uint8_t>& stored, bool no_lanes) {
  Walked w;
  uint64_t p = 0;
  for (;;) {
    LzwRun run;
    WalkLzwRun(stored.data(), static_cast<uint32_t>(stored.size()), 0, true, p, uint64_t{1} << 40, &run, no_lanes);
    w.decoded += run.size;
    ++w.runs;
    w.end = run.end;
    w.end_bit = run.next_bit;
    if (run.end != LzwRun::kCleared) break;
    p = run.next_bit;
  }
  return w;
}

double Seconds(bool no_lanes, Walked* w) {
  const auto t0 = std::chrono::steady_clock::now();
  *w = WalkStrip(g_stored, no_lanes);
  benchmark::DoNotOptimize(w);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Walk(benchmark::State& state, bool no_lanes) {
  for (auto _ : state) benchmark::DoNotOptimize(WalkStrip(g_stored, no_lanes));
  state.SetBytesProcessed(static_cast<int64_t>(g_stored.size() * state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  std::string file;
  bool google = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    else if (std::strncmp(argv[i], "--file=", 7) == 0) file = argv[i] + 7;
    else if (std::strncmp(argv[i], "--benchmark", 11) == 0) google = true;
  }
#ifdef KARUVIS_HAVE_LIBTIFF
  TIFFSetWarningHandler(QuietTiff);
  g_stored = file.empty() ? MadeStrip() : FirstStrip(file);
#endif
  if (g_stored.empty()) {
    std::fprintf(stderr, "no LZW strip to walk (needs libtiff, and --file an LZW TIFF)\n");
    return 1;
  }
  if (google) {
    benchmark::RegisterBenchmark("walk/lanes", BM_Walk, false);
    benchmark::RegisterBenchmark("walk/one_at_a_time", BM_Walk, true);
    std::vector<char*> bargv = {argv[0]};
    for (int i = 1; i < argc; ++i)
      if (std::strncmp(argv[i], "--benchmark", 11) == 0) bargv.push_back(argv[i]);
    int bargc = static_cast<int>(bargv.size());
    benchmark::Initialize(&bargc, bargv.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  double best_lanes = 1e9, best_one = 1e9;
  Walked lanes, one;
  for (int r = 0; r < rounds; ++r) {
    best_lanes = std::min(best_lanes, Seconds(false, &lanes));
    best_one = std::min(best_one, Seconds(true, &one));
  }
  std::printf("%zu stored bytes, %u Runs, %llu decoded bytes; best of %d\n", g_stored.size(), lanes.runs,
              static_cast<unsigned long long>(lanes.decoded), rounds);
  std::printf("lanes          %8.3f ms  %7.1f MB/s stored\n", best_lanes * 1e3, g_stored.size() / best_lanes / 1e6);
  std::printf("one at a time  %8.3f ms  %7.1f MB/s stored\n", best_one * 1e3, g_stored.size() / best_one / 1e6);
  std::printf("lanes / one at a time  %.3f\n", best_lanes / best_one);
  if (!(lanes == one)) {
    std::fprintf(stderr, "the walks differ\n");
    return 1;
  }
  return 0;
}

// Decoding speed per compression and strip layout: our decode of a file
// next to libtiff's strip decode of the same file, in one binary.
//
// The table (the default run) pairs them fairly: one thread on our side
// (KARUVIS_THREADS=1 unless --threads=N), the same files in the page cache,
// both decoding into a caller's buffer (TIFFReadEncodedStrip for each strip;
// our rows fetched, not converted), each timing of ours followed at once by
// libtiff's (with its file mapped, as it opens by default, and read, as
// we read without maps), best of --rounds=N. Both decode to the same bytes, which the table
// checks; on the Predictor 2 image libtiff is told to leave the differences
// in place, as our decode does (the row converter undoes them). Our side
// reads the file through a map, as the viewer does: uncompressed rows are
// then handed out where the map holds them and never read here, so those
// rows time the reader's bookkeeping and the maps, not a copy.
//
//   build/bench/bench_decode [--rounds=N] [--threads=N] [--only=TEXT]   the paired table
//                                                 (images whose names hold TEXT)
//   build/bench/bench_decode --benchmark_filter=RE        Google Benchmark runs
//   build/bench/bench_decode --make-rss FILE [--one-strip]   writes a 10000 x 10000 RGB LZW file
//   build/bench/bench_decode --decode-once FILE    one decode (for /usr/bin/time -v)
//
// The images are made once per run in a private temp directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "os/file_map.h"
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
    {"rgb4096_none_onestrip", 4096, 4096, 3, 8, 2, 1, 1, true},
    {"rgb4096_packbits_onestrip", 4096, 4096, 3, 8, 2, 32773, 1, true},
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

// libtiff's decode of every strip into one caller's buffer. `mode` is
// TIFFOpen's: "r" maps the file, "rm" reads it. raw_predictor: the
// differences of Predictor 2 are left in place. Each strip's bytes go to
// on_strip. False when libtiff fails.
template <class OnStrip>
bool LibtiffDecode(const std::string& path, const char* mode, bool raw_predictor, OnStrip on_strip) {
  TIFF* t = TIFFOpen(path.c_str(), mode);
  if (!t) return false;
  if (raw_predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_NONE);
  std::vector<uint8_t> buf(static_cast<size_t>(TIFFStripSize(t)));
  bool ok = true;
  for (tstrip_t i = 0; ok && i < TIFFNumberOfStrips(t); ++i) {
    tmsize_t n = TIFFReadEncodedStrip(t, i, buf.data(), static_cast<tmsize_t>(buf.size()));
    if (n < 0) ok = false;
    else on_strip(buf.data(), static_cast<size_t>(n));
  }
  benchmark::DoNotOptimize(buf.data());
  TIFFClose(t);
  return ok;
}

bool LibtiffDecode(const std::string& path, const char* mode, bool raw_predictor) {
  return LibtiffDecode(path, mode, raw_predictor, [](const uint8_t*, size_t) {});
}

bool OursDecode(const std::string& path, bool convert) {
  DecodeOptions options;
  options.convert = convert;
  return DecodeFile(path.c_str(), options, nullptr, nullptr) == 0;
}

// convert = false times what libtiff does (decoded strips); true adds the
// row converter (three bytes a pixel out), as the viewer runs it.
void BM_Ours(benchmark::State& state, const BenchImage* s, bool convert) {
  const std::string& path = g_images->Path(*s);
  if (path.empty()) {
    state.SkipWithError("cannot make the image");
    return;
  }
  for (auto _ : state)
    if (!OursDecode(path, convert)) state.SkipWithError("decode failed");
  state.SetBytesProcessed(static_cast<int64_t>(RawBytes(*s) * state.iterations()));
}

void BM_Libtiff(benchmark::State& state, const BenchImage* s) {
  const std::string& path = g_images->Path(*s);
  if (path.empty()) {
    state.SkipWithError("cannot make the image");
    return;
  }
  for (auto _ : state)
    if (!LibtiffDecode(path, "r", s->predictor != 1)) state.SkipWithError("libtiff failed");
  state.SetBytesProcessed(static_cast<int64_t>(RawBytes(*s) * state.iterations()));
}

// ---- The paired table ------------------------------------------------------

bool CollectRow(void* ctx, uint16_t, uint16_t, const uint8_t*, const uint8_t* raw, uint32_t bytes_per_row) {
  auto* all = static_cast<std::vector<uint8_t>*>(ctx);
  all->insert(all->end(), raw, raw + bytes_per_row);
  return true;
}

// Whether both decode the file to the same bytes (which also brings the
// file into the page cache for both).
bool SameBytes(const BenchImage& s, const std::string& path) {
  std::vector<uint8_t> ours, theirs;
  DecodeOptions options;
  options.convert = false;
  if (DecodeFile(path.c_str(), options, CollectRow, &ours) != 0) return false;
  if (!LibtiffDecode(path, "r", s.predictor != 1,
                     [&](const uint8_t* p, size_t n) { theirs.insert(theirs.end(), p, p + n); }))
    return false;
  theirs.resize(std::min(theirs.size(), static_cast<size_t>(RawBytes(s))));
  return ours == theirs;
}

template <class F>
double Seconds(F f, bool& ok) {
  auto t0 = std::chrono::steady_clock::now();
  ok = f() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int PairedTable(int rounds, const char* only) {
  std::printf("decoded MB/s (raw decoded bytes a second), best of %d interleaved rounds, KARUVIS_THREADS=%s\n",
              rounds, std::getenv("KARUVIS_THREADS"));
  std::printf("%-26s %9s %9s %6s %9s %6s %5s\n", "image", "ours", "libtiff", "ratio", "lt-read", "ratio",
              "same");
  int status = 0;
  for (const BenchImage& s : kImages) {
    if (only && !std::strstr(s.name, only)) continue;
    const std::string& path = g_images->Path(s);
    if (path.empty()) {
      std::printf("%-26s cannot make the image\n", s.name);
      status = 1;
      continue;
    }
    const bool same = SameBytes(s, path);
    const bool raw = s.predictor != 1;
    double ours = 1e9, mapped = 1e9, read = 1e9;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
      ours = std::min(ours, Seconds([&] { return OursDecode(path, false); }, ok));
      mapped = std::min(mapped, Seconds([&] { return LibtiffDecode(path, "r", raw); }, ok));
      read = std::min(read, Seconds([&] { return LibtiffDecode(path, "rm", raw); }, ok));
    }
    const double mb = static_cast<double>(RawBytes(s)) / 1e6;
    std::printf("%-26s %9.1f %9.1f %6.2f %9.1f %6.2f %5s%s\n", s.name, mb / ours, mb / mapped, mapped / ours,
                mb / read, read / ours, same ? "yes" : "NO", ok ? "" : "  (a decode failed)");
    if (!same || !ok) status = 1;
  }
  std::printf("ratio: ours / libtiff (above 1: ours is faster); lt-read: libtiff reading the file, "
              "not mapping it\n");
  return status;
}
#endif

// One decode of a file, for peak-memory measurements.
int DecodeOnce(const char* path) {
  int16_t r = DecodeFile(path, DecodeOptions{}, nullptr, nullptr);
  std::printf("decode %s: %s\n", path, r == 0 ? "ok" : "failed");
  return r == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Our side reads the file through a map, as the viewer does.
  EnableFileMaps();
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
  // Our side runs on one thread unless told otherwise.
  int rounds = 15;
  const char* threads = "1";
  const char* only = nullptr;
  bool google = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    else if (std::strncmp(argv[i], "--threads=", 10) == 0) threads = argv[i] + 10;
    else if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    else if (std::strncmp(argv[i], "--benchmark", 11) == 0) google = true;
  }
  setenv("KARUVIS_THREADS", threads, 1);
  SetErrorReport(Silent);
  Images images;
  g_images = &images;
  if (!google) return PairedTable(rounds, only);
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
  int bargc = 1;
  std::vector<char*> bargv = {argv[0]};
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark", 11) == 0) bargv.push_back(argv[i]), ++bargc;
  benchmark::Initialize(&bargc, bargv.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
#else
  std::fprintf(stderr, "built without libtiff: only --decode-once is available\n");
  (void)kImages;
  return 2;
#endif
}
